import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { ArrowUp, CircleStop, Paperclip, X } from "lucide-react";
import { Button, IconButton } from "../../components/Button";
import { ErrorText } from "../../components/Notice";
import { application, kPermissionModes, type Effort, type PermissionMode, type SessionItem } from "../../client/commands";
import { backend, errorSentence } from "../../client/transport";
import { useActions } from "../../app/actions";
import { readLocal, writeLocal } from "../../app/storage";
import { useStore } from "../../app/store";
import { settingsActions, settingsStore } from "../settings/store";
import { projectsStore, selectedProject } from "../projects/store";
import { useFileMention } from "../files/FileMention";
import { useSkillMention } from "./SkillMention";
import { useSlashCommands } from "./SlashCommands";
import { AgentNotice, useAgentUnavailable } from "../harness/AgentNotice";
import { ModelSetupNotice } from "../settings/ModelSetupNotice";
import { agentActions } from "../harness/store";
import { openStore, sessionActions, sessionsStore } from "./store";
import { droppedPaths, useAttachmentList } from "./attachment_list";
import { checkoutActions } from "../git/store";
import { DictationButton, DictationStrip } from "../dictation/DictationButton";
import { sessionSandboxStore, unmetSandboxNeeds } from "../sandbox/session_sandbox";
import { usePromptHistory } from "./edit_history";

