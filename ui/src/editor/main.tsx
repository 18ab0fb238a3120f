import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { EditorPage } from "./EditorPage";
import "./editor.css";

const root = document.getElementById("root");
if (!root) throw new Error("#root element missing from index.html");
createRoot(root).render(
  <StrictMode>
    <EditorPage />
  </StrictMode>,
);
