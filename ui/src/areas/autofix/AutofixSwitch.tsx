import { useEffect } from "react";
import { Wrench } from "lucide-react";
import type { SessionItem } from "../../client/commands";
import { useActions } from "../../app/actions";
import { useStore } from "../../app/store";
import { PrMarkBadge } from "../git/PrMarkBadge";
import { prMarksStore } from "../git/pr_marks";
import { markForBranch } from "../git/pr_mark_rules";
import { autofixActions, autofixStore } from "./store";
import "./autofix.css";

// Beside a session's open pull request: the switch that has the session's
// agent told of failed checks, reviewers' comments and merge conflicts, and
// what the watch last found.
export function AutofixSwitch({ item }: { item: SessionItem }) {
  const mark = useStore(prMarksStore, (s) => markForBranch(s.repos[item.projectPath], item.branch));
  const watch = useStore(autofixStore, (s) => s.watches[item.sessionId] ?? null);
  const error = useStore(autofixStore, (s) => s.errors[item.sessionId] ?? null);
  useEffect(() => void autofixActions.load(item.sessionId), [item.sessionId]);
  const open = mark?.state === "OPEN" && item.branch !== null;
  const on = watch?.enabled === true;
  const toggle = () => {
    if (!mark || !item.branch) return;
    void autofixActions.set(item.sessionId, item.cwd, item.branch, mark.number, !on);
  };
  useActions(
    () =>
      open
        ? [{ id: "session.autofix", title: on ? "Stop auto-fix for the pull request" : "Auto-fix the pull request", group: "Sessions", keywords: "checks review comments pr watch", run: toggle }]
        : [],
    [open, on, mark?.number, item.sessionId],
  );
  if (!open && !watch) return null;
  const note = error ?? watch?.note ?? null;
  return (
    <span className="autofix">
      {item.branch && <PrMarkBadge repo={item.projectPath} branch={item.branch} />}
      {open && (
        <button
          type="button"
          role="switch"
          aria-checked={on}
          className={`autofix-switch${on ? " on" : ""}`}
          onClick={toggle}
          title="Tell the agent when a check fails, a reviewer comments or the branch stops merging cleanly"
        >
          <Wrench size={12} /> Auto-fix
        </button>
      )}
      {note && (
        <span className={`autofix-note${error ? " error" : ""}`} title={note} role={error ? "alert" : "status"}>
          {note}
        </span>
      )}
    </span>
  );
}
