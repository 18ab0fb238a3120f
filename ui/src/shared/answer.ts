// The answer model: the one AI answer being shown, folded from the answer
// events. Values are immutable.

import type { AiProvider, AnswerAction, AnswerSource } from "./channels";

export interface Answer {
  status: "none" | "streaming" | "done" | "error";
  /** The native answer id; 0 when none. */
  id: number;
  question: string;
  provider: AiProvider | null;
  text: string;
  source: AnswerSource | null;
  truncated: boolean;
  error: string | null;
}

export const emptyAnswer: Answer = Object.freeze({
  status: "none",
  id: 0,
  question: "",
  provider: null,
  text: "",
  source: null,
  truncated: false,
  error: null,
});

export const answerSourceLabels: Readonly<Record<AnswerSource, { icon: string; label: string }>> = Object.freeze({
  notes: { icon: "\u{1F4C4}", label: "From your notes" },
  general: { icon: "\u{1F916}", label: "AI general knowledge" },
  web: { icon: "\u{1F310}", label: "From web search" },
});

export function reduceAnswer(answer: Answer, action: AnswerAction): Answer {
  if (action.type === "start") {
    return { ...emptyAnswer, status: "streaming", id: action.id, question: action.question, provider: action.provider };
  }
  // Late events of an earlier answer must not touch the one now shown.
  if (action.id !== answer.id) return answer;
  switch (action.type) {
    case "delta":
      return { ...answer, text: answer.text + action.text };
    case "source":
      return { ...answer, source: action.source };
    case "done":
      return { ...answer, status: "done", truncated: action.truncated };
    case "error":
      return { ...answer, status: "error", error: action.message };
  }
}

const pointMarker = /^(?:[-*\u2022]|\d+[.)])\s+/;

/** The answer text as points: one per non-empty line, list markers removed. */
export function splitAnswerPoints(text: string): string[] {
  const points: string[] = [];
  for (const raw of text.split("\n")) {
    const line = (raw.endsWith("\r") ? raw.slice(0, -1) : raw).trim().replace(pointMarker, "");
    if (line !== "") points.push(line);
  }
  return points;
}
