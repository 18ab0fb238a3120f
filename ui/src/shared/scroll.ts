// Teleprompter scroll engine. The viewport clips the content and the content
// is moved up with a transform; nothing ever scrolls natively, so the offset
// is ours alone and survives layout changes and hidden views.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type RefObject } from "react";
import type { Settings } from "./settings";
import { useLatest } from "./useLatest";

export interface ScrollState {
  offset: number;
  playing: boolean;
  hovered: boolean;
  /** Monotonic time (ms) until which automatic scrolling waits after a manual move. */
  holdUntil: number | null;
}

export const initialScrollState: ScrollState = { offset: 0, playing: false, hovered: false, holdUntil: null };

/** The content's top padding: a section's offset is its top minus this. */
export const SECTION_TOP_MARGIN_PX = 8;
/** A section counts as current from this many pixels before its offset. */
export const SECTION_PROBE_PX = 4;
export const LINE_HEIGHT_FACTOR = 1.4;
/** A gap between two frames above this counts as no time at all. */
export const FRAME_GAP_CAP_MS = 1500;
export const WHEEL_DELTA_LINE = 1;
export const WHEEL_DELTA_PAGE = 2;

export function clampOffset(value: number, maxOffset: number): number {
  return Math.min(Math.max(value, 0), Math.max(maxOffset, 0));
}

function withChanges(state: ScrollState, next: ScrollState): ScrollState {
  return state.offset === next.offset &&
    state.playing === next.playing &&
    state.hovered === next.hovered &&
    state.holdUntil === next.holdUntil
    ? state
    : next;
}

export function scrollTick(
  state: ScrollState,
  dtMs: number,
  now: number,
  speedPxPerSec: number,
  maxOffset: number,
  hoverToPause: boolean,
): ScrollState {
  if (!state.playing) return state;
  if (state.hovered && hoverToPause) return state;
  if (state.holdUntil !== null && now < state.holdUntil) return state;
  const offset = clampOffset(state.offset + (speedPxPerSec * dtMs) / 1000, maxOffset);
  return withChanges(state, { ...state, offset, playing: offset < maxOffset, holdUntil: null });
}

export function manualMove(
  state: ScrollState,
  distancePx: number,
  reverse: boolean,
  now: number,
  maxOffset: number,
  resumeDelayMs: number | null,
): ScrollState {
  const distance = reverse ? -distancePx : distancePx;
  const offset = clampOffset(state.offset + distance, maxOffset);
  if (!state.playing) return withChanges(state, { ...state, offset });
  if (resumeDelayMs === null) return withChanges(state, { ...state, offset, playing: false, holdUntil: null });
  return withChanges(state, { ...state, offset, holdUntil: now + resumeDelayMs });
}

export function togglePlayback(state: ScrollState, maxOffset: number): ScrollState {
  const restartFromTop = !state.playing && state.offset >= maxOffset;
  return { ...state, playing: !state.playing, holdUntil: null, offset: restartFromTop ? 0 : state.offset };
}

/** Stops a playing script where it is; a paused one stays as it is. */
export function pausePlayback(state: ScrollState): ScrollState {
  return state.playing ? { ...state, playing: false, holdUntil: null } : state;
}

export function jumpToOffset(state: ScrollState, target: number, maxOffset: number): ScrollState {
  return withChanges(state, { ...state, offset: clampOffset(target, maxOffset), holdUntil: null });
}

export function setHoveredState(state: ScrollState, hovered: boolean): ScrollState {
  return state.hovered === hovered ? state : { ...state, hovered };
}

export function currentSectionIndex(sectionOffsets: readonly number[], offset: number): number {
  if (sectionOffsets.length === 0) return -1;
  let index = 0;
  for (let i = 0; i < sectionOffsets.length; i++) {
    if (sectionOffsets[i] <= offset + SECTION_PROBE_PX) index = i;
  }
  return index;
}

