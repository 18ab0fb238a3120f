import { useCallback, useEffect, useMemo, useState } from "react";
import {
  channels,
  defaultPrompterStatus,
  emitChannel,
  listenChannel,
  listenListeningState,
  listenTranscriptSegment,
  listenUtteranceEnd,
  unlistenAll,
  type PrompterCommand,
  type PrompterStatus,
} from "../shared/channels";
import { quitApp } from "../shared/commands";
import { useEditorState, type EditorStateView } from "../shared/editorState";
import { errorText, pageLog } from "../shared/log";
import { parseScript } from "../shared/script";
import { applySegment, closeUtterance, emptyTranscript, resetTranscript, type Transcript } from "../shared/transcript";
import { useLatest } from "../shared/useLatest";
import { useCaptureStatus } from "./captureStatus";
import { ConsentDialog } from "./ConsentDialog";
import { CueList } from "./CueList";
import { useListening } from "./listening";
import { NotesTab } from "./NotesTab";
import { SettingsPanel } from "./SettingsPanel";
import { TopBar } from "./TopBar";
import { TranscriptView } from "./TranscriptView";

type Tab = "script" | "transcript" | "notes";

function sendCommand(command: PrompterCommand): void {
  emitChannel(channels.command, command).catch((error: unknown) =>
    pageLog.error("publish_command_failed", { error: errorText(error) }),
  );
}

function quit(): void {
  quitApp().catch((error: unknown) => pageLog.error("quit_failed", { error: errorText(error) }));
}

/** The load-failure banner: the unreadable file is never saved over, so say where it is. */
export function loadFailedText(outcome: EditorStateView["unreadableStore"]): string {
  const shown = "Your saved script could not be loaded, so a sample script is shown.";
  if (outcome === "untouched") return `${shown} The file was left as it is, and edits are not saved until it can be read.`;
  if (outcome) return `${shown} The unreadable file was kept as ${outcome.kept}; edits are saved to a new one.`;
  return shown;
}

export function EditorPage() {
  const state = useEditorState();
  const {
    editor,
    script,
    settings,
    notes,
    loaded,
    notesLoaded,
    notesReadFailed,
    notesKeptAs,
    notesRefusal,
    loadFailed,
    unreadableStore,
    updateScript,
    updateSettings,
    updateNotes,
  } = state;
  const [prompterStatus, setPrompterStatus] = useState<PrompterStatus>(defaultPrompterStatus);
  const [tab, setTab] = useState<Tab>("script");
  const [transcript, setTranscript] = useState<Transcript>(emptyTranscript);
  const sections = useMemo(() => parseScript(script), [script]);
  const capture = useCaptureStatus(prompterStatus.visible);

  const getSettings = useCallback(() => editor.getSnapshot().settings, [editor]);
  const selectTranscript = useCallback(() => setTab("transcript"), []);
  const isLoaded = useCallback(() => editor.getSnapshot().loaded, [editor]);
  const listening = useListening(getSettings, updateSettings, selectTranscript, isLoaded, editor.load);
  const toggleRef = useLatest(listening.toggleListening);
  const applyStateRef = useLatest(listening.applyListeningState);

  useEffect(
    () =>
      unlistenAll([
        listenChannel(channels.status, setPrompterStatus),
        listenChannel(channels.editorCommand, () => toggleRef.current()),
        listenTranscriptSegment((segment) => setTranscript((t) => applySegment(t, segment))),
        listenUtteranceEnd((source) => setTranscript((t) => closeUtterance(t, source))),
        listenListeningState((event) => applyStateRef.current(event)),
      ]),
    [toggleRef, applyStateRef],
  );

  const live = listening.status.kind === "live";
  return (
    <div className="app">
      <TopBar
        capture={capture}
        listen={listening.status}
        autoScroll={settings.scrollMode === "auto"}
        prompterPlaying={prompterStatus.playing}
        prompterVisible={prompterStatus.visible}
        onToggleListening={listening.toggleListening}
        onTogglePlay={() => sendCommand({ type: "togglePlay" })}
        onRestart={() => sendCommand({ type: "restart" })}
        onToggleVisible={() => sendCommand({ type: "toggleVisible" })}
        onQuit={quit}
      />
      {loadFailed && (
        <div className="banner banner--warn load-banner" role="alert">
          {loadFailedText(unreadableStore)}
        </div>
      )}
      <main className="workspace">
        <CueList
          sections={sections}
          currentIndex={prompterStatus.sectionIndex}
          onJump={(index) => sendCommand({ type: "jumpToSection", index })}
        />
        <section className="panel editor">
          <div className="tabs" role="tablist">
            <button
              type="button"
              role="tab"
              aria-selected={tab === "script"}
              className={`tab${tab === "script" ? " tab--selected" : ""}`}
              onClick={() => setTab("script")}
            >
              Script
            </button>
            <button
              type="button"
              role="tab"
              aria-selected={tab === "transcript"}
              className={`tab${tab === "transcript" ? " tab--selected" : ""}`}
              onClick={() => setTab("transcript")}
            >
              Live transcript
              {live && <span className="live-dot" role="img" aria-label="live" />}
            </button>
            <button
              type="button"
              role="tab"
              aria-selected={tab === "notes"}
              className={`tab${tab === "notes" ? " tab--selected" : ""}`}
              onClick={() => setTab("notes")}
            >
              AI notes
            </button>
          </div>
          {tab === "script" && (
            <div className="tab-body script-tab">
              <textarea
                className="textarea"
                aria-label="Script"
                spellCheck
                // Until the stored script is in, a keystroke would have nothing to land on.
                readOnly={!loaded}
                value={script}
                onChange={(e) => updateScript(e.target.value)}
              />
              <p className="muted small">
                <code># Heading</code> starts a new cue. <code>- item</code> lines become talking points. Saved
                automatically on this PC. Closing this window keeps the prompter running — reopen it from the tray
                icon.
              </p>
            </div>
          )}
          {tab === "transcript" && (
            <TranscriptView
              transcript={transcript}
              status={listening.status}
              onClear={() => setTranscript((t) => resetTranscript(t))}
            />
          )}
          {tab === "notes" && (
            <NotesTab
              notes={notes}
              ready={notesLoaded}
              readFailed={notesReadFailed}
              keptAs={notesKeptAs}
              refusal={notesRefusal}
              onChange={updateNotes}
            />
          )}
        </section>
        <SettingsPanel settings={settings} update={updateSettings} />
      </main>
      {listening.consentShown && (
        <ConsentDialog onAccept={listening.acceptConsent} onCancel={listening.cancelConsent} />
      )}
    </div>
  );
}
