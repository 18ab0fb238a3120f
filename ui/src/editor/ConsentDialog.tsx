import { useEffect, useRef } from "react";

export function ConsentDialog({ onAccept, onCancel }: { onAccept: () => void; onCancel: () => void }) {
  const primary = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    primary.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        onCancel();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onCancel]);

  return (
    <div className="backdrop">
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="consent-title">
        <h2 id="consent-title" className="dialog__title">
          Before you transcribe a meeting
        </h2>
        <p>
          Live transcription sends the meeting audio you hear (and your microphone, if enabled) to Deepgram to turn it
          into text. That is a form of recording.
        </p>
        <ul>
          <li>Tell the other participants and get their consent where the law requires it.</li>
          <li>Follow your company’s and the meeting host’s recording policies.</li>
          <li>The transcript stays in this window and is not saved to disk.</li>
        </ul>
        <div className="dialog__buttons">
          <button type="button" className="btn" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="btn btn--primary" ref={primary} onClick={onAccept}>
            I understand — start listening
          </button>
        </div>
      </div>
    </div>
  );
}
