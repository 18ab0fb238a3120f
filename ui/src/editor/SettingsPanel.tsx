import { useCallback, useEffect, useId, useState, type ReactNode } from "react";
import { listenInstallProgress, type InstallProgress } from "../shared/channels";
import {
  apiKeyStatus,
  deleteApiKey,
  installWhisper,
  saveApiKey,
  whisperStatus,
  type KeyProvider,
  type KeyStatus,
  type WhisperStatus,
} from "../shared/commands";
import { errorText, pageLog } from "../shared/log";
import { settingsLimits as L, type Settings, type SettingsPatch } from "../shared/settings";
import { displayAccelerator, shortcutTable, useRefusedShortcuts } from "../shared/shortcuts";

type Update = (patch: SettingsPatch) => void;

function Slider(props: {
  label: string;
  value: number;
  min: number;
  max: number;
  step: number;
  shown: string;
  onChange: (value: number) => void;
}) {
  const id = useId();
  return (
    <div className="control">
      <div className="control__row">
        <label htmlFor={id}>{props.label}</label>
        <span className="control__value">{props.shown}</span>
      </div>
      <input
        id={id}
        type="range"
        min={props.min}
        max={props.max}
        step={props.step}
        value={props.value}
        onChange={(e) => props.onChange(Number(e.target.value))}
      />
    </div>
  );
}

function Choice<V extends string>(props: {
  label: string;
  value: V;
  options: ReadonlyArray<readonly [V, string]>;
  onChange: (value: V) => void;
}) {
  const id = useId();
  return (
    <div className="control">
      <label htmlFor={id}>{props.label}</label>
      <select id={id} value={props.value} onChange={(e) => props.onChange(e.target.value as V)}>
        {props.options.map(([value, label]) => (
          <option key={value} value={value}>
            {label}
          </option>
        ))}
      </select>
    </div>
  );
}

function Switch(props: { label: string; checked: boolean; onChange: (value: boolean) => void }) {
  return (
    <label className="control switch">
      <input type="checkbox" checked={props.checked} onChange={(e) => props.onChange(e.target.checked)} />
      <span>{props.label}</span>
    </label>
  );
}

function Group({ title, children }: { title: string; children: ReactNode }) {
  return (
    <fieldset className="group">
      <legend className="group__title">{title}</legend>
      {children}
    </fieldset>
  );
}

type ResumeOption = "0" | "1000" | "2000" | "3000" | "off";
const resumeOptions: ReadonlyArray<readonly [ResumeOption, string]> = [
  ["0", "Resume immediately"],
  ["1000", "Resume after 1 s"],
  ["2000", "Resume after 2 s"],
  ["3000", "Resume after 3 s"],
  ["off", "Stay paused"],
];

/** Any other stored delay shows as one second and stays stored until the user picks an option. */
export function resumeOption(delay: number | null): ResumeOption {
  if (delay === null) return "off";
  const text = String(delay);
  return resumeOptions.some(([value]) => value === text) ? (text as ResumeOption) : "1000";
}

function resumeDelay(option: ResumeOption): number | null {
  return option === "off" ? null : Number(option);
}

export const formatMb = (bytes: number) => `${Math.round(bytes / 1000000)} MB`;

// Linux keeps keys in the Secret Service keyring, not the Windows Credential Manager.
const onLinux = typeof navigator !== "undefined" && /Linux/.test(navigator.userAgent);
const keysNote = onLinux
  ? "Keys are stored in the Secret Service keyring on this PC and are never shown again."
  : "Keys are stored in Windows Credential Manager on this PC and are never shown again.";

