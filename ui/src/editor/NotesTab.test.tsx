import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { installFakeShell, settle, type FakeShell } from "../shared/testing/fakeShell";
import { documentModeLine, DocumentsSection, pageEstimate } from "./NotesTab";

test.each([
  [0, "Add PDF, Word or text files — price lists, FAQs, proposals. The AI answers from them like your notes."],
  [60000, "All documents are sent with every answer."],
  [60001, "Large set: each answer gets the passages that best match the question."],
])("mode line for %d characters", (chars, line) => {
  expect(documentModeLine(chars)).toBe(line);
});

test.each([
  [0, "~1 p"],
  [3000, "~1 p"],
  [3001, "~2 p"],
])("page estimate of %d characters is %s", (chars, shown) => {
  expect(pageEstimate(chars)).toBe(shown);
});

let shell: FakeShell;
afterEach(() => cleanup());

const doc = (id: string, name: string, chars = 10) => ({ id, name, chars });

test("add shows the library and its failures; a removal keeps the failure lines; errors show", async () => {
  shell = installFakeShell({ label: "main" });
  shell.handle("list_documents", () => [doc("a1", "prices.pdf")]);
  shell.handle("add_documents", () => ({
    documents: [doc("a1", "prices.pdf"), doc("b2", "faq.docx"), doc("c3", "notes.md")],
    failures: [{ name: "scan.pdf", message: "No text found in this PDF" }],
  }));
  shell.handle("remove_document", () => [doc("a1", "prices.pdf"), doc("c3", "notes.md")]);
  render(<DocumentsSection />);
  await act(() => settle());
  const names = () => Array.from(document.querySelectorAll(".doc__name"), (n) => n.textContent);
  expect(names()).toEqual(["📄 prices.pdf"]);

  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "Add documents…" }));
    await settle();
  });
  expect(names()).toEqual(["📄 prices.pdf", "📄 faq.docx", "📄 notes.md"]);
  expect(screen.getByRole("alert").textContent).toBe("scan.pdf: No text found in this PDF");

  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "Remove faq.docx" }));
    await settle();
  });
  expect(shell.invoked("remove_document")).toEqual([{ id: "b2" }]);
  expect(names()).toEqual(["📄 prices.pdf", "📄 notes.md"]);
  expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual(["scan.pdf: No text found in this PDF"]);

  shell.fail("remove_document", "Document not found");
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "Remove notes.md" }));
    await settle();
  });
  expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual([
    "scan.pdf: No text found in this PDF",
    "Document not found",
  ]);
});

test("a list item over the name limit fails the whole list and is logged", async () => {
  shell = installFakeShell({ label: "main" });
  shell.handle("list_documents", () => [doc("a1", "x".repeat(501))]);
  render(<DocumentsSection />);
  await act(() => settle());
  expect(document.querySelectorAll(".doc")).toHaveLength(0);
  expect(shell.logEvents().map((e) => e.event)).toContain("list_documents_failed");
});
