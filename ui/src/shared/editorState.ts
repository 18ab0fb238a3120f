// The editor page's own state: script, settings and notes, their loading,
// storing and publishing to the prompter. The logic is a plain object
// (`createEditorState`) so it runs without React; `useEditorState` wraps it
// for the editor page.

import { useEffect, useState, useSyncExternalStore } from "react";
import { channels, emitChannel, listenChannel, unlistenAll } from "./channels";
import { setAiNotes } from "./commands";
import { errorText, pageLog } from "./log";
import { defaultSettings, normalizeSettings, sampleScript, type Settings, type SettingsPatch } from "./settings";
import {
  loadNotes,
  loadScript,
  loadSettings,
  saveNotes,
  saveScript,
  saveSettings,
  unreadableStoreOutcome,
} from "./store";

export interface EditorSnapshot {
  script: string;
  settings: Settings;
  notes: string;
  /** Script and settings have been read (or the read failed); edits are taken from now on. */
  loaded: boolean;
  /** The store could not be read: the sample script and the default settings are shown. */
  loadFailed: boolean;
  /** After a failed read, where the unreadable file went (see `unreadableStoreOutcome`). */
  unreadableStore: ReturnType<typeof unreadableStoreOutcome>;
  /** The notes have been read; notes edits are taken from now on. */
  notesLoaded: boolean;
  /** The notes could not be read and may still be there: editing stays off, so nothing is stored over them. */
  notesReadFailed: boolean;
  /**
   * The store was unreadable and set aside under this name, notes and all: the notes start
   * empty and edits go to a new store. Null otherwise.
   */
  notesKeptAs: string | null;
  /** Why the native side refused the current notes (too long, say); null once it took them. */
  notesRefusal: string | null;
}

export interface EditorState {
  /** The current values. Updated at once, before any redraw, so it doubles as the latest-value reference. */
  getSnapshot(): EditorSnapshot;
  subscribe(onChange: () => void): () => void;
  /** Reads script and settings, then shows and publishes them. Runs once; later calls return the same promise. */
  load(): Promise<void>;
  /** Reads the notes and hands them to the native side. Runs once. */
  loadNotes(): Promise<void>;
  /** Every change of the script text. */
  updateScript(script: string): void;
  /** Every settings change: the panel's controls, the consent, the prompter's "settings:patch". */
  updateSettings(patch: SettingsPatch): void;
  /** Every change of the notes text. */
  updateNotes(notes: string): void;
  /** Sends the current script, then the current settings. */
  republish(): void;
}

