import { act, renderHook } from "@testing-library/react";
import { defaultSettings, type Settings } from "../shared/settings";
import { installFakeShell, type FakeShell } from "../shared/testing/fakeShell";
import { usePrompterGeometry, type GeometrySettings } from "./geometry";

const geometryOps = ["plugin:window|set_size", "plugin:window|set_resizable", "plugin:window|set_position", "pin_prompter_top_center"];

function windowCalls(shell: FakeShell) {
  return shell.calls.filter((c) => geometryOps.includes(c.cmd)).map((c) => [c.cmd, c.args.value ?? null]);
}

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));

let shell: FakeShell;
beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell({ label: "prompter" });
});
afterEach(() => {
  vi.useRealTimers();
});

test.each<[string, Partial<Settings>, boolean, unknown[]]>([
  ["nothing before the first settings", {}, false, []],
  [
    "pinned: size, not resizable, then pin",
    { windowMode: "pinned", prompterWidth: 800, prompterHeight: 200, floatingX: 10, floatingY: 20 },
    true,
    [
      ["plugin:window|set_size", { type: "Logical", width: 800, height: 200 }],
      ["plugin:window|set_resizable", false],
      ["pin_prompter_top_center", null],
    ],
  ],
  [
    "floating and placed: size, resizable, position",
    { windowMode: "floating", floatingX: -300, floatingY: 40 },
    true,
    [
      ["plugin:window|set_size", { type: "Logical", width: 640, height: 170 }],
      ["plugin:window|set_resizable", true],
      ["plugin:window|set_position", { type: "Physical", x: -300, y: 40 }],
    ],
  ],
  [
    "floating, never placed: stays where it is",
    { windowMode: "floating", floatingX: 12, floatingY: null },
    true,
    [
      ["plugin:window|set_size", { type: "Logical", width: 640, height: 170 }],
      ["plugin:window|set_resizable", true],
    ],
  ],
])("apply: %s", async (_name, changes, received, expected) => {
  const settings = { ...defaultSettings, ...changes };
  const { unmount } = renderHook(() => usePrompterGeometry(settings, received, () => undefined));
  await flush();
  expect(windowCalls(shell)).toEqual(expected);
  unmount();
});

test("a failed step ends that task with its error; the next change tries again", async () => {
  shell.fail("plugin:window|set_resizable", "not allowed");
  let settings: GeometrySettings = { ...defaultSettings, windowMode: "pinned" };
  const { rerender, unmount } = renderHook(() => usePrompterGeometry(settings, true, () => undefined));
  await flush();
  expect(shell.invoked("pin_prompter_top_center")).toHaveLength(0);
  expect(shell.logEvents()).toEqual([{ level: "error", event: "apply_window_geometry_failed", error: "not allowed" }]);

  shell.unhandle("plugin:window|set_resizable");
  settings = { ...settings, prompterWidth: 700 };
  rerender();
  await flush();
  expect(shell.invoked("pin_prompter_top_center")).toHaveLength(1);
  unmount();
});

test("moving a floating window on a 150% display writes back once, 400 ms after the last move", async () => {
  let position = { x: 640, y: 0 };
  shell
    .handle("plugin:window|outer_position", () => position)
    .handle("plugin:window|inner_size", () => ({ width: 960, height: 255 }))
    .handle("plugin:window|scale_factor", () => 1.5);
  const patches: Partial<Settings>[] = [];
  const settings = { ...defaultSettings, windowMode: "floating" as const, prompterWidth: 600 };
  const { unmount } = renderHook(() => usePrompterGeometry(settings, true, (p) => patches.push(p)));
  await flush();
  position = { x: 1210, y: -35 };

  for (let i = 0; i < 5; i++) {
    shell.deliver(i % 2 ? "shell://resized" : "shell://moved", {});
    await act(() => vi.advanceTimersByTimeAsync(150));
  }
  await act(() => vi.advanceTimersByTimeAsync(249));
  expect(patches).toEqual([]);
  await act(() => vi.advanceTimersByTimeAsync(1));
  expect(patches).toEqual([{ floatingX: 1210, floatingY: -35, prompterWidth: 640, prompterHeight: 170 }]);

  unmount();
  await flush();
  expect(shell.listenerCount("shell://moved")).toBe(0);
});

