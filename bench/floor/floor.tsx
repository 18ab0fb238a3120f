// The least a page of ours can be: React 19 rendering one line. The render is
// flushed while the module runs, so it is over when the page reports loaded.
import { StrictMode, useState } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";

function Line() {
  const [text] = useState(document.title);
  return <div>{text}</div>;
}

const root = createRoot(document.getElementById("root")!);
flushSync(() =>
  root.render(
    <StrictMode>
      <Line />
    </StrictMode>,
  ),
);
