import { describe, expect, it } from "vitest";
import {
  clampSpeed,
  clampWindowSize,
  defaultSettings,
  normalizeSettings,
  sampleScript,
  Settings,
  settingsKeys,
} from "./settings";

describe("normalizeSettings", () => {
  // [case, stored value, expected differences from the defaults]
  const cases: Array<[string, unknown, Partial<Settings>]> = [
    ["absent", undefined, {}],
    ["null", null, {}],
    ["a list", [1, 2], {}],
    ["a text", "{\"speedPxPerSec\":40}", {}],
    [
      "fractional speed, fractional size, unknown window mode",
      { speedPxPerSec: 12.5, fontSizePx: 22.5, windowMode: "docked" },
      { speedPxPerSec: 12.5 },
    ],
    ["out-of-range size falls back to the default, not the bound", { fontSizePx: 80 }, {}],
    ["short colour", { textColor: "#FFF" }, {}],
    ["lower-case colour kept", { textColor: "#a0b1c2" }, { textColor: "#a0b1c2" }],
    ["colour with trailing text", { textColor: "#A0B1C2 " }, {}],
    ["resume delay null stays null", { resumeDelayMs: null }, { resumeDelayMs: null }],
    ["resume delay 10000", { resumeDelayMs: 10000 }, { resumeDelayMs: 10000 }],
    ["resume delay 10001", { resumeDelayMs: 10001 }, {}],
    ["floatingX 40000", { floatingX: 40000, floatingY: -32768 }, { floatingY: -32768 }],
    ["floatingX 32767", { floatingX: 32767 }, { floatingX: 32767 }],
    ["number given as text", { speedPxPerSec: "40", prompterWidth: "800" }, {}],
    ["boolean given as number", { webSearch: 0, autoAnswer: 0 }, {}],
    ["bounds are inclusive", { wheelSensitivity: 0.25, backgroundOpacity: 1, prompterHeight: 900 }, { wheelSensitivity: 0.25, backgroundOpacity: 1, prompterHeight: 900 }],
    ["just below a bound", { wheelSensitivity: 0.24, backgroundOpacity: 0.19 }, {}],
    ["unknown keys dropped", { theme: "dark", copilotConsent: true }, { copilotConsent: true }],
  ];

  it.each(cases)("%s", (_name, stored, changes) => {
    const result = normalizeSettings(stored);
    expect(result).toStrictEqual({ ...defaultSettings, ...changes });
    expect(Object.keys(result)).toStrictEqual(settingsKeys);
  });

  it("returns a value the full schema accepts, with the keys in schema order", () => {
    expect(settingsKeys).toHaveLength(21);
    const reversed = Object.fromEntries(Object.entries(defaultSettings).reverse());
    const result = normalizeSettings(reversed);
    expect(Settings.safeParse(result).success).toBe(true);
    expect(Object.keys(result)).toStrictEqual(Object.keys(Settings.shape));
  });
});

describe("clamp helpers", () => {
  it.each([
    [310, 300],
    [0, 5],
    [5, 5],
    [12.5, 12.5],
    [-Infinity, 5],
  ])("clampSpeed(%s) = %s", (input, expected) => {
    expect(clampSpeed(input)).toBe(expected);
  });

  it.each([
    [1700.4, 99.5, 1600, 100],
    [320.5, 170.49, 321, 170],
    [319.4, 900.5, 320, 900],
    [640, 170, 640, 170],
  ])("clampWindowSize(%s, %s) = %s x %s", (width, height, prompterWidth, prompterHeight) => {
    expect(clampWindowSize(width, height)).toStrictEqual({ prompterWidth, prompterHeight });
    expect(clampWindowSize({ width, height })).toStrictEqual({ prompterWidth, prompterHeight });
  });
});

it("the sample script is 21 lines and 612 characters", () => {
  expect(sampleScript).toHaveLength(612);
  expect(sampleScript.split("\n")).toHaveLength(22);
  expect(sampleScript.endsWith("?\n")).toBe(true);
  expect(sampleScript).toContain("you \u2014 these");
});