// The prompt box with the model, effort and permission mode of the next
// send. Enter sends (Shift+Enter is a new line); while the agent works a
// send is queued, and Escape (anywhere in the window) interrupts the turn.
// Memoised: a streaming reply re-renders the view every frame, not this.
export const Composer = memo(function Composer({ item, working, offer }: { item: SessionItem | undefined; working: boolean; offer: { text: string } | null }) {
  const models = useStore(settingsStore, (s) => s.models);
  const modelsError = useStore(settingsStore, (s) => s.errors.models);
  const sending = useStore(openStore, (s) => s.sending);
  const sendError = useStore(openStore, (s) => s.sendError);
  const queued = useStore(openStore, (s) => s.queued);
  const draft = useStore(sessionsStore, (s) => s.draft);
  // A sandboxed session runs in its isolated autonomy mode, whatever the choice.
  const sandboxed = draft ? draft.sandbox === true : item?.harness === "pi_sandbox";
  const [text, setText] = useState("");
  const [model, setModel] = useState(item?.model ?? readLocal("composer.model") ?? "");
  const [effort, setEffort] = useState<Effort | null>(item?.effort ?? null);
  const [fast, setFast] = useState(item?.fast === true);
  const [mode, setMode] = useState<PermissionMode>(item?.permissionMode ?? ((readLocal("composer.mode") as PermissionMode | null) ?? "manual"));
  const box = useRef<HTMLTextAreaElement>(null);
  const attached = useAttachmentList();
  const attachments = attached.paths;
  // In a browser tab there is no file chooser: the path is typed.
  const [typingPath, setTypingPath] = useState<string | null>(null);
  const [attachError, setAttachError] = useState<string | null>(null);
  const projectPath = useStore(projectsStore, (s) => selectedProject(s)?.path ?? null);
  const noAgent = useAgentUnavailable();
  // A new sandboxed session sends only once it has what a sandbox needs.
  const sandboxNeeds = useStore(sessionSandboxStore, (s) => s.needs);
  const sandboxNeed = draft?.sandbox ? (unmetSandboxNeeds(model, sandboxNeeds)[0] ?? null) : null;
  const mention = useFileMention({ cwd: item?.cwd ?? draft?.projectPath ?? projectPath, field: box, text, setText });
  const skill = useSkillMention({ field: box, text, setText });
  const slash = useSlashCommands({
    field: box,
    text,
    setText,
    cwd: item?.cwd ?? draft?.projectPath ?? projectPath,
    harness: draft ? (draft.sandbox ? "pi_sandbox" : "pi") : (item?.harness ?? "pi"),
  });
  const history = usePromptHistory(box, text, setText);

  useEffect(() => settingsActions.loadModels(), []);
  useEffect(() => {
    if (item) {
      setModel(item.model);
      setEffort(item.effort);
      setMode(item.permissionMode);
      setFast(item.fast === true);
    }
  }, [item?.sessionId]);
  useEffect(() => {
    box.current?.focus();
  }, [item?.sessionId, draft?.projectPath]);
  useEffect(() => {
    if (offer !== null) {
      setText(offer.text);
      box.current?.focus();
    }
  }, [offer]);

  const row = useMemo(() => models?.find((m) => m.id === model), [models, model]);
  // The same model id can come from more than one provider: the menu says whose.
  const byProvider = useMemo(() => {
    const groups = new Map<string, NonNullable<typeof models>>();
    for (const m of models ?? []) groups.set(m.provider, [...(groups.get(m.provider) ?? []), m]);
    return [...groups];
  }, [models]);
  const efforts = row?.efforts ?? [];
  const fastOn = fast && !!row?.fast && !row.fast.unavailable;
  useEffect(() => sessionActions.showChoice({ model, effort, permissionMode: mode, fast: fastOn }), [model, effort, mode, fastOn]);

  const send = async () => {
    const prompt = text;
    if (!prompt.trim() || sending || noAgent || sandboxNeed) return;
    writeLocal("composer.model", model);
    writeLocal("composer.mode", mode);
    agentActions.sent(item?.sessionId ?? draft?.sessionId ?? "");
    const taken = await sessionActions.send(prompt, { model, effort, permissionMode: mode, fast: fastOn }, attachments);
    if (taken) {
      setText((now) => (now === prompt ? "" : now));
      attached.clear();
      setAttachError(null);
      setTypingPath(null);
    }
  };

  // A transcript joins what is already written, for the user to edit.
  const dictated = useCallback((spoken: string) => {
    setText((now) => (now.trim() ? `${now.replace(/\s+$/, "")} ${spoken}` : spoken));
    box.current?.focus();
  }, []);

  const attach = async () => {
    setAttachError(null);
    try {
      const chosen = await application.chooseFiles("Attach files", item?.cwd ?? draft?.projectPath);
      // A browser tab has no chooser of its own (it answers as if cancelled): the path is typed.
      if (chosen === null && backend() !== "webkit") {
        setTypingPath("");
        return;
      }
      await attached.add(chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen]);
    } catch (error) {
      setAttachError(errorSentence(error));
    }
  };

  // The tab's chooser: the typed file counts as chosen once the core has it.
  const chooseTyped = async (path: string) => {
    setAttachError(null);
    try {
      await attached.add(await application.chooseTypedFiles([path]));
      setTypingPath(null);
      box.current?.focus();
    } catch (error) {
      setAttachError(errorSentence(error));
    }
  };

  useActions(
    () => [
      { id: "session.attach", title: "Attach files…", group: "Sessions", shortcut: "Ctrl+Shift+A", inFields: true, run: () => void attach() },
      { id: "session.interrupt", title: "Interrupt the turn", group: "Sessions", shortcut: "Ctrl+.", inFields: true, run: () => working && void sessionActions.interrupt() },
      // Escape anywhere in the window while the turn runs, unless something
      // nearer (a menu, a list, the terminal) took it first.
      ...(working ? [{ id: "session.interrupt-escape", title: "Interrupt the turn", group: "Sessions", shortcut: "Escape", inFields: true, run: () => void sessionActions.interrupt() }] : []),
      { id: "session.focus", title: "Write a prompt", group: "Sessions", shortcut: "Ctrl+L", inFields: true, run: () => box.current?.focus() },
    ],
    [working],
  );

  return (
    <div
      className="composer"
      onDragOver={(event) => event.dataTransfer.types.includes("Files") && event.preventDefault()}
      onDrop={(event) => {
        const pictures = [...event.dataTransfer.files].filter((file) => file.type.startsWith("image/"));
        const paths = droppedPaths(event.dataTransfer.getData("text/uri-list"));
        if (pictures.length === 0 && paths.length === 0) return;
        event.preventDefault();
        if (paths.length > 0) void attached.add(paths);
        else for (const picture of pictures) void attached.addPicture(picture);
      }}
    >
      {queued.length > 0 && (
        <ul className="queued-list" aria-label="Queued prompts">
          {queued.map((q) => (
            <li key={q.id} className="queued-item">
              <span className="queued-mark">Queued</span>
              <span className="queued-text">{q.text}</span>
              <Button size="sm" variant="ghost" onClick={() => void sessionActions.sendQueuedNow(q.id)}>
                Send now
              </Button>
              <IconButton label="Cancel the queued prompt" icon={<X size={13} />} onClick={() => void sessionActions.cancelQueued(q.id)} />
            </li>
          ))}
        </ul>
      )}
      <AgentNotice />
      <ModelSetupNotice />
      <DictationStrip onText={dictated} owner={item?.sessionId ?? draft?.sessionId ?? null} />
      <div className="composer-box">
        {(attachments.length > 0 || typingPath !== null) && (
          <ul className="attachments" aria-label="Attachments">
            {attachments.map((path) => {
              const info = attached.infos[path];
              return (
                <li key={path} className="attachment mono" title={path}>
                  {info?.preview && <img className="attachment-thumb" src={info.preview} alt="" />}
                  {attached.label(path)}
                  <IconButton label={`Remove ${attached.label(path)}`} icon={<X size={11} />} onClick={() => attached.remove(path)} />
                </li>
              );
            })}
            {typingPath !== null && (
              <li className="attachment-typed">
                <input
                  className="input"
                  autoFocus
                  aria-label="Path of the file to attach"
                  placeholder="/path/to/file, then Enter"
                  value={typingPath}
                  onChange={(event) => setTypingPath(event.target.value)}
                  onKeyDown={(event) => {
                    if (event.key === "Enter") {
                      event.preventDefault();
                      const path = typingPath.trim();
                      if (path) void chooseTyped(path);
                      else setTypingPath(null);
                    } else if (event.key === "Escape") {
                      event.preventDefault();
                      setTypingPath(null);
                      box.current?.focus();
                    }
                  }}
                />
              </li>
            )}
          </ul>
        )}
        {skill.menu ?? slash.menu ?? mention.menu}
        <textarea
          ref={box}
          className="composer-input"
          aria-label="Prompt"
          placeholder={working ? "Queue a follow-up for when this turn ends…" : draft ? "What should the agent do?" : "Reply to the agent…"}
          rows={3}
          value={text}
          onChange={(event) => {
            history.typed();
            setText(event.target.value);
            // The agent starts while the prompt is written; a draft's only
            // when it will work in the project folder itself.
            const choice = { model, effort, permissionMode: mode, fast: fastOn };
            const ready = event.target.value.trim() !== "" && !noAgent;
            if (ready && draft && !draft.useWorktree && !draft.sandbox) agentActions.prepare(draft.sessionId, choice, draft.projectPath);
            else if (ready && !draft && item && !working) agentActions.prepare(item.sessionId, choice);
          }}
          onPaste={(event) => {
            const picture = [...event.clipboardData.items].find((entry) => entry.kind === "file" && entry.type.startsWith("image/"))?.getAsFile();
            if (!picture) return;
            event.preventDefault();
            void attached.addPicture(picture);
          }}
          onKeyUp={() => {
            mention.onCaret();
            skill.onCaret();
            slash.onCaret();
          }}
          onClick={() => {
            mention.onCaret();
            skill.onCaret();
            slash.onCaret();
          }}
          onFocus={mention.onFocus}
          onKeyDown={(event) => {
            if (skill.onKeyDown(event) || slash.onKeyDown(event) || mention.onKeyDown(event) || history.onKeyDown(event)) return;
            if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
              event.preventDefault();
              void send();
            }
          }}
        />
        <div className="composer-bar">
          <IconButton label="Attach files" shortcut="Ctrl+Shift+A" icon={<Paperclip size={14} />} onClick={() => void attach()} />
          <DictationButton onText={dictated} owner={item?.sessionId ?? draft?.sessionId ?? null} />
          <select className="input composer-select" aria-label="Model" title={row ? `${row.label} from ${row.provider}` : undefined} value={model} onChange={(event) => setModel(event.target.value)}>
            <option value="">Default model</option>
            {model && !row && <option value={model}>{model}</option>}
            {byProvider.map(([provider, rows]) => (
              <optgroup key={provider} label={provider}>
                {rows.map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.label}
                  </option>
                ))}
              </optgroup>
            ))}
          </select>
          <select
            className="input composer-select"
            aria-label="Effort"
            value={effort ?? ""}
            onChange={(event) => setEffort((event.target.value || null) as Effort | null)}
            disabled={efforts.length === 0}
          >
            <option value="">Default effort</option>
            {efforts.map((e) => (
              <option key={e} value={e}>
                {e}
              </option>
            ))}
          </select>
          <select
            className="input composer-select"
            aria-label="Permission mode"
            value={sandboxed ? "bypassPermissions" : mode}
            disabled={sandboxed}
            title={sandboxed ? "A sandboxed session runs in its isolated autonomy mode" : kPermissionModes.find((m) => m.id === mode)?.hint}
            onChange={(event) => setMode(event.target.value as PermissionMode)}
          >
            {kPermissionModes.map((m) => (
              <option key={m.id} value={m.id} title={m.hint}>
                {m.label}
              </option>
            ))}
          </select>
          {row?.fast && (
            <label className="composer-check" title={row.fast.unavailable ? "The provider refused the fast tier in this run." : "A faster, dearer tier of this model"}>
              <input type="checkbox" checked={fast && !row.fast.unavailable} disabled={row.fast.unavailable} onChange={(event) => setFast(event.target.checked)} />
              Fast
            </label>
          )}
          {draft && (
            <label className="composer-check">
              <input type="checkbox" checked={draft.useWorktree} onChange={(event) => sessionActions.setDraftWorktree(event.target.checked)} />
              In a new worktree
            </label>
          )}
          {draft && (
            <label className="composer-check" title="A private copy of the project, apart from your checkout; its work lands on a branch of its own">
              <input type="checkbox" checked={draft.sandbox ?? false} onChange={(event) => sessionActions.setDraftSandbox(event.target.checked)} />
              Run in a sandbox
            </label>
          )}
          <span className="composer-spacer" />
          {working && (
            <Button size="sm" icon={<CircleStop size={13} />} onClick={() => void sessionActions.interrupt()} title="Interrupt (Esc, Ctrl+.)">
              Interrupt
            </Button>
          )}
          <Button
            size="sm"
            variant="primary"
            icon={<ArrowUp size={13} />}
            busy={sending}
            disabled={!text.trim() || noAgent || sandboxNeed !== null}
            onClick={() => void send()}
            title={sandboxNeed?.text ?? (working ? "Queue (Enter)" : "Send (Enter)")}
          >
            {working ? "Queue" : "Send"}
          </Button>
        </div>
      </div>
      <ErrorText>{sendError ?? attachError ?? attached.error}</ErrorText>
      {modelsError && !models && <p className="composer-note faint">{modelsError}</p>}
      {draft?.useWorktree && !draft.sandbox && <WorktreeStart project={draft.projectPath} />}
    </div>
  );
});

// Which commit a new worktree starts from, said before the send: the
// checkout's newer commits are not in it.
function WorktreeStart({ project }: { project: string }) {
  const [start, setStart] = useState<{ base: string | null; branch: string | null; left: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setStart(null);
    setError(null);
    checkoutActions.worktreeStart(project).then(
      (read) => live && setStart(read),
      (failure) => live && setError(errorSentence(failure)),
    );
    return () => {
      live = false;
    };
  }, [project]);
  if (error) return <p className="composer-note faint">{error}</p>;
  if (!start) return null;
  const commits = start.left === 1 ? "1 commit" : `${start.left} commits`;
  return (
    <p className="composer-note faint" role="note" aria-label="Worktree start">
      {start.base ? (
        <>
          The new worktree starts from <span className="mono">{start.base}</span>
          {start.left > 0 ? `, without the ${commits} of ${start.branch ?? "your checkout"} that ${start.left === 1 ? "is" : "are"} not on it.` : "."}
        </>
      ) : (
        "The new worktree starts from the commit your checkout is on."
      )}
    </p>
  );
}
