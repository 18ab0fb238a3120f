import { useEffect, useState } from "react";
import { listenListeningState, listenTranscriptSegment, listenUtteranceEnd, unlistenAll } from "../shared/channels";
import { applySegment, closeUtterance, emptyTranscript, resetTranscript, type Transcript } from "../shared/transcript";

export type PrompterView = "script" | "live";

export function useLiveTranscript() {
  const [transcript, setTranscript] = useState<Transcript>(emptyTranscript);
  const [listening, setListening] = useState(false);
  const [view, setView] = useState<PrompterView>("script");

  useEffect(
    () =>
      unlistenAll([
        listenTranscriptSegment((segment) => setTranscript((t) => applySegment(t, segment))),
        listenUtteranceEnd((source) => setTranscript((t) => closeUtterance(t, source))),
        listenListeningState((state) => {
          const live = state.state === "live";
          setListening(live);
          setView((v) => (live ? "live" : v === "live" ? "script" : v));
          if (live) setTranscript((t) => resetTranscript(t));
        }),
      ]),
    [],
  );

  return { transcript, listening, view, setView };
}
