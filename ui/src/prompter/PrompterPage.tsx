import { useCallback, useEffect, useMemo, useState, type CSSProperties, type PointerEvent } from "react";
import { channels, emitChannel, listenChannel, type PrompterCommand } from "../shared/channels";
import { setPrompterVisible, showEditor } from "../shared/commands";
import { errorText, pageLog } from "../shared/log";
import { parseScript, type Section } from "../shared/script";
import { clampSpeed, defaultSettings, type Settings } from "../shared/settings";
import { useTeleprompterScroll } from "../shared/scroll";
import { currentWindow } from "../shared/shell";
import { useGlobalShortcuts } from "../shared/shortcuts";
import { useLatest } from "../shared/useLatest";
import { useAutoAnswer } from "./autoAnswer";
import { AnswerBox } from "./AnswerBox";
import { usePrompterGeometry } from "./geometry";
import { LiveLines } from "./LiveLines";
import { ScriptSection } from "./ScriptSection";
import { useLiveTranscript } from "./useLiveTranscript";

function sendPatch(patch: Partial<Settings>): void {
  emitChannel(channels.settingsPatch, patch).catch((error: unknown) =>
    pageLog.error("settings_patch_failed", { error: errorText(error) }),
  );
}

/** Presses on the bar and its title move a floating window; its buttons stay buttons. */
function startWindowDrag(e: PointerEvent<HTMLElement>): void {
  if (e.button !== 0) return;
  const target = e.target as HTMLElement;
  if (!target.closest("[data-drag-region]") || target.closest("button")) return;
  e.preventDefault();
  currentWindow()
    .startDragging()
    .catch(() => undefined);
}

