import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/tokens.css";
import "./styles/base.css";
import { applyAppearance } from "./app/appearance";
import { App } from "./app/App";
import { projectActions } from "./areas/projects/store";

applyAppearance();
// The first answers are asked for before React's first render, which the
// connection to the core then overlaps.
const firstLoad = projectActions.load();
const root = document.getElementById("root");
if (root)
  createRoot(root).render(
    <StrictMode>
      <App firstLoad={firstLoad} />
    </StrictMode>,
  );
