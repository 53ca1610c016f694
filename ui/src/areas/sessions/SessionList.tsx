import { useRef, useState } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { Archive, ArchiveRestore, ChevronDown, ChevronRight, FileDown, FolderGit2, FolderX, GitFork, MessageSquarePlus, MoreHorizontal, Pin, PinOff, Trash2, Undo2 } from "lucide-react";
import { IconButton } from "../../components/Button";
import { ConfirmDialog } from "../../components/Dialog";
import { Menu, useMenu, type MenuEntry } from "../../components/Menu";
import type { SessionItem } from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { useActions } from "../../app/actions";
import { navigate, routerStore } from "../../app/router";
import { useStore } from "../../app/store";
import { say } from "../../app/status";
import { kDetachedHead, sessionBranch, useCheckoutBranch } from "./branch";
import { headsStore } from "../git/heads";
import { activityOf, sessionActions, sessionsOf, sessionsStore, type Activity } from "./store";
import { ExportTranscriptDialog, ForkDialog, RemoveWorktreeDialog, RewindDialog } from "./SessionDialogs";
import { PrMarkBadge } from "../git/PrMarkBadge";
import { usePrMarks } from "../git/pr_marks";
import { currentWorkspace, projectsStore } from "../projects/store";
import "../git/pull_request.css";
import "./sessions.css";

// Two lines: the title, then the branch and the first prompt.
const kRow = 40;

type Confirm = { kind: "delete" | "rewind" | "fork" | "fork-worktree" | "export" | "remove-worktree"; item: SessionItem } | null;

const kActivityLabel: Record<Activity, string> = {
  running: "Running",
  waiting: "Waiting for you",
  finished: "Finished",
  idle: "Idle",
  failed: "Failed",
};

