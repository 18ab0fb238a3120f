import { StrictMode, createElement, type ReactNode } from "react";
import { act, renderHook } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { createEditorState, listenEditorSync, useEditorState } from "./editorState";
import { defaultSettings, sampleScript } from "./settings";
import { installFakeShell, settle, type FakeShell } from "./testing/fakeShell";

let shell: FakeShell;
beforeEach(() => {
  shell = installFakeShell();
});

async function loaded() {
  const editor = createEditorState();
  await editor.load();
  await settle();
  return editor;
}

describe("loading", () => {
  const cases: Array<[string, Record<string, unknown>, string, object, boolean]> = [
    ["empty store", {}, sampleScript, {}, true],
    ["script stored as a number", { script: 42 }, sampleScript, {}, true],
    ["empty script text counts as stored", { script: "" }, "", {}, false],
    [
      "stored script and partly broken settings",
      { script: "# Mine", settings: { speedPxPerSec: 12.5, fontSizePx: 22.5, windowMode: "docked", extra: 1 } },
      "# Mine",
      { speedPxPerSec: 12.5 },
      false,
    ],
  ];

  it.each(cases)("%s", async (_name, stored, script, settingsChanges, firstRun) => {
    for (const [k, v] of Object.entries(stored)) shell.store.set(k, v);
    const editor = await loaded();
    const settings = { ...defaultSettings, ...settingsChanges };
    expect(editor.getSnapshot()).toMatchObject({ script, settings, loaded: true, loadFailed: false });
    expect(shell.logEvents()).toStrictEqual([
      { level: "info", event: "editor_loaded", firstRun, scriptChars: script.length },
    ]);
    // Loading writes nothing and publishes the script, then the settings.
    expect(shell.storeSets()).toStrictEqual([]);
    expect(shell.emitted("state:script")).toStrictEqual([script]);
    expect(shell.emitted("state:settings")).toStrictEqual([settings]);
    const emits = shell.calls.filter((c) => c.cmd === "plugin:event|emit").map((c) => c.args.event);
    expect(emits).toStrictEqual(["state:script", "state:settings"]);
  });

  it("on a failed read shows the sample and defaults, writes nothing, and the first edit saves normally", async () => {
    shell.store.set("script", "unreadable");
    shell.fail("plugin:store|load", "store file is corrupt");
    const editor = await loaded();
    expect(editor.getSnapshot()).toMatchObject({ script: sampleScript, settings: defaultSettings, loadFailed: true });
    expect(shell.logEvents()).toStrictEqual([{ level: "error", event: "load_failed", error: "store file is corrupt" }]);
    expect(shell.emitted("state:script")).toStrictEqual([sampleScript]);
    expect(shell.storeSets()).toStrictEqual([]);

    // The store opens again on the next use.
    shell.unhandle("plugin:store|load");
    editor.updateScript(sampleScript + "x");
    editor.updateSettings({ fontSizePx: 30 });
    await settle();
    expect(shell.storeSets()).toStrictEqual([
      ["script", sampleScript + "x"],
      ["settings", { ...defaultSettings, fontSizePx: 30 }],
    ]);
    expect(shell.invoked("plugin:store|load")).toStrictEqual([
      { path: "vessiront.json", autoSave: 300 },
      { path: "vessiront.json", autoSave: 300 },
    ]);
  });

  it("a failed settings read alone also counts as a failed load", async () => {
    shell.store.set("script", "# Kept on disk");
    shell.handle("plugin:store|get", ({ key }) => {
      if (key === "settings") throw "read error";
      return [shell.store.get(String(key)), true];
    });
    const editor = await loaded();
    expect(editor.getSnapshot()).toMatchObject({ script: sampleScript, loadFailed: true });
    expect(shell.logEvents()).toStrictEqual([{ level: "error", event: "load_failed", error: "read error" }]);
  });
});

