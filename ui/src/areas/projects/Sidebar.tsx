import { useState, type ReactNode } from "react";
import { IndexBadge } from "../team/IndexBadge";
import {
  Archive,
  ArchiveRestore,
  ArrowRightLeft,
  Check,
  ChevronDown,
  Bot,
  ChevronRight,
  ChevronsUpDown,
  CircleDot,
  FolderGit2,
  FolderPlus,
  Workflow,
  Keyboard,
  Layers,
  MoreHorizontal,
  Pencil,
  Plus,
  Settings,
  Trash2,
} from "lucide-react";
import { IconButton } from "../../components/Button";
import { ConfirmDialog } from "../../components/Dialog";
import { Menu, useMenu, type MenuEntry } from "../../components/Menu";
import { Kbd } from "../../components/Kbd";
import type { Project, Workspace } from "../../client/commands";
import { kPersonalWorkspaceId } from "../../client/commands";
import { useActions } from "../../app/actions";
import { navigate, routerStore } from "../../app/router";
import { useStore } from "../../app/store";
import { say } from "../../app/status";
import { errorSentence } from "../../client/transport";
import { AddProjectDialog, NameDialog } from "./dialogs";
import { NewProjectDialog } from "./NewProjectDialog";
import { currentWorkspace, projectActions, projectsIn, projectsStore } from "./store";
import { SessionList } from "../sessions/SessionList";
import "./sidebar.css";

type Pending =
  | { kind: "add" }
  | { kind: "new-workspace" }
  | { kind: "rename-workspace"; workspace: Workspace }
  | { kind: "remove-workspace"; workspace: Workspace }
  | { kind: "remove-project"; project: Project }
  | null;

function tail(path: string) {
  const parts = path.split("/").filter(Boolean);
  return parts.length > 2 ? `…/${parts.slice(-2).join("/")}` : path;
}