export function relativeTime(iso: string, now = Date.now()): string {
  const then = Date.parse(iso);
  if (Number.isNaN(then)) return "";
  const minutes = Math.round((now - then) / 60000);
  if (minutes < 1) return "now";
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours}h`;
  return `${Math.round(hours / 24)}d`;
}

export function StatusDot({ activity }: { activity: Activity }) {
  return <span className={`status-dot status-${activity}`} role="img" aria-label={kActivityLabel[activity]} title={kActivityLabel[activity]} />;
}

// The sessions of the selected project, newest first with pinned ones on
// top, virtualised; archived ones behind a toggle.
function inWorktree(item: SessionItem): boolean {
  return item.worktreeName !== null && !item.worktreeRemoved;
}

// A worktree's branch is "worktree-" and its name: beside the worktree
// mark, the name alone says it.
function branchMark(item: SessionItem, branch: string): string | null {
  if (branch === kDetachedHead) return "HEAD";
  const own = inWorktree(item) && branch === `worktree-${item.worktreeName}`;
  return own ? item.worktreeName : branch;
}

// A title made from the first prompt says what the preview would.
function sameWords(a: string, b: string): boolean {
  const words = (text: string) => text.toLowerCase().replace(/[^\p{L}\p{N}]+/gu, " ").trim();
  return words(a) === words(b);
}

// The core names a fork after its original with this ending.
const kForkSuffix = " (fork)";

// A long title is cut short before a fork's ending, so a fork and its
// original stay told apart.
function SessionTitle({ title }: { title: string }) {
  if (!title) return <span className="session-title">Untitled session</span>;
  const fork = title.endsWith(kForkSuffix) && title.length > kForkSuffix.length;
  if (!fork) return <span className="session-title">{title}</span>;
  return (
    <span className="session-title session-title-fork">
      <span className="session-title-text">{title.slice(0, -kForkSuffix.length)}</span>
      <span className="session-fork-mark">{kForkSuffix}</span>
    </span>
  );
}

// The row's whole story on hover: its title, branch, folder and first prompt.
function rowTooltip(item: SessionItem, branch: string | null): string {
  const where = inWorktree(item) ? `worktree ${item.worktreeName} at ${item.cwd}` : item.cwd;
  const lines = [item.title || "Untitled session", branch ? `on ${branch}, ${where}` : where];
  if (item.firstPrompt) lines.push(`“${item.firstPrompt}”`);
  return lines.join("\n");
}

export function SessionList({ projectPath }: { projectPath: string }) {
  const state = useStore(sessionsStore, (s) => s);
  const view = useStore(routerStore, (s) => s.view);
  const list = sessionsOf(state, projectPath);
  const archived = (state.archived ?? []).filter((s) => s.projectPath === projectPath);
  const marksScope = useStore(projectsStore, (s) => `${s.workspaceId}:${currentWorkspace(s)?.revision ?? 0}`);
  usePrMarks(marksScope, list.some((item) => item.branch) ? [projectPath] : []);
  // Rows in the checkout follow its branch, as the open session's header does.
  const checkout = useCheckoutBranch(projectPath);
  const heads = useStore(headsStore, (s) => s.heads);
  const [archivedOpen, setArchivedOpen] = useState(false);
  const [confirm, setConfirm] = useState<Confirm>(null);
  const menu = useMenu();
  const [menuItem, setMenuItem] = useState<SessionItem | null>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const shown = archivedOpen ? [...list, ...archived] : list;
  const openItem = view === "session" ? shown.find((s) => s.sessionId === state.openId) : undefined;
  const virtualizer = useVirtualizer({
    count: shown.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => kRow,
    overscan: 12,
  });

  const openSession = (item: SessionItem) => {
    void sessionActions.open(item.sessionId);
    navigate.session("conversation");
  };
  const newSession = () => {
    sessionActions.startDraft(projectPath);
    navigate.session("conversation");
  };
  const step = (by: number) => {
    if (list.length === 0) return;
    const index = list.findIndex((s) => s.sessionId === state.openId);
    openSession(list[(index + by + list.length) % list.length]);
  };

  useActions(
    () => [
      { id: "session.new", title: "New session", group: "Sessions", shortcut: "Ctrl+N", inFields: true, run: newSession },
      { id: "session.next", title: "Next session", group: "Sessions", shortcut: "Alt+Shift+ArrowDown", run: () => step(1) },
      { id: "session.previous", title: "Previous session", group: "Sessions", shortcut: "Alt+Shift+ArrowUp", run: () => step(-1) },
      ...(openItem
        ? [
            {
              id: "session.pin",
              title: openItem.pinned ? "Unpin the session" : "Pin the session",
              group: "Sessions",
              run: () => void act(sessionActions.setFlags(openItem, { pinned: !openItem.pinned }), openItem.pinned ? "Unpinned the session." : "Pinned the session."),
            },
            {
              id: "session.archive",
              title: openItem.archived ? "Restore the session" : "Archive the session",
              group: "Sessions",
              run: () => void act(sessionActions.setFlags(openItem, { archived: !openItem.archived }), openItem.archived ? "Restored the session." : "Archived the session."),
            },
            { id: "session.fork", title: "Fork the session…", group: "Sessions", run: () => setConfirm({ kind: "fork", item: openItem }) },
            { id: "session.fork-worktree", title: "Fork the session into a new worktree…", group: "Sessions", run: () => setConfirm({ kind: "fork-worktree", item: openItem }) },
            { id: "session.rewind", title: "Rewind the last turn…", group: "Sessions", run: () => setConfirm({ kind: "rewind", item: openItem }) },
            { id: "session.export", title: "Export the transcript…", group: "Sessions", shortcut: "Ctrl+Shift+E", run: () => setConfirm({ kind: "export", item: openItem }) },
            ...(openItem.worktreeName
              ? [
                  { id: "session.remove-worktree", title: "Remove the session's worktree…", group: "Sessions", run: () => setConfirm({ kind: "remove-worktree", item: openItem }) },
                  { id: "session.clean-worktree", title: "Clean up the session's worktree if nothing would be lost", group: "Sessions", run: () => void sessionActions.cleanUpWorktree(openItem).catch((error) => say(errorSentence(error), "error")) },
                ]
              : []),
            { id: "session.delete", title: "Delete the session…", group: "Sessions", run: () => setConfirm({ kind: "delete", item: openItem }) },
          ]
        : []),
      ...list.slice(0, 200).map((s) => ({
        id: `session.open.${s.sessionId}`,
        title: `Open session ${s.title || "Untitled"}`,
        group: "Sessions",
        run: () => openSession(s),
      })),
    ],
    [projectPath, state.items, state.openId, openItem],
  );

  const act = async (work: Promise<unknown>, done: string) => {
    try {
      await work;
      say(done, "success");
    } catch (error) {
      say(errorSentence(error), "error");
    }
  };

  const entries = (item: SessionItem): MenuEntry[] => [
    {
      id: "s-pin",
      label: item.pinned ? "Unpin" : "Pin",
      icon: item.pinned ? <PinOff size={14} /> : <Pin size={14} />,
      onSelect: () => void act(sessionActions.setFlags(item, { pinned: !item.pinned }), item.pinned ? "Unpinned the session." : "Pinned the session."),
    },
    {
      id: "s-archive",
      label: item.archived ? "Restore" : "Archive",
      icon: item.archived ? <ArchiveRestore size={14} /> : <Archive size={14} />,
      onSelect: () =>
        void act(sessionActions.setFlags(item, { archived: !item.archived }), item.archived ? "Restored the session." : "Archived the session."),
    },
    "separator",
    { id: "s-fork", label: "Fork…", icon: <GitFork size={14} />, onSelect: () => setConfirm({ kind: "fork", item }) },
    { id: "s-fork-wt", label: "Fork into a new worktree…", icon: <GitFork size={14} />, onSelect: () => setConfirm({ kind: "fork-worktree", item }) },
    { id: "s-rewind", label: "Rewind the last turn…", icon: <Undo2 size={14} />, onSelect: () => setConfirm({ kind: "rewind", item }) },
    { id: "s-export", label: "Export the transcript…", icon: <FileDown size={14} />, onSelect: () => setConfirm({ kind: "export", item }) },
    "separator",
    ...(item.worktreeName
      ? [
          { id: "s-clean-wt", label: "Clean up the worktree", icon: <FolderX size={14} />, onSelect: () => void sessionActions.cleanUpWorktree(item).catch((error) => say(errorSentence(error), "error")) } as MenuEntry,
          { id: "s-remove-wt", label: "Remove the worktree…", icon: <FolderX size={14} />, danger: true, onSelect: () => setConfirm({ kind: "remove-worktree", item }) } as MenuEntry,
        ]
      : []),
    { id: "s-delete", label: "Delete…", icon: <Trash2 size={14} />, danger: true, onSelect: () => setConfirm({ kind: "delete", item }) },
  ];

  return (
    <div className="session-section">
      <div className="sidebar-section-head">
        <span>Sessions</span>
        <IconButton label="New session" shortcut="Ctrl+N" icon={<MessageSquarePlus size={14} />} onClick={newSession} />
      </div>
      {state.loadError && (
        <p className="sidebar-note error-note" role="alert">
          {state.loadError}
        </p>
      )}
      {list.length === 0 && state.loaded && !state.loadError && !archivedOpen ? (
        <div className="sidebar-empty">
          <p>No sessions in this project yet.</p>
          <button type="button" className="link-button" onClick={newSession}>
            New session
          </button>
        </div>
      ) : (
        <div ref={scroller} className="session-scroll">
          <ul className="session-list" aria-label="Sessions" style={{ height: virtualizer.getTotalSize() }}>
            {virtualizer.getVirtualItems().map((row) => {
              const item = shown[row.index];
              const current = view === "session" && item.sessionId === state.openId;
              const activity = activityOf(state, item);
              const branch = sessionBranch(item, checkout, item.harness === "pi_sandbox" ? undefined : heads[item.cwd]);
              return (
                <li
                  key={item.sessionId}
                  className={`session-row${current ? " selected" : ""}${item.archived ? " archived" : ""}`}
                  style={{ transform: `translateY(${row.start}px)` }}
                >
                  <button
                    type="button"
                    className="session-button"
                    aria-current={current ? "page" : undefined}
                    title={rowTooltip(item, branch)}
                    onClick={() => openSession(item)}
                    onContextMenu={(event) => {
                      event.preventDefault();
                      setMenuItem(item);
                      menu.open(event.currentTarget);
                    }}
                    onKeyDown={(event) => {
                      if ((event.key === "F10" && event.shiftKey) || event.key === "ContextMenu") {
                        event.preventDefault();
                        setMenuItem(item);
                        menu.open(event.currentTarget);
                      }
                    }}
                  >
                    <StatusDot activity={activity} />
                    <span className="session-lines">
                      <span className="session-line">
                        <SessionTitle title={item.title} />
                        {item.pinned && <Pin size={11} className="session-pin" aria-label="Pinned" />}
                        <span className="session-time">{relativeTime(item.modified)}</span>
                      </span>
                      <span className="session-line session-sub">
                        {inWorktree(item) && <FolderGit2 size={11} className="session-worktree" aria-label="In its own worktree" />}
                        {branch && (
                          <span className="session-branch-mark mono" title={branch}>
                            {branchMark(item, branch)}
                          </span>
                        )}
                        <PrMarkBadge repo={projectPath} branch={branch === kDetachedHead ? null : branch} />
                        {item.firstPrompt && !sameWords(item.firstPrompt, item.title) && <span className="session-preview">{item.firstPrompt}</span>}
                      </span>
                    </span>
                  </button>
                  <IconButton
                    className="session-more"
                    label={`Actions for ${item.title || "the session"}`}
                    icon={<MoreHorizontal size={14} />}
                    onClick={(event) => {
                      setMenuItem(item);
                      menu.toggle(event.currentTarget);
                    }}
                  />
                </li>
              );
            })}
          </ul>
        </div>
      )}
      <button
        type="button"
        className="archived-toggle"
        aria-expanded={archivedOpen}
        onClick={() => {
          if (!archivedOpen && state.archived === null) void sessionActions.loadArchived();
          setArchivedOpen(!archivedOpen);
        }}
      >
        {archivedOpen ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
        Archived sessions
        {state.archived !== null && <span className="archived-count">{archived.length}</span>}
      </button>

      {menu.anchor && menuItem && (
        <Menu label={`Actions for ${menuItem.title || "the session"}`} anchor={menu.anchor} entries={entries(menuItem)} onClose={menu.close} />
      )}
      {confirm?.kind === "delete" && (
        <ConfirmDialog
          title="Delete this session?"
          message={<p>Its agent stops, and its history and attachments go to the Trash. “{confirm.item.title || "Untitled session"}”</p>}
          confirm="Delete session"
          onConfirm={async () => {
            await sessionActions.remove(confirm.item);
            say("Deleted the session.", "success");
          }}
          onClose={() => setConfirm(null)}
        />
      )}
      {confirm?.kind === "rewind" && <RewindDialog item={confirm.item} onClose={() => setConfirm(null)} />}
      {confirm?.kind === "export" && <ExportTranscriptDialog item={confirm.item} onClose={() => setConfirm(null)} />}
      {confirm?.kind === "remove-worktree" && <RemoveWorktreeDialog item={confirm.item} onClose={() => setConfirm(null)} />}
      {(confirm?.kind === "fork" || confirm?.kind === "fork-worktree") && (
        <ForkDialog item={confirm.item} worktree={confirm.kind === "fork-worktree"} onClose={() => setConfirm(null)} />
      )}
    </div>
  );
}
