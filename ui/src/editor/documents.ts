// The document library commands; only the editor uses them.
import type { z } from "zod/mini";
import { AddDocumentsResult, DocumentList, invokeChecked } from "../shared/commands";

export function listDocuments() {
  return invokeChecked("list_documents", {}, DocumentList);
}

/** Opens the native file picker, imports the chosen files and returns the whole library. */
export function addDocuments(): Promise<z.output<typeof AddDocumentsResult>> {
  return invokeChecked("add_documents", {}, AddDocumentsResult);
}

export function removeDocument(id: string) {
  return invokeChecked("remove_document", { id }, DocumentList);
}
