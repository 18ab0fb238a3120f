// One wrapper per native command the shared pages use. Only the results that
// the pages depend on are validated; a result that fails its schema makes the
// call fail with an error that lists the findings.

import { z } from "zod/mini";
import { AiProvider } from "./channels";
import { invoke } from "./shell";
import { int, text } from "./schemaRules";

export { errorText } from "./log";

// ---- result schemas -----------------------------------------------------

export const CaptureMode = z.enum(["excluded", "blackBox", "none"]);
export type CaptureMode = z.infer<typeof CaptureMode>;
export const CaptureStatus = z.object({ osBuild: int(), mode: CaptureMode });
export type CaptureStatus = z.infer<typeof CaptureStatus>;

export const KeyProvider = z.enum(["deepgram", "anthropic", "google"]);
export type KeyProvider = z.infer<typeof KeyProvider>;
export const KeyStatus = z.object({ deepgram: z.boolean(), anthropic: z.boolean(), google: z.boolean() });
export type KeyStatus = z.infer<typeof KeyStatus>;

export const WhisperStatus = z.object({
  installed: z.boolean(),
  installing: z.boolean(),
  downloadBytes: int().check(z.gte(0)),
});
export type WhisperStatus = z.infer<typeof WhisperStatus>;

export const DocumentInfo = z.object({ id: text(64), name: text(500), chars: int().check(z.gte(0)) });
export type DocumentInfo = z.infer<typeof DocumentInfo>;
export const DocumentList = z.array(DocumentInfo);
export const AddFailure = z.object({ name: text(500), message: text(2000) });
export type AddFailure = z.infer<typeof AddFailure>;
export const AddDocumentsResult = z.object({ documents: DocumentList, failures: z.array(AddFailure) });
export type AddDocumentsResult = z.infer<typeof AddDocumentsResult>;

export type SttEngine = "whisper" | "deepgram";

/** Failure of a command whose result did not match its schema. */
export class ResultSchemaError extends Error {
  constructor(
    readonly command: string,
    readonly issues: z.core.$ZodIssue[],
  ) {
    const findings = issues
      .map((issue) => (issue.path.length ? `${issue.path.map(String).join(".")}: ` : "") + issue.message)
      .join("; ");
    super(`unexpected result of ${command}: ${findings}`);
    this.name = "ResultSchemaError";
  }
}

/** Invokes a command and parses its result; also for the editor's document commands. */
export async function invokeChecked<S extends z.ZodMiniType>(
  command: string,
  args: Record<string, unknown>,
  schema: S,
): Promise<z.output<S>> {
  const result = await invoke<unknown>(command, args);
  const parsed = schema.safeParse(result);
  if (!parsed.success) throw new ResultSchemaError(command, parsed.error.issues);
  return parsed.data;
}

async function invokeUnchecked(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return invoke<unknown>(command, args);
}

// ---- wrappers -----------------------------------------------------------

export function captureStatus(): Promise<CaptureStatus> {
  return invokeChecked("capture_status", {}, CaptureStatus);
}

export function setPrompterVisible(visible: boolean): Promise<unknown> {
  return invokeUnchecked("set_prompter_visible", { visible });
}

export function pinPrompterTopCenter(): Promise<unknown> {
  return invokeUnchecked("pin_prompter_top_center");
}

export function showEditor(): Promise<unknown> {
  return invokeUnchecked("show_editor");
}

export function quitApp(): Promise<unknown> {
  return invokeUnchecked("quit_app");
}

export function apiKeyStatus(): Promise<KeyStatus> {
  return invokeChecked("api_key_status", {}, KeyStatus);
}

export function saveApiKey(provider: KeyProvider, key: string): Promise<unknown> {
  return invokeUnchecked("save_api_key", { provider, key });
}

export function deleteApiKey(provider: KeyProvider): Promise<unknown> {
  return invokeUnchecked("delete_api_key", { provider });
}

export function startListening(options: { includeMic: boolean; engine: SttEngine }): Promise<unknown> {
  return invokeUnchecked("start_listening", { includeMic: options.includeMic, engine: options.engine });
}

export function stopListening(): Promise<unknown> {
  return invokeUnchecked("stop_listening");
}

export function whisperStatus(): Promise<WhisperStatus> {
  return invokeChecked("whisper_status", {}, WhisperStatus);
}

/** Resolves only when the whole installation has ended or failed. */
export function installWhisper(): Promise<unknown> {
  return invokeUnchecked("install_whisper");
}

/** The answer itself follows through the answer events; the result is not used. */
export async function askAi(request: {
  provider: AiProvider;
  conversation: string;
  question: string;
  webSearch: boolean;
}): Promise<void> {
  await invokeUnchecked("ask_ai", {
    provider: request.provider,
    conversation: request.conversation,
    question: request.question,
    webSearch: request.webSearch,
  });
}

export function setAiNotes(notes: string): Promise<unknown> {
  return invokeUnchecked("set_ai_notes", { notes });
}
