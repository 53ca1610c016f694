import { useEffect, useMemo } from "react";
import { Play, Plus, RefreshCw } from "lucide-react";
import { Button, IconButton } from "../../components/Button";
import { Tabs } from "../../components/Tabs";
import type { Project } from "../../client/commands";
import { useActions } from "../../app/actions";
import { useStore } from "../../app/store";
import { sessionsOf, sessionsStore } from "../sessions/store";
import { HealthPane } from "./HealthPane";
import { LessonsPane } from "./LessonsPane";
import { RosterPane, useEditor } from "./RosterPane";
import { RunsPane } from "./RunsPane";
import { WaitingPane, blockedRuns } from "./WaitingPane";
import { LaunchNotice } from "./LaunchNotice";
import { StartRunDialog } from "./StartRunDialog";
import { reportSession } from "./reports";
import { reportActions } from "./reports_store";
import { actionLabel, allowedActions } from "./runs";
import { findRun, workflowActions, workflowsStore, type WorkflowsTab } from "./store";
import "./workflows.css";

// The workflow runs of the selected project (all its sessions, or one),
// what waits for the user across every session, and the workflows in force.
export function WorkflowsView({ project }: { project: Project }) {
  const tab = useStore(workflowsStore, (s) => s.tab);
  const items = useStore(sessionsStore, (s) => s.items);
  const waiting = useStore(workflowsStore, (s) => s.waiting);
  const held = useStore(workflowsStore, (s) => s.sessions);
  const sessions = useMemo(() => sessionsOf(sessionsStore.get(), project.path), [items, project.path]);
  const ids = useMemo(() => sessions.map((s) => s.sessionId), [sessions]);
  const blocked = useMemo(() => blockedRuns(held, ids), [held, ids]);
  const editor = useEditor();
  const starting = useStore(workflowsStore, (s) => s.starting);
  const filter = useStore(workflowsStore, (s) => s.sessionFilter);
  // The chosen run's controls are in the palette too.
  const chosen = useStore(workflowsStore, (s) => (s.selected ? findRun(s, s.selected.sessionId, s.selected.runId) : undefined));

  useEffect(() => workflowActions.follow(ids), [ids]);
  useEffect(() => {
    void workflowActions.loadWaiting();
  }, []);
  useEffect(() => {
    if (tab === "roster") void workflowActions.loadRoster();
  }, [tab]);

  const refresh = () => {
    workflowActions.refresh(ids);
    void workflowActions.loadWaiting();
    if (tab === "roster") void workflowActions.loadRoster();
    const reportOf = reportSession(sessions, (id) => workflowsStore.get().sessions[id]?.runs, workflowsStore.get().sessionFilter);
    if (tab === "lessons" && reportOf) void reportActions.loadLessons(reportOf);
    if (tab === "health") void reportActions.loadHealth(reportOf);
  };

  useActions(
    () => [
      { id: "workflows.runs", title: "Show workflow runs", group: "Workflows", shortcut: "Ctrl+1", inFields: true, run: () => workflowActions.show("runs") },
      { id: "workflows.waiting", title: "Show what waits for you", group: "Workflows", shortcut: "Ctrl+2", inFields: true, run: () => workflowActions.show("waiting") },
      { id: "workflows.roster", title: "Show the workflows", group: "Workflows", shortcut: "Ctrl+3", inFields: true, run: () => workflowActions.show("roster") },
      { id: "workflows.lessons", title: "Show the lessons of the checkout", group: "Workflows", shortcut: "Ctrl+4", inFields: true, run: () => workflowActions.show("lessons") },
      { id: "workflows.health", title: "Show check health and judgements", group: "Workflows", shortcut: "Ctrl+5", inFields: true, run: () => workflowActions.show("health") },
      { id: "workflows.refresh", title: "Refresh workflow runs", group: "Workflows", shortcut: "Ctrl+R", inFields: true, run: refresh },
      { id: "workflows.new", title: "New workflow…", group: "Workflows", run: () => editor.open(null) },
      { id: "workflows.start", title: "Start a workflow run…", group: "Workflows", shortcut: "Ctrl+Shift+R", inFields: true, keywords: "launch goal", run: () => workflowActions.openStart(filter) },
      ...(chosen
        ? allowedActions(chosen).map((action) => ({
            id: `workflows.control.${action}`,
            title: `${actionLabel(action, chosen)}: ${chosen.title || chosen.workflow}`,
            group: "Workflows",
            run: () => void workflowActions.control(chosen, action),
          }))
        : []),
    ],
    [ids, tab, chosen, filter],
  );

  return (
    <section className="workflows-view" aria-label={`Workflows of ${project.name}`}>
      <header className="view-header">
        <div className="view-title">
          <h1 className="project-title">Workflows</h1>
          <span className="project-title-path">{project.name}</span>
        </div>
        <div className="view-actions">
          <Button size="sm" variant="primary" icon={<Play size={13} />} title="Start a workflow run (Ctrl+Shift+R)" onClick={() => workflowActions.openStart(filter)}>
            Start run
          </Button>
          {tab === "roster" && (
            <Button size="sm" icon={<Plus size={14} />} onClick={() => editor.open(null)}>
              New workflow
            </Button>
          )}
          <IconButton label="Refresh" shortcut="Ctrl+R" icon={<RefreshCw size={14} />} onClick={refresh} />
        </div>
      </header>
      <div className="view-tabs">
        <Tabs<WorkflowsTab>
          label="Workflow views"
          value={tab}
          onChange={workflowActions.show}
          tabs={[
            { id: "runs", label: "Runs", shortcut: "Ctrl+1" },
            { id: "waiting", label: "Waiting for you", count: waiting ? waiting.length + blocked.length : undefined, shortcut: "Ctrl+2" },
            { id: "roster", label: "Workflows", shortcut: "Ctrl+3" },
            { id: "lessons", label: "Lessons", shortcut: "Ctrl+4" },
            { id: "health", label: "Health", shortcut: "Ctrl+5" },
          ]}
        />
      </div>
      <LaunchNotice />
      <div className="view-body">
        {tab === "runs" ? (
          <RunsPane sessions={sessions} projectPath={project.path} />
        ) : tab === "waiting" ? (
          <WaitingPane blocked={blocked} />
        ) : tab === "lessons" ? (
          <LessonsPane sessions={sessions} />
        ) : tab === "health" ? (
          <HealthPane sessions={sessions} />
        ) : (
          <RosterPane onEdit={editor.open} />
        )}
      </div>
      {editor.dialog}
      {starting && (
        <StartRunDialog
          sessions={sessions.filter((s) => !s.archived)}
          sessionId={starting.sessionId}
          again={starting.goal !== undefined ? { workflow: starting.workflow ?? null, goal: starting.goal } : undefined}
          onClose={workflowActions.closeStart}
        />
      )}
    </section>
  );
}