export function wheelDeltaPx(
  deltaY: number,
  deltaMode: number,
  sensitivity: number,
  lineHeightPx: number,
  pageHeightPx: number,
): number {
  const unit = deltaMode === WHEEL_DELTA_LINE ? lineHeightPx : deltaMode === WHEEL_DELTA_PAGE ? pageHeightPx : 1;
  return deltaY * unit * sensitivity;
}

/** Time between two animation frames, with long gaps (hidden window, sleep) counted as none. */
export function frameElapsed(previousStamp: number, stamp: number): number {
  const dt = stamp - previousStamp;
  return dt > FRAME_GAP_CAP_MS || dt < 0 ? 0 : dt;
}

export type ScrollSettings = Pick<
  Settings,
  "scrollMode" | "speedPxPerSec" | "wheelSensitivity" | "resumeDelayMs" | "reverseScroll" | "hoverToPause" | "fontSizePx"
>;

export interface TeleprompterScroll {
  viewportRef: RefObject<HTMLDivElement | null>;
  contentRef: RefObject<HTMLDivElement | null>;
  playing: boolean;
  sectionIndex: number;
  dragHandlers: {
    onPointerDown: (e: ReactPointerEvent<HTMLElement>) => void;
    onPointerMove: (e: ReactPointerEvent<HTMLElement>) => void;
    onPointerUp: (e: ReactPointerEvent<HTMLElement>) => void;
    onPointerCancel: (e: ReactPointerEvent<HTMLElement>) => void;
  };
  togglePlay: () => void;
  /** Pauses when playing; never starts. */
  pause: () => void;
  restart: () => void;
  jumpToSection: (index: number) => void;
  stepSection: (step: 1 | -1) => void;
  setHovered: (hovered: boolean) => void;
}