describe("updates", () => {
  it("a burst of changes is stored and published in order, each on top of the previous", async () => {
    shell.store.set("settings", { ...defaultSettings, textColor: "#123456" });
    const editor = await loaded();
    editor.updateSettings({ speedPxPerSec: 20 });
    editor.updateSettings({ fontSizePx: 30 });
    editor.updateScript("a");
    editor.updateScript("ab");
    editor.updateSettings({ textColor: "#FFF" } as never); // invalid: back to the default
    expect(editor.getSnapshot().settings).toMatchObject({ speedPxPerSec: 20, fontSizePx: 30, textColor: "#FFFFFF" });
    await settle();
    const s1 = { ...defaultSettings, textColor: "#123456", speedPxPerSec: 20 };
    const s2 = { ...s1, fontSizePx: 30 };
    const s3 = { ...s2, textColor: "#FFFFFF" };
    expect(shell.storeSets()).toStrictEqual([
      ["settings", s1],
      ["settings", s2],
      ["script", "a"],
      ["script", "ab"],
      ["settings", s3],
    ]);
    expect(shell.emitted("state:settings").slice(1)).toStrictEqual([s1, s2, s3]);
    expect(shell.emitted("state:script").slice(1)).toStrictEqual(["a", "ab"]);
  });

  it("a settings:patch that arrives before loading is applied on top of the loaded settings", async () => {
    shell.store.set("settings", { ...defaultSettings, fontSizePx: 30, windowMode: "pinned" });
    const release = shell.hold("plugin:store|get");
    const editor = createEditorState();
    await listenEditorSync(editor);
    await settle();
    const loading = editor.load();
    shell.deliver("settings:patch", { speedPxPerSec: 40 });
    shell.deliver("settings:patch", { autoAnswer: false });
    await settle();
    expect(editor.getSnapshot().settings).toStrictEqual(defaultSettings);
    expect(shell.storeSets()).toStrictEqual([]);

    release();
    await loading;
    await settle();
    const stored = { ...defaultSettings, fontSizePx: 30, windowMode: "pinned" };
    const merged = { ...stored, speedPxPerSec: 40, autoAnswer: false };
    expect(editor.getSnapshot().settings).toStrictEqual(merged);
    expect(shell.storeSets().at(-1)).toStrictEqual(["settings", merged]);
    expect(shell.storeSets().every(([, v]) => (v as { fontSizePx?: number }).fontSizePx === 30)).toBe(true);
    expect(shell.emitted("state:settings").at(-1)).toStrictEqual(merged);
  });

  it("ignores script and notes edits before they are loaded", async () => {
    shell.store.set("script", "# Stored");
    shell.store.set("notes", "stored notes");
    const release = shell.hold("plugin:store|get");
    const editor = createEditorState();
    const loading = Promise.all([editor.load(), editor.loadNotes()]);
    editor.updateScript("x");
    editor.updateNotes("y");
    release();
    await loading;
    await settle();
    expect(editor.getSnapshot()).toMatchObject({ script: "# Stored", notes: "stored notes" });
    expect(shell.storeSets()).toStrictEqual([]);
  });

  it("logs failed saves and publications and keeps the new value", async () => {
    const editor = await loaded();
    shell.fail("plugin:store|set", "disk full").fail("plugin:event|emit", "emit refused");
    editor.updateScript("new");
    editor.updateSettings({ viewMode: "points" });
    await settle();
    expect(editor.getSnapshot()).toMatchObject({ script: "new", settings: { viewMode: "points" } });
    // Saves and publications run independently, so only the set of failures is fixed.
    const failures = shell.logEvents().slice(1);
    expect(failures).toHaveLength(4);
    expect(failures).toStrictEqual(
      expect.arrayContaining([
        { level: "error", event: "save_script_failed", error: "disk full" },
        { level: "error", event: "publish_script_failed", error: "emit refused" },
        { level: "error", event: "save_settings_failed", error: "disk full" },
        { level: "error", event: "publish_settings_failed", error: "emit refused" },
      ]),
    );
  });

  it("republishes on prompter:ready, but not on a ready with a payload", async () => {
    shell.store.set("script", "# S");
    const editor = await loaded();
    listenEditorSync(editor);
    await settle();
    shell.deliver("prompter:ready", {});
    shell.deliver("prompter:ready", null);
    await settle();
    expect(shell.emitted("state:script")).toStrictEqual(["# S", "# S"]);
    expect(shell.emitted("state:settings")).toHaveLength(2);
  });
});

