import type { CaptureStatus } from "../shared/commands";
import { listenButtonLabels, type ListenStatus } from "./listening";

export function CaptureBadge({ status }: { status: CaptureStatus | null }) {
  if (!status) return <span className="badge">Checking screen-share protection…</span>;
  switch (status.mode) {
    case "excluded":
      return (
        <span className="badge badge--ok" role="status">
          ● Hidden from screen share &amp; recordings
        </span>
      );
    case "blackBox":
      return (
        <span className="badge badge--warn" role="alert">
          {"● Windows build " +
            status.osBuild +
            ": prompter shows as a black box in screen share. Update to Windows 10 (2004) or later."}
        </span>
      );
    case "none":
      return (
        <span className="badge badge--error" role="alert">
          ● Screen-share protection failed — the prompter may be visible to others
        </span>
      );
  }
}

export interface TopBarProps {
  capture: CaptureStatus | null;
  listen: ListenStatus;
  autoScroll: boolean;
  prompterPlaying: boolean;
  prompterVisible: boolean;
  onToggleListening: () => void;
  onTogglePlay: () => void;
  onRestart: () => void;
  onToggleVisible: () => void;
  onQuit: () => void;
}

export function TopBar(p: TopBarProps) {
  const live = p.listen.kind === "live";
  return (
    <header className="topbar">
      <h1 className="topbar__name">Quorvinel</h1>
      <CaptureBadge status={p.capture} />
      <div className="topbar__actions">
        <button
          type="button"
          className={`btn${live ? " btn--live" : ""}`}
          aria-pressed={live}
          onClick={p.onToggleListening}
        >
          {live && <span className="live-dot" aria-hidden="true" />}
          {listenButtonLabels[p.listen.kind]}
        </button>
        {p.autoScroll && (
          <button type="button" className="btn btn--primary" onClick={p.onTogglePlay}>
            {p.prompterPlaying ? "Pause" : "Play"}
          </button>
        )}
        <button type="button" className="btn" onClick={p.onRestart}>
          Back to top
        </button>
        <button type="button" className="btn" onClick={p.onToggleVisible}>
          {p.prompterVisible ? "Hide prompter" : "Show prompter"}
        </button>
        <button
          type="button"
          className="btn"
          title="Closing this window keeps the prompter running in the system tray. Quit stops it."
          onClick={p.onQuit}
        >
          Quit
        </button>
      </div>
    </header>
  );
}
