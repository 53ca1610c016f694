import { Fragment, useEffect, useState, type ReactNode } from "react";
import { ChevronDown, ChevronRight } from "lucide-react";
import { ErrorText, Spinner } from "../../components/Notice";
import type { SessionItem } from "../../client/commands";
import type { CheckFinding, JudgementCalibration, NamedCount, QuestionCalibration, SessionJudgements } from "../../client/workflows";
import { useStore } from "../../app/store";
import { ago } from "../git/HistoryPane";
import { CodeText } from "./CodeText";
import { ReportSessionPicker, useReportSession } from "./LessonsPane";
import { answerKind, answerText, findingLabel, share, statistic } from "./reports";
import { reportActions, reportsStore, type Loaded } from "./reports_store";

// How the project's checks and the intake's judgements serve the agents:
// checks that teach nothing, what the intake asked about this task, and
// how well each question's answers have predicted what happened.
export function HealthPane({ sessions }: { sessions: SessionItem[] }) {
  const sessionId = useReportSession(sessions);
  const checks = useStore(reportsStore, (s) => s.checks);
  const judgements = useStore(reportsStore, (s) => s.judgements);
  const calibration = useStore(reportsStore, (s) => s.calibration);

  useEffect(() => {
    void reportActions.loadHealth(sessionId);
  }, [sessionId]);

  return (
    <div className="wf-report">
      {sessions.length > 0 && (
        <div className="wf-toolbar">
          <ReportSessionPicker sessions={sessions} value={sessionId} label="Task" />
        </div>
      )}
      <div className="wf-report-body">
        <section aria-label="Check health">
          <h3 className="wf-heading">Checks</h3>
          {sessionId ? (
            <Reply loaded={checks} sessionId={sessionId} reading="Reading the check history…">
              {(value) => <Checks findings={value} />}
            </Reply>
          ) : (
            <p className="faint">The check history comes from the workflow runs of a session; this project has none yet.</p>
          )}
        </section>
        <section aria-label="Judgements of this task">
          <h3 className="wf-heading">Judgements of this task</h3>
          {sessionId ? (
            <Reply loaded={judgements} sessionId={sessionId} reading="Reading the judgements…">
              {(value) => <Judgements stats={value} />}
            </Reply>
          ) : (
            <p className="faint">The intake judges the tasks of a session; this project has none yet.</p>
          )}
        </section>
        <section aria-label="Calibration">
          <h3 className="wf-heading">Calibration of every task's judgements</h3>
          <Reply loaded={calibration} sessionId={null} reading="Calibrating the judgements…">
            {(value) => <Calibration view={value} />}
          </Reply>
        </section>
      </div>
    </div>
  );
}

function Reply<T>({ loaded, sessionId, reading, children }: { loaded: Loaded<T>; sessionId: string | null; reading: string; children: (value: T) => ReactNode }) {
  const mine = loaded.sessionId === sessionId;
  if (mine && loaded.error && loaded.value === undefined) return <ErrorText>{loaded.error}</ErrorText>;
  if (!mine || loaded.value === undefined) return <Spinner label={reading} />;
  return (
    <>
      {children(loaded.value)}
      <ErrorText>{loaded.error}</ErrorText>
    </>
  );
}

function Checks({ findings }: { findings: CheckFinding[] }) {
  if (findings.length === 0)
    return <p className="faint">No check of this checkout flips, nearly always fails or has never failed in its recent runs.</p>;
  return (
    <ul className="wf-health-checks" aria-label="Check findings">
      {findings.map((f) => {
        const [word, tone] = findingLabel(f.finding);
        return (
          <li key={f.command}>
            <div className="wf-health-line">
              <span className={`badge wf-badge tone-${tone}`}>{word}</span>
              <span className="mono wf-health-command" title={f.command}>
                {f.command}
              </span>
              <span className="faint mono">
                {f.failures}/{f.runs} failed
              </span>
            </div>
            <p className="wf-health-text">
              <CodeText text={f.text} />
            </p>
          </li>
        );
      })}
    </ul>
  );
}

