import type { Transcript } from "../shared/transcript";

const SHOWN_LINES = 12;

export function LiveLines({ transcript, listening }: { transcript: Transcript; listening: boolean }) {
  const lines = transcript.lines.slice(-SHOWN_LINES);
  const interim = (["them", "you"] as const).flatMap((source) => {
    const text = transcript.interim[source];
    return text ? [{ source, text }] : [];
  });
  return (
    <div className="live" aria-live="polite">
      {lines.length === 0 && interim.length === 0 ? (
        <p className="live__hint">{listening ? "Listening…" : "Not listening"}</p>
      ) : (
        <>
          {lines.map((line) => (
            <p key={line.id} className={`live__line live__line--${line.source}`}>
              {line.text}
            </p>
          ))}
          {interim.map(({ source, text }) => (
            <p key={`interim-${source}`} className={`live__line live__line--${source} live__line--interim`}>
              {text}
            </p>
          ))}
        </>
      )}
    </div>
  );
}
