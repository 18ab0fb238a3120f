import type { Section } from "../shared/script";

export function CueList({
  sections,
  currentIndex,
  onJump,
}: {
  sections: Section[];
  currentIndex: number;
  onJump: (index: number) => void;
}) {
  return (
    <nav className="panel cues" aria-labelledby="cues-title">
      <h2 className="panel__title" id="cues-title">
        Cues
      </h2>
      {sections.length === 0 ? (
        <p className="muted hint">Add a heading like “# Pricing” to create a cue.</p>
      ) : (
        <ol className="cues__list">
          {sections.map((section, i) => (
            <li key={section.id}>
              <button
                type="button"
                className={`cue${i === currentIndex ? " cue--current" : ""}`}
                aria-current={i === currentIndex ? "true" : undefined}
                onClick={() => onJump(i)}
              >
                {section.title === "" ? "Opening" : section.title}
              </button>
            </li>
          ))}
        </ol>
      )}
    </nav>
  );
}
