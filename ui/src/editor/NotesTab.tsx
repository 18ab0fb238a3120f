import { useEffect, useState } from "react";
import type { AddFailure, DocumentInfo } from "../shared/commands";
import { errorText, pageLog } from "../shared/log";
import { addDocuments, listDocuments, removeDocument } from "./documents";

const notesPlaceholder = [
  "Facts the AI should answer from, e.g.",
  "",
  "Pricing: ₹2,999 per seat per year, 15% off above 50 seats.",
  "Trial: 14 days, no card needed.",
  "Support: email 24×7, phone Mon–Sat 9am–7pm IST.",
  "Data: stored in AWS Mumbai, encrypted at rest.",
].join("\n");

/** Same threshold as the native choice between whole documents and passages. */
export const WHOLE_DOCUMENTS_LIMIT = 60000;

export function documentModeLine(totalChars: number): string {
  if (totalChars === 0)
    return "Add PDF, Word or text files — price lists, FAQs, proposals. The AI answers from them like your notes.";
  if (totalChars <= WHOLE_DOCUMENTS_LIMIT) return "All documents are sent with every answer.";
  return "Large set: each answer gets the passages that best match the question.";
}

export function pageEstimate(chars: number): string {
  return `~${Math.max(1, Math.ceil(chars / 3000))} p`;
}

export function DocumentsSection() {
  const [documents, setDocuments] = useState<DocumentInfo[]>([]);
  const [failures, setFailures] = useState<AddFailure[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let active = true;
    listDocuments().then(
      (list) => {
        if (active) setDocuments(list);
      },
      (e: unknown) => pageLog.error("list_documents_failed", { error: errorText(e) }),
    );
    return () => {
      active = false;
    };
  }, []);

  const add = async () => {
    setBusy(true);
    setError(null);
    try {
      const result = await addDocuments();
      setDocuments(result.documents);
      setFailures(result.failures);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const remove = (id: string) => {
    removeDocument(id).then(setDocuments, (e: unknown) => setError(errorText(e)));
  };

  const total = documents.reduce((sum, d) => sum + d.chars, 0);
  return (
    <section className="documents" aria-label="Documents for AI answers">
      <div className="documents__head">
        <span className="documents__title">Documents</span>
        <button type="button" className="btn btn--small" disabled={busy} onClick={() => void add()}>
          {busy ? "Reading…" : "Add documents…"}
        </button>
      </div>
      {documents.length > 0 && (
        <ul className="documents__list">
          {documents.map((d) => (
            <li key={d.id} className="doc">
              <span className="doc__name" title={d.name}>
                {"📄 " + d.name}
              </span>
              <span className="muted doc__pages">{pageEstimate(d.chars)}</span>
              <button
                type="button"
                className="btn btn--small"
                aria-label={`Remove ${d.name}`}
                onClick={() => remove(d.id)}
              >
                Remove
              </button>
            </li>
          ))}
        </ul>
      )}
      <p className="muted small">{documentModeLine(total)}</p>
      {failures.map((f, i) => (
        <p key={i} className="error-text small" role="alert">
          {f.name}: {f.message}
        </p>
      ))}
      {error !== null && (
        <p className="error-text small" role="alert">
          {error}
        </p>
      )}
    </section>
  );
}

/** Where the notes went when the store was set aside: the counterpart of the script's banner. */
export function notesKeptText(kept: string): string {
  return `Your saved notes could not be read, so the notes start empty. The unreadable file was kept as ${kept}; edits are saved to a new one.`;
}

export function NotesTab({
  notes,
  ready = true,
  readFailed = false,
  keptAs = null,
  refusal = null,
  onChange,
}: {
  notes: string;
  ready?: boolean;
  /** The stored notes could not be read; editing stays off to keep them. */
  readFailed?: boolean;
  /** The unreadable store, notes and all, was kept under this name. */
  keptAs?: string | null;
  /** Why the native side refused the current notes, if it did. */
  refusal?: string | null;
  onChange: (notes: string) => void;
}) {
  return (
    <div className="tab-body notes-tab">
      <textarea
        className="textarea"
        aria-label="AI notes"
        spellCheck
        placeholder={notesPlaceholder}
        readOnly={!ready}
        value={notes}
        onChange={(e) => onChange(e.target.value)}
      />
      {readFailed && (
        <p className="error-text small" role="alert">
          Your saved notes could not be read, so editing is off to keep them safe. Restart Quorvinel to try again.
        </p>
      )}
      {keptAs !== null && (
        <p className="error-text small" role="alert">
          {notesKeptText(keptAs)}
        </p>
      )}
      {refusal !== null && (
        <p className="error-text small" role="alert">
          Not sent to the AI: {refusal}. Answers use the last notes it accepted.
        </p>
      )}
      <p className="muted small">
        Sent with every AI answer so it uses your real facts instead of guessing. Saved on this PC.
      </p>
      <DocumentsSection />
    </div>
  );
}
