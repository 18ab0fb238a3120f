import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { PrompterPage } from "./PrompterPage";
import "./prompter.css";

const root = document.getElementById("root");
if (!root) throw new Error("#root element missing from prompter.html");
createRoot(root).render(
  <StrictMode>
    <PrompterPage />
  </StrictMode>,
);
