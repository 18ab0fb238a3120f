import { emptyTranscript, type Transcript, type TranscriptLine } from "../shared/transcript";
import { buildConversation, isQuestion, pendingQuestion } from "./autoAnswer";

test.each([
  ["Can you walk me through pricing", true],
  ["So can you do that", false],
  ["So can you do that?", true],
  ["  Is this ready ?  ", true],
  ["What's next", false],
  ["What? No.", true],
  ["HOW much", true],
  ["   ", false],
])("isQuestion(%j) is %s", (text, expected) => {
  expect(isQuestion(text)).toBe(expected);
});

const line = (id: number, source: "them" | "you", text: string, closed = true): TranscriptLine => ({ id, source, text, closed });
const transcript = (lines: TranscriptLine[], interim: Transcript["interim"] = {}): Transcript => ({
  lines,
  interim,
  nextId: lines.length + 1,
});

test.each<[string, Transcript, number, string]>([
  // "Them: " is 6 code units, so these items are 10, 20 and 30 long.
  ["newest items that fit; the first miss ends it", transcript([line(1, "them", "a".repeat(4)), line(2, "them", "b".repeat(14)), line(3, "them", "c".repeat(24))]), 55, `Them: ${"b".repeat(14)}\nThem: ${"c".repeat(24)}`],
  ["unfinished texts come last, them before you", transcript([line(1, "you", "hi")], { them: "so", you: "well" }), 4000, "You: hi\nThem: so\nYou: well"],
  ["an empty unfinished text is no item", transcript([line(1, "them", "x")], { them: "" }), 4000, "Them: x"],
  ["a newest item over the budget keeps its label and its end", transcript([line(1, "them", "a"), line(2, "them", "x" + "z".repeat(3994))]), 4000, `Them: ${"z".repeat(3994)}`],
  ["a cut never splits a surrogate pair", transcript([line(1, "you", "😀".repeat(5))]), 10, "You: 😀😀"],
  ["an emoji costs two units", transcript([line(1, "them", "a"), line(2, "them", "😀")]), 16, "Them: a\nThem: 😀"],
  ["an emoji costs two units (one short)", transcript([line(1, "them", "a"), line(2, "them", "😀")]), 15, "Them: 😀"],
])("buildConversation: %s", (_name, t, budget, expected) => {
  expect(buildConversation(t, budget)).toBe(expected);
});

test.each<[string, Transcript, number, number | undefined]>([
  ["closed question", transcript([line(4, "them", "How much?")]), 0, 4],
  ["still being spoken", transcript([line(4, "them", "How much?", false)]), 0, undefined],
  ["already answered", transcript([line(4, "them", "How much?")]), 4, undefined],
  ["a later 'you' line does not matter", transcript([line(4, "them", "How much?"), line(5, "you", "Hm")]), 0, 4],
  ["a later 'them' statement hides it", transcript([line(4, "them", "How much?"), line(5, "them", "Fine.")]), 0, undefined],
  ["no line at all", emptyTranscript, 0, undefined],
])("pendingQuestion: %s", (_name, t, last, expected) => {
  expect(pendingQuestion(t, last)?.id).toBe(expected);
});