export function createEditorState(): EditorState {
  let snapshot: EditorSnapshot = {
    script: "",
    settings: { ...defaultSettings },
    notes: "",
    loaded: false,
    loadFailed: false,
    unreadableStore: null,
    notesLoaded: false,
    notesReadFailed: false,
    notesKeptAs: null,
    notesRefusal: null,
  };
  const subscribers = new Set<() => void>();
  // Patches that arrive before the stored settings are known. Merging them
  // onto the defaults would store defaults over the user's settings, so they
  // wait and are applied on top of what was loaded.
  let pendingPatches: SettingsPatch[] = [];
  let loading: Promise<void> | null = null;
  let notesLoading: Promise<void> | null = null;
  // Only the answer to the newest notes decides whether a refusal shows.
  let notesSent = 0;

  const set = (changes: Partial<EditorSnapshot>) => {
    snapshot = { ...snapshot, ...changes };
    for (const notify of [...subscribers]) notify();
  };

  const publishScript = (script: string) => {
    emitChannel(channels.script, script).catch((error: unknown) =>
      pageLog.error("publish_script_failed", { error: errorText(error) }),
    );
  };
  const publishSettings = (settings: Settings) => {
    emitChannel(channels.settings, settings).catch((error: unknown) =>
      pageLog.error("publish_settings_failed", { error: errorText(error) }),
    );
  };

  const applySettings = (patch: SettingsPatch) => {
    const settings = normalizeSettings({ ...snapshot.settings, ...patch });
    set({ settings });
    saveSettings(settings).catch((error: unknown) =>
      pageLog.error("save_settings_failed", { error: errorText(error) }),
    );
    publishSettings(settings);
  };

  const state: EditorState = {
    getSnapshot: () => snapshot,

    subscribe(onChange) {
      subscribers.add(onChange);
      return () => subscribers.delete(onChange);
    },

    load() {
      if (!loading) loading = runLoad();
      return loading;
    },

    loadNotes() {
      if (!notesLoading) notesLoading = runLoadNotes();
      return notesLoading;
    },

    updateScript(script) {
      // Before loading, the store still holds the real script; a write now
      // would replace it with whatever was typed into the empty editor.
      if (!snapshot.loaded) return;
      set({ script });
      saveScript(script).catch((error: unknown) => pageLog.error("save_script_failed", { error: errorText(error) }));
      publishScript(script);
    },

    updateSettings(patch) {
      if (!snapshot.loaded) {
        pendingPatches.push(patch);
        return;
      }
      applySettings(patch);
    },

    updateNotes(notes) {
      if (!snapshot.notesLoaded) return;
      set({ notes });
      saveNotes(notes).catch((error: unknown) => pageLog.error("save_notes_failed", { error: errorText(error) }));
      const sent = ++notesSent;
      setAiNotes(notes).then(
        () => {
          if (sent === notesSent) set({ notesRefusal: null });
        },
        (error: unknown) => {
          const text = errorText(error);
          pageLog.error("set_ai_notes_failed", { error: text });
          if (sent === notesSent) set({ notesRefusal: text });
        },
      );
    },

    republish() {
      publishScript(snapshot.script);
      publishSettings(snapshot.settings);
    },
  };

  async function runLoad(): Promise<void> {
    const [script, settings] = await Promise.allSettled([loadScript(), loadSettings()]);
    if (script.status === "fulfilled" && settings.status === "fulfilled") {
      const shown = script.value ?? sampleScript;
      set({ script: shown, settings: settings.value, loaded: true });
      pageLog.info("editor_loaded", { firstRun: script.value === undefined, scriptChars: shown.length });
    } else {
      const failure = script.status === "rejected" ? script.reason : (settings as PromiseRejectedResult).reason;
      const error = errorText(failure);
      pageLog.error("load_failed", { error });
      set({
        script: sampleScript,
        settings: { ...defaultSettings },
        loaded: true,
        loadFailed: true,
        unreadableStore: unreadableStoreOutcome(error),
      });
    }
    // Loading writes nothing: the sample script and repaired settings reach
    // the store only with the first change.
    state.republish();
    const queued = pendingPatches;
    pendingPatches = [];
    for (const patch of queued) applySettings(patch);
  }

  async function runLoadNotes(): Promise<void> {
    let notes: string;
    try {
      notes = await loadNotes();
    } catch (error) {
      const text = errorText(error);
      pageLog.error("load_notes_failed", { error: text });
      const outcome = unreadableStoreOutcome(text);
      if (outcome !== null && outcome !== "untouched") {
        // The file is out of the store's way now, so no restart would bring the notes back:
        // say where they are, and let new notes go to the new store.
        set({ notesLoaded: true, notesKeptAs: outcome.kept });
      } else {
        set({ notesReadFailed: true });
      }
      return;
    }
    set({ notes, notesLoaded: true });
    const sent = ++notesSent;
    try {
      await setAiNotes(notes);
    } catch (error) {
      const text = errorText(error);
      pageLog.error("load_notes_failed", { error: text });
      if (sent === notesSent) set({ notesRefusal: text });
    }
  }

  return state;
}

/**
 * Wires the editor to the prompter: "prompter:ready" republishes, and
 * "settings:patch" goes through `updateSettings` (queued until loaded).
 * Returns the remover for an effect's cleanup.
 */
export function listenEditorSync(state: EditorState): () => void {
  return unlistenAll([
    listenChannel(channels.ready, () => state.republish()),
    listenChannel(channels.settingsPatch, (patch) => state.updateSettings(patch)),
  ]);
}

export interface EditorStateView extends EditorSnapshot {
  updateScript(script: string): void;
  updateSettings(patch: SettingsPatch): void;
  updateNotes(notes: string): void;
  republish(): void;
  /** The underlying state; `editor.getSnapshot()` reads the latest values outside a render. */
  editor: EditorState;
}

/**
 * The editor page's state hook. On mount it loads script, settings and notes
 * (once, also under strict mode) and listens for "prompter:ready" and
 * "settings:patch". The page registers its other listeners itself.
 */
export function useEditorState(): EditorStateView {
  const [editor] = useState(createEditorState);
  const snapshot = useSyncExternalStore(editor.subscribe, editor.getSnapshot);
  useEffect(() => {
    void editor.load();
    void editor.loadNotes();
  }, [editor]);
  useEffect(() => listenEditorSync(editor), [editor]);
  return {
    ...snapshot,
    updateScript: editor.updateScript,
    updateSettings: editor.updateSettings,
    updateNotes: editor.updateNotes,
    republish: editor.republish,
    editor,
  };
}
