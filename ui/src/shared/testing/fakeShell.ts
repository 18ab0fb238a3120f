// A fake shell bridge for page tests.
//
//   const shell = installFakeShell();           // in beforeEach; swaps the bridge
//   shell.handle("capture_status", () => ({ osBuild: 22631, mode: "excluded" }));
//   shell.fail("quit_app", "Quit refused");     // the command rejects with this text
//   shell.deliver("transcript:segment", {...}); // runs every listener of that event
//   await settle();                             // let promise chains run
//   shell.invoked("set_ai_notes")               // [{ notes: "..." }, ...]
//   shell.emitted("state:script")               // payloads sent with emit
//   shell.logEvents()                           // [{ level: "warn", event: "invalid_event_payload", ... }]
//   shell.store                                 // Map behind plugin:store|* ("vessiront.json")
//   const release = shell.hold("plugin:store|get"); ... release();  // answer later
//
// Every call is recorded in `shell.calls`, in order, with the name it has on
// the wire: listen is "plugin:event|listen", emit is "plugin:event|emit".
// Unscripted commands resolve to null. Scripted handlers win over the
// built-in event and store operations, so `shell.fail("plugin:store|get", "disk")`
// makes store reads fail.

import { setShellBackend, type EventHandler, type ShellBackend, type UnlistenFn } from "../shell";
import { resetPageStore } from "../store";

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface FakeLogEvent {
  level: "trace" | "debug" | "info" | "warn" | "error";
  event: string;
  [field: string]: unknown;
}

export type CommandHandler = (args: Record<string, unknown>) => unknown;

const levelNames = ["", "trace", "debug", "info", "warn", "error"] as const;

export class FakeShell implements ShellBackend {
  label: string;
  readonly calls: FakeCall[] = [];
  /** Contents of the page store, key by key. */
  readonly store = new Map<string, unknown>();
  private readonly handlers = new Map<string, CommandHandler>();
  private readonly listeners = new Map<string, Map<number, EventHandler>>();
  private nextListenerId = 1;
  private readonly holds = new Map<string, Promise<void>>();

  constructor(options: { label?: string; store?: Record<string, unknown> } = {}) {
    this.label = options.label ?? "main";
    for (const [key, value] of Object.entries(options.store ?? {})) this.store.set(key, value);
  }

  /** Scripts a command: the handler's value (or promise) is the result; a throw rejects. */
  handle(cmd: string, handler: CommandHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Makes a command reject with `error` (a command error is its text). */
  fail(cmd: string, error: unknown = `${cmd} failed`): this {
    return this.handle(cmd, () => {
      throw error;
    });
  }

  /** Removes a scripted handler, restoring the default behaviour. */
  unhandle(cmd: string): this {
    this.handlers.delete(cmd);
    return this;
  }

  /**
   * Holds every call of `cmd` (recorded at once, answered later) until the
   * returned function is called; then they run as usual, in order.
   */
  hold(cmd: string): () => void {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    this.holds.set(cmd, gate);
    return () => {
      if (this.holds.get(cmd) === gate) this.holds.delete(cmd);
      release();
    };
  }

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    try {
      this.calls.push({ cmd, args: structuredClone(args) });
    } catch (error) {
      return Promise.reject(error);
    }
    const run = () => {
      const handler = this.handlers.get(cmd);
      const result = handler ? handler(args) : this.builtIn(cmd, args);
      return Promise.resolve(result).then((v) => (v === undefined ? null : v));
    };
    const gate = this.holds.get(cmd);
    if (gate) return gate.then(run);
    try {
      return run();
    } catch (error) {
      return Promise.reject(error);
    }
  }

  async listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    const id = (await this.invoke("plugin:event|listen", { event })) as number;
    let forEvent = this.listeners.get(event);
    if (!forEvent) this.listeners.set(event, (forEvent = new Map()));
    forEvent.set(id, handler as EventHandler);
    return () => {
      if (forEvent.delete(id)) void this.invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => undefined);
    };
  }

  async emit(event: string, payload?: unknown): Promise<void> {
    await this.invoke("plugin:event|emit", { event, payload: payload ?? null });
  }

  /** Delivers an event to every listener registered for it (as the shell would). */
  deliver(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event)?.values() ?? [])]) {
      handler({ event, payload: structuredClone(payload) });
    }
  }

  /** Number of listeners registered for an event now. */
  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  /** The argument objects of every call of one command, in order. */
  invoked(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  /** Payloads emitted under one event name, in order. */
  emitted(event: string): unknown[] {
    return this.calls
      .filter((c) => c.cmd === "plugin:event|emit" && c.args.event === event)
      .map((c) => c.args.payload);
  }

  /** Page log records, each message parsed back into {level, event, ...fields}. */
  logEvents(): FakeLogEvent[] {
    return this.invoked("plugin:log|log").map((args) => {
      const level = levelNames[args.level as number] || "info";
      let fields: Record<string, unknown>;
      try {
        fields = JSON.parse(String(args.message)) as Record<string, unknown>;
      } catch {
        fields = { event: "", message: args.message };
      }
      return { level, ...fields } as FakeLogEvent;
    });
  }

  private builtIn(cmd: string, args: Record<string, unknown>): unknown {
    switch (cmd) {
      case "plugin:event|listen":
        return this.nextListenerId++;
      case "plugin:store|load":
        if (args.path !== "vessiront.json") throw `store path not allowed: ${String(args.path)}`;
        return 1;
      case "plugin:store|get_store":
        return 1;
      case "plugin:store|get": {
        const key = String(args.key);
        return this.store.has(key) ? [structuredClone(this.store.get(key)), true] : [null, false];
      }
      case "plugin:store|set":
        this.store.set(String(args.key), structuredClone(args.value));
        return null;
      case "plugin:store|has":
        return this.store.has(String(args.key));
      case "plugin:store|delete":
        return this.store.delete(String(args.key));
      case "plugin:store|clear":
      case "plugin:store|reset":
        this.store.clear();
        return null;
      case "plugin:store|keys":
        return [...this.store.keys()];
      case "plugin:store|values":
        return [...this.store.values()];
      case "plugin:store|entries":
        return [...this.store.entries()];
      case "plugin:store|length":
        return this.store.size;
      default:
        return null;
    }
  }

  /** The `plugin:store|set` calls, as [key, value] in order. */
  storeSets(): Array<[string, unknown]> {
    return this.invoked("plugin:store|set").map((a) => [String(a.key), a.value]);
  }
}

/** Creates a fake shell and makes it the page's bridge; also forgets an opened page store. */
export function installFakeShell(options: ConstructorParameters<typeof FakeShell>[0] = {}): FakeShell {
  const fake = new FakeShell(options);
  setShellBackend(fake);
  resetPageStore();
  return fake;
}

/** Lets pending promise chains and zero-delay timers run. */
export async function settle(rounds = 3): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}
