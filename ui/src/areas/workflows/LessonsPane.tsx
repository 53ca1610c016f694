import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import { GraduationCap } from "lucide-react";
import { Button } from "../../components/Button";
import { Kbd } from "../../components/Kbd";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import type { SessionItem } from "../../client/commands";
import type { Lesson } from "../../client/workflows";
import { useStore } from "../../app/store";
import { ago } from "../git/HistoryPane";
import { CodeText } from "./CodeText";
import { placeholderRange, reportSession } from "./reports";
import { reportActions, reportsStore } from "./reports_store";
import { workflowActions, workflowsStore } from "./store";

// The session whose checkout a report is of, shared with the runs' filter.
export function useReportSession(sessions: SessionItem[]): string | null {
  const held = useStore(workflowsStore, (s) => s.sessions);
  const filter = useStore(workflowsStore, (s) => s.sessionFilter);
  return reportSession(sessions, (id) => held[id]?.runs, filter);
}

export function ReportSessionPicker({ sessions, value, label }: { sessions: SessionItem[]; value: string | null; label: string }) {
  if (sessions.length === 0) return null;
  return (
    <label className="wf-filter wf-report-filter">
      <span className="faint">{label}</span>
      <select className="input" value={value ?? ""} onChange={(event) => workflowActions.filterSession(event.target.value || null)}>
        {sessions.map((s) => (
          <option key={s.sessionId} value={s.sessionId}>
            {s.title || `Task ${s.sessionId.slice(0, 8)}`}
            {s.worktreeName ? ` (${s.worktreeName})` : ""}
          </option>
        ))}
      </select>
    </label>
  );
}

// What the recent finished runs of a task's checkout kept running into,
// each with a proposed line for the project's guide: added (as edited) or
// dismissed from the keyboard.
export function LessonsPane({ sessions }: { sessions: SessionItem[] }) {
  const sessionId = useReportSession(sessions);
  const lessons = useStore(reportsStore, (s) => s.lessons);
  const list = useRef<HTMLUListElement>(null);

  useEffect(() => {
    if (sessionId) void reportActions.loadLessons(sessionId);
  }, [sessionId]);

  // Up and down move between the lessons' lines.
  const moveFocus = (from: HTMLElement, by: number) => {
    const fields = Array.from(list.current?.querySelectorAll<HTMLTextAreaElement>(".wf-lesson-line") ?? []);
    const at = fields.findIndex((f) => f === from);
    fields[Math.min(fields.length - 1, Math.max(0, at + by))]?.focus();
  };

  const shown = lessons.sessionId === sessionId ? lessons : null;
  const body = () => {
    if (!sessionId) return <EmptyState icon={<GraduationCap size={28} />} title="Lessons come from the workflow runs of a session; this project has none yet." />;
    if (shown?.error && !shown.value)
      return (
        <div className="view-error">
          <ErrorText>{shown.error}</ErrorText>
        </div>
      );
    if (!shown?.value)
      return (
        <div className="view-loading">
          <Spinner label="Reading the lessons…" />
        </div>
      );
    if (shown.value.length === 0)
      return (
        <EmptyState
          icon={<GraduationCap size={28} />}
          title="No lesson to settle: a problem shows up here once three recent finished runs of this checkout ran into it."
        />
      );
    return (
      <ul ref={list} className="wf-lessons" aria-label="Lessons">
        {shown.value.map((lesson) => (
          <LessonCard key={lesson.id} sessionId={sessionId} lesson={lesson} onMove={moveFocus} />
        ))}
      </ul>
    );
  };

  return (
    <div className="wf-report">
      {sessions.length > 0 && (
        <div className="wf-toolbar">
          <ReportSessionPicker sessions={sessions} value={sessionId} label="Checkout of" />
          {shown?.value && <span className="faint">{shown.value.length === 1 ? "1 lesson" : `${shown.value.length} lessons`}</span>}
        </div>
      )}
      <div className="wf-report-body">
        {sessionId && shown?.value && shown.value.length > 0 && (
          <p className="faint wf-report-intro">
            Problems the recent finished runs of this checkout had in common. Add the proposed line to the project's guide so the agents read it next time, or dismiss it:
            in a line, <Kbd keys="Enter" /> adds it, <Kbd keys="Ctrl+D" /> dismisses it, <Kbd keys="Escape" /> restores the proposal and <Kbd keys="ArrowUp" /> <Kbd keys="ArrowDown" />{" "}
            move between lessons.
          </p>
        )}
        {body()}
      </div>
    </div>
  );
}

