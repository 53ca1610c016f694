import { useEffect, useState } from "react";
import { Button } from "../../components/Button";
import { TextInput } from "../../components/Field";
import { ErrorText, Spinner } from "../../components/Notice";
import { SettingRow, ToggleRow } from "../../components/Toggle";
import { Segmented } from "../../components/Segmented";
import type { IntakeUpdate, IntakeView } from "../../client/commands";
import {
  appearanceActions,
  appearanceStore,
  kCodeSizes,
  kFontSlots,
  kUiSizes,
  type Mode,
} from "../../app/appearance";
import { desktop } from "../../client/desktop";
import { errorSentence } from "../../client/transport";
import { navigate, routerStore } from "../../app/router";
import { useStore } from "../../app/store";
import { useActions } from "../../app/actions";
import { projectsStore, selectedProject } from "../projects/store";
import { ModelsSection, ProvidersSection } from "./ProvidersSection";
import { SignInSection } from "./SignInSection";
import { RepositorySection } from "./RepositorySection";
import { McpSection } from "./McpSection";
import { MemorySection } from "./MemorySection";
import { RulesSection } from "../permissions/RulesSection";
import { WorktreesPanel } from "../worktrees/WorktreesPanel";
import { SandboxSection } from "../sandbox/SandboxSection";
import { CloudSandboxConnection, StoredSandboxes } from "../sandbox/SandboxStorage";
import { CorpusSection } from "../projects/CorpusSection";
import { GithubSection } from "../projects/GithubSection";
import { TeamSection } from "../team/TeamSection";
import { settingsActions, settingsStore } from "./store";
import { UpdatesSection } from "../updater/UpdatesSection";
import { DictationSettings } from "../dictation/DictationSettings";
import { Panel } from "./Panel";
import "./settings.css";

export const kSettingsSections = [
  { id: "appearance", label: "Appearance" },
  { id: "general", label: "General" },
  { id: "git", label: "Git and worktrees" },
  { id: "permissions", label: "Permissions" },
  { id: "sandboxes", label: "Sandboxes" },
  { id: "github", label: "GitHub" },
  { id: "team", label: "Team" },
  { id: "intake", label: "Workflow intake" },
  { id: "dictation", label: "Dictation" },
  { id: "providers", label: "Model providers" },
  { id: "mcp", label: "MCP servers" },
  { id: "memory", label: "Memory" },
  { id: "models", label: "Models" },
  { id: "repository", label: "Repository" },
  { id: "updates", label: "Updates" },
] as const;

export function SettingsView() {
  const section = useStore(routerStore, (s) => s.settingsSection);
  const loaded = useStore(settingsStore, (s) => s.loaded);
  useEffect(() => {
    void settingsActions.load();
  }, []);
  useActions(
    () =>
      kSettingsSections.map((s) => ({
        id: `settings.${s.id}`,
        title: `Settings: ${s.label}`,
        group: "Settings",
        run: () => navigate.settings(s.id),
      })),
    [],
  );

  return (
    <section className="settings" aria-label="Settings">
      <header className="view-header">
        <div className="view-title">
          <h1 className="project-title">Settings</h1>
        </div>
      </header>
      <div className="settings-body">
        <nav className="settings-nav" aria-label="Settings sections">
          {kSettingsSections.map((s) => (
            <button
              key={s.id}
              type="button"
              className={`settings-nav-item${s.id === section ? " selected" : ""}`}
              aria-current={s.id === section ? "page" : undefined}
              onClick={() => navigate.settings(s.id)}
            >
              {s.label}
            </button>
          ))}
        </nav>
        <div className="settings-content">
          {!loaded && section !== "appearance" ? (
            <Spinner label="Reading the settings…" />
          ) : (
            <>
              {section === "appearance" && <AppearanceSection />}
              {section === "general" && <GeneralSection />}
              {section === "git" && <GitSection />}
              {section === "permissions" && <PermissionsSection />}
              {section === "github" && (
                <Panel title="GitHub" description="The account each workspace pushes, pulls and opens pull requests with.">
                  <GithubSection />
                </Panel>
              )}
              {section === "team" && (
                <Panel title="Team" description="Each workspace's link to its team on zuf: signing this computer in, the members and their computers, and the hosted code index.">
                  <TeamSection />
                </Panel>
              )}
              {section === "team" && (
                <Panel title="Code search" description="Where each workspace's agent searches shared code: the team's corpus on zuf, or a corpus server on this computer.">
                  <CorpusSection />
                </Panel>
              )}
              {section === "sandboxes" && (
                <>
                  <Panel title="Sandboxes" description="Sessions that run in a sandbox of their own.">
                    <SandboxSection />
                  </Panel>
                  <Panel title="Cloud sandbox" description="Where cloud sandboxes run: the zuf connection of the first project's workspace.">
                    <CloudSandboxConnection />
                  </Panel>
                  <Panel title="Sandboxes on this computer" description="The private copies kept for sandboxed sessions, by session.">
                    <StoredSandboxes />
                  </Panel>
                </>
              )}
              {section === "intake" && <IntakeSection />}
              {section === "dictation" && <DictationSettings Panel={Panel} />}
              {section === "providers" && (
                <>
                  <SignInSection />
                  <ProvidersSection />
                </>
              )}
              {section === "mcp" && (
                <Panel title="MCP servers" description="Tools from MCP servers that every new session of the agent gets; kept in mcp.json of the data folder.">
                  <McpSection />
                </Panel>
              )}
              {section === "memory" && (
                <Panel title="Memory" description="What each workspace remembers on zuf, which its sessions' agents read and keep up to date.">
                  <MemorySection />
                </Panel>
              )}
              {section === "models" && <ModelsSection />}
              {section === "repository" && <RepositoryForSelection />}
              {section === "updates" && (
                <Panel title="Updates" description="Releases are downloaded over https and installed only after their signature is proved.">
                  <UpdatesSection />
                </Panel>
              )}
            </>
          )}
        </div>
      </div>
    </section>
  );
}

