// The prompter window's size, resizability and place follow the settings; a
// floating window the user moved or resized is written back as a patch.
import { useEffect } from "react";
import { pinPrompterTopCenter } from "../shared/commands";
import { errorText, pageLog } from "../shared/log";
import { clampWindowSize, type Settings } from "../shared/settings";
import { currentWindow } from "../shared/shell";
import { geometryQueue } from "../shared/shortcuts";
import { unlistenAll } from "../shared/channels";
import { useLatest } from "../shared/useLatest";

export const GEOMETRY_WRITE_BACK_MS = 400;

export type GeometrySettings = Pick<
  Settings,
  "prompterWidth" | "prompterHeight" | "windowMode" | "floatingX" | "floatingY"
>;

export async function applyGeometry(g: GeometrySettings): Promise<void> {
  const win = currentWindow();
  await win.setSize({ type: "Logical", width: g.prompterWidth, height: g.prompterHeight });
  await win.setResizable(g.windowMode === "floating");
  if (g.windowMode === "floating") {
    if (g.floatingX !== null && g.floatingY !== null) {
      await win.setPosition({ type: "Physical", x: g.floatingX, y: g.floatingY });
    }
  } else {
    // After the size, so the centring uses the new width.
    await pinPrompterTopCenter();
  }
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

export function usePrompterGeometry(
  settings: GeometrySettings,
  settingsReceived: boolean,
  sendPatch: (patch: Partial<Settings>) => void,
): void {
  const { prompterWidth, prompterHeight, windowMode, floatingX, floatingY } = settings;

  useEffect(() => {
    if (!settingsReceived) return;
    const g: GeometrySettings = { prompterWidth, prompterHeight, windowMode, floatingX, floatingY };
    void geometryQueue.push("apply_window_geometry_failed", () => applyGeometry(g));
  }, [settingsReceived, prompterWidth, prompterHeight, windowMode, floatingX, floatingY]);

  const floating = windowMode === "floating";
  const sendPatchRef = useLatest(sendPatch);
  useEffect(() => {
    if (!settingsReceived || !floating) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let active = true;
    const writeBack = async () => {
      timer = undefined;
      let patch: Partial<Settings>;
      try {
        patch = await measureFloatingGeometry();
      } catch (error) {
        pageLog.error("persist_floating_geometry_failed", { error: errorText(error) });
        return;
      }
      if (active) sendPatchRef.current(patch);
    };
    const onChange = () => {
      if (timer !== undefined) clearTimeout(timer);
      timer = setTimeout(() => void writeBack(), GEOMETRY_WRITE_BACK_MS);
    };
    const win = currentWindow();
    const stop = unlistenAll([win.onMoved(onChange), win.onResized(onChange)]);
    return () => {
      active = false;
      if (timer !== undefined) clearTimeout(timer);
      stop();
    };
  }, [settingsReceived, floating, sendPatchRef]);
}
