// The shell keeps one shortcut listener per page, so every test loads fresh
// modules to start with a page that has registered nothing yet.
type Modules = {
  shortcuts: typeof import("./shortcuts");
  fake: typeof import("./testing/fakeShell");
};

async function load(): Promise<Modules> {
  vi.resetModules();
  return { shortcuts: await import("./shortcuts"), fake: await import("./testing/fakeShell") };
}

test("the table: nine Ctrl+Alt shortcuts in order, shown with Ctrl", async () => {
  const { shortcuts } = await load();
  expect(shortcuts.shortcutTable.map((e) => [e.id, shortcuts.displayAccelerator(e.accelerator), e.label])).toEqual([
    ["togglePlay", "Ctrl+Alt+Space", "Play / pause"],
    ["speedUp", "Ctrl+Alt+Up", "Faster"],
    ["speedDown", "Ctrl+Alt+Down", "Slower"],
    ["nextSection", "Ctrl+Alt+Right", "Next section"],
    ["prevSection", "Ctrl+Alt+Left", "Previous section"],
    ["toggleVisible", "Ctrl+Alt+H", "Hide / show prompter"],
    ["answer", "Ctrl+Alt+A", "Suggest an answer (AI)"],
    ["toggleListening", "Ctrl+Alt+L", "Start / stop listening"],
    ["toggleAutoAnswer", "Ctrl+Alt+M", "Auto-answer on / off"],
  ]);
});

test.each<{ name: string; refuse: string[]; unregisterFails: boolean; registered: number; logs: object[] }>([
  {
    name: "all accepted",
    refuse: [],
    unregisterFails: false,
    registered: 9,
    logs: [{ level: "info", event: "shortcuts_registered", ok: 9 }],
  },
  {
    name: "one taken by another program",
    refuse: ["CommandOrControl+Alt+M"],
    unregisterFails: false,
    registered: 9,
    logs: [
      { level: "warn", event: "shortcut_register_failed", accelerator: "CommandOrControl+Alt+M", error: "taken" },
      { level: "info", event: "shortcuts_registered", ok: 8 },
    ],
  },
  {
    name: "unregister-all fails",
    refuse: [],
    unregisterFails: true,
    registered: 0,
    logs: [{ level: "warn", event: "shortcut_register_failed", error: "no grab" }],
  },
])("registration: $name", async ({ refuse, unregisterFails, registered, logs }) => {
  const { shortcuts, fake } = await load();
  const shell = fake.installFakeShell({ label: "prompter" });
  shell.handle("plugin:global-shortcut|register", (args) => {
    if (refuse.includes((args.shortcuts as string[])[0])) throw "taken";
    return null;
  });
  if (unregisterFails) shell.fail("plugin:global-shortcut|unregister_all", "no grab");

  await shortcuts.shortcutQueue.push("shortcut_register_failed", () => shortcuts.registerShortcuts(() => undefined));

  expect(shell.invoked("plugin:global-shortcut|register")).toHaveLength(registered);
  const shortcutCalls = shell.calls.filter((c) => c.cmd.startsWith("plugin:global-shortcut|"));
  expect(shortcutCalls[0].cmd).toBe("plugin:global-shortcut|unregister_all");
  expect(shell.logEvents()).toEqual(logs);
});

test("a press runs the latest action once; a release does nothing", async () => {
  const { shortcuts, fake } = await load();
  const shell = fake.installFakeShell({ label: "prompter" });
  const pressed: string[] = [];
  await shortcuts.registerShortcuts((id) => pressed.push(id));

  shell.deliver("shell://global-shortcut", { shortcut: "CommandOrControl+Alt+Right", state: "Pressed" });
  shell.deliver("shell://global-shortcut", { shortcut: "CommandOrControl+Alt+Right", state: "Released" });

  expect(pressed).toEqual(["nextSection"]);
  expect(shell.logEvents()).toContainEqual({ level: "info", event: "shortcut_pressed", id: "nextSection" });
});

test("a queue runs its tasks one after another and goes on after a failure", async () => {
  const { shortcuts, fake } = await load();
  const shell = fake.installFakeShell();
  const queue = shortcuts.createSerialQueue("error");
  const order: string[] = [];
  let release!: () => void;
  const first = queue.push("first_failed", () => new Promise<void>((r) => (release = r)).then(() => void order.push("a")));
  const second = queue.push("second_failed", () => {
    order.push("b");
    throw new Error("boom");
  });
  const third = queue.push("third_failed", () => void order.push("c"));
  await fake.settle();
  expect(order).toEqual([]);
  release();
  await Promise.all([first, second, third]);
  expect(order).toEqual(["a", "b", "c"]);
  expect(shell.logEvents()).toEqual([{ level: "error", event: "second_failed", error: "boom" }]);
});
