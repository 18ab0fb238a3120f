// Page side of the shell bridge: commands, events, the page store, log
// forwarding, global shortcuts and the current window. Everything the pages
// ask of the native side goes through `invoke`.

export type UnlistenFn = () => void;
export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}
export type EventHandler<T = unknown> = (event: ShellEvent<T>) => void;

interface ShellIpc {
  send(text: string): void;
  onmessage: ((text: string) => void) | null;
  label: string;
}

interface Reply {
  id?: number;
  ok?: boolean;
  value?: unknown;
  error?: unknown;
  event?: string;
  payload?: unknown;
  listeners?: number[];
}

/** The low-level operations every higher layer is built on; tests replace them. */
export interface ShellBackend {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn>;
  emit(event: string, payload?: unknown): Promise<void>;
  label: string;
}

declare global {
  interface Window {
    __shellIpc?: ShellIpc;
    __shell?: ShellBackend;
  }
}

function createIpcBackend(ipc: ShellIpc): ShellBackend {
  let nextId = 1;
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const handlers = new Map<number, EventHandler>();

  ipc.onmessage = (text: string) => {
    let msg: Reply;
    try {
      msg = JSON.parse(text) as Reply;
    } catch {
      return;
    }
    if (typeof msg.event === "string") {
      const ids = msg.listeners ?? [];
      for (const id of ids) {
        const handler = handlers.get(id);
        if (handler) {
          try {
            handler({ event: msg.event, payload: msg.payload });
          } catch (err) {
            console.error(err);
          }
        }
      }
      return;
    }
    if (typeof msg.id !== "number") return;
    const entry = pending.get(msg.id);
    if (!entry) return;
    pending.delete(msg.id);
    if (msg.ok) entry.resolve(msg.value ?? null);
    else entry.reject(msg.error);
  };

  const invoke = (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        ipc.send(JSON.stringify({ id, cmd, args }));
      } catch (err) {
        pending.delete(id);
        reject(err);
      }
    });

  return {
    label: ipc.label,
    invoke,
    async listen<T>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
      const eventId = (await invoke("plugin:event|listen", { event })) as number;
      handlers.set(eventId, handler as EventHandler);
      return () => {
        if (!handlers.delete(eventId)) return;
        invoke("plugin:event|unlisten", { event, eventId }).catch(() => undefined);
      };
    },
    async emit(event: string, payload?: unknown): Promise<void> {
      await invoke("plugin:event|emit", { event, payload: payload ?? null });
    },
  };
}

function missingBackend(): ShellBackend {
  const fail = () => Promise.reject("the shell bridge is not available");
  return { label: "", invoke: fail, listen: fail, emit: fail };
}

let backend: ShellBackend | null = null;

/** The bridge in use: the native one when the page runs in the program. */
export function shell(): ShellBackend {
  if (!backend) {
    const ipc = typeof window !== "undefined" ? window.__shellIpc : undefined;
    backend = ipc ? createIpcBackend(ipc) : missingBackend();
    if (typeof window !== "undefined") window.__shell = backend;
  }
  return backend;
}

/** Swaps the bridge, for tests. */
export function setShellBackend(next: ShellBackend | null): void {
  backend = next;
  // The shortcut listener belongs to the bridge it was registered with.
  shortcutListener = null;
  shortcutHandlers.clear();
}

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return shell().invoke(cmd, args) as Promise<T>;
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return shell().listen(event, handler);
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return shell().emit(event, payload);
}

export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return invoke<void>("plugin:event|emit_to", { target, event, payload: payload ?? null }).then(() => undefined);
}

// ---- page store ---------------------------------------------------------

export class Store {
  private constructor(private readonly rid: number) {}

  static async load(path: string, options: { autoSave?: number } = {}): Promise<Store> {
    const rid = await invoke<number>("plugin:store|load", { path, autoSave: options.autoSave ?? 100 });
    return new Store(rid);
  }

  async get<T = unknown>(key: string): Promise<T | undefined> {
    const [value, exists] = await invoke<[unknown, boolean]>("plugin:store|get", { rid: this.rid, key });
    return exists ? (value as T) : undefined;
  }
  async set(key: string, value: unknown): Promise<void> {
    await invoke("plugin:store|set", { rid: this.rid, key, value });
  }
  has(key: string): Promise<boolean> {
    return invoke<boolean>("plugin:store|has", { rid: this.rid, key });
  }
  delete(key: string): Promise<boolean> {
    return invoke<boolean>("plugin:store|delete", { rid: this.rid, key });
  }
  async clear(): Promise<void> {
    await invoke("plugin:store|clear", { rid: this.rid });
  }
  async reset(): Promise<void> {
    await invoke("plugin:store|reset", { rid: this.rid });
  }
  keys(): Promise<string[]> {
    return invoke<string[]>("plugin:store|keys", { rid: this.rid });
  }
  values<T = unknown>(): Promise<T[]> {
    return invoke<T[]>("plugin:store|values", { rid: this.rid });
  }
  entries<T = unknown>(): Promise<[string, T][]> {
    return invoke<[string, T][]>("plugin:store|entries", { rid: this.rid });
  }
  length(): Promise<number> {
    return invoke<number>("plugin:store|length", { rid: this.rid });
  }
  async reload(): Promise<void> {
    await invoke("plugin:store|reload", { rid: this.rid });
  }
  async save(): Promise<void> {
    await invoke("plugin:store|save", { rid: this.rid });
  }
}

