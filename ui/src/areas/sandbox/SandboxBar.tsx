import { useEffect, useState } from "react";
import { Box } from "lucide-react";
import { Button } from "../../components/Button";
import { ConfirmDialog } from "../../components/Dialog";
import { ErrorText } from "../../components/Notice";
import { useActions } from "../../app/actions";
import { navigate, routerStore } from "../../app/router";
import { useStore } from "../../app/store";
import { openStore } from "../sessions/store";
import type { SandboxAction, SessionItem } from "../../client/commands";
import { kSetupSteps } from "./setup";
import { kActionLabels, kPhaseLabels, offeredActions, offersReview, sessionSandboxActions, sessionSandboxStore, unmetSandboxNeeds } from "./session_sandbox";
import "./sandbox.css";

const kActionTitles: Record<SandboxAction, string> = {
  start: "Start the sandbox's agent again",
  refresh: "Bring the cloud task's current changes home",
  land: "Land the sandbox's changes on its branch in the project",
  merge: "Merge the sandbox branch into the branch checked out",
  checkout: "Check the sandbox branch out",
  pullrequest: "Push the sandbox branch and open a pull request",
  pause: "Pause the sandbox; its files are kept",
  retire: "Move the sandbox's files to the Trash…",
};

// Longer messages than this take a line of their own.
const kLongMessage = 90;

const kReviewTitle = "Review the cloud task's changes and commit them here (Ctrl+2)";

// The setup step as the setup line words it; the copy is made first.
function setupLabel(phase: string): string {
  if (phase === "snapshotting") return kSetupSteps[0].label;
  return kSetupSteps.find((step) => step.phase === phase)?.label ?? phase;
}

// The sandbox line of a sandboxed session: its phase and message, what its
// work changed, and the actions its records can satisfy.
export function SandboxBar({ item }: { item: SessionItem }) {
  const view = useStore(sessionSandboxStore, (s) => s.view);
  const counts = useStore(sessionSandboxStore, (s) => s.counts);
  const busy = useStore(sessionSandboxStore, (s) => s.busy);
  const error = useStore(sessionSandboxStore, (s) => s.error);
  const missingSkills = useStore(sessionSandboxStore, (s) => s.missingSkills);
  const [retiring, setRetiring] = useState(false);
  useEffect(() => {
    void sessionSandboxActions.show(item.sessionId);
    return () => void sessionSandboxActions.open(null);
  }, [item.sessionId]);
  const offered = offeredActions(view);
  const review = offersReview(view);
  const reviewing = useStore(routerStore, (s) => s.sessionTab === "changes");
  const run = (action: SandboxAction) => (action === "retire" ? setRetiring(true) : void sessionSandboxActions.act(action));
  useActions(
    () => [
      ...offered.map((action) => ({
        id: `sandbox.${action}`,
        title: `Sandbox: ${kActionTitles[action]}`,
        group: "Sandbox",
        keywords: "sandbox land merge branch",
        run: () => run(action),
      })),
      ...(review
        ? [{ id: "sandbox.review", title: `Sandbox: ${kReviewTitle}`, group: "Sandbox", keywords: "sandbox review commit cloud changes", run: () => navigate.session("changes") }]
        : []),
    ],
    [item.sessionId, offered.join(","), review],
  );

  const phase = view?.phase ?? "setup";
  return (
    <div className="sandbox-bar" role="region" aria-label="Sandbox">
      <span className={`sandbox-phase sandbox-phase-${phase}`}>
        <Box size={12} aria-hidden /> {view ? kPhaseLabels[phase] : "Sandbox"}
      </span>
      {view?.message && (
        <span className={view.message.length > kLongMessage ? "sandbox-message sandbox-message-long" : "sandbox-message"} title={view.message}>
          {view.message}
        </span>
      )}
      {view && view.phase !== "trashed" && (
        <span className="sandbox-counts" aria-label="Changed files">
          {view.changedFiles} {view.changedFiles === 1 ? "file" : "files"}
          {counts && view.changedFiles > 0 && (
            <>
              {" "}
              <span className="sandbox-added">+{counts.added}</span> <span className="sandbox-removed">−{counts.removed}</span>
            </>
          )}
        </span>
      )}
      {view?.branch && <span className="sandbox-branch mono">{view.branch}</span>}
      <span className="sandbox-spacer" />
      {review && !reviewing && (
        <Button size="sm" variant="primary" title={kReviewTitle} onClick={() => navigate.session("changes")}>
          Review changes
        </Button>
      )}
      {offered.map((action) => (
        <Button
          key={action}
          size="sm"
          variant={action === "retire" ? "ghost" : action === "land" ? "primary" : "default"}
          busy={busy === action}
          disabled={busy !== null && busy !== action}
          title={kActionTitles[action]}
          onClick={() => run(action)}
        >
          {kActionLabels[action]}
        </Button>
      ))}
      {view?.cloud && view.phase !== "trashed" && missingSkills.length > 0 && (
        <div className="sandbox-skills" role="note" aria-label="Skills not in this task">
          <span>
            Not in this task: {missingSkills.length === 1 ? "the skill" : `${missingSkills.length} skills`} of this computer{" "}
            <span className="mono">{missingSkills.join(", ")}</span>. A prompt that starts “/skill:{missingSkills[0]}” brings one in.
          </span>
          <Button size="sm" variant="ghost" title="Choose which skills go with this project's cloud tasks" onClick={() => navigate.settings("repository")}>
            Choose skills
          </Button>
        </div>
      )}
      {error && (
        <div className="sandbox-error">
          <ErrorText>{error}</ErrorText>
        </div>
      )}
      {retiring && (
        <ConfirmDialog
          title="Retire this sandbox?"
          message={<p>The sandbox's files move to the Trash. The conversation stays, and so does every branch its work landed on.</p>}
          confirm="Retire"
          onConfirm={async () => {
            await sessionSandboxActions.act("retire");
            const failed = sessionSandboxStore.get().error;
            if (failed) throw new Error(failed);
          }}
          onClose={() => setRetiring(false)}
        />
      )}
    </div>
  );
}

// While a new sandboxed session's first send prepares its copy; before it,
// what the sandbox still needs and where that is mended; after a refusal,
// the refusal.
export function SandboxSetupLine() {
  const model = useStore(openStore, (s) => s.choice?.model ?? "");
  const announced = useStore(sessionSandboxStore, (s) => s.announced);
  const setup = useStore(sessionSandboxStore, (s) => s.setup);
  const needs = useStore(sessionSandboxStore, (s) => s.needs);
  const unmet = unmetSandboxNeeds(model, needs);
  const through = needs?.line ? ` It runs through ${needs.line}.` : "";
  return (
    <div className="sandbox-bar" role="status" aria-label="Sandbox">
      <span className={`sandbox-phase sandbox-phase-${announced?.phase ?? "setup"}`}>
        <Box size={12} aria-hidden /> {announced ? kPhaseLabels[announced.phase] : "Runs in a sandbox"}
        {setup && <span className="faint"> · {setupLabel(setup)}</span>}
      </span>
      <span className="sandbox-message">
        {announced?.message ?? `A private copy of the project is made when you send; your checkout stays as it is.${through}`}
      </span>
      {!setup && unmet.length > 0 && (
        <div className="sandbox-needs" role="note" aria-label="Before Send">
          <span className="sandbox-needs-title">Before Send:</span>
          <ul>
            {unmet.map((need) => (
              <li key={need.text}>
                {need.text}
                {need.team && (
                  <Button size="sm" onClick={() => navigate.settings("team")}>
                    Open Settings → Team
                  </Button>
                )}
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}
