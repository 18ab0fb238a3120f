import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { useLatest } from "../shared/useLatest";
import "./prompter.css";
function App() { const r = useLatest(2); return <p>Prompter {r.current}</p>; }
createRoot(document.getElementById("root")!).render(<StrictMode><App /></StrictMode>);