function range(min: number, max: number) {
  return Array.from({ length: max - min + 1 }, (_, i) => min + i);
}

function AppearanceSection() {
  const { mode, fsUi, fsCode } = useStore(appearanceStore, (s) => s);
  return (
    <Panel title="Appearance" description="Kept by this window: dark until you choose light, or System to follow the system's colour scheme.">
      <SettingRow label="Theme">
        <Segmented<Mode>
          label="Theme"
          value={mode}
          onChange={appearanceActions.setMode}
          options={[
            { id: "system", label: "System" },
            { id: "light", label: "Light" },
            { id: "dark", label: "Dark" },
          ]}
        />
      </SettingRow>
      <SettingRow label="Interface text size">
        <select
          className="input select-small"
          aria-label="Interface text size"
          value={fsUi}
          onChange={(e) => appearanceActions.setSizes(Number(e.target.value), fsCode)}
        >
          {range(kUiSizes.min, kUiSizes.max).map((n) => (
            <option key={n} value={n}>
              {n} px
            </option>
          ))}
        </select>
      </SettingRow>
      <SettingRow label="Code text size">
        <select
          className="input select-small"
          aria-label="Code text size"
          value={fsCode}
          onChange={(e) => appearanceActions.setSizes(fsUi, Number(e.target.value))}
        >
          {range(kCodeSizes.min, kCodeSizes.max).map((n) => (
            <option key={n} value={n}>
              {n} px
            </option>
          ))}
        </select>
      </SettingRow>
      <FontPickers />
    </Panel>
  );
}

// The interface, code and terminal fonts: any installed family, or the
// built-in stack.
function FontPickers() {
  const chosen = useStore(appearanceStore, (s) => s);
  const [families, setFamilies] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    desktop.listSystemFonts().then(
      (list) => live && setFamilies(list),
      (e: unknown) => live && setError(errorSentence(e)),
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <>
      {kFontSlots.map(({ slot, label }) => {
        const value = chosen[slot];
        // A stored family that is no longer installed stays shown until changed.
        const options = families && value && !families.includes(value) ? [value, ...families] : families ?? [];
        return (
          <SettingRow key={slot} label={label}>
            <select
              className="input select-font"
              aria-label={label}
              value={value}
              disabled={families === null && error === null}
              onChange={(e) => void appearanceActions.setFont(slot, e.target.value)}
              style={value ? { fontFamily: `"${value}"` } : undefined}
            >
              <option value="">Default</option>
              {options.map((family) => (
                <option key={family} value={family}>
                  {family}
                </option>
              ))}
            </select>
          </SettingRow>
        );
      })}
      {error && <ErrorText>{error}</ErrorText>}
    </>
  );
}

