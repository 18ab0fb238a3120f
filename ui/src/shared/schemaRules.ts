// Building blocks shared by every page schema. Text limits count UTF-16 code
// units (what `String.length` gives); Zod's own string length checks count
// code points, so they are not used for limits.
//
// The pages use Zod's small functional build: it is a fraction of the full
// one to load and evaluate at start-up. It carries no messages of its own, so
// the English ones are installed here, before any schema parses.

import { z } from "zod/mini";

z.config(z.locales.en());

/** Text of at most `max` UTF-16 code units. */
export function text(max: number) {
  return z.string().check(
    z.refine((value: string) => value.length <= max, {
      error: `Too long: at most ${max} UTF-16 code units`,
    }),
  );
}

/** A whole number of magnitude at most 2^53 − 1; no conversion from text. */
export function int() {
  return z.int();
}

/** The two speakers of the transcript. */
export const SourceName = z.enum(["them", "you"]);
export type SourceName = z.infer<typeof SourceName>;