export function PrompterPage() {
  const [script, setScript] = useState("");
  const [settings, setSettings] = useState<Settings>(defaultSettings);
  const [settingsReceived, setSettingsReceived] = useState(false);
  const [visible, setVisible] = useState(true);
  const sections: Section[] = useMemo(() => parseScript(script), [script]);
  const settingsRef = useLatest(settings);

  const layoutKey = [script, settings.viewMode, settings.fontSizePx, settings.prompterHeight].join("\u0000");
  const scroll = useTeleprompterScroll(settings, layoutKey);
  const { transcript, listening, view, setView } = useLiveTranscript();
  const showLive = useCallback(() => setView("live"), [setView]);
  const { answer, askNow, dismiss } = useAutoAnswer({ transcript, listening, settings, onAnswerStarted: showLive });
  const listeningRef = useLatest(listening);

  const toggleVisible = useCallback(async () => {
    try {
      const next = !(await currentWindow().isVisible());
      await setPrompterVisible(next);
      setVisible(next);
    } catch (error) {
      pageLog.error("toggle_visible_failed", { error: errorText(error) });
    }
  }, []);

  const toggleListening = useCallback(() => {
    emitChannel(channels.editorCommand, { type: "toggleListening" }).catch((error: unknown) =>
      pageLog.error("toggle_listening_failed", { error: errorText(error) }),
    );
    if (!listeningRef.current && !settingsRef.current.copilotConsent) {
      showEditor().catch((error: unknown) => pageLog.error("show_editor_failed", { error: errorText(error) }));
    }
  }, [listeningRef, settingsRef]);

  // Both start from the settings last received, so two quick presses send the same patch.
  const stepSpeed = useCallback(
    (step: 1 | -1) => sendPatch({ speedPxPerSec: clampSpeed(settingsRef.current.speedPxPerSec + 10 * step) }),
    [settingsRef],
  );
  const toggleAutoAnswer = useCallback(() => sendPatch({ autoAnswer: !settingsRef.current.autoAnswer }), [settingsRef]);

  const onCommand = useLatest((command: PrompterCommand) => {
    switch (command.type) {
      case "togglePlay":
        scroll.togglePlay();
        break;
      case "restart":
        scroll.restart();
        break;
      case "jumpToSection":
        scroll.jumpToSection(command.index);
        break;
      case "toggleVisible":
        void toggleVisible();
        break;
    }
  });

  useEffect(() => {
    let active = true;
    const registrations = [
      listenChannel(channels.script, (text) => setScript(text)),
      listenChannel(channels.settings, (next) => {
        setSettings(next);
        setSettingsReceived(true);
      }),
      listenChannel(channels.command, (command) => onCommand.current(command)),
    ];
    Promise.all(registrations).then(
      () => {
        if (!active) return;
        emitChannel(channels.ready, null).catch((error: unknown) =>
          pageLog.error("prompter_sync_failed", { error: errorText(error) }),
        );
      },
      (error: unknown) => pageLog.error("prompter_sync_failed", { error: errorText(error) }),
    );
    return () => {
      active = false;
      for (const r of registrations) r.then((unlisten) => unlisten()).catch(() => undefined);
    };
  }, [onCommand]);

  const { playing, sectionIndex } = scroll;
  useEffect(() => {
    emitChannel(channels.status, { playing, sectionIndex, visible }).catch((error: unknown) =>
      pageLog.warn("status_publish_failed", { error: errorText(error) }),
    );
  }, [playing, sectionIndex, visible]);

  // The script must not run on unseen behind the live view.
  const { pause } = scroll;
  useEffect(() => {
    if (view === "live" && playing) pause();
  }, [view, playing, pause]);

  usePrompterGeometry(settings, settingsReceived, sendPatch);

  useGlobalShortcuts({
    togglePlay: scroll.togglePlay,
    speedUp: () => stepSpeed(1),
    speedDown: () => stepSpeed(-1),
    nextSection: () => scroll.stepSection(1),
    prevSection: () => scroll.stepSection(-1),
    toggleVisible: () => void toggleVisible(),
    answer: askNow,
    toggleListening,
    toggleAutoAnswer,
  });

  const floating = settings.windowMode === "floating";
  const live = view === "live";
  const showTranscriptControls = listening || transcript.lines.length > 0;
  const title = live ? "Live transcript" : (sections[sectionIndex]?.title ?? "");
  const pillStyle = {
    "--text-color": settings.textColor,
    "--bg-opacity": settings.backgroundOpacity,
    "--font-size": `${settings.fontSizePx}px`,
  } as CSSProperties;
  const dragRegion = floating ? { "data-drag-region": "" } : {};

  // Mouse rather than pointer boundary events: the pill fills the window, and
  // the web view sends no pointerleave when the pointer leaves its window, so
  // the script would stay held after the first hover.
  return (
    <div
      className={`pill ${floating ? "pill--floating" : "pill--pinned"}`}
      style={pillStyle}
      onMouseEnter={() => scroll.setHovered(true)}
      onMouseLeave={() => scroll.setHovered(false)}
    >
      <div className="bar" {...dragRegion} onPointerDown={floating ? startWindowDrag : undefined}>
        <span className="bar__title" {...dragRegion}>
          {title}
        </span>
        <button
          type="button"
          className={`bar__btn${listening ? " bar__btn--stop" : ""}`}
          aria-label={listening ? "Stop listening (Ctrl+Alt+L)" : "Start listening (Ctrl+Alt+L)"}
          title={listening ? "Stop listening (Ctrl+Alt+L)" : "Start listening (Ctrl+Alt+L)"}
          aria-pressed={listening}
          onClick={toggleListening}
        >
          {listening ? (
            <>
              <span className="bar__live" /> Stop
            </>
          ) : (
            "🎙 Listen"
          )}
        </button>
        {showTranscriptControls && (
          <>
            <button
              type="button"
              className="bar__btn bar__btn--answer"
              aria-label="Suggest an answer (Ctrl+Alt+A)"
              title="Suggest an answer (Ctrl+Alt+A)"
              onClick={askNow}
            >
              ✨ Answer
            </button>
            <button
              type="button"
              className={`bar__btn${settings.autoAnswer ? "" : " bar__btn--off"}`}
              aria-label="Auto-answer (Ctrl+Alt+M)"
              aria-pressed={settings.autoAnswer}
              title={
                settings.autoAnswer ? "Auto-answer is on" : "Auto-answer is off: press ✨ Answer when you need one"
              }
              onClick={toggleAutoAnswer}
            >
              Auto
            </button>
            <button
              type="button"
              className="bar__btn"
              aria-label={live ? "Show script" : "Show live transcript"}
              title={live ? "Show script" : "Show live transcript"}
              onClick={() => setView(live ? "script" : "live")}
            >
              {live ? "Script" : "Live"}
            </button>
          </>
        )}
        {!live &&
          (settings.scrollMode === "auto" ? (
            <button
              type="button"
              className="bar__btn"
              aria-label={playing ? "Pause" : "Play"}
              title={playing ? "Pause" : "Play"}
              onClick={scroll.togglePlay}
            >
              {playing ? "❚❚" : "▶"}
            </button>
          ) : (
            <span className="bar__mode">Manual</span>
          ))}
      </div>
      <div className="stage">
        <div className={`viewport${live ? " viewport--behind" : ""}`} ref={scroll.viewportRef} {...scroll.dragHandlers}>
          <div className="content" ref={scroll.contentRef}>
            {sections.length === 0 ? (
              <p className="empty">Write your script in the Quorvinel window.</p>
            ) : (
              sections.map((section) => (
                <ScriptSection key={section.id} section={section} viewMode={settings.viewMode} />
              ))
            )}
          </div>
        </div>
        {live && (
          <div className="live-stack">
            <AnswerBox answer={answer} onDismiss={dismiss} />
            <LiveLines transcript={transcript} listening={listening} />
          </div>
        )}
      </div>
    </div>
  );
}
