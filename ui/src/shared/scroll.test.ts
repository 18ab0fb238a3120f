import {
  currentSectionIndex,
  frameElapsed,
  initialScrollState,
  jumpToOffset,
  manualMove,
  scrollTick,
  togglePlayback,
  wheelDeltaPx,
  type ScrollState,
} from "./scroll";

const s = (changes: Partial<ScrollState>): ScrollState => ({ ...initialScrollState, ...changes });
const playing = s({ playing: true, offset: 100 });

// Each case: a call of one pure function and the state (or number) it must give.
const cases: Array<[string, () => unknown, unknown]> = [
  // scrollTick(state, dt, now, speed, max, hoverToPause)
  ["tick moves speed × dt", () => scrollTick(playing, 500, 0, 20, 1000, true), s({ playing: true, offset: 110 })],
  ["tick while paused moves nothing", () => scrollTick(s({ offset: 5 }), 500, 0, 20, 1000, true), s({ offset: 5 })],
  ["hovered with hoverToPause holds still", () => scrollTick({ ...playing, hovered: true }, 500, 0, 20, 1000, true), { ...playing, hovered: true }],
  ["hovered without hoverToPause moves", () => scrollTick({ ...playing, hovered: true }, 500, 0, 20, 1000, false), { ...playing, hovered: true, offset: 110 }],
  ["hold not yet over", () => scrollTick({ ...playing, holdUntil: 2000 }, 16, 1999, 20, 1000, true), { ...playing, holdUntil: 2000 }],
  ["hold expired: moves and clears", () => scrollTick({ ...playing, holdUntil: 2000 }, 500, 2000, 20, 1000, true), s({ playing: true, offset: 110 })],
  ["end of script stops at maxOffset", () => scrollTick(s({ playing: true, offset: 995 }), 500, 0, 20, 1000, true), s({ offset: 1000 })],
  ["content no taller than viewport: play stops at 0", () => scrollTick(s({ playing: true }), 16, 0, 20, 0, true), s({})],
  ["a 2 s frame gap counts as nothing", () => scrollTick(playing, frameElapsed(1000, 3000), 3000, 20, 1000, true), playing],
  ["a normal frame gap counts", () => frameElapsed(1000, 1016), 16],

  // manualMove(state, distance, reverse, now, max, resumeDelayMs)
  ["move while paused only moves", () => manualMove(s({ offset: 50 }), 30, false, 0, 1000, 1000), s({ offset: 80 })],
  ["resume delay null pauses", () => manualMove(playing, 30, false, 500, 1000, null), s({ offset: 130 })],
  ["resume delay 0 holds until now", () => manualMove(playing, 30, false, 500, 1000, 0), s({ playing: true, offset: 130, holdUntil: 500 })],
  ["resume delay 1000 holds a second", () => manualMove(playing, 30, false, 500, 1000, 1000), s({ playing: true, offset: 130, holdUntil: 1500 })],
  ["reverse flips the distance", () => manualMove(s({ offset: 50 }), 30, true, 0, 1000, 1000), s({ offset: 20 })],
  ["move clamps at the top", () => manualMove(s({ offset: 10 }), -30, false, 0, 1000, 1000), s({ offset: 0 })],
  ["move clamps at the end", () => manualMove(s({ offset: 990 }), 30, false, 0, 1000, 1000), s({ offset: 1000 })],

  // togglePlayback(state, max), jumpToOffset(state, target, max)
  ["play at the end starts from the top", () => togglePlayback(s({ offset: 1000 }), 1000), s({ playing: true, offset: 0 })],
  ["play in the middle goes on there", () => togglePlayback(s({ offset: 400, holdUntil: 9 }), 1000), s({ playing: true, offset: 400 })],
  ["pause keeps the offset", () => togglePlayback(s({ playing: true, offset: 1000 }), 1000), s({ offset: 1000 })],
  ["content shrank: offset clamped, hold ends", () => jumpToOffset(s({ playing: true, offset: 900, holdUntil: 5 }), 900, 300), s({ playing: true, offset: 300 })],
  ["jump keeps playing", () => jumpToOffset(playing, 0, 1000), s({ playing: true, offset: 0 })],

  // currentSectionIndex(offsets, offset)
  ["no sections", () => currentSectionIndex([], 0), -1],
  ["before the first section", () => currentSectionIndex([50, 200], 0), 0],
  ["4 px before the next section", () => currentSectionIndex([0, 200], 196), 1],
  ["5 px before the next section", () => currentSectionIndex([0, 200], 195), 0],
  ["past the last section", () => currentSectionIndex([0, 200, 400], 5000), 2],

  // wheelDeltaPx(deltaY, mode, sensitivity, lineHeight, pageHeight)
  ["line mode at 22 px: 30.8 px per line", () => wheelDeltaPx(1, 1, 1, 22 * 1.4, 300), 30.8],
  ["page mode: one viewport height", () => wheelDeltaPx(1, 2, 1, 30.8, 300), 300],
  ["pixel mode with sensitivity", () => wheelDeltaPx(-100, 0, 0.5, 30.8, 300), -50],
  ["unknown mode counts as pixels", () => wheelDeltaPx(10, 7, 2, 30.8, 300), 20],
];

test.each(cases)("%s", (_name, run, expected) => {
  const result = run();
  if (typeof expected === "number") expect(result).toBeCloseTo(expected, 9);
  else expect(result).toEqual(expected);
});

test("an idle tick returns the very same state, so the frame loop commits nothing", () => {
  const paused = s({ offset: 3 });
  expect(scrollTick(paused, 16, 0, 20, 1000, true)).toBe(paused);
  const held = { ...playing, holdUntil: 10_000 };
  expect(scrollTick(held, 16, 0, 20, 1000, true)).toBe(held);
});