export function Sidebar() {
  const state = useStore(projectsStore, (s) => s);
  const view = useStore(routerStore, (s) => s.view);
  const overlay = useStore(routerStore, (s) => s.overlay);
  const [pending, setPending] = useState<Pending>(null);
  const [creating, setCreating] = useState(false);
  const [archivedOpen, setArchivedOpen] = useState(false);
  const workspaceMenu = useMenu();
  const projectMenu = useMenu();
  const [menuProject, setMenuProject] = useState<Project | null>(null);
  // A project being dragged, and the workspace it hovers over.
  const [dragged, setDragged] = useState<Project | null>(null);
  const [dropOn, setDropOn] = useState<string | null>(null);

  const workspace = currentWorkspace(state);
  const inWorkspace = projectsIn(state, state.workspaceId);
  const live = inWorkspace.filter((p) => !p.archived).sort((a, b) => a.name.localeCompare(b.name));
  const archived = inWorkspace.filter((p) => p.archived).sort((a, b) => a.name.localeCompare(b.name));
  const active = state.workspaces.filter((w) => !w.archived);
  const archivedWorkspaces = state.workspaces.filter((w) => w.archived);

  const openAdd = () => navigate.overlay("add-project");
  const others = active.filter((w) => w.id !== state.workspaceId);

  const moveTo = async (project: Project, target: Workspace) => {
    try {
      await projectActions.moveProject(project.path, target.id);
      say(`Moved ${project.name} to ${target.name}.`, "success");
    } catch (error) {
      say(errorSentence(error), "error");
    }
  };
  const endDrag = () => {
    setDragged(null);
    setDropOn(null);
  };
  const step = (by: number) => {
    if (live.length === 0) return;
    const index = live.findIndex((p) => p.path === state.selectedPath);
    const next = live[(index + by + live.length) % live.length];
    projectActions.select(next.path);
    navigate.project();
  };

  useActions(
    () => [
      { id: "project.add", title: "Add project…", group: "Projects", shortcut: "Ctrl+O", inFields: true, run: openAdd },
      { id: "project.new", title: "New project…", group: "Projects", shortcut: "Ctrl+Shift+O", inFields: true, keywords: "create folder", run: () => setCreating(true) },
      { id: "project.next", title: "Next project", group: "Projects", shortcut: "Alt+ArrowDown", run: () => step(1) },
      { id: "project.previous", title: "Previous project", group: "Projects", shortcut: "Alt+ArrowUp", run: () => step(-1) },
      { id: "workspace.new", title: "New workspace…", group: "Workspaces", run: () => setPending({ kind: "new-workspace" }) },
      ...(workspace && workspace.id !== kPersonalWorkspaceId
        ? [
            {
              id: "workspace.rename",
              title: `Rename workspace ${workspace.name}…`,
              group: "Workspaces",
              run: () => setPending({ kind: "rename-workspace", workspace }),
            },
            {
              id: "workspace.archive",
              title: `Archive workspace ${workspace.name}`,
              group: "Workspaces",
              run: () => archiveWorkspace(workspace, true),
            },
            {
              id: "workspace.remove",
              title: `Remove workspace ${workspace.name}…`,
              group: "Workspaces",
              run: () => setPending({ kind: "remove-workspace", workspace }),
            },
          ]
        : []),
      ...active
        .filter((w) => w.id !== state.workspaceId)
        .map((w) => ({
          id: `workspace.switch.${w.id}`,
          title: `Switch to workspace ${w.name}`,
          group: "Workspaces",
          run: () => projectActions.switchWorkspace(w.id),
        })),
      ...live.map((p) => ({
        id: `project.open.${p.path}`,
        title: `Open ${p.name}`,
        group: "Projects",
        keywords: p.path,
        run: () => {
          projectActions.select(p.path);
          navigate.project();
        },
      })),
      { id: "app.settings", title: "Settings", group: "Application", shortcut: "Ctrl+,", inFields: true, run: () => navigate.settings() },
    ],
    [state.workspaces, state.projects, state.owners, state.workspaceId, state.selectedPath],
  );

  const archiveWorkspace = async (target: Workspace, archived: boolean) => {
    try {
      await projectActions.setWorkspaceArchived(target, archived);
      if (archived && target.id === state.workspaceId) projectActions.switchWorkspace(kPersonalWorkspaceId);
      say(archived ? `Archived ${target.name}.` : `Restored ${target.name}.`, "success");
    } catch (error) {
      say(errorSentence(error), "error");
    }
  };

  const workspaceEntries: MenuEntry[] = [
    { heading: "Workspaces" },
    ...active.map((w) => ({
      id: `ws-${w.id}`,
      label: w.name,
      icon: w.id === state.workspaceId ? <Check size={14} /> : undefined,
      checked: w.id === state.workspaceId,
      onSelect: () => projectActions.switchWorkspace(w.id),
    })),
    "separator",
    { id: "ws-new", label: "New workspace…", icon: <Plus size={14} />, onSelect: () => setPending({ kind: "new-workspace" }) },
  ];
  if (workspace && workspace.id !== kPersonalWorkspaceId) {
    workspaceEntries.push(
      {
        id: "ws-rename",
        label: "Rename…",
        icon: <Pencil size={14} />,
        onSelect: () => setPending({ kind: "rename-workspace", workspace }),
      },
      { id: "ws-archive", label: "Archive", icon: <Archive size={14} />, onSelect: () => archiveWorkspace(workspace, true) },
      {
        id: "ws-remove",
        label: "Remove…",
        icon: <Trash2 size={14} />,
        danger: true,
        onSelect: () => setPending({ kind: "remove-workspace", workspace }),
      },
    );
  }
  if (archivedWorkspaces.length > 0) {
    workspaceEntries.push("separator", { heading: "Archived" });
    for (const w of archivedWorkspaces)
      workspaceEntries.push({
        id: `ws-restore-${w.id}`,
        label: `Restore ${w.name}`,
        icon: <ArchiveRestore size={14} />,
        onSelect: () => archiveWorkspace(w, false),
      });
  }

  const projectEntries = (project: Project): MenuEntry[] => [
    {
      id: "p-archive",
      label: project.archived ? "Restore" : "Archive",
      icon: project.archived ? <ArchiveRestore size={14} /> : <Archive size={14} />,
      onSelect: async () => {
        try {
          await projectActions.setArchived(project.path, !project.archived);
          say(project.archived ? `Restored ${project.name}.` : `Archived ${project.name}.`, "success");
        } catch (error) {
          say(errorSentence(error), "error");
        }
      },
    },
    ...(active.length > 1
      ? [
          { heading: "Move to workspace" } as MenuEntry,
          ...active
            .filter((w) => w.id !== state.workspaceId)
            .map(
              (w): MenuEntry => ({
                id: `p-move-${w.id}`,
                label: w.name,
                icon: <ArrowRightLeft size={14} />,
                onSelect: () => moveTo(project, w),
              }),
            ),
        ]
      : []),
    "separator",
    {
      id: "p-remove",
      label: "Remove from Quorvel…",
      icon: <Trash2 size={14} />,
      danger: true,
      onSelect: () => setPending({ kind: "remove-project", project }),
    },
  ];

  const row = (project: Project) => {
    const selected = project.path === state.selectedPath && view === "project";
    return (
      <li key={project.path} className={`project-row${selected ? " selected" : ""}`}>
        <button
          type="button"
          className="project-button"
          aria-current={selected ? "page" : undefined}
          title={project.path}
          draggable={others.length > 0}
          onDragStart={(event) => {
            event.dataTransfer.effectAllowed = "move";
            event.dataTransfer.setData("text/plain", project.path);
            setDragged(project);
          }}
          onDragEnd={endDrag}
          onClick={() => {
            projectActions.select(project.path);
            navigate.project();
          }}
          onContextMenu={(event) => {
            event.preventDefault();
            setMenuProject(project);
            projectMenu.open(event.currentTarget);
          }}
          onKeyDown={(event) => {
            if ((event.key === "F10" && event.shiftKey) || event.key === "ContextMenu") {
              event.preventDefault();
              setMenuProject(project);
              projectMenu.open(event.currentTarget);
            }
          }}
        >
          <FolderGit2 size={14} className="project-icon" />
          <span className="project-name">{project.name}</span>
          <IndexBadge workspaceId={state.workspaceId} />
          <span className="project-path mono">{tail(project.path)}</span>
        </button>
        <IconButton
          className="project-more"
          label={`Actions for ${project.name}`}
          icon={<MoreHorizontal size={14} />}
          onClick={(event) => {
            setMenuProject(project);
            projectMenu.toggle(event.currentTarget);
          }}
        />
      </li>
    );
  };

  return (
    <nav className="sidebar" aria-label="Workspaces and projects">
      <div className="sidebar-top">
        <button
          type="button"
          className="workspace-switcher"
          aria-haspopup="menu"
          aria-expanded={workspaceMenu.anchor !== null}
          onClick={(event) => workspaceMenu.toggle(event.currentTarget)}
        >
          <span className="workspace-mark" aria-hidden>
            <Layers size={14} />
          </span>
          <span className="workspace-name">{workspace?.name ?? "Personal"}</span>
          <ChevronsUpDown size={14} className="workspace-chevron" />
        </button>
      </div>

      {dragged && (
        <div className="workspace-drops" role="group" aria-label={`Move ${dragged.name} to a workspace`}>
          <p className="workspace-drops-hint">Drop on a workspace to move {dragged.name} there</p>
          {others.map((w) => (
            <div
              key={w.id}
              className={`workspace-drop${dropOn === w.id ? " over" : ""}`}
              aria-label={`Move to ${w.name}`}
              onDragOver={(event) => {
                event.preventDefault();
                event.dataTransfer.dropEffect = "move";
                if (dropOn !== w.id) setDropOn(w.id);
              }}
              onDragLeave={() => setDropOn((on) => (on === w.id ? null : on))}
              onDrop={(event) => {
                event.preventDefault();
                const project = dragged;
                endDrag();
                void moveTo(project, w);
              }}
            >
              <Layers size={13} aria-hidden />
              {w.name}
            </div>
          ))}
        </div>
      )}

      <div className="sidebar-section-head">
        <span>Projects</span>
        <span className="sidebar-head-actions">
          <IconButton label="New project" shortcut="Ctrl+Shift+O" icon={<FolderPlus size={14} />} onClick={() => setCreating(true)} />
          <IconButton label="Add project" shortcut="Ctrl+O" icon={<Plus size={14} />} onClick={openAdd} />
        </span>
      </div>

      <div className={`sidebar-scroll${state.selectedPath ? " with-sessions" : ""}`}>
        {state.loadError ? (
          <p className="sidebar-note error-note" role="alert">
            {state.loadError}
          </p>
        ) : live.length === 0 && state.loaded ? (
          <div className="sidebar-empty">
            <p>No projects in this workspace yet.</p>
            <button type="button" className="link-button" onClick={openAdd}>
              Add project…
            </button>
          </div>
        ) : (
          <ul className="project-list" aria-label="Projects">
            {live.map(row)}
          </ul>
        )}

        {archived.length > 0 && (
          <div className="archived">
            <button
              type="button"
              className="archived-toggle"
              aria-expanded={archivedOpen}
              onClick={() => setArchivedOpen(!archivedOpen)}
            >
              {archivedOpen ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
              Archived
              <span className="archived-count">{archived.length}</span>
            </button>
            {archivedOpen && (
              <ul className="project-list archived-list" aria-label="Archived projects">
                {archived.map(row)}
              </ul>
            )}
          </div>
        )}
      </div>

      {state.selectedPath && <SessionList projectPath={state.selectedPath} />}

      <div className="sidebar-bottom">
        {state.selectedPath && (
          <SidebarLink icon={<CircleDot size={14} />} label="Issues" shortcut="Ctrl+Shift+I" current={view === "issues"} onClick={() => navigate.issues()} />
        )}
        <SidebarLink icon={<Workflow size={14} />} label="Workflows" shortcut="Ctrl+Shift+F" current={view === "workflows"} onClick={() => navigate.workflows()} />
        {state.selectedPath && (
          <SidebarLink icon={<Bot size={14} />} label="Coworkers" shortcut="Ctrl+Shift+K" current={view === "coworkers"} onClick={() => navigate.coworkers()} />
        )}
        <SidebarLink
          icon={<Settings size={14} />}
          label="Settings"
          shortcut="Ctrl+,"
          current={view === "settings"}
          onClick={() => navigate.settings()}
        />
        <SidebarLink
          icon={<Keyboard size={14} />}
          label="Shortcuts"
          shortcut="?"
          onClick={() => navigate.overlay("shortcuts")}
        />
      </div>

      {workspaceMenu.anchor && (
        <Menu label="Workspaces" anchor={workspaceMenu.anchor} entries={workspaceEntries} onClose={workspaceMenu.close} />
      )}
      {projectMenu.anchor && menuProject && (
        <Menu
          label={`Actions for ${menuProject.name}`}
          anchor={projectMenu.anchor}
          entries={projectEntries(menuProject)}
          onClose={projectMenu.close}
        />
      )}

      {creating && (
        <NewProjectDialog workspaceName={workspace?.name ?? "Personal"} documents={projectActions.documentsFolder} onClose={() => setCreating(false)} />
      )}
      {overlay === "add-project" && (
        <AddProjectDialog workspaceName={workspace?.name ?? "Personal"} onClose={() => navigate.overlay(null)} />
      )}
      {pending?.kind === "new-workspace" && (
        <NameDialog
          title="New workspace"
          label="Name"
          initial=""
          confirm="Create workspace"
          onSubmit={(name) => projectActions.createWorkspace(name)}
          onClose={() => setPending(null)}
        />
      )}
      {pending?.kind === "rename-workspace" && (
        <NameDialog
          title="Rename workspace"
          label="Name"
          initial={pending.workspace.name}
          confirm="Rename"
          onSubmit={(name) => projectActions.renameWorkspace(pending.workspace, name)}
          onClose={() => setPending(null)}
        />
      )}
      {pending?.kind === "remove-workspace" && (
        <ConfirmDialog
          title={`Remove ${pending.workspace.name}?`}
          message={
            <p>
              The workspace, its GitHub connection and its keys are removed, and its sessions are retired. Its projects
              go back to Personal; no files on disk are touched.
            </p>
          }
          confirm="Remove workspace"
          onConfirm={async () => {
            await projectActions.removeWorkspace(pending.workspace.id);
            projectActions.switchWorkspace(kPersonalWorkspaceId);
            say(`Removed ${pending.workspace.name}.`, "success");
          }}
          onClose={() => setPending(null)}
        />
      )}
      {pending?.kind === "remove-project" && (
        <ConfirmDialog
          title={`Remove ${pending.project.name}?`}
          message={
            <>
              <p>The project leaves Quorvel's list. The folder and its repository stay on disk:</p>
              <p className="mono">{pending.project.path}</p>
            </>
          }
          confirm="Remove project"
          onConfirm={async () => {
            await projectActions.remove(pending.project.path);
            say(`Removed ${pending.project.name}.`, "success");
          }}
          onClose={() => setPending(null)}
        />
      )}
    </nav>
  );
}

function SidebarLink({
  icon,
  label,
  shortcut,
  current,
  onClick,
}: {
  icon: ReactNode;
  label: string;
  shortcut: string;
  current?: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      className={`sidebar-link${current ? " selected" : ""}`}
      aria-current={current ? "page" : undefined}
      onClick={onClick}
    >
      {icon}
      <span>{label}</span>
      <Kbd keys={shortcut} />
    </button>
  );
}
