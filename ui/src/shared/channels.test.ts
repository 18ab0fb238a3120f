import { beforeEach, describe, expect, it, vi } from "vitest";
import type { z } from "zod/mini";
import {
  AnswerDelta,
  AnswerStart,
  channels,
  emitChannel,
  InstallProgress,
  listenAnswerEvents,
  listenChannel,
  listenTranscriptSegment,
  ListeningState,
  TranscriptSegment,
  unlistenAll,
  type AnswerAction,
} from "./channels";
import { defaultSettings } from "./settings";
import { installFakeShell, settle, type FakeShell } from "./testing/fakeShell";

const segment = { source: "them", text: "hi", isFinal: true, speechFinal: false, startSec: 0, durationSec: 1.2 };
const astral = "\u{1F600}"; // two UTF-16 code units
const { startSec: _omitted, ...segmentWithoutStart } = segment;

// [case, schema, payload, parsed value or "invalid"]
const cases: Array<[string, z.ZodMiniType, unknown, unknown]> = [
  ["script of 200000 units", channels.script.schema, "a".repeat(200000), "a".repeat(200000)],
  ["script of 200001 units", channels.script.schema, "a".repeat(200001), "invalid"],
  ["script of 100000 astral chars (200000 units)", channels.script.schema, astral.repeat(100000), astral.repeat(100000)],
  ["script of 199999 units plus one astral char", channels.script.schema, "a".repeat(199999) + astral, "invalid"],
  ["script that is a number", channels.script.schema, 5, "invalid"],
  ["segment text of 5000 units", TranscriptSegment, { ...segment, text: "x".repeat(5000) }, { ...segment, text: "x".repeat(5000) }],
  ["segment text of 5001 units", TranscriptSegment, { ...segment, text: "x".repeat(5001) }, "invalid"],
  ["segment text of 2500 astral chars", TranscriptSegment, { ...segment, text: astral.repeat(2500) }, { ...segment, text: astral.repeat(2500) }],
  ["segment text of 4999 units plus an astral char", TranscriptSegment, { ...segment, text: "x".repeat(4999) + astral }, "invalid"],
  ["segment without startSec", TranscriptSegment, segmentWithoutStart, "invalid"],
  ["segment with isFinal as 1", TranscriptSegment, { ...segment, isFinal: 1 }, "invalid"],
  ["segment with startSec as text", TranscriptSegment, { ...segment, startSec: "0" }, "invalid"],
  ["segment with extra key", TranscriptSegment, { ...segment, confidence: 0.9 }, segment],
  ["jumpToSection 0", channels.command.schema, { type: "jumpToSection", index: 0 }, { type: "jumpToSection", index: 0 }],
  ["jumpToSection 2^53-1", channels.command.schema, { type: "jumpToSection", index: 2 ** 53 - 1 }, { type: "jumpToSection", index: 2 ** 53 - 1 }],
  ["jumpToSection 2^53", channels.command.schema, { type: "jumpToSection", index: 2 ** 53 }, "invalid"],
  ["jumpToSection -1", channels.command.schema, { type: "jumpToSection", index: -1 }, "invalid"],
  ["jumpToSection 1.5", channels.command.schema, { type: "jumpToSection", index: 1.5 }, "invalid"],
  ["jumpToSection \"1\"", channels.command.schema, { type: "jumpToSection", index: "1" }, "invalid"],
  ["restart with an extra key", channels.command.schema, { type: "restart", index: 3 }, { type: "restart" }],
  ["unknown command type", channels.command.schema, { type: "explode" }, "invalid"],
  ["command type in other case", channels.command.schema, { type: "TogglePlay" }, "invalid"],
  ["editor command toggleListening", channels.editorCommand.schema, { type: "toggleListening" }, { type: "toggleListening" }],
  ["editor command of other type", channels.editorCommand.schema, { type: "togglePlay" }, "invalid"],
  ["status sectionIndex -1", channels.status.schema, { playing: true, sectionIndex: -1, visible: false }, { playing: true, sectionIndex: -1, visible: false }],
  ["status sectionIndex -2", channels.status.schema, { playing: true, sectionIndex: -2, visible: false }, "invalid"],
  ["status playing as \"true\"", channels.status.schema, { playing: "true", sectionIndex: 0, visible: true }, "invalid"],
  ["ready null", channels.ready.schema, null, null],
  ["ready {}", channels.ready.schema, {}, "invalid"],
  ["ready false", channels.ready.schema, false, "invalid"],
  ["full settings", channels.settings.schema, defaultSettings, defaultSettings],
  ["settings missing a key", channels.settings.schema, { ...defaultSettings, copilotConsent: undefined }, "invalid"],
  ["patch speed 400", channels.settingsPatch.schema, { speedPxPerSec: 400 }, "invalid"],
  ["patch speed 40 with unknown key", channels.settingsPatch.schema, { speedPxPerSec: 40, colour: "red" }, { speedPxPerSec: 40 }],
  ["patch fontSizePx 22.5", channels.settingsPatch.schema, { fontSizePx: 22.5 }, "invalid"],
  ["patch floatingX null", channels.settingsPatch.schema, { floatingX: null }, { floatingX: null }],
  ["state error without message", ListeningState, { state: "error", source: "them" }, "invalid"],
  ["state error", ListeningState, { state: "error", source: "you", message: "" }, { state: "error", source: "you", message: "" }],
  ["state live", ListeningState, { state: "live", sources: ["them", "you"] }, { state: "live", sources: ["them", "you"] }],
  ["state live with a bad source", ListeningState, { state: "live", sources: ["them", "me"] }, "invalid"],
  ["unknown state", ListeningState, { state: "paused" }, "invalid"],
  ["install progress totalBytes 0", InstallProgress, { stage: "model", downloadedBytes: 0, totalBytes: 0 }, "invalid"],
  ["install progress 0 of 1", InstallProgress, { stage: "model", downloadedBytes: 0, totalBytes: 1 }, { stage: "model", downloadedBytes: 0, totalBytes: 1 }],
  ["install progress negative", InstallProgress, { stage: "server", downloadedBytes: -1, totalBytes: 1 }, "invalid"],
  ["answer start with id 1.5", AnswerStart, { id: 1.5, question: "", provider: "gemini" }, "invalid"],
  ["answer start with id \"1\"", AnswerStart, { id: "1", question: "", provider: "gemini" }, "invalid"],
  ["answer start, unknown provider", AnswerStart, { id: 1, question: "", provider: "openai" }, "invalid"],
  ["answer delta of 10000 units", AnswerDelta, { id: 1, text: "d".repeat(10000) }, { id: 1, text: "d".repeat(10000) }],
  ["answer delta of 10001 units", AnswerDelta, { id: 1, text: "d".repeat(10001) }, "invalid"],
];