export function useTeleprompterScroll(settings: ScrollSettings, layoutKey: string): TeleprompterScroll {
  const settingsRef = useLatest(settings);
  const viewportRef = useRef<HTMLDivElement | null>(null);
  const contentRef = useRef<HTMLDivElement | null>(null);
  const stateRef = useRef<ScrollState>(initialScrollState);
  const sectionOffsetsRef = useRef<number[]>([]);
  const dragAnchorRef = useRef<number | null>(null);
  const [playing, setPlaying] = useState(false);
  const [sectionIndex, setSectionIndex] = useState(-1);

  const maxOffset = useCallback((): number => {
    const viewport = viewportRef.current;
    const content = contentRef.current;
    if (!viewport || !content) return 0;
    return Math.max(content.scrollHeight - viewport.clientHeight, 0);
  }, []);

  const commit = useCallback((next: ScrollState) => {
    stateRef.current = next;
    const content = contentRef.current;
    if (content) content.style.transform = `translate3d(0, ${-next.offset}px, 0)`;
    setPlaying(next.playing);
    setSectionIndex(currentSectionIndex(sectionOffsetsRef.current, next.offset));
  }, []);

  const measure = useCallback(() => {
    const content = contentRef.current;
    if (content) {
      // Measured against the content box, so the transform cancels out.
      const top = content.getBoundingClientRect().top;
      sectionOffsetsRef.current = Array.from(content.querySelectorAll<HTMLElement>("[data-section]"), (el) =>
        Math.max(el.getBoundingClientRect().top - top - SECTION_TOP_MARGIN_PX, 0),
      );
    } else {
      sectionOffsetsRef.current = [];
    }
    commit(jumpToOffset(stateRef.current, stateRef.current.offset, maxOffset()));
  }, [commit, maxOffset]);

  useLayoutEffect(() => {
    measure();
  }, [layoutKey, measure]);

  useEffect(() => {
    const viewport = viewportRef.current;
    if (!viewport || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => measure());
    observer.observe(viewport);
    return () => observer.disconnect();
  }, [measure]);

  // Frames are asked for only while playing: an idle loop kept the page, the
  // compositor and the window busy every frame for nothing.
  useEffect(() => {
    if (!playing) return;
    let previous = performance.now();
    let frame = 0;
    const onFrame = (stamp: number) => {
      const dt = frameElapsed(previous, stamp);
      previous = stamp;
      const s = settingsRef.current;
      const state = stateRef.current;
      if (s.scrollMode !== "auto") {
        if (state.playing) commit({ ...state, playing: false, holdUntil: null });
      } else {
        const next = scrollTick(state, dt, stamp, s.speedPxPerSec, maxOffset(), s.hoverToPause);
        if (next !== state) commit(next);
      }
      frame = requestAnimationFrame(onFrame);
    };
    frame = requestAnimationFrame(onFrame);
    return () => cancelAnimationFrame(frame);
  }, [playing, commit, maxOffset, settingsRef]);

  useEffect(() => {
    const viewport = viewportRef.current;
    if (!viewport) return;
    const onWheel = (e: WheelEvent) => {
      e.preventDefault();
      const s = settingsRef.current;
      const distance = wheelDeltaPx(
        e.deltaY,
        e.deltaMode,
        s.wheelSensitivity,
        s.fontSizePx * LINE_HEIGHT_FACTOR,
        viewport.clientHeight,
      );
      commit(manualMove(stateRef.current, distance, s.reverseScroll, performance.now(), maxOffset(), s.resumeDelayMs));
    };
    viewport.addEventListener("wheel", onWheel, { passive: false });
    return () => viewport.removeEventListener("wheel", onWheel);
  }, [commit, maxOffset, settingsRef]);

  const dragHandlers = useRef<TeleprompterScroll["dragHandlers"] | null>(null);
  if (!dragHandlers.current) {
    const end = (e: ReactPointerEvent<HTMLElement>) => {
      if (dragAnchorRef.current === null) return;
      dragAnchorRef.current = null;
      try {
        e.currentTarget.releasePointerCapture?.(e.pointerId);
      } catch {
        // the capture may already be gone
      }
    };
    dragHandlers.current = {
      onPointerDown: (e) => {
        if (e.button !== 0) return;
        try {
          e.currentTarget.setPointerCapture?.(e.pointerId);
        } catch {
          // a synthetic pointer cannot be captured; dragging still works inside the viewport
        }
        dragAnchorRef.current = e.clientY;
      },
      onPointerMove: (e) => {
        const anchor = dragAnchorRef.current;
        if (anchor === null) return;
        const s = settingsRef.current;
        commit(manualMove(stateRef.current, anchor - e.clientY, false, performance.now(), maxOffset(), s.resumeDelayMs));
        dragAnchorRef.current = e.clientY;
      },
      onPointerUp: end,
      onPointerCancel: end,
    };
  }

  const togglePlay = useCallback(() => {
    if (settingsRef.current.scrollMode !== "auto") return;
    commit(togglePlayback(stateRef.current, maxOffset()));
  }, [commit, maxOffset, settingsRef]);

  // Reads the live state, not a rendered flag: the script may have ended since.
  const pause = useCallback(() => {
    const next = pausePlayback(stateRef.current);
    if (next !== stateRef.current) commit(next);
  }, [commit]);

  const restart = useCallback(() => {
    commit(jumpToOffset(stateRef.current, 0, maxOffset()));
  }, [commit, maxOffset]);

  const jumpToSection = useCallback(
    (index: number) => {
      const target = sectionOffsetsRef.current[index];
      if (target === undefined) return;
      commit(jumpToOffset(stateRef.current, target, maxOffset()));
    },
    [commit, maxOffset],
  );

  const stepSection = useCallback(
    (step: 1 | -1) => {
      const offsets = sectionOffsetsRef.current;
      if (offsets.length === 0) return;
      const current = currentSectionIndex(offsets, stateRef.current.offset);
      jumpToSection(Math.min(Math.max(current + step, 0), offsets.length - 1));
    },
    [jumpToSection],
  );

  const setHovered = useCallback(
    (hovered: boolean) => {
      commit(setHoveredState(stateRef.current, hovered));
    },
    [commit],
  );

  return {
    viewportRef,
    contentRef,
    playing,
    sectionIndex,
    dragHandlers: dragHandlers.current,
    togglePlay,
    pause,
    restart,
    jumpToSection,
    stepSection,
    setHovered,
  };
}
