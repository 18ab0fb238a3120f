// The live transcript model: finished lines plus each speaker's unfinished
// text. Values are immutable; every operation returns a new transcript.

import type { TranscriptSegment } from "./channels";
import type { SourceName } from "./schemaRules";

export type TranscriptSource = SourceName;

export interface TranscriptLine {
  /** Unique and increasing within the page's lifetime, also across clears. */
  id: number;
  source: TranscriptSource;
  text: string;
  /** The speaker finished this utterance; later final text starts a new line. */
  closed: boolean;
}

export interface Transcript {
  lines: readonly TranscriptLine[];
  interim: Readonly<Partial<Record<TranscriptSource, string>>>;
  nextId: number;
}

export const maxTranscriptLines = 400;

export const emptyTranscript: Transcript = Object.freeze({ lines: [], interim: {}, nextId: 1 });

export const speakerLabels: Readonly<Record<TranscriptSource, string>> = Object.freeze({
  them: "Them",
  you: "You",
});

function withoutInterim(
  interim: Transcript["interim"],
  source: TranscriptSource,
): Transcript["interim"] {
  if (!(source in interim)) return interim;
  const next = { ...interim };
  delete next[source];
  return next;
}

export function applySegment(transcript: Transcript, segment: TranscriptSegment): Transcript {
  const { source, text } = segment;
  if (!segment.isFinal) {
    return { ...transcript, interim: { ...transcript.interim, [source]: text } };
  }
  const interim = withoutInterim(transcript.interim, source);
  const lines = transcript.lines;
  const last = lines.length > 0 ? lines[lines.length - 1] : undefined;
  if (last && last.source === source && !last.closed) {
    const extended: TranscriptLine = { ...last, text: `${last.text} ${text}`, closed: segment.speechFinal };
    return { lines: [...lines.slice(0, -1), extended], interim, nextId: transcript.nextId };
  }
  const added: TranscriptLine = { id: transcript.nextId, source, text, closed: segment.speechFinal };
  const next = [...lines, added];
  return {
    lines: next.length > maxTranscriptLines ? next.slice(next.length - maxTranscriptLines) : next,
    interim,
    nextId: transcript.nextId + 1,
  };
}

/** Closes the source's last line; the same transcript when there is nothing to close. */
export function closeUtterance(transcript: Transcript, source: TranscriptSource): Transcript {
  const lines = transcript.lines;
  for (let i = lines.length - 1; i >= 0; i--) {
    if (lines[i].source !== source) continue;
    if (lines[i].closed) return transcript;
    const next = lines.slice();
    next[i] = { ...lines[i], closed: true };
    return { ...transcript, lines: next };
  }
  return transcript;
}

/** An empty transcript that keeps `nextId`, so line ids never repeat. */
export function resetTranscript(transcript: Transcript): Transcript {
  return { lines: [], interim: {}, nextId: transcript.nextId };
}
