import { StrictMode } from "react";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { defaultSettings, type Settings } from "../shared/settings";
import { installFakeShell, settle, type FakeShell } from "../shared/testing/fakeShell";
import { PrompterPage } from "./PrompterPage";

// The shell keeps one global-shortcut listener per page life, so one fake
// shell serves the whole file and its records are cleared between tests.
let shell: FakeShell;
beforeAll(() => {
  shell = installFakeShell({ label: "prompter" });
});
beforeEach(() => {
  shell.calls.length = 0;
  for (const cmd of ["ask_ai", "plugin:window|is_visible"]) shell.unhandle(cmd);
});
afterEach(async () => {
  cleanup();
  await settle();
});

const deliver = (event: string, payload: unknown) =>
  act(async () => {
    shell.deliver(event, payload);
    await settle();
  });

async function start(settings?: Partial<Settings>, script?: string) {
  const view = render(<PrompterPage />);
  await act(() => settle());
  if (script !== undefined) await deliver("state:script", script);
  if (settings) await deliver("state:settings", { ...defaultSettings, ...settings });
  return view;
}

const press = (accelerator: string) => deliver("shell://global-shortcut", { shortcut: accelerator, state: "Pressed" });
const barButtons = (container: HTMLElement) =>
  Array.from(container.querySelectorAll(".bar > button, .bar > .bar__mode"), (el) => el.textContent);

test("start: ready after the three listeners, first status, default look, no geometry", async () => {
  const { container } = await start();
  const listens = shell.invoked("plugin:event|listen").map((a) => a.event);
  for (const event of ["state:script", "state:settings", "prompter:command"]) expect(listens).toContain(event);
  expect(shell.emitted("prompter:ready")).toEqual([null]);
  expect(shell.emitted("prompter:status").at(-1)).toEqual({ playing: false, sectionIndex: -1, visible: true });
  expect(screen.getByText("Write your script in the Quorvinel window.")).toBeTruthy();
  expect(barButtons(container)).toEqual(["🎙 Listen", "▶"]);
  expect(shell.invoked("plugin:window|set_size")).toEqual([]);
  const pill = container.querySelector<HTMLElement>(".pill")!;
  expect(pill.className).toBe("pill pill--floating");
  expect(pill.style.getPropertyValue("--font-size")).toBe("22px");
});

test("script and settings: sections with data-section, points view, manual mode", async () => {
  const { container } = await start(
    { viewMode: "points", scrollMode: "manual", windowMode: "pinned" },
    "Hello\n# Agenda\n- One\n- Two\nplain",
  );
  const sections = container.querySelectorAll("[data-section]");
  expect(sections).toHaveLength(2);
  expect(sections[0].querySelector(".section__title")).toBeNull();
  expect(Array.from(sections[1].querySelectorAll(".points li"), (li) => li.textContent)).toEqual(["One", "Two"]);
  expect(barButtons(container)).toEqual(["🎙 Listen", "Manual"]);
  expect(container.querySelector(".pill")!.className).toBe("pill pill--pinned");
  expect(shell.invoked("pin_prompter_top_center")).toHaveLength(1);
});

test.each([
  { consent: false, listening: false, showEditor: 1 },
  { consent: true, listening: false, showEditor: 0 },
  { consent: false, listening: true, showEditor: 0 },
])("Listen (consent $consent, listening $listening) invokes show_editor $showEditor times", async (c) => {
  await start({ copilotConsent: c.consent });
  if (c.listening) await deliver("transcript:state", { state: "live", sources: ["them"] });
  await press("CommandOrControl+Alt+L");
  expect(shell.emitted("editor:command")).toEqual([{ type: "toggleListening" }]);
  expect(shell.invoked("show_editor")).toHaveLength(c.showEditor);
});

test.each([
  ["CommandOrControl+Alt+Up", 295, [300]],
  ["CommandOrControl+Alt+Up", 300, [300]],
  ["CommandOrControl+Alt+Down", 12, [5]],
])("%s at speed %d patches %j", async (accelerator, speed, expected) => {
  await start({ speedPxPerSec: speed });
  await press(accelerator);
  expect(shell.emitted("settings:patch")).toEqual(expected.map((s) => ({ speedPxPerSec: s })));
});

test("two Auto presses before new settings arrive send the same patch", async () => {
  await start({ autoAnswer: true });
  await press("CommandOrControl+Alt+M");
  await press("CommandOrControl+Alt+M");
  expect(shell.emitted("settings:patch")).toEqual([{ autoAnswer: false }, { autoAnswer: false }]);
});

test("toggleVisible asks the window and requests the opposite; status follows", async () => {
  shell.handle("plugin:window|is_visible", () => true);
  await start({});
  await deliver("prompter:command", { type: "toggleVisible" });
  expect(shell.invoked("set_prompter_visible")).toEqual([{ visible: false }]);
  expect(shell.emitted("prompter:status").at(-1)).toEqual({ playing: false, sectionIndex: -1, visible: false });
});

