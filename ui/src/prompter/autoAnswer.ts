// Suggested answers in the prompter: automatic ones for closed questions of
// the other participants, and the on-demand one of the Answer button.
import { useCallback, useEffect, useRef, useState } from "react";
import { listenAnswerEvents } from "../shared/channels";
import { askAi } from "../shared/commands";
import { errorText, pageLog } from "../shared/log";
import type { Settings } from "../shared/settings";
import { emptyAnswer, reduceAnswer, type Answer } from "../shared/answer";
import { speakerLabels, type Transcript } from "../shared/transcript";
import { useLatest } from "../shared/useLatest";

export const questionWords: readonly string[] = [
  "what", "how", "why", "when", "where", "who", "which", "whose", "can", "could", "would", "will",
  "do", "does", "did", "is", "are", "was", "were", "should", "shall", "may", "might",
];

export const CONVERSATION_BUDGET = 4000;

export function isQuestion(text: string): boolean {
  const trimmed = text.trim();
  if (trimmed === "") return false;
  if (trimmed.endsWith("?")) return true;
  const first = trimmed.split(/\s+/)[0].toLowerCase().replace(/[^a-z]/g, "");
  return questionWords.includes(first);
}

export function buildConversation(transcript: Transcript, budget: number): string {
  const items: { label: string; text: string }[] = transcript.lines.map((line) => ({
    label: `${speakerLabels[line.source]}: `,
    text: line.text,
  }));
  for (const source of ["them", "you"] as const) {
    const interim = transcript.interim[source];
    if (interim) items.push({ label: `${speakerLabels[source]}: `, text: interim });
  }
  const taken: string[] = [];
  let total = 0;
  for (let i = items.length - 1; i >= 0; i--) {
    const item = items[i].label + items[i].text;
    const cost = item.length + (taken.length > 0 ? 1 : 0);
    if (total + cost > budget) {
      // A newest item too long on its own keeps its label and its latest
      // words, rather than leaving nothing to answer.
      if (taken.length === 0) taken.push(cutToFit(items[i].label, items[i].text, budget));
      break;
    }
    taken.unshift(item);
    total += cost;
  }
  return taken.join("\n");
}

// The label and the end of the text within `budget` code units, never
// splitting a surrogate pair.
function cutToFit(label: string, text: string, budget: number): string {
  if (label.length >= budget) return "";
  let start = text.length - (budget - label.length);
  const code = text.charCodeAt(start);
  if (code >= 0xdc00 && code <= 0xdfff) start += 1;
  return label + text.slice(start);
}

function lastThemLine(transcript: Transcript) {
  for (let i = transcript.lines.length - 1; i >= 0; i--) {
    if (transcript.lines[i].source === "them") return transcript.lines[i];
  }
  return undefined;
}

export function pendingQuestion(
  transcript: Transcript,
  lastAnsweredId: number,
): { id: number; text: string } | undefined {
  const line = lastThemLine(transcript);
  if (!line || !line.closed || line.id <= lastAnsweredId || !isQuestion(line.text)) return undefined;
  return { id: line.id, text: line.text };
}

export interface AutoAnswerInput {
  transcript: Transcript;
  listening: boolean;
  settings: Pick<Settings, "aiProvider" | "webSearch" | "autoAnswer">;
  onAnswerStarted: () => void;
}

export function useAutoAnswer({ transcript, listening, settings, onAnswerStarted }: AutoAnswerInput) {
  const [answer, setAnswer] = useState<Answer>(emptyAnswer);
  const lastAnsweredRef = useRef(0);
  const transcriptRef = useLatest(transcript);
  const settingsRef = useLatest(settings);
  const startedRef = useLatest(onAnswerStarted);

  useEffect(
    () =>
      listenAnswerEvents((action) => {
        setAnswer((current) => reduceAnswer(current, action));
        if (action.type === "start") startedRef.current();
      }),
    [startedRef],
  );

  const requestAnswer = useCallback(
    (question: string) => {
      const s = settingsRef.current;
      const conversation = buildConversation(transcriptRef.current, CONVERSATION_BUDGET);
      askAi({ provider: s.aiProvider, conversation, question, webSearch: s.webSearch }).catch((error: unknown) => {
        const text = errorText(error);
        pageLog.warn("ask_ai_failed", { error: text });
        setAnswer({ ...emptyAnswer, status: "error", question, error: text });
        startedRef.current();
      });
    },
    [settingsRef, startedRef, transcriptRef],
  );

  const { autoAnswer } = settings;
  useEffect(() => {
    if (!autoAnswer || !listening) return;
    const pending = pendingQuestion(transcript, lastAnsweredRef.current);
    if (!pending) return;
    lastAnsweredRef.current = pending.id;
    requestAnswer(pending.text);
  }, [transcript, listening, autoAnswer, requestAnswer]);

  const askNow = useCallback(() => {
    const current = transcriptRef.current;
    const line = lastThemLine(current);
    if (line) {
      if (lastAnsweredRef.current < line.id) lastAnsweredRef.current = line.id;
      requestAnswer(line.text);
    } else {
      requestAnswer(current.interim.them ?? "");
    }
  }, [requestAnswer, transcriptRef]);

  const dismiss = useCallback(() => setAnswer(emptyAnswer), []);

  return { answer, askNow, dismiss };
}
