// Every event the interface listens to, each name once, with its payload.
import { subscribe } from "./transport";

export interface WindowPresentation {
  [key: string]: unknown;
}

export const events = {
  // The user chose Quit: the page confirms (confirm_quit) or not (dismiss_quit).
  quitRequested: (callback: () => void) => subscribe<null>("quit_requested", () => callback()),
  // The model catalogue changed.
  modelsChanged: (callback: () => void) => subscribe<null>("models_changed", () => callback()),
};