function LessonCard({ sessionId, lesson, onMove }: { sessionId: string; lesson: Lesson; onMove: (from: HTMLElement, by: number) => void }) {
  const [line, setLine] = useState(lesson.proposal);
  const settling = useStore(reportsStore, (s) => s.settling);
  const error = useStore(reportsStore, (s) => (s.settleError?.id === lesson.id ? s.settleError.message : null));
  const field = useRef<HTMLTextAreaElement>(null);
  const placeholder = placeholderRange(line);
  // The field is as tall as its line wraps to, at whatever width.
  useLayoutEffect(() => {
    const el = field.current;
    if (!el) return;
    const fit = () => {
      el.style.height = "auto";
      el.style.height = `${el.scrollHeight + el.offsetHeight - el.clientHeight}px`;
    };
    fit();
    // A new width refits on the next frame, outside the observer's turn.
    let width = el.clientWidth;
    let frame = 0;
    const observer = new ResizeObserver(() => {
      if (el.clientWidth === width) return;
      width = el.clientWidth;
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(fit);
    });
    observer.observe(el);
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame);
    };
  }, [line]);

  // The next lesson takes the keyboard once this one has left the list.
  const settle = async (text: string | null) => {
    const card = field.current?.closest("li");
    const next = card?.nextElementSibling ?? card?.previousElementSibling;
    if (await reportActions.settle(sessionId, lesson, text)) next?.querySelector<HTMLTextAreaElement>(".wf-lesson-line")?.focus();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    // An empty line adds nothing; dismissing is its own key.
    if (event.key === "Enter") {
      if (line.trim() !== "") void settle(line);
    } else if (event.key === "d" && (event.ctrlKey || event.metaKey)) void settle(null);
    else if (event.key === "Escape" && line !== lesson.proposal) setLine(lesson.proposal);
    // The field holds one line, however it wraps: up and down leave it.
    else if (event.key === "ArrowDown") onMove(event.currentTarget, 1);
    else if (event.key === "ArrowUp") onMove(event.currentTarget, -1);
    else return;
    event.preventDefault();
  };

  return (
    <li className="wf-lesson" aria-label={`Lesson: ${lesson.key}`}>
      <div className="wf-lesson-head">
        <span className="wf-tag">{lesson.kind}</span>
        <span className="mono wf-lesson-key" title={lesson.key}>
          {lesson.key}
        </span>
        <span className="faint wf-lesson-when" title={new Date(lesson.lastAt).toLocaleString()}>
          {lesson.runs} runs · last {ago(new Date(lesson.lastAt).toISOString())}
        </span>
      </div>
      <p className="wf-lesson-evidence">
        <CodeText text={lesson.evidence} />
      </p>
      <div className="wf-lesson-edit">
        <textarea
          ref={field}
          className="input mono wf-lesson-line"
          aria-label="Guide line"
          rows={1}
          value={line}
          spellCheck={false}
          // One line: a pasted line break becomes a blank.
          onChange={(event) => setLine(event.target.value.replace(/\r?\n/g, " "))}
          onFocus={(event) => {
            // Typing replaces the placeholder straight away.
            const range = placeholderRange(event.target.value);
            if (range) event.target.setSelectionRange(range[0], range[1]);
          }}
          onKeyDown={onKeyDown}
        />
        <Button size="sm" variant="primary" busy={settling === lesson.id} disabled={settling !== null || line.trim() === ""} onClick={() => void settle(line)}>
          Add to the guide
        </Button>
        <Button size="sm" variant="ghost" disabled={settling !== null} onClick={() => void settle(null)}>
          Dismiss
        </Button>
      </div>
      {placeholder && (
        <p className="faint wf-lesson-hint">
          Replace <span className="mono">{line.slice(placeholder[0], placeholder[1])}</span> with the actual fix before adding the line.
        </p>
      )}
      <ErrorText>{error}</ErrorText>
    </li>
  );
}
