// Page messaging: the page-to-page channels and the native events, each with
// the schema every received payload must pass before a handler sees it.

import { z } from "zod/mini";
import { pageLog } from "./log";
import { Settings, SettingsPatch } from "./settings";
import { emit, listen, type UnlistenFn } from "./shell";
import { int, SourceName, text } from "./schemaRules";

// ---- payload schemas ----------------------------------------------------

export const PrompterCommand = z.discriminatedUnion("type", [
  z.object({ type: z.literal("togglePlay") }),
  z.object({ type: z.literal("restart") }),
  z.object({ type: z.literal("jumpToSection"), index: int().check(z.gte(0)) }),
  z.object({ type: z.literal("toggleVisible") }),
]);
export type PrompterCommand = z.infer<typeof PrompterCommand>;

export const EditorCommand = z.object({ type: z.literal("toggleListening") });
export type EditorCommand = z.infer<typeof EditorCommand>;

export const PrompterStatus = z.object({
  playing: z.boolean(),
  sectionIndex: int().check(z.gte(-1)),
  visible: z.boolean(),
});
export type PrompterStatus = z.infer<typeof PrompterStatus>;

export const defaultPrompterStatus: Readonly<PrompterStatus> = Object.freeze({
  playing: false,
  sectionIndex: -1,
  visible: true,
});

export const TranscriptSegment = z.object({
  source: SourceName,
  text: text(5000),
  isFinal: z.boolean(),
  speechFinal: z.boolean(),
  startSec: z.number(),
  durationSec: z.number(),
});
export type TranscriptSegment = z.infer<typeof TranscriptSegment>;

/** "transcript:utterance-end" carries the bare source text. */
export const UtteranceEnd = SourceName;
export type UtteranceEnd = z.infer<typeof UtteranceEnd>;

export const ListeningState = z.discriminatedUnion("state", [
  z.object({ state: z.literal("live"), sources: z.array(SourceName) }),
  z.object({ state: z.literal("stopped") }),
  z.object({ state: z.literal("error"), source: SourceName, message: z.string() }),
]);
export type ListeningState = z.infer<typeof ListeningState>;

export const InstallProgress = z.object({
  stage: z.enum(["server", "model"]),
  downloadedBytes: z.number().check(z.gte(0)),
  totalBytes: z.number().check(z.gt(0)),
});
export type InstallProgress = z.infer<typeof InstallProgress>;

export const AiProvider = z.enum(["gemini", "anthropic"]);
export type AiProvider = z.infer<typeof AiProvider>;
export const AnswerSource = z.enum(["notes", "general", "web"]);
export type AnswerSource = z.infer<typeof AnswerSource>;

export const AnswerStart = z.object({ id: int(), question: text(5000), provider: AiProvider });
export const AnswerDelta = z.object({ id: int(), text: text(10000) });
export const AnswerSourceEvent = z.object({ id: int(), source: AnswerSource });
export const AnswerDone = z.object({ id: int(), truncated: z.boolean() });
export const AnswerError = z.object({ id: int(), message: text(2000) });

/** One answer event's parsed payload, with the event's name as `type`. */
export type AnswerAction =
  | ({ type: "start" } & z.infer<typeof AnswerStart>)
  | ({ type: "delta" } & z.infer<typeof AnswerDelta>)
  | ({ type: "source" } & z.infer<typeof AnswerSourceEvent>)
  | ({ type: "done" } & z.infer<typeof AnswerDone>)
  | ({ type: "error" } & z.infer<typeof AnswerError>);

// ---- page-to-page channels ----------------------------------------------

export interface Channel<S extends z.ZodMiniType = z.ZodMiniType> {
  readonly name: string;
  readonly schema: S;
}

function channel<S extends z.ZodMiniType>(name: string, schema: S): Channel<S> {
  return Object.freeze({ name, schema });
}