function ApiKeyField(props: {
  provider: KeyProvider;
  label: string;
  hint: string;
  stored: boolean;
  onChanged: () => void;
}) {
  const id = useId();
  const [key, setKey] = useState("");
  const [error, setError] = useState<string | null>(null);

  const canSave = key.trim() !== "";
  const save = () => {
    saveApiKey(props.provider, key).then(
      () => {
        setKey("");
        setError(null);
        props.onChanged();
      },
      (e: unknown) => setError(errorText(e)),
    );
  };
  const remove = () => {
    deleteApiKey(props.provider).then(
      () => props.onChanged(),
      (e: unknown) => setError(errorText(e)),
    );
  };

  const placeholder = props.stored ? "Paste a new key to replace" : "Paste key";
  return (
    <div className="control key-field">
      <label htmlFor={id}>
        {props.label} <span className="muted">{props.stored ? "✓ saved" : props.hint}</span>
      </label>
      <div className="key-field__row">
        <input
          id={id}
          type="password"
          autoComplete="off"
          spellCheck={false}
          placeholder={placeholder}
          // Wide enough for the whole placeholder; the buttons wrap below when the column is narrower.
          size={placeholder.length}
          value={key}
          onChange={(e) => setKey(e.target.value)}
          onKeyDown={(e) => {
            // Enter saves, as in any form; not while an input method is composing.
            if (e.key !== "Enter" || e.nativeEvent.isComposing) return;
            e.preventDefault();
            if (canSave) save();
          }}
        />
        <span className="key-field__buttons">
          <button type="button" className="btn btn--small" disabled={!canSave} onClick={save}>
            Save
          </button>
          {props.stored && (
            <button type="button" className="btn btn--small" onClick={remove}>
              Remove
            </button>
          )}
        </span>
      </div>
      {error !== null && (
        <p className="error-text small" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

const INSTALL_POLL_MS = 1000;
export const INSTALL_ENDED_WITHOUT_ENGINE = "The download did not finish. Press the button to try again.";

function WhisperEngineField() {
  const [status, setStatus] = useState<WhisperStatus | null>(null);
  const [progress, setProgress] = useState<InstallProgress | null>(null);
  const [error, setError] = useState<string | null>(null);

  const refresh = useCallback(() => {
    whisperStatus().then(setStatus, (e: unknown) => pageLog.error("whisper_status_failed", { error: errorText(e) }));
  }, []);

  useEffect(() => {
    refresh();
    const stop = listenInstallProgress(setProgress);
    return () => {
      void stop.then((unlisten) => unlisten(), () => undefined);
    };
  }, [refresh]);

  // An installation started before this field was shown answers nobody here:
  // ask again until it has ended, and say so when it ended without the engine.
  const [ownInstall, setOwnInstall] = useState(false);
  const watching = status !== null && status.installing && !ownInstall;
  useEffect(() => {
    if (!watching) return;
    const timer = window.setInterval(() => {
      whisperStatus().then(
        (next) => {
          if (next.installing) return;
          setProgress(null);
          setStatus(next);
          if (!next.installed) setError(INSTALL_ENDED_WITHOUT_ENGINE);
        },
        (e: unknown) => pageLog.error("whisper_status_failed", { error: errorText(e) }),
      );
    }, INSTALL_POLL_MS);
    return () => window.clearInterval(timer);
  }, [watching]);

  if (!status) return null;
  if (status.installed) return <p className="ok-text small">✓ Whisper is ready on this PC (English, base model).</p>;

  const download = () => {
    setError(null);
    setStatus({ ...status, installing: true });
    setOwnInstall(true);
    installWhisper()
      .catch((e: unknown) => setError(errorText(e)))
      .finally(() => {
        setOwnInstall(false);
        setProgress(null);
        refresh();
      });
  };

  return (
    <div className="control">
      <span className="control__label">Whisper engine</span>
      {status.installing && progress ? (
        <>
          <progress max={progress.totalBytes} value={progress.downloadedBytes} />
          <span className="muted small">
            {(progress.stage === "server" ? "Downloading engine" : "Downloading speech model") +
              " — " +
              formatMb(progress.downloadedBytes) +
              " of " +
              formatMb(progress.totalBytes)}
          </span>
        </>
      ) : (
        <div>
          <button type="button" className="btn btn--small" disabled={status.installing} onClick={download}>
            {status.installing ? "Starting download…" : `Download Whisper (one-time, ${formatMb(status.downloadBytes)})`}
          </button>
        </div>
      )}
      {error !== null && (
        <p className="error-text small" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}

const noKeys: KeyStatus = { deepgram: false, anthropic: false, google: false };

function CopilotSettings({ settings, update }: { settings: Settings; update: Update }) {
  const [keys, setKeys] = useState<KeyStatus>(noKeys);
  const refreshKeys = useCallback(() => {
    apiKeyStatus().then(setKeys, (e: unknown) => pageLog.error("api_key_status_failed", { error: errorText(e) }));
  }, []);
  const gemini = settings.aiProvider === "gemini";
  const deepgram = settings.sttEngine === "deepgram";
  // Read again whenever a different key field comes into view.
  useEffect(() => refreshKeys(), [refreshKeys, deepgram, gemini]);

  return (
    <>
      <Choice
        label="Transcription"
        value={settings.sttEngine}
        options={[
          ["whisper", "Whisper — free, runs on this PC"],
          ["deepgram", "Deepgram — cloud, faster (API key)"],
        ]}
        onChange={(sttEngine) => update({ sttEngine })}
      />
      {!deepgram ? (
        <WhisperEngineField />
      ) : (
        <ApiKeyField
          key="deepgram"
          provider="deepgram"
          label="Deepgram API key"
          hint="Needed for Deepgram"
          stored={keys.deepgram}
          onChanged={refreshKeys}
        />
      )}
      <Switch
        label="Also transcribe my microphone"
        checked={settings.includeMic}
        onChange={(includeMic) => update({ includeMic })}
      />
      <Choice
        label="AI answers"
        value={settings.aiProvider}
        options={[
          ["gemini", "Google Gemini 3.5 Flash-Lite — free tier"],
          ["anthropic", "Claude Haiku 5.5 — paid, private"],
        ]}
        onChange={(aiProvider) => update({ aiProvider })}
      />
      {gemini ? (
        <>
          <ApiKeyField
            key="google"
            provider="google"
            label="Google AI Studio API key"
            hint="aistudio.google.com/apikey"
            stored={keys.google}
            onChanged={refreshKeys}
          />
          <p className="muted small">
            On Gemini’s free tier, Google may use the transcript and answers to improve its products.
          </p>
        </>
      ) : (
        <ApiKeyField
          key="anthropic"
          provider="anthropic"
          label="Anthropic API key"
          hint="console.anthropic.com/settings/keys"
          stored={keys.anthropic}
          onChanged={refreshKeys}
        />
      )}
      <Switch
        label="Search the web for current facts"
        checked={settings.webSearch}
        onChange={(webSearch) => update({ webSearch })}
      />
      {settings.webSearch && (
        <p className="muted small">
          {"Adds 1–3 seconds. The question is sent to " +
            (gemini ? "Google Search" : "Anthropic’s web search") +
            "; facts about your company still come only from your notes."}
        </p>
      )}
      <Switch
        label="Answer automatically when they ask a question"
        checked={settings.autoAnswer}
        onChange={(autoAnswer) => update({ autoAnswer })}
      />
      <p className="muted small">{keysNote}</p>
    </>
  );
}

export function SettingsPanel({ settings, update }: { settings: Settings; update: Update }) {
  const colorId = useId();
  const refused = useRefusedShortcuts();
  return (
    <aside className="panel settings" aria-labelledby="settings-title">
      <h2 className="panel__title" id="settings-title">
        Settings
      </h2>
      <Group title="Scrolling">
        <Choice
          label="Mode"
          value={settings.scrollMode}
          options={[
            ["auto", "Auto-scroll"],
            ["manual", "Manual (mouse / keys)"],
          ]}
          onChange={(scrollMode) => update({ scrollMode })}
        />
        <Slider
          label="Speed"
          value={settings.speedPxPerSec}
          min={L.speedPxPerSec.min}
          max={L.speedPxPerSec.max}
          step={5}
          shown={`${settings.speedPxPerSec} px/s`}
          onChange={(speedPxPerSec) => update({ speedPxPerSec })}
        />
        <Choice
          label="After I scroll with the mouse"
          value={resumeOption(settings.resumeDelayMs)}
          options={resumeOptions}
          onChange={(option) => update({ resumeDelayMs: resumeDelay(option) })}
        />
        <Slider
          label="Mouse wheel sensitivity"
          value={settings.wheelSensitivity}
          min={L.wheelSensitivity.min}
          max={L.wheelSensitivity.max}
          step={0.25}
          shown={`${settings.wheelSensitivity}×`}
          onChange={(wheelSensitivity) => update({ wheelSensitivity })}
        />
        <Switch
          label="Reverse wheel direction"
          checked={settings.reverseScroll}
          onChange={(reverseScroll) => update({ reverseScroll })}
        />
        <Switch
          label="Pause while the mouse is over the prompter"
          checked={settings.hoverToPause}
          onChange={(hoverToPause) => update({ hoverToPause })}
        />
      </Group>
      <Group title="Display">
        <Choice
          label="View"
          value={settings.viewMode}
          options={[
            ["script", "Full script"],
            ["points", "Talking points"],
          ]}
          onChange={(viewMode) => update({ viewMode })}
        />
        <Slider
          label="Text size"
          value={settings.fontSizePx}
          min={L.fontSizePx.min}
          max={L.fontSizePx.max}
          step={1}
          shown={`${settings.fontSizePx}px`}
          onChange={(fontSizePx) => update({ fontSizePx })}
        />
        <div className="control control__row">
          <label htmlFor={colorId}>Text colour</label>
          <input
            id={colorId}
            type="color"
            value={settings.textColor}
            onChange={(e) => update({ textColor: e.target.value })}
          />
        </div>
        <Slider
          label="Background opacity"
          value={settings.backgroundOpacity}
          min={L.backgroundOpacity.min}
          max={L.backgroundOpacity.max}
          step={0.05}
          shown={`${Math.round(settings.backgroundOpacity * 100)}%`}
          onChange={(backgroundOpacity) => update({ backgroundOpacity })}
        />
      </Group>
      <Group title="Window">
        <Choice
          label="Position"
          value={settings.windowMode}
          options={[
            ["pinned", "Under the webcam (top centre)"],
            ["floating", "Floating — drag anywhere"],
          ]}
          onChange={(windowMode) => update({ windowMode })}
        />
        <Slider
          label="Width"
          value={settings.prompterWidth}
          min={L.prompterWidth.min}
          max={L.prompterWidth.max}
          step={10}
          shown={`${settings.prompterWidth}px`}
          onChange={(prompterWidth) => update({ prompterWidth })}
        />
        <Slider
          label="Height"
          value={settings.prompterHeight}
          min={L.prompterHeight.min}
          max={L.prompterHeight.max}
          step={10}
          shown={`${settings.prompterHeight}px`}
          onChange={(prompterHeight) => update({ prompterHeight })}
        />
      </Group>
      <Group title="AI copilot">
        <CopilotSettings settings={settings} update={update} />
      </Group>
      <Group title="Keyboard shortcuts (work inside Zoom / Teams / Meet)">
        <ul className="shortcuts">
          {shortcutTable.map((entry) => {
            const refusal = refused.get(entry.accelerator);
            return (
              <li key={entry.id} className={refusal === undefined ? undefined : "shortcut--refused"}>
                <span>{entry.label}</span>
                <kbd>{displayAccelerator(entry.accelerator)}</kbd>
                {refusal !== undefined && (
                  <span className="shortcut__refusal error-text small" role="note">
                    Not working: {refusal}
                  </span>
                )}
              </li>
            );
          })}
        </ul>
      </Group>
    </aside>
  );
}
