// The page-side settings: schema, defaults, limits, normalisation, the
// prompter's clamping helpers and the first-run sample script.

import { z } from "zod/mini";
import { int } from "./schemaRules";

export const settingsLimits = {
  speedPxPerSec: { min: 5, max: 300 },
  wheelSensitivity: { min: 0.25, max: 4 },
  resumeDelayMs: { min: 0, max: 10000 },
  fontSizePx: { min: 12, max: 72 },
  backgroundOpacity: { min: 0.2, max: 1 },
  prompterWidth: { min: 320, max: 1600 },
  prompterHeight: { min: 100, max: 900 },
  floatingPosition: { min: -32768, max: 32767 },
} as const;

const L = settingsLimits;
const floatingPosition = z.nullable(int().check(z.gte(L.floatingPosition.min), z.lte(L.floatingPosition.max)));

/** Each setting's own schema, in the settings' key order. */
export const settingsShape = {
  scrollMode: z.enum(["auto", "manual"]),
  speedPxPerSec: z.number().check(z.gte(L.speedPxPerSec.min), z.lte(L.speedPxPerSec.max)),
  wheelSensitivity: z.number().check(z.gte(L.wheelSensitivity.min), z.lte(L.wheelSensitivity.max)),
  resumeDelayMs: z.nullable(int().check(z.gte(L.resumeDelayMs.min), z.lte(L.resumeDelayMs.max))),
  reverseScroll: z.boolean(),
  hoverToPause: z.boolean(),
  fontSizePx: int().check(z.gte(L.fontSizePx.min), z.lte(L.fontSizePx.max)),
  textColor: z.string().check(z.regex(/^#[0-9a-fA-F]{6}$/)),
  backgroundOpacity: z.number().check(z.gte(L.backgroundOpacity.min), z.lte(L.backgroundOpacity.max)),
  viewMode: z.enum(["script", "points"]),
  windowMode: z.enum(["pinned", "floating"]),
  prompterWidth: int().check(z.gte(L.prompterWidth.min), z.lte(L.prompterWidth.max)),
  prompterHeight: int().check(z.gte(L.prompterHeight.min), z.lte(L.prompterHeight.max)),
  floatingX: floatingPosition,
  floatingY: floatingPosition,
  sttEngine: z.enum(["whisper", "deepgram"]),
  aiProvider: z.enum(["gemini", "anthropic"]),
  webSearch: z.boolean(),
  autoAnswer: z.boolean(),
  includeMic: z.boolean(),
  copilotConsent: z.boolean(),
};

/** The full settings object: every key present and valid. */
export const Settings = z.object(settingsShape);
export type Settings = z.infer<typeof Settings>;
export type SettingsKey = keyof Settings;

/** A change to some settings: every key optional, a present key valid. */
export const SettingsPatch = z.partial(Settings);
export type SettingsPatch = z.infer<typeof SettingsPatch>;

export const settingsKeys = Object.keys(settingsShape) as SettingsKey[];

export const defaultSettings: Readonly<Settings> = Object.freeze({
  scrollMode: "auto",
  speedPxPerSec: 15,
  wheelSensitivity: 1,
  resumeDelayMs: 1000,
  reverseScroll: false,
  hoverToPause: true,
  fontSizePx: 22,
  textColor: "#FFFFFF",
  backgroundOpacity: 0.85,
  viewMode: "script",
  windowMode: "floating",
  prompterWidth: 640,
  prompterHeight: 170,
  floatingX: null,
  floatingY: null,
  sttEngine: "whisper",
  aiProvider: "gemini",
  webSearch: true,
  autoAnswer: true,
  includeMic: false,
  copilotConsent: false,
});

/**
 * Any value to a complete, valid `Settings`, key by key. A bad entry falls
 * back to the default, never to a clamped or earlier value.
 */
export function normalizeSettings(value: unknown): Settings {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return { ...defaultSettings };
  const source = value as Record<string, unknown>;
  const result: Record<string, unknown> = {};
  for (const key of settingsKeys) {
    const present = Object.prototype.hasOwnProperty.call(source, key);
    const parsed = present ? settingsShape[key].safeParse(source[key]) : undefined;
    result[key] = parsed?.success ? parsed.data : defaultSettings[key];
  }
  return result as Settings;
}

function clamp(n: number, min: number, max: number): number {
  if (Number.isNaN(n)) return min;
  return Math.min(max, Math.max(min, n));
}

/** A scroll speed limited to the speed setting's range. */
export function clampSpeed(speed: number): number {
  return clamp(speed, L.speedPxPerSec.min, L.speedPxPerSec.max);
}

/**
 * A logical window size as the prompter size settings: each side rounded to
 * the nearest whole number (halves upward), then limited to its range.
 */
export function clampWindowSize(width: number, height: number): Pick<Settings, "prompterWidth" | "prompterHeight">;
export function clampWindowSize(size: { width: number; height: number }): Pick<Settings, "prompterWidth" | "prompterHeight">;
export function clampWindowSize(
  a: number | { width: number; height: number },
  b?: number,
): Pick<Settings, "prompterWidth" | "prompterHeight"> {
  const width = typeof a === "number" ? a : a.width;
  const height = typeof a === "number" ? (b ?? Number.NaN) : a.height;
  return {
    prompterWidth: clamp(Math.round(width), L.prompterWidth.min, L.prompterWidth.max),
    prompterHeight: clamp(Math.round(height), L.prompterHeight.min, L.prompterHeight.max),
  };
}

/** The script shown when none is stored. */
export const sampleScript = [
  "Hi everyone, thanks for joining today.",
  "I'll keep this to about fifteen minutes and leave time for questions.",
  "",
  "# Agenda",
  "- Quick recap of last week",
  "- Demo of the new feature",
  "- Pricing and next steps",
  "",
  "# Demo",
  "Let me share my screen. Only my slides are visible to you \u2014 these notes stay hidden.",
  "The new dashboard shows every order in one place.",
  "Filters on the left let you narrow down by date, status and region.",
  "",
  "# Pricing",
  "- One-time licence, no subscription",
  "- Free updates",
  "- Volume discount from ten seats",
  "",
  "# Next steps",
  "I'll send the summary and a trial link right after this call.",
  "Any questions before we wrap up?",
]
  .map((line) => line + "\n")
  .join("");
