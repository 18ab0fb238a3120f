import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { defaultSettings } from "../shared/settings";
import { installFakeShell, settle, type FakeShell } from "../shared/testing/fakeShell";
import { EditorPage } from "./EditorPage";

type Step =
  | "press"
  | "accept"
  | "cancel"
  | "prompterListen"
  | { state: "live" | "stopped" }
  | { state: "error"; source: "them"; message: string };

interface Case {
  name: string;
  consent: boolean;
  startError?: string;
  steps: Step[];
  label: string;
  starts: number;
  stops: number;
  dialog?: boolean;
  stored?: "nothing" | "consent";
  banner?: string;
}

const cases: Case[] = [
  { name: "no consent: the dialog opens and nothing starts", consent: false, steps: ["press"], label: "Start listening", starts: 0, stops: 0, dialog: true },
  { name: "no consent, cancel: nothing stored", consent: false, steps: ["press", "cancel"], label: "Start listening", starts: 0, stops: 0, dialog: false, stored: "nothing" },
  { name: "no consent, accept: consent stored, starting", consent: false, steps: ["press", "accept"], label: "Starting…", starts: 1, stops: 0, dialog: false, stored: "consent" },
  { name: "consent: starts at once", consent: true, steps: ["press"], label: "Starting…", starts: 1, stops: 0 },
  { name: "live only through the event", consent: true, steps: ["press", { state: "live" }], label: "Stop listening", starts: 1, stops: 0 },
  { name: "stop waits for the event", consent: true, steps: ["press", { state: "live" }, "press"], label: "Stop listening", starts: 1, stops: 1 },
  { name: "stopped gives idle", consent: true, steps: ["press", { state: "live" }, "press", { state: "stopped" }], label: "Start listening", starts: 1, stops: 1 },
  { name: "press while starting stops", consent: true, steps: ["press", "press"], label: "Starting…", starts: 1, stops: 1 },
  { name: "refused start shows its error", consent: true, startError: "Already listening", steps: ["press"], label: "Start listening", starts: 1, stops: 0, banner: "Already listening" },
  { name: "a later live replaces the error", consent: true, startError: "Already listening", steps: ["press", { state: "live" }], label: "Stop listening", starts: 1, stops: 0 },
  { name: "session error survives the stopped after it", consent: true, steps: ["press", { state: "live" }, { state: "error", source: "them", message: "Deepgram closed the connection" }, { state: "stopped" }], label: "Start listening", starts: 1, stops: 0, banner: "Deepgram closed the connection" },
  { name: "the prompter's Listen toggles the same way", consent: true, steps: ["prompterListen", { state: "live" }, "prompterListen"], label: "Stop listening", starts: 1, stops: 1 },
  { name: "the prompter's Listen without consent opens the dialog", consent: false, steps: ["prompterListen"], label: "Start listening", starts: 0, stops: 0, dialog: true },
];

let shell: FakeShell;

async function renderEditor(consent: boolean) {
  shell = installFakeShell({
    label: "main",
    store: { script: "# A\ntext", settings: { ...defaultSettings, copilotConsent: consent, sttEngine: "deepgram" } },
  });
  shell.handle("capture_status", () => ({ osBuild: 22631, mode: "excluded" }));
  const view = render(<EditorPage />);
  await act(() => settle());
  return view;
}

const listenButton = (container: HTMLElement) => container.querySelector<HTMLButtonElement>(".topbar__actions button")!;

afterEach(() => cleanup());

test.each(cases)("listening: $name", async (c) => {
  const { container } = await renderEditor(c.consent);
  if (c.startError) shell.fail("start_listening", c.startError);

  for (const step of c.steps) {
    await act(async () => {
      if (step === "press") fireEvent.click(listenButton(container));
      else if (step === "accept") fireEvent.click(screen.getByRole("button", { name: "I understand — start listening" }));
      else if (step === "cancel") fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
      else if (step === "prompterListen") shell.deliver("editor:command", { type: "toggleListening" });
      else shell.deliver("transcript:state", step.state === "live" ? { state: "live", sources: ["them"] } : step);
      await settle();
    });
  }

  expect(listenButton(container).textContent).toBe(c.label);
  expect(shell.invoked("start_listening")).toEqual(
    Array.from({ length: c.starts }, () => ({ includeMic: false, engine: "deepgram" })),
  );
  expect(shell.invoked("stop_listening")).toHaveLength(c.stops);
  if (c.dialog !== undefined) expect(screen.queryByRole("dialog") !== null).toBe(c.dialog);
  if (c.stored === "nothing") expect(shell.storeSets()).toEqual([]);
  if (c.stored === "consent") expect(shell.store.get("settings")).toMatchObject({ copilotConsent: true });
  if (c.starts > 0) expect(screen.getByRole("tab", { name: /Live transcript/ }).getAttribute("aria-selected")).toBe("true");
  if (c.banner) expect(screen.getByRole("alert").textContent).toBe(c.banner);
  if (c.startError)
    expect(shell.logEvents()).toContainEqual({ level: "warn", event: "start_listening_failed", error: c.startError });
});

