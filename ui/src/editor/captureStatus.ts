import { useCallback, useEffect, useRef, useState } from "react";
import { captureStatus, type CaptureStatus } from "../shared/commands";
import { errorText, pageLog } from "../shared/log";

/**
 * The prompter's capture protection as last read. It is read at the start and
 * again every time the prompter is shown anew: each showing re-applies the
 * protection natively, and a protection that failed then must not go on
 * showing as hidden.
 */
export function useCaptureStatus(prompterVisible: boolean): CaptureStatus | null {
  const [status, setStatus] = useState<CaptureStatus | null>(null);
  const request = useRef(0);

  const read = useCallback((isReread: boolean) => {
    const id = ++request.current;
    captureStatus().then(
      (next) => {
        if (id === request.current) setStatus(next);
      },
      (error: unknown) => {
        pageLog.error("capture_status_failed", { error: errorText(error) });
        // After a showing the earlier answer no longer holds: back to "checking".
        if (isReread && id === request.current) setStatus(null);
      },
    );
  }, []);

  useEffect(() => read(false), [read]);

  const wasVisible = useRef(prompterVisible);
  useEffect(() => {
    if (prompterVisible && !wasVisible.current) read(true);
    wasVisible.current = prompterVisible;
  }, [prompterVisible, read]);

  return status;
}