test("a drag to 2000 logical pixels is written back as 1600; pinned mode writes nothing back", async () => {
  shell
    .handle("plugin:window|outer_position", () => ({ x: 0, y: 0 }))
    .handle("plugin:window|inner_size", () => ({ width: 2000, height: 170 }))
    .handle("plugin:window|scale_factor", () => 1);
  const patches: Partial<Settings>[] = [];
  let settings: Settings = { ...defaultSettings, windowMode: "floating" };
  const { rerender, unmount } = renderHook(() => usePrompterGeometry(settings, true, (p) => patches.push(p)));
  await flush();
  shell.deliver("shell://resized", {});
  await act(() => vi.advanceTimersByTimeAsync(400));
  // A resize that left the window's corner where it was: only the size.
  expect(patches).toEqual([{ prompterWidth: 1600, prompterHeight: 170 }]);

  settings = { ...settings, windowMode: "pinned" };
  rerender();
  await flush();
  shell.deliver("shell://moved", {});
  await act(() => vi.advanceTimersByTimeAsync(1000));
  expect(patches).toHaveLength(1);
  unmount();
});

describe("only what the user did is written back", () => {
  // The window starts at (700, 0) with the settings' size, 640×170 at scale 1.
  const cases: Array<{
    name: string;
    settings: Partial<Settings>;
    user: { position?: { x: number; y: number }; size?: { width: number; height: number } };
    patch: Partial<Settings> | null;
  }> = [
    { name: "the program's own size change, never placed", settings: {}, user: {}, patch: null },
    { name: "the program's own placement", settings: { floatingX: 700, floatingY: 0 }, user: {}, patch: null },
    {
      name: "a resize of a window never placed keeps it unplaced",
      settings: {},
      user: { size: { width: 900, height: 300 } },
      patch: { prompterWidth: 900, prompterHeight: 300 },
    },
    {
      name: "a move stores the place and not the size",
      settings: {},
      user: { position: { x: 20, y: 500 } },
      patch: { floatingX: 20, floatingY: 500 },
    },
    {
      name: "a move and a resize store both",
      settings: { floatingX: 700, floatingY: 0 },
      user: { position: { x: 20, y: 500 }, size: { width: 900, height: 300 } },
      patch: { prompterWidth: 900, prompterHeight: 300, floatingX: 20, floatingY: 500 },
    },
  ];

  test.each(cases)("$name", async ({ settings: changes, user, patch }) => {
    let position = { x: 700, y: 0 };
    let size = { width: 640, height: 170 };
    shell
      .handle("plugin:window|outer_position", () => position)
      .handle("plugin:window|inner_size", () => size)
      .handle("plugin:window|scale_factor", () => 1);
    const patches: Partial<Settings>[] = [];
    const settings: Settings = { ...defaultSettings, windowMode: "floating", ...changes };
    const { unmount } = renderHook(() => usePrompterGeometry(settings, true, (p) => patches.push(p)));
    await flush();
    // The shell reports the program's own size change as well.
    shell.deliver("shell://resized", {});
    shell.deliver("shell://moved", {});
    position = user.position ?? position;
    size = user.size ?? size;
    if (user.position) shell.deliver("shell://moved", {});
    if (user.size) shell.deliver("shell://resized", {});
    await act(() => vi.advanceTimersByTimeAsync(400));
    expect(patches).toEqual(patch ? [patch] : []);
    unmount();
  });
});

test("a pending write-back goes out at once when the page goes away, and only once", async () => {
  let position = { x: 700, y: 0 };
  shell
    .handle("plugin:window|outer_position", () => position)
    .handle("plugin:window|inner_size", () => ({ width: 640, height: 170 }))
    .handle("plugin:window|scale_factor", () => 1);
  const patches: Partial<Settings>[] = [];
  const settings: Settings = { ...defaultSettings, windowMode: "floating" };
  const { unmount } = renderHook(() => usePrompterGeometry(settings, true, (p) => patches.push(p)));
  await flush();
  position = { x: 30, y: 40 };
  shell.deliver("shell://moved", {});
  await act(() => vi.advanceTimersByTimeAsync(100));
  window.dispatchEvent(new Event("pagehide"));
  await flush();
  expect(patches).toEqual([{ floatingX: 30, floatingY: 40 }]);
  await act(() => vi.advanceTimersByTimeAsync(1000));
  expect(patches).toHaveLength(1);
  unmount();
});
