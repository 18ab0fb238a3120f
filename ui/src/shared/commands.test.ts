import { beforeEach, describe, expect, it } from "vitest";
import {
  AddDocumentsResult,
  apiKeyStatus,
  askAi,
  captureStatus,
  deleteApiKey,
  DocumentList,
  errorText,
  installWhisper,
  invokeChecked,
  pinPrompterTopCenter,
  quitApp,
  saveApiKey,
  setAiNotes,
  setPrompterVisible,
  showEditor,
  startListening,
  stopListening,
  whisperStatus,
} from "./commands";
import { pageLog } from "./log";
import { setShellBackend } from "./shell";
import { installFakeShell, settle, type FakeShell } from "./testing/fakeShell";

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});

describe("wrappers", () => {
  it.each([
    ["set_prompter_visible", () => setPrompterVisible(false), { visible: false }],
    ["pin_prompter_top_center", () => pinPrompterTopCenter(), {}],
    ["show_editor", () => showEditor(), {}],
    ["quit_app", () => quitApp(), {}],
    ["save_api_key", () => saveApiKey("deepgram", " key "), { provider: "deepgram", key: " key " }],
    ["delete_api_key", () => deleteApiKey("google"), { provider: "google" }],
    ["start_listening", () => startListening({ includeMic: true, engine: "deepgram" }), { includeMic: true, engine: "deepgram" }],
    ["stop_listening", () => stopListening(), {}],
    ["install_whisper", () => installWhisper(), {}],
    ["set_ai_notes", () => setAiNotes(""), { notes: "" }],
    [
      "ask_ai",
      () => askAi({ provider: "anthropic", conversation: "Them: hi", question: "hi?", webSearch: false }),
      { provider: "anthropic", conversation: "Them: hi", question: "hi?", webSearch: false },
    ],
  ])("%s sends its arguments", async (cmd, call, args) => {
    await call();
    expect(shell.calls).toStrictEqual([{ cmd, args }]);
  });

  it("passes a refusal on as the native sentence", async () => {
    shell.fail("start_listening", "Already listening");
    const error = await startListening({ includeMic: false, engine: "whisper" }).catch((e: unknown) => e);
    expect(errorText(error)).toBe("Already listening");
  });
});

describe("validated results", () => {
  const cases: Array<[string, string, () => Promise<unknown>, unknown, boolean]> = [
    ["capture status", "capture_status", captureStatus, { osBuild: 19045, mode: "blackBox" }, true],
    ["capture status, unknown mode", "capture_status", captureStatus, { osBuild: 19045, mode: "hidden" }, false],
    ["capture status, build as text", "capture_status", captureStatus, { osBuild: "19045", mode: "none" }, false],
    ["key status", "api_key_status", apiKeyStatus, { deepgram: true, anthropic: false, google: false }, true],
    ["key status, missing key", "api_key_status", apiKeyStatus, { deepgram: true, anthropic: false }, false],
    ["whisper status", "whisper_status", whisperStatus, { installed: false, installing: true, downloadBytes: 156892851 }, true],
    ["whisper status, negative size", "whisper_status", whisperStatus, { installed: false, installing: false, downloadBytes: -1 }, false],
    ["document list", "list_documents", () => invokeChecked("list_documents", {}, DocumentList), [{ id: "ab", name: "n".repeat(500), chars: 0 }], true],
    ["document list, long name", "list_documents", () => invokeChecked("list_documents", {}, DocumentList), [{ id: "ab", name: "n".repeat(501), chars: 0 }], false],
    ["document list, long id", "list_documents", () => invokeChecked("list_documents", {}, DocumentList), [{ id: "f".repeat(65), name: "a", chars: 1 }], false],
    [
      "add result",
      "add_documents",
      () => invokeChecked("add_documents", {}, AddDocumentsResult),
      { documents: [], failures: [{ name: "x.pdf", message: "m".repeat(2000) }] },
      true,
    ],
    [
      "add result, long failure message",
      "add_documents",
      () => invokeChecked("add_documents", {}, AddDocumentsResult),
      { documents: [], failures: [{ name: "x.pdf", message: "m".repeat(2001) }] },
      false,
    ],
  ];

  it.each(cases)("%s", async (_name, cmd, call, result, valid) => {
    shell.handle(cmd, () => result);
    const outcome = await call().then(
      (value) => ({ value }),
      (error: unknown) => ({ error }),
    );
    if (valid) {
      expect(outcome).toStrictEqual({ value: result });
    } else {
      expect(outcome).toHaveProperty("error");
      const text = errorText((outcome as { error: unknown }).error);
      expect(text).toMatch(new RegExp(`^unexpected result of ${cmd}: `));
    }
  });

  it("names the failing field", async () => {
    shell.handle("capture_status", () => ({ osBuild: 1, mode: "hidden" }));
    await expect(captureStatus()).rejects.toThrow(/mode: /);
  });
});

describe("errorText", () => {
  it.each([
    [new Error("boom"), "boom"],
    ["Add your Deepgram API key in Settings first", "Add your Deepgram API key in Settings first"],
    [{ message: "from object" }, "from object"],
    [{ code: 5 }, '{"code":5}'],
    [404, "404"],
    [null, "null"],
    [undefined, "undefined"],
  ])("errorText(%j)", (value, text) => {
    expect(errorText(value)).toBe(text);
  });
});

describe("pageLog", () => {
  it("writes {event, ...fields} as JSON at the matching level", async () => {
    pageLog.warn("invalid_event_payload", { channel: "state:script" });
    pageLog.info("editor_loaded", { firstRun: true, scriptChars: 612 });
    pageLog.error("quit_failed");
    await settle();
    expect(shell.invoked("plugin:log|log").map((a) => [a.level, a.message])).toStrictEqual([
      [4, '{"event":"invalid_event_payload","channel":"state:script"}'],
      [3, '{"event":"editor_loaded","firstRun":true,"scriptChars":612}'],
      [5, '{"event":"quit_failed"}'],
    ]);
  });

  it("never fails, whether the forwarding rejects, throws or the fields cannot be serialised", async () => {
    shell.fail("plugin:log|log", "log not allowed on window main");
    expect(() => pageLog.error("a", { error: "x" })).not.toThrow();
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    shell.unhandle("plugin:log|log");
    expect(() => pageLog.info("cyclic", cyclic)).not.toThrow();
    setShellBackend({
      label: "main",
      invoke: () => {
        throw new Error("bridge gone");
      },
      listen: () => Promise.reject(new Error("x")),
      emit: () => Promise.reject(new Error("x")),
    });
    expect(() => pageLog.warn("b")).not.toThrow();
    await settle();
    expect(shell.invoked("plugin:log|log").map((a) => a.message)).toStrictEqual(['{"event":"a","error":"x"}', '{"event":"cyclic"}']);
  });
});