describe("notes", () => {
  it.each([
    ["stored notes", { notes: "Price: 10" }, "Price: 10"],
    ["no notes", {}, ""],
    ["notes that are not text", { notes: ["x"] }, ""],
  ])("%s are read, shown and sent once", async (_name, stored, notes) => {
    for (const [k, v] of Object.entries(stored)) shell.store.set(k, v);
    const editor = createEditorState();
    await editor.loadNotes();
    expect(editor.getSnapshot().notes).toBe(notes);
    expect(shell.invoked("set_ai_notes")).toStrictEqual([{ notes }]);
  });

  it("edits are stored and sent each time; a refusal is logged and the text kept", async () => {
    const editor = createEditorState();
    shell.fail("set_ai_notes", "Notes are too long (limit 100000 characters)");
    await editor.loadNotes();
    editor.updateNotes("a");
    editor.updateNotes("ab");
    await settle();
    expect(editor.getSnapshot().notes).toBe("ab");
    expect(shell.storeSets()).toStrictEqual([
      ["notes", "a"],
      ["notes", "ab"],
    ]);
    expect(shell.invoked("set_ai_notes").map((a) => a.notes)).toStrictEqual(["", "a", "ab"]);
    expect(shell.logEvents().map((e) => e.event)).toStrictEqual([
      "load_notes_failed",
      "set_ai_notes_failed",
      "set_ai_notes_failed",
    ]);
  });

  it("a refusal shows until the native side takes the notes again", async () => {
    const editor = createEditorState();
    await editor.loadNotes();
    shell.fail("set_ai_notes", "Notes are too long (limit 100000 characters)");
    editor.updateNotes("x".repeat(100001));
    await settle();
    expect(editor.getSnapshot().notesRefusal).toBe("Notes are too long (limit 100000 characters)");
    shell.handle("set_ai_notes", () => null);
    editor.updateNotes("short");
    await settle();
    expect(editor.getSnapshot().notesRefusal).toBeNull();
  });

  it.each([
    [
      "set aside: the notes start empty, say where they went, and new notes are saved",
      "the page store could not be read: vessiront.json is not valid JSON (syntax error); it was kept as vessiront.json.bak",
      { notesLoaded: true, notesReadFailed: false, notesKeptAs: "vessiront.json.bak" },
    ],
    [
      "left where it is: editing stays off until a restart reads it",
      "the page store could not be read: vessiront.json is not valid JSON (syntax error); it could not be kept aside (Permission denied), so it is left untouched",
      { notesLoaded: false, notesReadFailed: true, notesKeptAs: null },
    ],
  ])("an unreadable store, %s", async (_name, refusal, outcome) => {
    shell.fail("plugin:store|load", refusal);
    const editor = createEditorState();
    await editor.loadNotes();
    expect(editor.getSnapshot()).toMatchObject({ notes: "", ...outcome });
    expect(shell.logEvents()).toStrictEqual([{ level: "error", event: "load_notes_failed", error: refusal }]);

    // The store opens again on the next use (empty, once the file is out of the way).
    shell.unhandle("plugin:store|load");
    editor.updateNotes("Fresh notes");
    await settle();
    const editable = outcome.notesLoaded;
    expect(shell.storeSets()).toStrictEqual(editable ? [["notes", "Fresh notes"]] : []);
    expect(shell.invoked("set_ai_notes").map((a) => a.notes)).toStrictEqual(editable ? ["Fresh notes"] : []);
  });

  it("a failed read keeps editing off, so nothing is stored over the notes", async () => {
    shell.store.set("notes", "Keep me");
    shell.fail("plugin:store|get", "disk");
    const editor = createEditorState();
    await editor.loadNotes();
    editor.updateNotes("x");
    await settle();
    expect(editor.getSnapshot()).toMatchObject({ notesLoaded: false, notesReadFailed: true });
    expect(shell.storeSets()).toStrictEqual([]);
    expect(shell.invoked("set_ai_notes")).toStrictEqual([]);
    expect(shell.store.get("notes")).toBe("Keep me");
  });
});

it("useEditorState loads once under strict mode and follows the state", async () => {
  shell.store.set("script", "# One");
  const wrapper = ({ children }: { children: ReactNode }) => createElement(StrictMode, null, children);
  const { result } = renderHook(() => useEditorState(), { wrapper });
  expect(result.current).toMatchObject({ script: "", loaded: false });
  await act(() => settle());
  expect(result.current).toMatchObject({ script: "# One", loaded: true, notesLoaded: true });
  expect(shell.logEvents().filter((e) => e.event === "editor_loaded")).toHaveLength(1);
  expect(shell.invoked("set_ai_notes")).toHaveLength(1);
  act(() => result.current.updateScript("# Two"));
  expect(result.current.script).toBe("# Two");
  act(() => shell.deliver("settings:patch", { fontSizePx: 40 }));
  await act(() => settle());
  expect(result.current.settings.fontSizePx).toBe(40);
  expect(shell.emitted("state:settings")).toHaveLength(2);
});
