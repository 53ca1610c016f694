import { useEffect } from "react";
import { KeyRound } from "lucide-react";
import { Button } from "../../components/Button";
import { navigate } from "../../app/router";
import { useStore } from "../../app/store";
import { settingsActions, settingsStore } from "./store";
import "./settings.css";

// No model to run an agent with: says so in plain words and leads to
// Settings → Model providers. Nothing shows until the list is read.
export function useNoModels(): boolean {
  const models = useStore(settingsStore, (s) => s.models);
  useEffect(() => settingsActions.loadModels(), []);
  return models !== null && models.length === 0;
}

export function ModelSetupNotice() {
  if (!useNoModels()) return null;
  return (
    <div className="model-setup" role="note" aria-label="No model set up">
      <KeyRound size={16} aria-hidden />
      <div className="model-setup-text">
        <p className="model-setup-title">No model is set up yet, so agents can't start.</p>
        <p>Add a model provider with its API key (or a local server's address) in Settings → Model providers; its models then show in every prompt's model list.</p>
      </div>
      <Button size="sm" variant="primary" onClick={() => navigate.settings("providers")}>
        Set up a provider
      </Button>
    </div>
  );
}
