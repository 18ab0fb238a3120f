// The editor's page store: one file of the shell's key-value store holding
// `script`, `settings` and `notes`. Only the editor page reads or writes it.

import { normalizeSettings, type Settings } from "./settings";
import { Store } from "./shell";

export const pageStoreFile = "vessiront.json";
/** The shell writes the file this long after the last change. */
export const pageStoreAutoSaveMs = 300;

let opened: Promise<Store> | null = null;

/** The page store, opened on first use. A failed open is tried again next time. */
export function pageStore(): Promise<Store> {
  if (!opened) {
    const attempt = Store.load(pageStoreFile, { autoSave: pageStoreAutoSaveMs });
    opened = attempt;
    attempt.catch(() => {
      if (opened === attempt) opened = null;
    });
  }
  return opened;
}

/** Forgets the opened store, so the next use opens it again (tests swap the shell). */
export function resetPageStore(): void {
  opened = null;
}

/** The stored script, or undefined when none is stored as text. */
export async function loadScript(): Promise<string | undefined> {
  const value = await (await pageStore()).get("script");
  return typeof value === "string" ? value : undefined;
}

/** The stored settings, repaired key by key; the defaults when none are stored. */
export async function loadSettings(): Promise<Settings> {
  return normalizeSettings(await (await pageStore()).get("settings"));
}

/** The stored notes, or the empty text. */
export async function loadNotes(): Promise<string> {
  const value = await (await pageStore()).get("notes");
  return typeof value === "string" ? value : "";
}

export async function saveScript(script: string): Promise<void> {
  await (await pageStore()).set("script", script);
}

export async function saveSettings(settings: Settings): Promise<void> {
  await (await pageStore()).set("settings", settings);
}

export async function saveNotes(notes: string): Promise<void> {
  await (await pageStore()).set("notes", notes);
}

/**
 * How a failed open left the file, from the shell's refusal: "kept" with the
 * name it was moved to, "untouched" when it could not be moved, or null when
 * the refusal says neither.
 */
export function unreadableStoreOutcome(error: string): { kept: string } | "untouched" | null {
  const kept = /; it was kept as ([^/\\]+)$/.exec(error);
  if (kept) return { kept: kept[1] };
  if (/; it could not be kept aside \(.*\), so it is left untouched$/s.test(error)) return "untouched";
  return null;
}
