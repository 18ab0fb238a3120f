// The prompter window's size, resizability and place follow the settings; a
// floating window the user moved or resized is written back as a patch, with
// only what the user changed.
import { useEffect, useRef } from "react";
import { pinPrompterTopCenter } from "../shared/commands";
import { errorText, pageLog } from "../shared/log";
import { clampWindowSize, type Settings } from "../shared/settings";
import { currentWindow, type PhysicalPosition } from "../shared/shell";
import { geometryQueue } from "../shared/shortcuts";
import { unlistenAll } from "../shared/channels";
import { useLatest } from "../shared/useLatest";

export const GEOMETRY_WRITE_BACK_MS = 400;

export type GeometrySettings = Pick<
  Settings,
  "prompterWidth" | "prompterHeight" | "windowMode" | "floatingX" | "floatingY"
>;

/**
 * Applies the settings to the window. When floating, resolves with where the
 * window is afterwards (null when that cannot be read): the program's own
 * place, against which a user's move is told apart.
 */
export async function applyGeometry(g: GeometrySettings): Promise<PhysicalPosition | null> {
  const win = currentWindow();
  await win.setSize({ type: "Logical", width: g.prompterWidth, height: g.prompterHeight });
  await win.setResizable(g.windowMode === "floating");
  if (g.windowMode === "floating") {
    if (g.floatingX !== null && g.floatingY !== null) {
      await win.setPosition({ type: "Physical", x: g.floatingX, y: g.floatingY });
    }
    return win.outerPosition().then(validPosition, () => null);
  }
  // After the size, so the centring uses the new width.
  await pinPrompterTopCenter();
  return null;
}

function validPosition(p: unknown): PhysicalPosition | null {
  const pos = p as PhysicalPosition | null;
  return pos && Number.isFinite(pos.x) && Number.isFinite(pos.y) ? { x: pos.x, y: pos.y } : null;
}

/** Reads the window as it is now and turns it into the settings that describe it. */
export async function measureFloatingGeometry(): Promise<Partial<Settings>> {
  const win = currentWindow();
  const [position, size, scale] = await Promise.all([win.outerPosition(), win.innerSize(), win.scaleFactor()]);
  return {
    floatingX: position.x,
    floatingY: position.y,
    ...clampWindowSize(size.width / scale, size.height / scale),
  };
}

/**
 * The part of a measured geometry the user changed: the size when it differs
 * from the settings, the position when it differs from where the program
 * left the window (`placed`; unknown counts as moved). Empty when the user
 * did nothing, e.g. for the events of the program's own size changes.
 */
export function userGeometryChange(
  measured: Partial<Settings>,
  settings: GeometrySettings,
  placed: PhysicalPosition | null,
): Partial<Settings> {
  const patch: Partial<Settings> = {};
  if (measured.prompterWidth !== settings.prompterWidth || measured.prompterHeight !== settings.prompterHeight) {
    patch.prompterWidth = measured.prompterWidth;
    patch.prompterHeight = measured.prompterHeight;
  }
  const moved = placed === null || measured.floatingX !== placed.x || measured.floatingY !== placed.y;
  const stored = measured.floatingX === settings.floatingX && measured.floatingY === settings.floatingY;
  if (moved && !stored) {
    patch.floatingX = measured.floatingX;
    patch.floatingY = measured.floatingY;
  }
  return patch;
}

export function usePrompterGeometry(
  settings: GeometrySettings,
  settingsReceived: boolean,
  sendPatch: (patch: Partial<Settings>) => void,
): void {
  const { prompterWidth, prompterHeight, windowMode, floatingX, floatingY } = settings;
  const settingsRef = useLatest(settings);
  // Where the last geometry task left a floating window.
  const placedRef = useRef<PhysicalPosition | null>(null);

  useEffect(() => {
    if (!settingsReceived) return;
    const g: GeometrySettings = { prompterWidth, prompterHeight, windowMode, floatingX, floatingY };
    void geometryQueue.push("apply_window_geometry_failed", async () => {
      placedRef.current = await applyGeometry(g);
    });
  }, [settingsReceived, prompterWidth, prompterHeight, windowMode, floatingX, floatingY]);

  const floating = windowMode === "floating";
  const sendPatchRef = useLatest(sendPatch);
  useEffect(() => {
    if (!settingsReceived || !floating) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let active = true;
    const writeBack = async () => {
      timer = undefined;
      let measured: Partial<Settings> | undefined;
      // Queued after any geometry task still running, so its own place is known.
      await geometryQueue.push("persist_floating_geometry_failed", async () => {
        try {
          measured = await measureFloatingGeometry();
        } catch (error) {
          pageLog.error("persist_floating_geometry_failed", { error: errorText(error) });
        }
      });
      if (!measured) return;
      const patch = userGeometryChange(measured, settingsRef.current, placedRef.current);
      if (Object.keys(patch).length > 0) sendPatchRef.current(patch);
    };
    const onChange = () => {
      if (timer !== undefined) clearTimeout(timer);
      timer = setTimeout(() => {
        if (active) void writeBack();
      }, GEOMETRY_WRITE_BACK_MS);
    };
    // The page going away (the program quitting, a reload) does not wait for
    // the timer: a move the user just made is written back at once.
    const flushPending = () => {
      if (timer === undefined) return;
      clearTimeout(timer);
      void writeBack();
    };
    window.addEventListener("pagehide", flushPending);
    const win = currentWindow();
    const stop = unlistenAll([win.onMoved(onChange), win.onResized(onChange)]);
    return () => {
      active = false;
      window.removeEventListener("pagehide", flushPending);
      if (timer !== undefined) clearTimeout(timer);
      stop();
    };
  }, [settingsReceived, floating, sendPatchRef, settingsRef]);
}
