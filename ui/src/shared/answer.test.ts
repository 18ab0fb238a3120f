import { describe, expect, it } from "vitest";
import { emptyAnswer, reduceAnswer, splitAnswerPoints, type Answer } from "./answer";
import type { AnswerAction } from "./channels";

const start = (id: number, question = "Q?"): AnswerAction => ({ type: "start", id, question, provider: "gemini" });
const fold = (actions: AnswerAction[], from: Answer = emptyAnswer) => actions.reduce(reduceAnswer, from);

describe("reduceAnswer", () => {
  const streaming4 = fold([start(4, "Price?"), { type: "delta", id: 4, text: "- 10" }]);

  const cases: Array<[string, Answer, AnswerAction[], Partial<Answer>]> = [
    ["start on nothing", emptyAnswer, [start(1, "Why?")], { status: "streaming", id: 1, question: "Why?", provider: "gemini" }],
    [
      "deltas concatenate, source and done apply",
      emptyAnswer,
      [start(2), { type: "delta", id: 2, text: "a" }, { type: "delta", id: 2, text: "b\n" }, { type: "source", id: 2, source: "notes" }, { type: "source", id: 2, source: "web" }, { type: "done", id: 2, truncated: false }],
      { status: "done", id: 2, question: "Q?", provider: "gemini", text: "ab\n", source: "web" },
    ],
    ["delta of another id ignored", streaming4, [{ type: "delta", id: 3, text: "late" }], { ...streaming4 }],
    ["done, error and source of another id ignored", streaming4, [{ type: "done", id: 5, truncated: true }, { type: "error", id: 3, message: "x" }, { type: "source", id: 0, source: "web" }], { ...streaming4 }],
    ["a start with a lower id replaces the answer", streaming4, [start(2, "New?")], { status: "streaming", id: 2, question: "New?", provider: "gemini" }],
    [
      "events after done with the same id still apply",
      streaming4,
      [{ type: "done", id: 4, truncated: true }, { type: "delta", id: 4, text: " more" }],
      { ...streaming4, status: "done", truncated: true, text: "- 10 more" },
    ],
    ["error", streaming4, [{ type: "error", id: 4, message: "Network down" }], { ...streaming4, status: "error", error: "Network down" }],
    ["delta with no answer shown (id 0 vs 1)", emptyAnswer, [{ type: "delta", id: 1, text: "x" }], {}],
  ];

  it.each(cases)("%s", (_name, from, actions, expected) => {
    expect(fold(actions, from)).toStrictEqual({ ...emptyAnswer, ...expected });
  });

  it("returns the same object for an ignored event", () => {
    expect(reduceAnswer(streaming4, { type: "delta", id: 9, text: "x" })).toBe(streaming4);
  });
});

describe("splitAnswerPoints", () => {
  it.each([
    ["LF", "- First\n\n2) Second\n\u2022Third\n-"],
    ["CR LF", "- First\r\n\r\n2) Second\r\n\u2022Third\r\n-"],
  ])("marker rules with %s line ends", (_name, text) => {
    expect(splitAnswerPoints(text)).toStrictEqual(["First", "Second", "\u2022Third", "-"]);
  });

  it.each([
    ["", []],
    ["  * spaced  \n 10. ten\n\u2022 dot", ["spaced", "ten", "dot"]],
    ["1.5 is a number", ["1.5 is a number"]],
    ["plain sentence", ["plain sentence"]],
    ["- growing", ["growing"]],
  ])("splitAnswerPoints(%j)", (text, points) => {
    expect(splitAnswerPoints(text)).toStrictEqual(points);
  });
});
