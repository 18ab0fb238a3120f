// Page logger: every page log line is the JSON text of {event, ...fields},
// forwarded to the native log at the matching level.

import { logRecord, type LogLevel } from "./shell";

export type LogFields = Record<string, unknown>;

function write(level: LogLevel, event: string, fields: LogFields): void {
  try {
    let message: string;
    try {
      message = JSON.stringify({ event, ...fields });
    } catch {
      // Fields that cannot be serialised (cycles, bigints) must not lose the event itself.
      message = JSON.stringify({ event });
    }
    // Step over this function and the pageLog method that called it.
    logRecord(level, message, 2);
  } catch {
    // logging never fails towards the caller
  }
}

export const pageLog = {
  info(event: string, fields: LogFields = {}): void {
    write("info", event, fields);
  },
  warn(event: string, fields: LogFields = {}): void {
    write("warn", event, fields);
  },
  error(event: string, fields: LogFields = {}): void {
    write("error", event, fields);
  },
};

/**
 * The text to show or log for a failure: an error object's message, else the
 * value as text. A refused command rejects with the native sentence itself,
 * which comes back unchanged.
 */
export function errorText(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (typeof value === "string") return value;
  if (typeof value === "object" && value !== null) {
    const message = (value as { message?: unknown }).message;
    if (typeof message === "string") return message;
    try {
      const json = JSON.stringify(value);
      if (json !== undefined) return json;
    } catch {
      // fall through to String()
    }
  }
  return String(value);
}