function GeneralSection() {
  const s = useStore(settingsStore, (state) => state);
  const [cap, setCap] = useState(String(s.contextWindowCap ?? 0));
  useEffect(() => setCap(String(s.contextWindowCap ?? 0)), [s.contextWindowCap]);
  return (
    <>
      <Panel title="General">
        {s.keepAwake !== null && (
          <ToggleRow
            label="Keep the computer awake while agents work"
            checked={s.keepAwake}
            onChange={(v) => void settingsActions.setKeepAwake(v)}
          />
        )}
        <ErrorText>{s.errors.keepAwake}</ErrorText>
        {s.analytics &&
          (s.analytics.analyticsLocked ? (
            <SettingRow
              label="Usage statistics"
              description="QUORVEL_NO_ANALYTICS is set in Quorvel's environment, which keeps them off whatever is chosen here."
            >
              <span className="setting-value">Off</span>
            </SettingRow>
          ) : (
            <ToggleRow
              label="Share anonymous usage statistics"
              description="On until you turn it off. Each start sends one event, “app_started”, and nothing of your code, prompts, files or accounts."
              checked={s.analytics.analyticsEnabled}
              onChange={(v) => void settingsActions.setAnalytics(v)}
            />
          ))}
        <ErrorText>{s.errors.analytics}</ErrorText>
        {s.delegation && (
          <SettingRow label="Subagents" description="When the agent may hand parts of a task to subagents.">
            <select
              className="input select-small"
              aria-label="Subagents"
              value={s.delegation}
              onChange={(e) => void settingsActions.setDelegation(e.target.value as "onRequest" | "whenHelpful")}
            >
              <option value="onRequest">When asked</option>
              <option value="whenHelpful">When helpful</option>
            </select>
          </SettingRow>
        )}
        <ErrorText>{s.errors.delegation}</ErrorText>
      </Panel>
      <Panel title="Context windows">
        {s.contextWindows !== null && (
          <ToggleRow
            label="Start a fresh context window when one fills up"
            checked={s.contextWindows}
            onChange={(v) => void settingsActions.setContextWindows(v)}
          />
        )}
        <ErrorText>{s.errors.contextWindows}</ErrorText>
        <SettingRow label="Context window cap" description="In tokens; 0 is off.">
          <form
            className="inline-form"
            onSubmit={(e) => {
              e.preventDefault();
              void settingsActions.setContextWindowCap(Number(cap) || 0);
            }}
          >
            <TextInput
              className="number-input"
              inputMode="numeric"
              aria-label="Context window cap"
              value={cap}
              onChange={(e) => setCap(e.target.value.replace(/\D/g, ""))}
            />
            <Button size="sm" type="submit" disabled={String(s.contextWindowCap ?? 0) === cap}>
              Save
            </Button>
          </form>
        </SettingRow>
        <ErrorText>{s.errors.contextWindowCap}</ErrorText>
      </Panel>
    </>
  );
}

function PermissionsSection() {
  const projects = useStore(projectsStore, (s) => s.projects);
  const name = (path: string) => projects.find((p) => p.path === path)?.name ?? (path || "a removed project");
  return (
    <Panel title="Permission rules" description="What the agent may do without asking: rules kept for a project, and rules granted for one session until Quorvel quits.">
      <RulesSection projectName={name} />
    </Panel>
  );
}

function GitSection() {
  const s = useStore(settingsStore, (state) => state);
  const [limits, setLimits] = useState({ max: "", gb: "" });
  useEffect(() => {
    if (s.worktree) setLimits({ max: String(s.worktree.maxWorktrees), gb: String(s.worktree.maxTotalGb) });
  }, [s.worktree]);
  return (
    <>
      <Panel title="Git">
        {s.git && (
          <ToggleRow
            label="Delete the remote branch after its pull request is merged"
            checked={s.git.deleteRemoteBranchAfterMerge}
            onChange={(v) => void settingsActions.setGit({ deleteRemoteBranchAfterMerge: v })}
          />
        )}
        <ErrorText>{s.errors.git}</ErrorText>
      </Panel>
      {s.worktree && (
        <Panel title="Worktrees" description="The worktrees Quorvel makes for sessions.">
          <ToggleRow
            label="Clean up old worktrees automatically"
            checked={s.worktree.autoCleanup}
            onChange={(v) => void settingsActions.setWorktree({ ...s.worktree!, autoCleanup: v })}
          />
          <SettingRow label="Keep at most" description="Worktrees, and gigabytes on disk in all.">
            <form
              className="inline-form"
              onSubmit={(e) => {
                e.preventDefault();
                void settingsActions.setWorktree({
                  ...s.worktree!,
                  maxWorktrees: Number(limits.max) || 0,
                  maxTotalGb: Number(limits.gb) || 0,
                });
              }}
            >
              <TextInput
                className="number-input"
                inputMode="numeric"
                aria-label="Most worktrees"
                value={limits.max}
                onChange={(e) => setLimits({ ...limits, max: e.target.value.replace(/\D/g, "") })}
              />
              <span className="unit">worktrees</span>
              <TextInput
                className="number-input"
                inputMode="numeric"
                aria-label="Most gigabytes"
                value={limits.gb}
                onChange={(e) => setLimits({ ...limits, gb: e.target.value.replace(/\D/g, "") })}
              />
              <span className="unit">GB</span>
              <Button size="sm" type="submit">
                Save
              </Button>
            </form>
          </SettingRow>
          <ErrorText>{s.errors.worktree}</ErrorText>
        </Panel>
      )}
      <Panel title="Session worktrees on disk" description="Oldest first. A worktree moved to the Trash can be taken back from there.">
        <WorktreesPanel />
      </Panel>
      {s.checks && (
        <Panel title="Workflow checks">
          <ToggleRow
            label="Run the project's own checks"
            checked={s.checks.projectChecks}
            onChange={(v) => void settingsActions.setChecks({ ...s.checks!, projectChecks: v })}
          />
          <ToggleRow
            label="Run deep checks"
            description="Slower checks, such as mutation testing."
            checked={s.checks.deepChecks}
            onChange={(v) => void settingsActions.setChecks({ ...s.checks!, deepChecks: v })}
          />
          <ErrorText>{s.errors.checks}</ErrorText>
        </Panel>
      )}
    </>
  );
}

