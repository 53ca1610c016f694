import { lazy, Suspense, useEffect, useState } from "react";
import { followAddress } from "./address";
import { FolderGit2 } from "lucide-react";
import { EmptyState, ErrorText, Spinner } from "../components/Notice";
import { Splitter, usePaneSize } from "../components/Splitter";
import { ConfirmDialog } from "../components/Dialog";
import { application } from "../client/commands";
import { events } from "../client/events";
import { backend, kBridgeMissing } from "../client/transport";
import { GitView } from "../areas/git/GitView";
import { gitActions } from "../areas/git/store";
import { useFollowCheckoutHeads } from "../areas/git/heads";
import { Sidebar } from "../areas/projects/Sidebar";
import { projectsStore, selectedProject } from "../areas/projects/store";
import { settingsActions } from "../areas/settings/store";
import { teamActions } from "../areas/team/store";
import { ModelSetupNotice } from "../areas/settings/ModelSetupNotice";
import { findSession, openStore, sessionActions, sessionsOf, sessionsStore } from "../areas/sessions/store";
import { handleShortcut, useActions } from "./actions";
import { CommandPalette } from "./CommandPalette";
import { navigate, routerStore, type View } from "./router";
import { ShortcutSheet } from "./ShortcutSheet";
import { FileFinder } from "../areas/files/FileFinder";
import { ChatSearch } from "../areas/chat_search/ChatSearch";
import { FileViewer } from "../areas/files/FileViewer";
import { fileActions } from "../areas/files/store";
import { StatusLine } from "./StatusLine";
import { ViewBoundary } from "../components/ViewBoundary";
import { useStore } from "./store";
import "./frame.css";

// Settings load when first opened, keeping them out of the first script.
// The conversation (Markdown, highlighting) loads with the first session.
const SessionView = lazy(() => import("../areas/sessions/SessionView").then((m) => ({ default: m.SessionView })));
// xterm.js loads with the first terminal.
const TerminalPanel = lazy(() => import("../areas/terminal/TerminalPanel").then((m) => ({ default: m.TerminalPanel })));
const WorkflowsView = lazy(() => import("../areas/workflows/WorkflowsView").then((m) => ({ default: m.WorkflowsView })));
const SettingsView = lazy(() => import("../areas/settings/SettingsView").then((m) => ({ default: m.SettingsView })));
const IssuesView = lazy(() => import("../areas/issues/IssuesView").then((m) => ({ default: m.IssuesView })));
const CoworkersView = lazy(() => import("../areas/coworkers/CoworkersView").then((m) => ({ default: m.CoworkersView })));
const BriefDialog = lazy(() => import("../areas/brief/BriefDialog").then((m) => ({ default: m.BriefDialog })));

// How a failed main view is named in its sentence.
const kViewNames: Record<View, string> = {
  project: "the project's view",
  settings: "the settings",
  session: "the session",
  workflows: "the workflow runs",
  issues: "the issue tasks",
  coworkers: "the coworkers",
};

// Opens Start run in the Workflows view, for the open session if any. The
// workflow views load with it.
function startRun(sessionId: string | null) {
  navigate.workflows();
  void import("../areas/workflows/store").then((m) => m.workflowActions.openStart(sessionId));
}