function Counts({ label, counts }: { label: string; counts: NamedCount[] }) {
  if (counts.length === 0) return null;
  return (
    <div className="wf-counts">
      <span className="wf-counts-label faint">{label}</span>
      <ul aria-label={label}>
        {counts.map((c) => (
          <li key={c.name}>
            <span>{c.name}</span>
            <span className="mono faint">{c.count}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

function Judgements({ stats }: { stats: SessionJudgements }) {
  if (stats.total === 0 && stats.latest.length === 0) return <p className="faint">The intake has asked nothing about this task yet.</p>;
  return (
    <>
      <p>{stats.total === 1 ? "1 occasion" : `${stats.total} occasions`} on which the intake judged this task or its runs.</p>
      <div className="wf-counts-row">
        <Counts label="By hook" counts={stats.byHook} />
        <Counts label="By backend" counts={stats.byBackend} />
        <Counts label="About" counts={stats.byPath} />
      </div>
      {stats.latest.length > 0 && (
        <table className="wf-table wf-judgements" aria-label="Latest judgements">
          <thead>
            <tr>
              <th>When</th>
              <th>Hook</th>
              <th>Question</th>
              <th>Answer</th>
              <th>Backend</th>
              <th>Took</th>
            </tr>
          </thead>
          <tbody>
            {stats.latest.map((row, i) => (
              <tr key={`${row.at}-${row.question}-${i}`}>
                <td className="faint" title={new Date(row.at).toLocaleString()}>
                  {ago(new Date(row.at).toISOString())}
                </td>
                <td className="mono">{row.hook}</td>
                <td className="mono" title={row.subject}>
                  {row.question}
                </td>
                <td>{answerText(row)}</td>
                <td title={row.model ?? undefined}>{row.backend}</td>
                <td className="mono">{row.latencyMs !== null ? `${row.latencyMs} ms` : "—"}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </>
  );
}

function Histogram({ bins }: { bins: number[] }) {
  const top = Math.max(1, ...bins);
  return (
    <span className="wf-histogram" role="img" aria-label={`Answers by tenths: ${bins.join(", ")}`}>
      {bins.map((n, i) => (
        <span key={i} style={{ height: `${Math.max(n > 0 ? 12 : 0, (n / top) * 100)}%` }} />
      ))}
    </span>
  );
}

function Calibration({ view }: { view: JudgementCalibration }) {
  const [open, setOpen] = useState<string | null>(null);
  if (view.questions.length === 0) return <p className="faint">No judgement has been recorded yet.</p>;
  return (
    <>
      <p className="faint">
        {view.rows} judgements examined{view.truncated ? ", the newest 50,000 only" : ""}.
      </p>
      <table className="wf-table wf-calibration" aria-label="Questions">
        <thead>
          <tr>
            <th>Question</th>
            <th>Answers</th>
            <th>Spread</th>
            <th>Threshold</th>
            <th>Fired</th>
            <th>Outcomes</th>
            <th title="Brier score: 0 is a perfect forecast">Brier</th>
          </tr>
        </thead>
        <tbody>
          {view.questions.map((q) => {
            const key = `${q.hook}/${q.question}`;
            const expanded = open === key;
            return (
              <Fragment key={key}>
                <tr className="wf-calibration-row">
                  <td>
                    <button type="button" className="wf-disclosure" aria-expanded={expanded} onClick={() => setOpen(expanded ? null : key)}>
                      {expanded ? <ChevronDown size={12} aria-hidden /> : <ChevronRight size={12} aria-hidden />}
                      <span className="mono">{q.question}</span>
                      <span className="faint"> · {q.hook}</span>
                    </button>
                  </td>
                  <td className="mono">{q.count}</td>
                  <td>
                    {q.histogram.some((n) => n > 0) || Object.keys(q.choices).length === 0 ? (
                      <Histogram bins={q.histogram} />
                    ) : (
                      <span className="faint wf-choices">
                        {Object.entries(q.choices)
                          .sort((a, b) => b[1] - a[1])
                          .map(([choice, n]) => `${choice} ${n}`)
                          .join(" · ")}
                      </span>
                    )}
                  </td>
                  <td className="mono">
                    {q.threshold === null ? "—" : `${q.firesAbove ? ">" : "<"} ${statistic(q.threshold)}`}
                    {q.suggestedThreshold !== null && q.suggestedThreshold !== q.threshold && (
                      <span className="faint" title="Suggested threshold">
                        {" "}
                        → {statistic(q.suggestedThreshold)}
                      </span>
                    )}
                  </td>
                  <td className="mono">{q.fired}</td>
                  <td className="mono" title={q.outcomeLabel ?? undefined}>
                    {q.outcomes}
                  </td>
                  <td className="mono">{statistic(q.brier)}</td>
                </tr>
                {expanded && (
                  <tr className="wf-calibration-more">
                    <td colSpan={7}>
                      <QuestionDetail q={q} />
                    </td>
                  </tr>
                )}
              </Fragment>
            );
          })}
        </tbody>
      </table>
    </>
  );
}

function QuestionDetail({ q }: { q: QuestionCalibration }) {
  const choices = Object.entries(q.choices);
  return (
    <div className="wf-question">
      <p>
        Asks for {answerKind(q.kind)} · mean {statistic(q.mean)} · {q.nearThreshold} near the threshold · {q.uncalibrated} answered by another backend · {q.cached} from the cache · last{" "}
        {ago(new Date(q.lastAt).toISOString())}
        {q.models.length > 0 && <> · {q.models.join(", ")}</>}
      </p>
      {q.outcomeLabel && (
        <p>
          {q.outcomes === 1 ? "1 answer" : `${q.outcomes} answers`} settled against “{q.outcomeLabel}”: it happened after {share(q.firedTrue)} of those that fired and{" "}
          {share(q.quietTrue)} of the quiet ones.
        </p>
      )}
      {choices.length > 0 && (
        <p>
          Choices:{" "}
          {choices.map(([choice, n], i) => (
            <span key={choice}>
              {i > 0 && ", "}
              <span className="mono">{choice}</span> {n}
            </span>
          ))}
        </p>
      )}
      {q.reliability.length > 0 && (
        <table className="wf-table wf-reliability" aria-label="Reliability">
          <thead>
            <tr>
              <th>Predicted</th>
              <th>Answers</th>
              <th>Mean predicted</th>
              <th>Observed</th>
            </tr>
          </thead>
          <tbody>
            {q.reliability.map((bin) => (
              <tr key={bin.lo}>
                <td className="mono">
                  {statistic(bin.lo)}–{statistic(bin.hi)}
                </td>
                <td className="mono">{bin.count}</td>
                <td className="mono">{statistic(bin.predicted)}</td>
                <td className="mono">{statistic(bin.observed)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}
