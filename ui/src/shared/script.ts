// The teleprompter script format: headings start sections (cues), bullet
// lines are a section's talking points. Both pages parse the same text with
// this parser, so section indexes agree between the windows.

export interface Section {
  /** Index, "-" and the title's slug, e.g. "2-demo"; unique within one parse. */
  id: string;
  /** The heading text; empty for the untitled opening section. */
  title: string;
  /** Non-empty lines, trimmed, heading excluded. */
  lines: string[];
  /** Talking points: the bullet texts, or `lines` when the section has no bullet. */
  bullets: string[];
}

// White space is Unicode's White_Space property: `\s` and trim() miss U+0085
// and take U+FEFF, which is no white space.
// The `s` flag lets the rest include a lone carriage return, which does not end a line.
const headingPattern = /^#{1,6}\p{White_Space}+(.+)$/su;
const bulletPattern = /^\p{White_Space}*(?:[-*\u2022]|\d+[.)])\p{White_Space}+(.+)$/su;
const displayBulletPattern = /^[-*\u2022]\p{White_Space}+/u;
const edgeWhiteSpace = /^\p{White_Space}+|\p{White_Space}+$/gu;

/** `text` without Unicode white space at either end. */
export function trimWhiteSpace(text: string): string {
  return text.replace(edgeWhiteSpace, "");
}

export function parseScript(script: string): Section[] {
  const drafts: Array<{ title: string; lines: string[] }> = [];
  for (const raw of script.split("\n")) {
    const line = trimWhiteSpace(raw);
    const heading = headingPattern.exec(line);
    if (heading) {
      drafts.push({ title: trimWhiteSpace(heading[1]), lines: [] });
      continue;
    }
    if (line === "") continue;
    if (drafts.length === 0) drafts.push({ title: "", lines: [] });
    drafts[drafts.length - 1].lines.push(line);
  }
  return drafts.map((draft, index) => {
    const bullets: string[] = [];
    for (const line of draft.lines) {
      const bullet = bulletPattern.exec(line);
      if (bullet) bullets.push(trimWhiteSpace(bullet[1]));
    }
    return {
      id: `${index}-${sectionSlug(draft.title)}`,
      title: draft.title,
      lines: draft.lines,
      bullets: bullets.length > 0 ? bullets : draft.lines,
    };
  });
}

export function sectionSlug(title: string): string {
  const slug = title
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-/, "")
    .replace(/-$/, "");
  return slug === "" ? "untitled" : slug;
}

/** A script line as the prompter's full-script view shows it: "-", "*" and "•" bullets drawn as "• ". */
export function displayScriptLine(line: string): string {
  return line.replace(displayBulletPattern, "\u2022 ");
}
