import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { defaultSettings, type Settings } from "../shared/settings";
import { installFakeShell, settle, type FakeShell } from "../shared/testing/fakeShell";
import { SettingsPanel } from "./SettingsPanel";

let shell: FakeShell;
let patches: Partial<Settings>[];

async function renderPanel(changes: Partial<Settings> = {}) {
  patches = [];
  const settings = { ...defaultSettings, ...changes };
  const view = render(<SettingsPanel settings={settings} update={(p) => patches.push(p)} />);
  await act(() => settle());
  return { ...view, settings };
}

beforeEach(() => {
  shell = installFakeShell({ label: "main" });
  shell.handle("api_key_status", () => ({ deepgram: false, anthropic: false, google: false }));
  shell.handle("whisper_status", () => ({ installed: false, installing: false, downloadBytes: 156892851 }));
});
afterEach(() => cleanup());

const control = (label: string) => screen.getByLabelText(label) as HTMLSelectElement & HTMLInputElement;

test.each<[Partial<Settings>, string, string]>([
  [{ resumeDelayMs: 1500 }, "After I scroll with the mouse", "1000"],
  [{ resumeDelayMs: null }, "After I scroll with the mouse", "off"],
  [{ resumeDelayMs: 2000 }, "After I scroll with the mouse", "2000"],
])("%j shows the option %s → %s", async (changes, label, value) => {
  await renderPanel(changes);
  expect(control(label).value).toBe(value);
});

test("shown values and what a change sends", async () => {
  const { container } = await renderPanel({ backgroundOpacity: 0.2, wheelSensitivity: 0.25 });
  const values = Array.from(container.querySelectorAll(".control__value"), (v) => v.textContent);
  expect(values).toEqual(["15 px/s", "0.25×", "22px", "20%", "640px", "170px"]);
  fireEvent.change(control("After I scroll with the mouse"), { target: { value: "off" } });
  fireEvent.change(control("Speed"), { target: { value: "40" } });
  fireEvent.click(control("Reverse wheel direction"));
  expect(patches).toEqual([{ resumeDelayMs: null }, { speedPxPerSec: 40 }, { reverseScroll: true }]);
});

test("a key is sent as typed; the refusal shows under the field; success refreshes the status", async () => {
  await renderPanel({ sttEngine: "deepgram" });
  const input = () => screen.getByLabelText(/^Deepgram API key/) as HTMLInputElement;
  const save = () => screen.getAllByRole("button", { name: "Save" })[0] as HTMLButtonElement;
  fireEvent.change(input(), { target: { value: "   " } });
  expect(save().disabled).toBe(true);

  shell.fail("save_api_key", "That key looks too short");
  fireEvent.change(input(), { target: { value: " abc " } });
  await act(async () => {
    fireEvent.click(save());
    await settle();
  });
  expect(shell.invoked("save_api_key")).toEqual([{ provider: "deepgram", key: " abc " }]);
  expect(screen.getByRole("alert").textContent).toBe("That key looks too short");
  expect(input().value).toBe(" abc ");

  shell.unhandle("save_api_key");
  shell.handle("api_key_status", () => ({ deepgram: true, anthropic: false, google: false }));
  await act(async () => {
    fireEvent.click(save());
    await settle();
  });
  expect(screen.queryByRole("alert")).toBeNull();
  expect(screen.getByText("✓ saved")).toBeTruthy();
  expect(screen.getByPlaceholderText("Paste a new key to replace")).toBeTruthy();
  expect(screen.getByRole("button", { name: "Remove" })).toBeTruthy();
});

test("Enter in a key field saves what is typed, and only when Save could", async () => {
  await renderPanel({ sttEngine: "deepgram" });
  const input = screen.getByLabelText(/^Deepgram API key/) as HTMLInputElement;
  const enter = (init: KeyboardEventInit = {}) =>
    act(async () => {
      fireEvent.keyDown(input, { key: "Enter", code: "Enter", ...init });
      await settle();
    });
  fireEvent.change(input, { target: { value: "  " } });
  await enter();
  fireEvent.change(input, { target: { value: "dg-key-000000000000000" } });
  await enter({ isComposing: true });
  expect(shell.invoked("save_api_key")).toEqual([]);

  shell.handle("api_key_status", () => ({ deepgram: true, anthropic: false, google: false }));
  await enter();
  expect(shell.invoked("save_api_key")).toEqual([{ provider: "deepgram", key: "dg-key-000000000000000" }]);
  expect(input.value).toBe("");
  expect(screen.getByText("✓ saved")).toBeTruthy();
});