function intakeUpdate(view: IntakeView, change: Partial<IntakeUpdate>): IntakeUpdate {
  const text = (value: string | null) => (value === null ? undefined : value);
  return {
    enabled: view.enabled,
    accountId: text(view.accountId),
    baseUrl: text(view.baseUrl),
    routeModel: text(view.routeModel),
    fallbackModel: text(view.fallbackModel),
    bypassGuard: view.bypassGuard,
    cacheEnabled: view.cacheEnabled,
    ...change,
  };
}

function IntakeSection() {
  const view = useStore(settingsStore, (s) => s.intake);
  const error = useStore(settingsStore, (s) => s.errors.intake);
  const [form, setForm] = useState({ accountId: "", baseUrl: "", routeModel: "", fallbackModel: "", apiKey: "" });
  useEffect(() => {
    if (view)
      setForm({
        accountId: view.accountId ?? "",
        baseUrl: view.baseUrl ?? "",
        routeModel: view.routeModel ?? "",
        fallbackModel: view.fallbackModel ?? "",
        apiKey: "",
      });
  }, [view]);
  if (!view) return <ErrorText>{error}</ErrorText>;
  const save = (change: Partial<IntakeUpdate>) => void settingsActions.setIntake(intakeUpdate(view, change));
  const field = (key: keyof typeof form, label: string, placeholder = "", mono = true) => (
    <label className="grid-field">
      <span>{label}</span>
      <TextInput
        mono={mono}
        type={key === "apiKey" ? "password" : "text"}
        autoComplete="off"
        spellCheck={false}
        placeholder={placeholder}
        value={form[key]}
        onChange={(e) => setForm({ ...form, [key]: e.target.value })}
      />
    </label>
  );
  return (
    <Panel title="Workflow intake" description="The classifier that routes a task to a workflow.">
      <ToggleRow
        label="Use the intake classifier"
        description="Turning this off turns off the decision model only; the fallback model below still answers."
        checked={view.enabled}
        onChange={(v) => save({ enabled: v })}
      />
      <ToggleRow
        label="Cache its decisions"
        description={`Cache ${view.cache.state}: ${view.cache.hits} hits, ${view.cache.misses} misses.`}
        checked={view.cacheEnabled}
        onChange={(v) => save({ cacheEnabled: v })}
      />
      <ToggleRow
        label="Guard sessions that bypass permissions"
        description="Asks before a command that reads as dangerous, even when the session bypasses permissions."
        checked={view.bypassGuard}
        onChange={(v) => save({ bypassGuard: v })}
      />
      <form
        className="grid-form"
        onSubmit={(e) => {
          e.preventDefault();
          save({
            accountId: form.accountId,
            baseUrl: form.baseUrl,
            routeModel: form.routeModel,
            fallbackModel: form.fallbackModel,
            ...(form.apiKey ? { apiKey: form.apiKey } : {}),
          });
        }}
      >
        {field("apiKey", "API key", view.hasOwnKey ? "A key of your own is set; type to replace it" : "None")}
        {field("accountId", "Account")}
        {field("baseUrl", "Base URL", "https://…")}
        {field("routeModel", "Route model")}
        {field("fallbackModel", "Fallback model")}
        <div className="grid-actions">
          {view.hasOwnKey && (
            <Button variant="ghost" onClick={() => save({ apiKey: "" })}>
              Remove key
            </Button>
          )}
          <Button type="submit" variant="primary">
            Save
          </Button>
        </div>
      </form>
      <ErrorText>{error}</ErrorText>
    </Panel>
  );
}

function RepositoryForSelection() {
  const project = useStore(projectsStore, (s) => selectedProject(s));
  if (!project)
    return (
      <Panel title="Repository">
        <p className="panel-description">Select a project in the sidebar to see its skills, hooks and commands.</p>
      </Panel>
    );
  return <RepositorySection path={project.path} name={project.name} />;
}