test("live: empties the transcript and shows the live view; stopped goes back; lines keep the buttons", async () => {
  const { container } = await start({}, "# A\ntext");
  const segment = (text: string) => ({ source: "them", text, isFinal: true, speechFinal: true, startSec: 0, durationSec: 1 });
  await deliver("transcript:segment", segment("from before"));
  await deliver("transcript:state", { state: "live", sources: ["them"] });
  expect(container.querySelector(".bar__title")!.textContent).toBe("Live transcript");
  expect(container.querySelector(".viewport")!.className).toBe("viewport viewport--behind");
  expect(screen.getByText("Listening…")).toBeTruthy();
  await deliver("transcript:segment", segment("Hello there"));
  await deliver("transcript:state", { state: "stopped" });
  expect(container.querySelector(".live-stack")).toBeNull();
  expect(barButtons(container)).toEqual(["🎙 Listen", "✨ Answer", "Auto", "Live", "▶"]);
  fireEvent.click(screen.getByRole("button", { name: "Show live transcript" }));
  expect(Array.from(container.querySelectorAll(".live__line"), (p) => p.textContent)).toEqual(["Hello there"]);
});

test("a closed question is asked once while listening; a refusal shows in the answer box", async () => {
  shell.fail("ask_ai", "Add your Google Gemini API key in Settings first");
  const { container } = await start({ autoAnswer: true, aiProvider: "anthropic", webSearch: false });
  await deliver("transcript:state", { state: "live", sources: ["them"] });
  const q = { source: "them", text: "How much is it?", isFinal: true, speechFinal: true, startSec: 0, durationSec: 1 };
  await deliver("transcript:segment", q);
  await deliver("transcript:utterance-end", "them");
  expect(shell.invoked("ask_ai")).toEqual([
    { provider: "anthropic", conversation: "Them: How much is it?", question: "How much is it?", webSearch: false },
  ]);
  expect(container.querySelector(".answer__error")!.textContent).toBe("Add your Google Gemini API key in Settings first");
  expect(container.querySelector(".answer__badge")!.textContent).toBe("✨ AI");
  fireEvent.click(screen.getByRole("button", { name: "Dismiss answer" }));
  expect(container.querySelector(".answer")).toBeNull();
});

test("strict mode: a closed question is asked once, through later segments, the utterance end and an Auto toggle", async () => {
  render(
    <StrictMode>
      <PrompterPage />
    </StrictMode>,
  );
  await act(() => settle(6));
  await deliver("state:settings", { ...defaultSettings, autoAnswer: true });
  await deliver("transcript:state", { state: "live", sources: ["them", "you"] });
  const segment = (source: string, text: string) => ({ source, text, isFinal: true, speechFinal: true, startSec: 0, durationSec: 1 });
  await deliver("transcript:segment", segment("them", "Which plan fits us?"));
  await deliver("transcript:utterance-end", "them");
  await deliver("transcript:segment", segment("you", "Let me check"));
  await deliver("state:settings", { ...defaultSettings, autoAnswer: false });
  await deliver("state:settings", { ...defaultSettings, autoAnswer: true });
  expect(shell.invoked("ask_ai").map((a) => a.question)).toEqual(["Which plan fits us?"]);
});

test("answer events stream into the box; another id is ignored", async () => {
  const { container } = await start({});
  await deliver("answer:start", { id: 4, question: "Price?", provider: "gemini" });
  expect(container.querySelector(".answer__thinking")!.textContent).toBe("Thinking…");
  await deliver("answer:delta", { id: 4, text: "- One\n- Tw" });
  await deliver("answer:delta", { id: 3, text: "stale" });
  await deliver("answer:source", { id: 4, source: "notes" });
  await deliver("answer:done", { id: 4, truncated: true });
  expect(Array.from(container.querySelectorAll(".answer__points li"), (li) => li.textContent)).toEqual(["One", "Tw"]);
  expect(container.querySelector(".answer__badge")!.textContent).toBe("✨ Gemini");
  expect(container.querySelector(".answer__source")!.getAttribute("aria-label")).toBe("From your notes");
  expect(screen.getByText("Answer was cut short.")).toBeTruthy();
});

test("strict mode: one ready, and the shortcuts end up registered once", async () => {
  render(
    <StrictMode>
      <PrompterPage />
    </StrictMode>,
  );
  await act(() => settle(6));
  expect(shell.emitted("prompter:ready")).toEqual([null]);
  const shortcutOps = shell.calls.filter((c) => c.cmd.startsWith("plugin:global-shortcut|")).map((c) => c.cmd);
  expect(shortcutOps.at(-10)).toBe("plugin:global-shortcut|unregister_all");
  expect(shortcutOps.slice(-9).every((op) => op === "plugin:global-shortcut|register")).toBe(true);
  expect(shell.logEvents().filter((e) => e.event === "shortcuts_registered")).toEqual([
    { level: "info", event: "shortcuts_registered", ok: 9 },
  ]);
});
