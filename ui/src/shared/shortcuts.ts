// Global shortcuts of the prompter and the serial queues for work that must
// not overlap (shortcut registration, window geometry).
import { useEffect, useState } from "react";
import { z } from "zod/mini";
import { listenEvent } from "./channels";
import { errorText, pageLog } from "./log";
import { text } from "./schemaRules";
import {
  refusedShortcuts,
  refusedShortcutsEvent,
  registerShortcut,
  unregisterAllShortcuts,
  type ShortcutEvent,
} from "./shell";
import { useLatest } from "./useLatest";

export const shortcutTable = [
  { id: "togglePlay", accelerator: "CommandOrControl+Alt+Space", label: "Play / pause" },
  { id: "speedUp", accelerator: "CommandOrControl+Alt+Up", label: "Faster" },
  { id: "speedDown", accelerator: "CommandOrControl+Alt+Down", label: "Slower" },
  { id: "nextSection", accelerator: "CommandOrControl+Alt+Right", label: "Next section" },
  { id: "prevSection", accelerator: "CommandOrControl+Alt+Left", label: "Previous section" },
  { id: "toggleVisible", accelerator: "CommandOrControl+Alt+H", label: "Hide / show prompter" },
  { id: "answer", accelerator: "CommandOrControl+Alt+A", label: "Suggest an answer (AI)" },
  { id: "toggleListening", accelerator: "CommandOrControl+Alt+L", label: "Start / stop listening" },
  { id: "toggleAutoAnswer", accelerator: "CommandOrControl+Alt+M", label: "Auto-answer on / off" },
] as const;

export type ShortcutId = (typeof shortcutTable)[number]["id"];
export type ShortcutActions = Record<ShortcutId, () => void>;

/** The accelerator as the user reads it: the shell's "CommandOrControl" is the Ctrl key. */
export function displayAccelerator(accelerator: string): string {
  return accelerator.replace("CommandOrControl", "Ctrl");
}

export interface SerialQueue {
  /** Runs `task` after every task queued before it has settled; a failure is logged under `event`. */
  push(event: string, task: () => Promise<void> | void): Promise<void>;
}

export function createSerialQueue(level: "warn" | "error"): SerialQueue {
  let tail: Promise<void> = Promise.resolve();
  return {
    push(event, task) {
      const run = tail.then(task).catch((error: unknown) => {
        pageLog[level](event, { error: errorText(error) });
      });
      tail = run;
      return run;
    },
  };
}

export const shortcutQueue = createSerialQueue("warn");
export const geometryQueue = createSerialQueue("error");

/**
 * One registration pass: clear whatever the program still holds, then ask
 * for all nine at once. A refused accelerator only loses that shortcut.
 */
export async function registerShortcuts(
  onPressed: (id: ShortcutId) => void,
  isGone: () => boolean = () => false,
): Promise<void> {
  if (isGone()) return;
  await unregisterAllShortcuts();
  const results = await Promise.allSettled(
    shortcutTable.map((entry) =>
      registerShortcut(entry.accelerator, (e: ShortcutEvent) => {
        if (e.state !== "Pressed") return;
        pageLog.info("shortcut_pressed", { id: entry.id });
        onPressed(entry.id);
      }),
    ),
  );
  let ok = 0;
  results.forEach((result, i) => {
    if (result.status === "fulfilled") ok++;
    else
      pageLog.warn("shortcut_register_failed", {
        accelerator: shortcutTable[i].accelerator,
        error: errorText(result.reason),
      });
  });
  pageLog.info("shortcuts_registered", { ok });
}

/** Registers the global shortcuts once for the page's life; a press runs the latest render's action. */
export function useGlobalShortcuts(actions: ShortcutActions): void {
  const actionsRef = useLatest(actions);
  useEffect(() => {
    let gone = false;
    void shortcutQueue.push("shortcut_register_failed", () =>
      registerShortcuts(
        (id) => actionsRef.current[id](),
        () => gone,
      ),
    );
    return () => {
      gone = true;
      void shortcutQueue.push("shortcut_unregister_failed", () => unregisterAllShortcuts());
    };
  }, [actionsRef]);
}

export const RefusedShortcuts = z.array(z.object({ shortcut: text(200), error: text(2000) }));
export type RefusedShortcuts = z.infer<typeof RefusedShortcuts>;

/** The refusal text by accelerator, as the user reads it ("Ctrl" for the shell's word). */
export function refusalsByAccelerator(refused: RefusedShortcuts): ReadonlyMap<string, string> {
  return new Map(refused.map((r) => [r.shortcut, r.error.replaceAll("CommandOrControl", "Ctrl")]));
}

/**
 * The shortcuts the desktop refused to the prompter, kept current: listens
 * first, then asks, so no change between the two is missed.
 */
export function useRefusedShortcuts(): ReadonlyMap<string, string> {
  const [refused, setRefused] = useState<ReadonlyMap<string, string>>(() => new Map());
  useEffect(() => {
    let active = true;
    const apply = (list: RefusedShortcuts) => {
      if (active) setRefused(refusalsByAccelerator(list));
    };
    const listening = listenEvent(refusedShortcutsEvent, RefusedShortcuts, apply);
    listening
      .then(() => refusedShortcuts())
      .then((answer) => {
        const parsed = RefusedShortcuts.safeParse(answer);
        if (!parsed.success) throw new Error("unexpected answer");
        apply(parsed.data);
      })
      .catch((error: unknown) => pageLog.warn("shortcut_status_failed", { error: errorText(error) }));
    return () => {
      active = false;
      listening.then((unlisten) => unlisten()).catch(() => undefined);
    };
  }, []);
  return refused;
}
