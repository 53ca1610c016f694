// One calm line above the conversation while a session's cloud sandbox is
// set up: the steps done, the one under way, the ones to come.
import { useStore } from "../../app/store";
import { kSetupSteps, listenForSetup, setupStore } from "./setup";
import "./sandbox.css";

// From the start: a setup's first steps come before its session is shown.
listenForSetup();

export function SetupProgress({ sessionId }: { sessionId: string }) {
  const phase = useStore(setupStore, (s) => s.phases[sessionId]);
  if (!phase) return null;
  const reached = phase === "snapshotting" ? 0 : kSetupSteps.findIndex((step) => step.phase === phase);
  const current = kSetupSteps[Math.max(0, reached)];
  return (
    <div className="setup-progress" role="status" aria-live="polite" aria-label="Cloud sandbox setup">
      <span className="setup-label">
        <span className="faint">Cloud sandbox · </span>
        {current.label}…
      </span>
      <ol className="setup-steps">
        {kSetupSteps.map((step, index) => (
          <li
            key={step.phase}
            className={index < reached ? "done" : index === reached ? "current" : "todo"}
            aria-current={index === reached ? "step" : undefined}
            title={step.label}
          >
            {step.label}
          </li>
        ))}
      </ol>
    </div>
  );
}