describe("payload schemas", () => {
  it.each(cases)("%s", (_name, schema, payload, expected) => {
    const parsed = schema.safeParse(payload);
    if (expected === "invalid") {
      expect(parsed.success).toBe(false);
    } else {
      expect(parsed.success).toBe(true);
      expect(parsed.data).toStrictEqual(expected);
    }
  });
});

describe("receiving", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell();
  });

  it("drops an invalid payload before any handler and logs the channel", async () => {
    const handler = vi.fn();
    await listenChannel(channels.script, handler);
    shell.deliver("state:script", "a".repeat(200001));
    shell.deliver("state:script", 42);
    expect(handler).not.toHaveBeenCalled();
    await settle();
    expect(shell.logEvents()).toStrictEqual([
      { level: "warn", event: "invalid_event_payload", channel: "state:script" },
      { level: "warn", event: "invalid_event_payload", channel: "state:script" },
    ]);
    shell.deliver("state:script", "ok");
    expect(handler).toHaveBeenCalledExactlyOnceWith("ok");
  });

  it("hands the handler the parsed value, not the raw payload", async () => {
    const handler = vi.fn();
    await listenTranscriptSegment(handler);
    shell.deliver("transcript:segment", { ...segment, extra: true });
    expect(handler).toHaveBeenCalledExactlyOnceWith(segment);
  });

  it("turns answer events into actions and removes all five listeners at once", async () => {
    const actions: AnswerAction[] = [];
    const stop = listenAnswerEvents((a) => actions.push(a));
    await settle();
    shell.deliver("answer:start", { id: 4, question: "Price?", provider: "anthropic" });
    shell.deliver("answer:delta", { id: 4, text: "- 10" });
    shell.deliver("answer:source", { id: 4, source: "web" });
    shell.deliver("answer:source", { id: 4, source: "blog" });
    shell.deliver("answer:done", { id: 4, truncated: true, type: "error" });
    shell.deliver("answer:error", { id: 4, message: "Stopped" });
    expect(actions).toStrictEqual([
      { type: "start", id: 4, question: "Price?", provider: "anthropic" },
      { type: "delta", id: 4, text: "- 10" },
      { type: "source", id: 4, source: "web" },
      { type: "done", id: 4, truncated: true },
      { type: "error", id: 4, message: "Stopped" },
    ]);
    stop();
    await settle();
    for (const event of ["answer:start", "answer:delta", "answer:source", "answer:done", "answer:error"]) {
      expect(shell.listenerCount(event)).toBe(0);
    }
  });

  it("unlistenAll removes the registrations that succeeded and ignores the failed ones", async () => {
    const good = shell.listen("a", () => undefined);
    const bad = Promise.reject(new Error("listen refused"));
    const stop = unlistenAll([good, bad]);
    await settle();
    expect(shell.listenerCount("a")).toBe(1);
    stop();
    await settle();
    expect(shell.listenerCount("a")).toBe(0);
  });

  it("emitChannel sends under the channel name and lets a refusal reach the caller", async () => {
    await emitChannel(channels.ready, null);
    expect(shell.emitted("prompter:ready")).toStrictEqual([null]);
    shell.fail("plugin:event|emit", "emit not allowed on window main");
    await expect(emitChannel(channels.script, "x")).rejects.toBe("emit not allowed on window main");
  });
});