test("switching the provider swaps key field and notes", async () => {
  const { rerender, settings } = await renderPanel();
  expect(screen.getByText(/Google AI Studio API key/)).toBeTruthy();
  expect(screen.getByText(/The question is sent to Google Search;/)).toBeTruthy();
  rerender(<SettingsPanel settings={{ ...settings, aiProvider: "anthropic" }} update={() => undefined} />);
  await act(() => settle());
  expect(screen.queryByText(/Google AI Studio API key/)).toBeNull();
  expect(screen.getByText(/Anthropic API key/)).toBeTruthy();
  expect(screen.getByText(/The question is sent to Anthropic’s web search;/)).toBeTruthy();
});

test("the engine download: progress replaces the button, a failure shows and the status is read again", async () => {
  const { container } = await renderPanel();
  const release = shell.hold("install_whisper");
  shell.fail("install_whisper", "Whisper is already downloading");
  await act(async () => {
    fireEvent.click(screen.getByRole("button", { name: "Download Whisper (one-time, 157 MB)" }));
    await settle();
  });
  expect((screen.getByRole("button", { name: "Starting download…" }) as HTMLButtonElement).disabled).toBe(true);

  await act(async () => {
    shell.deliver("whisper:install-progress", { stage: "model", downloadedBytes: 50_400_000, totalBytes: 147_964_211 });
    await settle();
  });
  expect(container.querySelector("progress")!.getAttribute("value")).toBe("50400000");
  expect(screen.getByText("Downloading speech model — 50 MB of 148 MB")).toBeTruthy();

  const reads = shell.invoked("whisper_status").length;
  await act(async () => {
    release();
    await settle();
  });
  expect(screen.getByRole("alert").textContent).toBe("Whisper is already downloading");
  expect(container.querySelector("progress")).toBeNull();
  expect(shell.invoked("whisper_status").length).toBe(reads + 1);
});

test.each<[string, boolean, string]>([
  ["ended without the engine", false, "The download did not finish. Press the button to try again."],
  ["ended with the engine", true, "✓ Whisper is ready on this PC (English, base model)."],
])("a download started before the field was shown is followed to its end: %s", async (_name, installed, shown) => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
  try {
    shell.handle("whisper_status", () => ({ installed: false, installing: true, downloadBytes: 156892851 }));
    await renderPanel();
    expect((screen.getByRole("button", { name: "Starting download…" }) as HTMLButtonElement).disabled).toBe(true);
    shell.handle("whisper_status", () => ({ installed, installing: false, downloadBytes: 156892851 }));
    await act(async () => {
      vi.advanceTimersByTime(1000);
      await settle();
    });
    expect(screen.getByText(shown)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Starting download…" })).toBeNull();
  } finally {
    vi.useRealTimers();
  }
});

test("the shortcut list marks each shortcut the desktop refused, with the reason, and follows changes", async () => {
  const upRefusal = "the shortcut CommandOrControl+Alt+Up is already in use by another program";
  shell.handle("plugin:global-shortcut|refused", () => [{ shortcut: "CommandOrControl+Alt+Up", error: upRefusal }]);
  const { container } = await renderPanel();
  const rows = () =>
    Array.from(container.querySelectorAll(".shortcuts li"), (li) => [
      li.querySelector("kbd")?.textContent,
      li.querySelector("[role=note]")?.textContent ?? null,
    ]);
  const working = (keys: string) => [keys, null];
  expect(rows()).toEqual([
    working("Ctrl+Alt+Space"),
    ["Ctrl+Alt+Up", "Not working: the shortcut Ctrl+Alt+Up is already in use by another program"],
    ...["Down", "Right", "Left", "H", "A", "L", "M"].map((k) => working(`Ctrl+Alt+${k}`)),
  ]);

  // A later registration pass: Up works again, Left is refused; a malformed list changes nothing.
  act(() =>
    shell.deliver("shell://global-shortcut-refused", [{ shortcut: "CommandOrControl+Alt+Left", error: "taken" }]),
  );
  act(() => shell.deliver("shell://global-shortcut-refused", [{ shortcut: 5 }]));
  expect(rows().filter(([, note]) => note !== null)).toEqual([["Ctrl+Alt+Left", "Not working: taken"]]);
  act(() => shell.deliver("shell://global-shortcut-refused", []));
  expect(rows().every(([, note]) => note === null)).toBe(true);
});

test("a failed refusal query leaves every shortcut listed and is logged", async () => {
  shell.fail("plugin:global-shortcut|refused", "not allowed");
  const { container } = await renderPanel();
  expect(container.querySelectorAll(".shortcuts [role=note]")).toHaveLength(0);
  expect(shell.logEvents().some((e) => e.event === "shortcut_status_failed")).toBe(true);
});