export function App({ firstLoad }: { firstLoad: Promise<void> }) {
  const [sidebarWidth, setSidebarWidth] = usePaneSize("sidebar", 248, 180, 420);
  const [sidebarShown, setSidebarShown] = useState(true);
  const view = useStore(routerStore, (s) => s.view);
  const overlay = useStore(routerStore, (s) => s.overlay);
  const project = useStore(projectsStore, (s) => selectedProject(s));
  const loaded = useStore(projectsStore, (s) => s.loaded);
  const [quitAsked, setQuitAsked] = useState(false);
  const terminalShown = useStore(routerStore, (s) => s.terminal);
  const [terminalHeight, setTerminalHeight] = usePaneSize("terminal", 240, 120, 640);
  const openSession = useStore(sessionsStore, (s) => findSession(s, s.openId));
  const draft = useStore(sessionsStore, (s) => s.draft);
  const openId = useStore(openStore, (s) => s.sessionId);
  // Terminals open in the folder of what the main view shows.
  const terminalCwd = view === "session" ? (openSession?.cwd ?? draft?.projectPath ?? project?.path ?? null) : (project?.path ?? null);

  useEffect(() => {
    // The first frame drawn with the core's answer is the page's interactive
    // moment, which the page benchmark reads.
    void sessionActions.load();
    // A sign-in finishes, or a connection ends, while the window shows anything.
    teamActions.listen();
    followAddress();
    void firstLoad.then(() =>
      requestAnimationFrame(() => requestAnimationFrame(() => performance.mark("quorvel:interactive"))),
    );
    const unlisten = [events.quitRequested(() => setQuitAsked(true)), events.modelsChanged(settingsActions.modelsChanged)];
    const keys = (event: KeyboardEvent) => {
      handleShortcut(event);
    };
    window.addEventListener("keydown", keys);
    return () => {
      window.removeEventListener("keydown", keys);
      for (const promise of unlisten) void promise.then((stop) => stop());
    };
  }, []);

  // The branches shown follow their checkouts, whoever switches them; a sandboxed session's agent
  // works in its sandbox, not in the folder here.
  const followed = useStore(sessionsStore, (s) =>
    [project?.path ?? "", ...sessionsOf(s, project?.path ?? null).filter((item) => item.harness !== "pi_sandbox").map((item) => item.cwd)].join("\n"),
  );
  useFollowCheckoutHeads(followed);

  // The git view follows the selected project, whose file index warms.
  useEffect(() => {
    gitActions.open(project?.path ?? null);
    if (project?.path) fileActions.warm(project.path);
  }, [project?.path]);

  useActions(
    () => [
      { id: "app.palette", title: "Command palette", group: "Application", shortcut: "Ctrl+K", inFields: true, run: () => navigate.overlay(overlay === "palette" ? null : "palette") },
      { id: "app.shortcuts", title: "Keyboard shortcuts", group: "Application", shortcut: "?", run: () => navigate.overlay("shortcuts") },
      { id: "app.shortcuts-ctrl", title: "Keyboard shortcuts", group: "Application", shortcut: "Ctrl+/", inFields: true, run: () => navigate.overlay("shortcuts") },
      { id: "app.sidebar", title: sidebarShown ? "Hide sidebar" : "Show sidebar", group: "Application", shortcut: "Ctrl+\\", inFields: true, run: () => setSidebarShown(!sidebarShown) },
      ...(terminalCwd ? [{ id: "app.go-to-file", title: "Go to file…", group: "Files", shortcut: "Ctrl+P", inFields: true, keywords: "open find search", run: () => navigate.overlay(overlay === "file-finder" ? null : "file-finder") }] : []),
      { id: "app.search-chats", title: "Search chats…", group: "Sessions", shortcut: "Ctrl+Shift+H", inFields: true, keywords: "find conversation message history", run: () => navigate.overlay(overlay === "chat-search" ? null : "chat-search") },
      { id: "app.project", title: "Show the project", group: "Application", run: () => navigate.project() },
      ...(project && view !== "workflows" ? [{ id: "app.start-run", title: "Start a workflow run…", group: "Workflows", shortcut: "Ctrl+Shift+R", inFields: true, keywords: "launch goal", run: () => startRun(view === "session" ? openId : null) }] : []),
      ...(project ? [{ id: "app.brief", title: "Describe a change for a brief…", group: "Projects", keywords: "intake issue bug feature", run: () => navigate.overlay("brief") }] : []),
      ...(project ? [{ id: "app.issues", title: "Show issue tasks", group: "Issues", shortcut: "Ctrl+Shift+I", inFields: true, keywords: "github bug feature triage pull request", run: () => navigate.issues() }] : []),
      ...(project ? [{ id: "app.coworkers", title: "Show coworkers", group: "Projects", shortcut: "Ctrl+Shift+K", inFields: true, keywords: "agents zuf tasks routines approvals", run: () => navigate.coworkers() }] : []),
      { id: "app.workflows", title: "Show workflow runs", group: "Workflows", shortcut: "Ctrl+Shift+F", inFields: true, run: () => navigate.workflows() },
      { id: "app.terminal", title: terminalShown ? "Hide the terminals" : "Show the terminals", group: "Terminal", shortcut: "Ctrl+`", inFields: true, run: () => navigate.terminal(!terminalShown) },
    ],
    [overlay, sidebarShown, terminalShown, terminalCwd, project, view, openId],
  );

  if (backend() === "none")
    return (
      <div className="frame-missing">
        <ErrorText>{kBridgeMissing}</ErrorText>
      </div>
    );

  return (
    <div className="frame" style={{ gridTemplateColumns: sidebarShown ? `${sidebarWidth}px 1px 1fr` : "0 0 1fr" }}>
      <aside className="frame-sidebar" hidden={!sidebarShown}>
        <ViewBoundary name="the sidebar">
          <Sidebar />
        </ViewBoundary>
      </aside>
      {sidebarShown ? (
        <Splitter label="Resize the sidebar" size={sidebarWidth} min={180} max={420} onResize={setSidebarWidth} />
      ) : (
        <div className="frame-gap" />
      )}
      <main
        className={`frame-main${terminalShown ? " with-terminal" : ""}`}
        id="main"
        style={terminalShown ? { gridTemplateRows: `minmax(0, 1fr) 1px ${terminalHeight}px` } : undefined}
      >
        <div className="main-view">
        <ViewBoundary name={kViewNames[view]} resetKey={`${view}:${project?.path ?? ""}:${openId ?? ""}`}>
        {view === "settings" ? (
          <Suspense fallback={<div className="view-loading"><Spinner label="Opening the settings…" /></div>}>
            <SettingsView />
          </Suspense>
        ) : view === "workflows" && project ? (
          <Suspense fallback={<div className="view-loading"><Spinner label="Opening the workflows…" /></div>}>
            <WorkflowsView key={project.path} project={project} />
          </Suspense>
        ) : view === "issues" && project ? (
          <Suspense fallback={<div className="view-loading"><Spinner label="Opening the issues…" /></div>}>
            <IssuesView key={project.path} project={project} />
          </Suspense>
        ) : view === "coworkers" && project ? (
          <Suspense fallback={<div className="view-loading"><Spinner label="Opening the coworkers…" /></div>}>
            <CoworkersView key={project.path} project={project} />
          </Suspense>
        ) : view === "session" && (draft || openId) ? (
          <Suspense fallback={<div className="view-loading"><Spinner label="Opening the session…" /></div>}>
            <SessionView />
          </Suspense>
        ) : project ? (
          <GitView key={project.path} project={project} />
        ) : loaded ? (
          <div className="first-screen">
            <ModelSetupNotice />
            <EmptyState
              icon={<FolderGit2 size={32} />}
              title="Add a git repository from this computer to see its changes, branches and history."
              action="Add project…"
              onAction={() => navigate.overlay("add-project")}
            />
          </div>
        ) : null}
        </ViewBoundary>
        </div>
        {terminalShown && (
          <>
            <Splitter label="Resize the terminals" orientation="horizontal" size={terminalHeight} min={120} max={640} onResize={setTerminalHeight} invert />
            <ViewBoundary name="the terminals">
              <Suspense fallback={<div className="view-loading"><Spinner label="Opening the terminal…" /></div>}>
                <TerminalPanel cwd={terminalCwd} />
              </Suspense>
            </ViewBoundary>
          </>
        )}
      </main>
      <ViewBoundary name="the status line" floating>
        <StatusLine />
      </ViewBoundary>
      <ViewBoundary name="this dialog" resetKey={overlay} floating>
        {overlay === "palette" && <CommandPalette onClose={() => navigate.overlay(null)} />}
        {overlay === "shortcuts" && <ShortcutSheet onClose={() => navigate.overlay(null)} />}
        {overlay === "chat-search" && <ChatSearch onClose={() => navigate.overlay(null)} />}
        {overlay === "file-finder" && terminalCwd && <FileFinder cwd={terminalCwd} onClose={() => navigate.overlay(null)} />}
        {overlay === "brief" && project && (
          <Suspense fallback={null}>
            <BriefDialog project={project.path} onClose={() => navigate.overlay(null)} />
          </Suspense>
        )}
      </ViewBoundary>
      <ViewBoundary name="the file" floating>
        <FileViewer />
      </ViewBoundary>
      {quitAsked && (
        <ConfirmDialog
          title="Quit Quorvel?"
          message={<p>Running tasks will stop. They pick up where they left off next time.</p>}
          confirm="Quit"
          onConfirm={() => application.confirmQuit()}
          onClose={() => {
            setQuitAsked(false);
            void application.dismissQuit().catch(() => {});
          }}
        />
      )}
    </div>
  );
}