export const channels = {
  script: channel("state:script", text(200000)),
  settings: channel("state:settings", Settings),
  settingsPatch: channel("settings:patch", SettingsPatch),
  command: channel("prompter:command", PrompterCommand),
  editorCommand: channel("editor:command", EditorCommand),
  status: channel("prompter:status", PrompterStatus),
  ready: channel("prompter:ready", z.null()),
} as const;

/** Sends a payload on a channel to every window. Not validated; the caller catches. */
export function emitChannel<S extends z.ZodMiniType>(ch: Channel<S>, payload: z.input<S>): Promise<void> {
  return emit(ch.name, payload);
}

/**
 * Registers a handler for one event; each payload is parsed with the schema
 * and the handler only ever sees the parsed value. A payload that fails is
 * dropped and logged.
 */
export function listenEvent<S extends z.ZodMiniType>(
  event: string,
  schema: S,
  handler: (value: z.output<S>) => void,
): Promise<UnlistenFn> {
  return listen<unknown>(event, (e) => {
    const parsed = schema.safeParse(e.payload);
    if (!parsed.success) {
      pageLog.warn("invalid_event_payload", { channel: event });
      return;
    }
    handler(parsed.data);
  });
}

export function listenChannel<S extends z.ZodMiniType>(
  ch: Channel<S>,
  handler: (value: z.output<S>) => void,
): Promise<UnlistenFn> {
  return listenEvent(ch.name, ch.schema, handler);
}

// ---- native events ------------------------------------------------------

export const nativeEvents = {
  segment: "transcript:segment",
  utteranceEnd: "transcript:utterance-end",
  listeningState: "transcript:state",
  installProgress: "whisper:install-progress",
  answerStart: "answer:start",
  answerDelta: "answer:delta",
  answerSource: "answer:source",
  answerDone: "answer:done",
  answerError: "answer:error",
} as const;

export function listenTranscriptSegment(handler: (segment: TranscriptSegment) => void): Promise<UnlistenFn> {
  return listenEvent(nativeEvents.segment, TranscriptSegment, handler);
}

export function listenUtteranceEnd(handler: (source: UtteranceEnd) => void): Promise<UnlistenFn> {
  return listenEvent(nativeEvents.utteranceEnd, UtteranceEnd, handler);
}

export function listenListeningState(handler: (state: ListeningState) => void): Promise<UnlistenFn> {
  return listenEvent(nativeEvents.listeningState, ListeningState, handler);
}

export function listenInstallProgress(handler: (progress: InstallProgress) => void): Promise<UnlistenFn> {
  return listenEvent(nativeEvents.installProgress, InstallProgress, handler);
}

/** Registers the five answer listeners; returns one remover for all of them. */
export function listenAnswerEvents(dispatch: (action: AnswerAction) => void): () => void {
  return unlistenAll([
    listenEvent(nativeEvents.answerStart, AnswerStart, (p) => dispatch({ type: "start", ...p })),
    listenEvent(nativeEvents.answerDelta, AnswerDelta, (p) => dispatch({ type: "delta", ...p })),
    listenEvent(nativeEvents.answerSource, AnswerSourceEvent, (p) => dispatch({ type: "source", ...p })),
    listenEvent(nativeEvents.answerDone, AnswerDone, (p) => dispatch({ type: "done", ...p })),
    listenEvent(nativeEvents.answerError, AnswerError, (p) => dispatch({ type: "error", ...p })),
  ]);
}

/**
 * Turns pending registrations into one remover, for an effect's cleanup.
 * Calling it waits for each registration and removes it; failed
 * registrations are ignored.
 */
export function unlistenAll(pending: Array<Promise<UnlistenFn>>): () => void {
  // Mark failures as handled now: a failed registration may never be awaited.
  for (const p of pending) p.catch(() => undefined);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    for (const p of pending) {
      p.then(
        (unlisten) => {
          try {
            unlisten();
          } catch {
            // a failing unlisten leaves nothing to undo
          }
        },
        () => undefined,
      );
    }
  };
}
