import { describe, expect, it } from "vitest";
import { displayScriptLine, parseScript, sectionSlug, type Section } from "./script";
import { sampleScript } from "./settings";

const s = (id: string, title: string, lines: string[], bullets: string[] = lines): Section => ({ id, title, lines, bullets });

describe("parseScript", () => {
  const cases: Array<[string, string, Section[]]> = [
    ["empty text", "", []],
    ["blank lines only", "\n  \n\t\n", []],
    ["heading with a tab", "#\tTabbed", [s("0-tabbed", "Tabbed", [])]],
    ["no space after the marker", "#Pricing", [s("0-untitled", "", ["#Pricing"])]],
    ["seven markers", "####### Deep\n###### Six", [s("0-untitled", "", ["####### Deep"]), s("1-six", "Six", [])]],
    ["lone marker with spaces", "#   ", [s("0-untitled", "", ["#"])]],
    ["closing markers stay in the title", "## Price ##", [s("0-price", "Price ##", [])]],
    ["duplicate titles", "Intro\n# A\n# A", [s("0-untitled", "", ["Intro"]), s("1-a", "A", []), s("2-a", "A", [])]],
    [
      "numbered and dashed bullets",
      "# Q\n1) First\n12. Twelfth\n1.First\n-item\n\u2022\n-   spaced   ",
      [s("0-q", "Q", ["1) First", "12. Twelfth", "1.First", "-item", "\u2022", "-   spaced"], ["First", "Twelfth", "spaced"])],
    ],
    [
      "one bullet among plain lines",
      "# Talk\nSay hello\n* Only point\nSay bye",
      [s("0-talk", "Talk", ["Say hello", "* Only point", "Say bye"], ["Only point"])],
    ],
    ["indentation is trimmed", "   # Head  \n\t  body  ", [s("0-head", "Head", ["body"])]],
    // U+0085 is White_Space; U+FEFF (which \s and trim() take) is not.
    ["NEL after the marker", "#\u0085Next", [s("0-next", "Next", [])]],
    ["NEL around lines and titles", "\u0085# \u0085Head\u0085\n\u0085body\u0085", [s("0-head", "Head", ["body"])]],
    ["NEL-only line is blank", "# H\n\u0085\u2028\u3000\n", [s("0-h", "H", [])]],
    ["NEL after a bullet marker", "# Q\n-\u0085point", [s("0-q", "Q", ["-\u0085point"], ["point"])]],
    ["BOM is no white space", "#\uFEFFTitle\n\uFEFF", [s("0-untitled", "", ["#\uFEFFTitle", "\uFEFF"])]],
    ["a lone CR does not end a line", "one\rtwo\n# H", [s("0-untitled", "", ["one\rtwo"]), s("1-h", "H", [])]],
  ];

  it.each(cases)("%s", (_name, text, expected) => {
    expect(parseScript(text)).toStrictEqual(expected);
  });

  it("parses CR LF text exactly as LF text", () => {
    const lf = "Intro\n\n# Agenda\n- one\n- two\n\n# Next steps\nbye\n";
    expect(parseScript(lf.replace(/\n/g, "\r\n"))).toStrictEqual(parseScript(lf));
  });

  it("parses the sample script into its five sections", () => {
    const sections = parseScript(sampleScript);
    expect(sections.map((x) => [x.id, x.title, x.lines.length, x.bullets])).toStrictEqual([
      ["0-untitled", "", 2, sections[0].lines],
      ["1-agenda", "Agenda", 3, ["Quick recap of last week", "Demo of the new feature", "Pricing and next steps"]],
      ["2-demo", "Demo", 3, sections[2].lines],
      ["3-pricing", "Pricing", 3, ["One-time licence, no subscription", "Free updates", "Volume discount from ten seats"]],
      ["4-next-steps", "Next steps", 2, sections[4].lines],
    ]);
    expect(sections[1].lines[0]).toBe("- Quick recap of last week");
  });
});

it.each([
  ["Next steps", "next-steps"],
  ["Q&A: pricing (2025)", "q-a-pricing-2025"],
  ["R\u00e9sum\u00e9", "r-sum"],
  ["\u00c9T\u00c9 Plan", "t-plan"],
  ["ABC", "abc"],
  ["\u212Aelvin", "kelvin"], // the Kelvin sign lower-cases to an ASCII "k"
  ["???", "untitled"],
  ["", "untitled"],
  ["--a--", "a"],
])("sectionSlug(%j) = %j", (title, slug) => {
  expect(sectionSlug(title)).toBe(slug);
});

it.each([
  ["- item", "\u2022 item"],
  ["*\titem", "\u2022 item"],
  ["\u2022   item", "\u2022 item"],
  ["-\u0085item", "\u2022 item"],
  ["-\uFEFFitem", "-\uFEFFitem"],
  ["-item", "-item"],
  ["1. item", "1. item"],
  ["plain - text", "plain - text"],
])("displayScriptLine(%j) = %j", (line, shown) => {
  expect(displayScriptLine(line)).toBe(shown);
});
