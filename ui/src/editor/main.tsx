import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { useLatest } from "../shared/useLatest";
import "./editor.css";
function App() { const r = useLatest(1); return <h1>Quorvinel {r.current}</h1>; }
createRoot(document.getElementById("root")!).render(<StrictMode><App /></StrictMode>);
