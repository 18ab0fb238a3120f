import { describe, expect, it } from "vitest";
import type { TranscriptSegment } from "./channels";
import {
  applySegment,
  closeUtterance,
  emptyTranscript,
  resetTranscript,
  type Transcript,
  type TranscriptLine,
} from "./transcript";

type Step = Pick<TranscriptSegment, "source" | "text" | "isFinal" | "speechFinal"> | { end: "them" | "you" };

const seg = (source: "them" | "you", text: string, isFinal: boolean, speechFinal = false): Step => ({
  source,
  text,
  isFinal,
  speechFinal,
});

function run(steps: Step[], from: Transcript = emptyTranscript): Transcript {
  return steps.reduce<Transcript>(
    (t, step) =>
      "end" in step ? closeUtterance(t, step.end) : applySegment(t, { ...step, startSec: 0, durationSec: 0 }),
    from,
  );
}

const line = (id: number, source: "them" | "you", text: string, closed: boolean): TranscriptLine => ({
  id,
  source,
  text,
  closed,
});

describe("transcript sequences", () => {
  const cases: Array<[string, Step[], Transcript]> = [
    ["interim only", [seg("them", "How", false)], { lines: [], interim: { them: "How" }, nextId: 1 }],
    [
      "interim replaced, then final",
      [seg("them", "How", false), seg("them", "How much", false), seg("them", "How much is it?", true)],
      { lines: [line(1, "them", "How much is it?", false)], interim: {}, nextId: 2 },
    ],
    [
      "final extends the open line until speech ends",
      [seg("them", "Hello", true), seg("them", "there", true, true)],
      { lines: [line(1, "them", "Hello there", true)], interim: {}, nextId: 2 },
    ],
    [
      "a closed line is not extended",
      [seg("them", "Hello", true, true), seg("them", "again", true)],
      { lines: [line(1, "them", "Hello", true), line(2, "them", "again", false)], interim: {}, nextId: 3 },
    ],
    [
      "the other speaker in between starts a new line",
      [seg("them", "a", true), seg("you", "b", true), seg("them", "c", true)],
      { lines: [line(1, "them", "a", false), line(2, "you", "b", false), line(3, "them", "c", false)], interim: {}, nextId: 4 },
    ],
    [
      "a final removes only its own speaker's interim",
      [seg("you", "typing", false), seg("them", "wait", false), seg("them", "wait.", true)],
      { lines: [line(1, "them", "wait.", false)], interim: { you: "typing" }, nextId: 2 },
    ],
    [
      "utterance end closes the speaker's last line, even behind the other's",
      [seg("them", "a", true), seg("you", "b", true), { end: "them" }, seg("them", "c", true)],
      { lines: [line(1, "them", "a", true), line(2, "you", "b", false), line(3, "them", "c", false)], interim: {}, nextId: 4 },
    ],
    [
      "utterance end keeps the interim text",
      [seg("them", "a", true), seg("them", "b", false), { end: "them" }],
      { lines: [line(1, "them", "a", true)], interim: { them: "b" }, nextId: 2 },
    ],
  ];

  it.each(cases)("%s", (_name, steps, expected) => {
    expect(run(steps)).toStrictEqual(expected);
  });

  it("returns the same transcript when there is nothing to close", () => {
    const t = run([seg("them", "a", true)]);
    expect(closeUtterance(t, "you")).toBe(t);
    const closed = closeUtterance(t, "them");
    expect(closeUtterance(closed, "them")).toBe(closed);
  });

  it("leaves its input untouched", () => {
    const before = run([seg("them", "a", true), seg("you", "x", false)]);
    const copy = structuredClone(before);
    run([seg("them", "b", true, true), seg("you", "y", true), { end: "you" }], before);
    expect(before).toStrictEqual(copy);
  });
});

describe("line cap and reset", () => {
  const closedLines = (n: number, from: Transcript = emptyTranscript) =>
    run(Array.from({ length: n }, (_, i) => seg(i % 2 ? "you" : "them", `l${i + 1}`, true, true)), from);

  it("drops the oldest line at the 401st", () => {
    const t400 = closedLines(400);
    expect(t400.lines).toHaveLength(400);
    expect(t400.lines[0].id).toBe(1);
    const t401 = closedLines(1, t400);
    expect(t401.lines).toHaveLength(400);
    expect(t401.lines[0].id).toBe(2);
    expect(t401.lines[399]).toStrictEqual(line(401, "them", "l1", true));
    expect(t401.nextId).toBe(402);
  });

  it("keeps nextId across a reset", () => {
    const reset = resetTranscript(run([seg("them", "typing", false)], closedLines(5)));
    expect(reset).toStrictEqual({ lines: [], interim: {}, nextId: 6 });
    expect(run([seg("you", "next", true)], reset).lines).toStrictEqual([line(6, "you", "next", false)]);
  });
});
