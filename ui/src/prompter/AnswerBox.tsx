import { answerSourceLabels, splitAnswerPoints, type Answer } from "../shared/answer";

export const providerLabels = { gemini: "Gemini", anthropic: "Claude" } as const;

export function AnswerBox({ answer, onDismiss }: { answer: Answer; onDismiss: () => void }) {
  if (answer.status === "none") return null;
  const points = splitAnswerPoints(answer.text);
  const source = answer.source ? answerSourceLabels[answer.source] : null;
  return (
    <section className="answer" aria-live="polite" aria-label="Suggested answer">
      <div className="answer__head">
        <span className="answer__badge">✨ {answer.provider ? providerLabels[answer.provider] : "AI"}</span>
        {source && (
          <span className="answer__source" title={source.label} aria-label={source.label} role="img">
            {source.icon}
          </span>
        )}
        <span className="answer__question">{answer.question}</span>
        <button type="button" className="answer__close" aria-label="Dismiss answer" onClick={onDismiss}>
          ×
        </button>
      </div>
      {answer.status === "error" ? (
        <p className="answer__error">{answer.error}</p>
      ) : points.length === 0 ? (
        <p className="answer__thinking">Thinking…</p>
      ) : (
        <ul className="answer__points">
          {points.map((point, i) => (
            <li key={i}>{point}</li>
          ))}
        </ul>
      )}
      {answer.truncated && <p className="answer__note">Answer was cut short.</p>}
    </section>
  );
}