test("the capture badge is read again each time the prompter is shown anew", async () => {
  const modes = ["excluded", "none"];
  let reads = 0;
  const { container } = await renderEditorWithCapture(() => ({ osBuild: 0, mode: modes[Math.min(reads++, 1)] }));
  const badge = () => container.querySelector(".badge")!.textContent;
  expect(badge()).toBe("● Hidden from screen share & recordings");

  const status = (visible: boolean) =>
    act(async () => {
      shell.deliver("prompter:status", { playing: false, sectionIndex: 0, visible });
      await settle();
    });
  await status(true); // still shown: nothing to read again
  expect(shell.invoked("capture_status").length).toBe(reads);
  const before = reads;
  await status(false);
  await status(true);
  expect(reads).toBe(before + 1);
  expect(badge()).toBe("● Screen-share protection failed — the prompter may be visible to others");

  // A re-read that fails no longer vouches for the protection.
  shell.fail("capture_status", "gone");
  await status(false);
  await status(true);
  expect(badge()).toBe("Checking screen-share protection…");
});

async function renderEditorWithCapture(read: () => unknown) {
  shell = installFakeShell({ label: "main" });
  shell.handle("capture_status", read);
  const view = render(<EditorPage />);
  await act(() => settle());
  return view;
}

test.each([
  ["the listen button", "press"],
  ["the prompter's Listen", "prompterListen"],
] as const)("listening asked for before the settings are loaded waits for them: %s", async (_name, how) => {
  shell = installFakeShell({
    label: "main",
    store: { script: "# A", settings: { ...defaultSettings, copilotConsent: true, sttEngine: "deepgram", includeMic: true } },
  });
  const release = shell.hold("plugin:store|get");
  const { container } = render(<EditorPage />);
  await act(() => settle()); // listeners registered, settings still on their way
  await act(async () => {
    if (how === "press") fireEvent.click(listenButton(container));
    else shell.deliver("editor:command", { type: "toggleListening" });
    await settle();
  });
  expect(shell.invoked("start_listening")).toEqual([]);
  await act(async () => {
    release();
    await settle();
  });
  expect(screen.queryByRole("dialog")).toBeNull();
  expect(shell.invoked("start_listening")).toEqual([{ includeMic: true, engine: "deepgram" }]);
  expect(listenButton(container).textContent).toBe("Starting…");
});

test.each([
  [
    "kept aside",
    "the page store could not be read: vessiront.json is not valid JSON (syntax error); it was kept as vessiront.json.bak.2",
    "Your saved script could not be loaded, so a sample script is shown. The unreadable file was kept as vessiront.json.bak.2; edits are saved to a new one.",
  ],
  [
    "could not be moved",
    "the page store could not be read: vessiront.json does not hold a JSON object; it could not be kept aside (Permission denied), so it is left untouched",
    "Your saved script could not be loaded, so a sample script is shown. The file was left as it is, and edits are not saved until it can be read.",
  ],
  ["any other refusal", "disk on fire", "Your saved script could not be loaded, so a sample script is shown."],
])("the load-failure banner says where the unreadable file is: %s", async (_name, refusal, banner) => {
  shell = installFakeShell({ label: "main" });
  shell.fail("plugin:store|load", refusal);
  render(<EditorPage />);
  await act(() => settle());
  expect(screen.getByRole("alert").textContent).toBe(banner);
  expect(screen.getByRole("alert").textContent).not.toContain("save over");
});

test.each([
  [
    "kept aside",
    "the page store could not be read: vessiront.json is not valid JSON (syntax error); it was kept as vessiront.json.bak",
    "Your saved notes could not be read, so the notes start empty. The unreadable file was kept as vessiront.json.bak; edits are saved to a new one.",
    false,
  ],
  [
    "could not be moved",
    "the page store could not be read: vessiront.json is not valid JSON (syntax error); it could not be kept aside (Permission denied), so it is left untouched",
    "Your saved notes could not be read, so editing is off to keep them safe. Restart Quorvinel to try again.",
    true,
  ],
])("the notes say where unreadable notes are, and ask for a restart only where one can help: %s", async (_name, refusal, line, readOnly) => {
  shell = installFakeShell({ label: "main" });
  shell.fail("plugin:store|load", refusal);
  render(<EditorPage />);
  await act(() => settle());
  fireEvent.click(screen.getByRole("tab", { name: "AI notes" }));
  const notes = screen.getByRole("textbox", { name: "AI notes" }) as HTMLTextAreaElement;
  expect(notes.readOnly).toBe(readOnly);
  const alerts = screen.getAllByRole("alert").map((a) => a.textContent);
  expect(alerts).toContain(line);
  expect(alerts.filter((a) => a?.includes("Restart"))).toHaveLength(readOnly ? 1 : 0);
});
