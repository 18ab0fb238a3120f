// Building blocks shared by every page schema. Text limits count UTF-16 code
// units (what `String.length` gives); Zod's own string length checks count
// code points, so they are not used for limits.

import { z } from "zod";

/** Text of at most `max` UTF-16 code units. */
export function text(max: number) {
  return z.string().refine((value) => value.length <= max, {
    error: `Too long: at most ${max} UTF-16 code units`,
  });
}

/** A whole number of magnitude at most 2^53 − 1; no conversion from text. */
export function int() {
  return z.int();
}

/** The two speakers of the transcript. */
export const SourceName = z.enum(["them", "you"]);
export type SourceName = z.infer<typeof SourceName>;
