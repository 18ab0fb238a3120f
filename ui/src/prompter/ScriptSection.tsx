import { displayScriptLine, type Section } from "../shared/script";
import type { Settings } from "../shared/settings";

export function ScriptSection({ section, viewMode }: { section: Section; viewMode: Settings["viewMode"] }) {
  return (
    <div className="section" data-section="">
      {section.title !== "" && <h2 className="section__title">{section.title}</h2>}
      {viewMode === "points" ? (
        <ul className="points">
          {section.bullets.map((point, i) => (
            <li key={i}>{point}</li>
          ))}
        </ul>
      ) : (
        section.lines.map((line, i) => <p key={i}>{displayScriptLine(line)}</p>)
      )}
    </div>
  );
}
