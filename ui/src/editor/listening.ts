// Listening control of the editor: the listen status, the toggle shared by the
// top bar and the prompter's "editor:command", and the consent dialog.
import { useCallback, useRef, useState } from "react";
import type { ListeningState } from "../shared/channels";
import { startListening, stopListening } from "../shared/commands";
import { errorText, pageLog } from "../shared/log";
import type { Settings } from "../shared/settings";

export type ListenStatus =
  | { kind: "idle" }
  | { kind: "starting" }
  | { kind: "live" }
  | { kind: "error"; message: string };

export const idleStatus: ListenStatus = { kind: "idle" };

export const listenButtonLabels: Record<ListenStatus["kind"], string> = {
  idle: "Start listening",
  starting: "Starting…",
  live: "Stop listening",
  error: "Start listening",
};

/** "stopped" does not wipe an error, so the user still sees why listening ended. */
export function listenStatusAfterEvent(status: ListenStatus, event: ListeningState): ListenStatus {
  switch (event.state) {
    case "live":
      return { kind: "live" };
    case "error":
      return { kind: "error", message: event.message };
    case "stopped":
      return status.kind === "error" ? status : idleStatus;
  }
}

export interface ListeningControl {
  status: ListenStatus;
  consentShown: boolean;
  toggleListening: () => void;
  acceptConsent: () => void;
  cancelConsent: () => void;
  applyListeningState: (event: ListeningState) => void;
}

/**
 * `settingsLoaded` resolves once the stored settings are known (the editor's
 * load, which runs once); `isLoaded` says whether that has happened yet.
 */
export function useListening(
  getSettings: () => Settings,
  updateSettings: (patch: Partial<Settings>) => void,
  onStart: () => void,
  isLoaded: () => boolean,
  settingsLoaded: () => Promise<void>,
): ListeningControl {
  const [status, setStatusState] = useState<ListenStatus>(idleStatus);
  const [consentShown, setConsentShown] = useState(false);
  // Read by the toggle before the page redraws, so two quick presses see each other.
  const statusRef = useRef<ListenStatus>(idleStatus);
  const setStatus = useCallback((next: ListenStatus) => {
    statusRef.current = next;
    setStatusState(next);
  }, []);

  const start = useCallback(() => {
    const { includeMic, sttEngine } = getSettings();
    onStart();
    setStatus({ kind: "starting" });
    startListening({ includeMic, engine: sttEngine }).catch((error: unknown) => {
      const message = errorText(error);
      pageLog.warn("start_listening_failed", { error: message });
      setStatus({ kind: "error", message });
    });
  }, [onStart, setStatus, getSettings]);

  const toggleRef = useRef<() => void>(() => undefined);
  const toggleListening = useCallback(() => {
    // Until the stored settings are in, consent, engine and microphone are
    // only the defaults: the press waits for them.
    if (!isLoaded()) {
      void settingsLoaded().then(() => toggleRef.current());
      return;
    }
    const kind = statusRef.current.kind;
    if (kind === "live" || kind === "starting") {
      stopListening().catch((error: unknown) => pageLog.error("stop_listening_failed", { error: errorText(error) }));
      return;
    }
    if (getSettings().copilotConsent) start();
    else setConsentShown(true);
  }, [getSettings, start, isLoaded, settingsLoaded]);
  toggleRef.current = toggleListening;

  const acceptConsent = useCallback(() => {
    setConsentShown(false);
    updateSettings({ copilotConsent: true });
    start();
  }, [start, updateSettings]);

  const cancelConsent = useCallback(() => setConsentShown(false), []);

  const applyListeningState = useCallback(
    (event: ListeningState) => setStatus(listenStatusAfterEvent(statusRef.current, event)),
    [setStatus],
  );

  return { status, consentShown, toggleListening, acceptConsent, cancelConsent, applyListeningState };
}
