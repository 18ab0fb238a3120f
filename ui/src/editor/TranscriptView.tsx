import { useEffect, useRef, useState } from "react";
import { answerSourceLabels, emptyAnswer, reduceAnswer, splitAnswerPoints, type Answer } from "../shared/answer";
import { listenAnswerEvents } from "../shared/channels";
import { speakerLabels, type Transcript } from "../shared/transcript";
import type { ListenStatus } from "./listening";

/** The latest AI answer; it exists only while the Live transcript tab is open. */
export function LatestAnswer() {
  const [answer, setAnswer] = useState<Answer>(emptyAnswer);
  useEffect(() => listenAnswerEvents((action) => setAnswer((a) => reduceAnswer(a, action))), []);
  if (answer.status === "none") return null;
  const source = answer.source ? answerSourceLabels[answer.source] : null;
  return (
    <section className="latest-answer" aria-live="polite" aria-label="Latest AI answer">
      <p className="latest-answer__head muted">
        {"✨ " + (answer.question === "" ? "Suggested answer" : answer.question)}
        {source && ` · ${source.icon} ${source.label}`}
      </p>
      {answer.status === "error" ? (
        <p className="error-text">{answer.error}</p>
      ) : (
        <ul className="latest-answer__points">
          {answer.status === "streaming" && answer.text === "" ? (
            <li className="muted">Thinking…</li>
          ) : (
            splitAnswerPoints(answer.text).map((point, i) => <li key={i}>{point}</li>)
          )}
        </ul>
      )}
    </section>
  );
}

export function TranscriptView({
  transcript,
  status,
  onClear,
}: {
  transcript: Transcript;
  status: ListenStatus;
  onClear: () => void;
}) {
  const area = useRef<HTMLDivElement>(null);
  const interim = (["them", "you"] as const).filter((s) => transcript.interim[s] !== undefined);
  const empty = transcript.lines.length === 0 && interim.length === 0;

  useEffect(() => {
    const el = area.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [transcript]);

  return (
    <div className="tab-body transcript-tab">
      {status.kind === "error" && (
        <div className="banner banner--warn" role="alert">
          {status.message}
        </div>
      )}
      <LatestAnswer />
      <div className="transcript" ref={area}>
        {empty ? (
          <p className="muted">
            {status.kind === "live"
              ? "Listening… what the other participants say will appear here."
              : "Press “Start listening” to transcribe the meeting."}
          </p>
        ) : (
          <>
            {transcript.lines.map((line) => (
              <p key={line.id} className={`tline tline--${line.source}`}>
                <span className="tline__who">{speakerLabels[line.source]}</span>
                <span className="tline__text">{line.text}</span>
              </p>
            ))}
            {interim.map((source) =>
              transcript.interim[source] ? (
                <p key={`interim-${source}`} className={`tline tline--${source} tline--interim`}>
                  <span className="tline__who">{speakerLabels[source]}</span>
                  <span className="tline__text">{transcript.interim[source]}</span>
                </p>
              ) : null,
            )}
          </>
        )}
      </div>
      {!empty && (
        <div>
          <button type="button" className="btn btn--small" onClick={onClear}>
            Clear transcript
          </button>
        </div>
      )}
    </div>
  );
}