// ---- log forwarding -----------------------------------------------------

export type LogLevel = "trace" | "debug" | "info" | "warn" | "error";
const levelNumbers: Record<LogLevel, number> = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 };

/**
 * Where the log call came from: the stack frame `skip` frames above the
 * caller of logRecord (wrappers such as the page logger pass how many of
 * their own frames to step over).
 */
function callerLocation(skip: number): string | undefined {
  const stack = new Error().stack;
  if (!stack) return undefined;
  const frames: string[] = [];
  for (const frame of stack.split("\n").slice(1)) {
    const m = /(?:\(|@|at )((?:app|https?):\/\/[^\s)]+:\d+:\d+)\)?\s*$/.exec(frame.trim());
    if (m) frames.push(m[1]);
  }
  // frames[0] is this function, frames[1] logRecord.
  return frames[2 + skip] ?? frames[frames.length - 1];
}

/** Forwards one record to the native log; never fails. */
export function logRecord(level: LogLevel, message: string, skipFrames = 0): void {
  const location = callerLocation(skipFrames);
  const args: Record<string, unknown> = { level: levelNumbers[level], message };
  if (location) args.location = location;
  try {
    invoke("plugin:log|log", args).catch(() => undefined);
  } catch {
    // logging never fails towards the caller
  }
}

// ---- global shortcuts ---------------------------------------------------

export type ShortcutState = "Pressed" | "Released";
export interface ShortcutEvent {
  shortcut: string;
  state: ShortcutState;
}

const shortcutHandlers = new Map<string, (e: ShortcutEvent) => void>();
let shortcutListener: Promise<UnlistenFn> | null = null;

function ensureShortcutListener(): Promise<UnlistenFn> {
  if (!shortcutListener) {
    shortcutListener = listen<ShortcutEvent>("shell://global-shortcut", (e) => {
      const handler = shortcutHandlers.get(e.payload.shortcut);
      if (handler) handler(e.payload);
    });
    shortcutListener.catch(() => {
      shortcutListener = null;
    });
  }
  return shortcutListener;
}

export async function registerShortcut(accelerator: string, handler: (e: ShortcutEvent) => void): Promise<void> {
  await ensureShortcutListener();
  await invoke("plugin:global-shortcut|register", { shortcuts: [accelerator] });
  shortcutHandlers.set(accelerator, handler);
}

export async function unregisterShortcut(accelerator: string): Promise<void> {
  await invoke("plugin:global-shortcut|unregister", { shortcuts: [accelerator] });
  shortcutHandlers.delete(accelerator);
}

export async function unregisterAllShortcuts(): Promise<void> {
  await invoke("plugin:global-shortcut|unregister_all", {});
  shortcutHandlers.clear();
}

/** The accelerators the desktop refused, with the refusal text; unchecked, as sent. */
export function refusedShortcuts(): Promise<unknown> {
  return invoke("plugin:global-shortcut|refused", {});
}

export const refusedShortcutsEvent = "shell://global-shortcut-refused";

// ---- current window -----------------------------------------------------

export interface PhysicalPosition {
  x: number;
  y: number;
}
export interface PhysicalSize {
  width: number;
  height: number;
}

export class ShellWindow {
  constructor(readonly label: string) {}

  private op<T>(name: string, extra: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`plugin:window|${name}`, { label: this.label, ...extra });
  }

  async setSize(size: { type: "Logical" | "Physical"; width: number; height: number }): Promise<void> {
    await this.op("set_size", { value: size });
  }
  async setPosition(pos: { type: "Logical" | "Physical"; x: number; y: number }): Promise<void> {
    await this.op("set_position", { value: pos });
  }
  async setResizable(value: boolean): Promise<void> {
    await this.op("set_resizable", { value });
  }
  async setFocus(): Promise<void> {
    await this.op("set_focus");
  }
  async startDragging(): Promise<void> {
    await this.op("start_dragging");
  }
  scaleFactor(): Promise<number> {
    return this.op<number>("scale_factor");
  }
  innerSize(): Promise<PhysicalSize> {
    return this.op<PhysicalSize>("inner_size");
  }
  outerSize(): Promise<PhysicalSize> {
    return this.op<PhysicalSize>("outer_size");
  }
  innerPosition(): Promise<PhysicalPosition> {
    return this.op<PhysicalPosition>("inner_position");
  }
  outerPosition(): Promise<PhysicalPosition> {
    return this.op<PhysicalPosition>("outer_position");
  }
  isVisible(): Promise<boolean> {
    return this.op<boolean>("is_visible");
  }
  onMoved(handler: (pos: PhysicalPosition) => void): Promise<UnlistenFn> {
    return listen<PhysicalPosition>("shell://moved", (e) => handler(e.payload));
  }
  onResized(handler: (size: PhysicalSize) => void): Promise<UnlistenFn> {
    return listen<PhysicalSize>("shell://resized", (e) => handler(e.payload));
  }
}

export function currentWindow(): ShellWindow {
  return new ShellWindow(shell().label);
}

// Expose the bridge as `window.__shell` as soon as the page library loads, so
// test runs can drive the program through the DevTools port.
if (typeof window !== "undefined" && window.__shellIpc) shell();
