import { useEffect, useState } from "react";
import { Copy, GitCompare } from "lucide-react";
import { Button } from "../../components/Button";
import { ErrorText, Spinner } from "../../components/Notice";
import type { CheckLine, DriftReport, GateReceipt, ReceiptFinding, RevertSummary, RunSummary, TierReason } from "../../client/workflows";
import { useStore } from "../../app/store";
import { say } from "../../app/status";
import { CodeText } from "./CodeText";
import { formatDuration, isActive, stageLabel, statusTone, verdictLabel } from "./runs";
import { detailStore, workflowActions } from "./store";

// A run's receipt: the checks that decided it, each gate with its findings,
// the risk tier and why, what reverting involves, and on request how the
// checkout has moved since the checks ran.
export function ReceiptPanel({ run }: { run: RunSummary }) {
  const d = useStore(detailStore, (s) => s);
  useEffect(() => {
    if (d.receipt === undefined && !d.receiptLoading && !d.receiptError) void workflowActions.loadReceipt(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [d.key, d.revision, d.receipt === undefined]);

  if (d.receiptError && !d.receipt)
    return (
      <div className="wf-panel">
        <ErrorText>{d.receiptError}</ErrorText>
        <Button size="sm" onClick={() => void workflowActions.loadReceipt(d.compared)}>
          Try again
        </Button>
      </div>
    );
  if (d.receipt === undefined) return <div className="wf-panel"><Spinner label="Reading the receipt…" /></div>;
  if (d.receipt === null) return <p className="wf-panel faint">An analysis reads and reports; it changes nothing, so it has no receipt.</p>;
  const receipt = d.receipt;
  const canCompare = d.revision === null && !isActive(run.status);
  return (
    <div className="wf-panel wf-receipt">
      <div className="wf-receipt-head">
        <span className={`wf-tier tier-${receipt.tier}`}>{tierWord(receipt.tier)} risk</span>
        <p className="wf-summary">
          <CodeText text={receipt.summary} />
        </p>
      </div>
      <Reasons reasons={receipt.tierReasons} />
      {receipt.recordedBeforeReceipts && <p className="faint">This run was recorded before gates kept receipts; only its final checks are known.</p>}

      <h3 className="wf-heading">Final checks</h3>
      <Checks checks={receipt.finalChecks} cut={receipt.finalChecksCut ?? 0} />

      <Findings title="Readings" findings={receipt.readings} />
      <Findings title="Missed" findings={receipt.misses} />

      {receipt.gates.length > 0 && (
        <>
          <h3 className="wf-heading">Gates</h3>
          {receipt.gates.map((gate, index) => (
            <Gate key={`${gate.attemptId}-${index}`} gate={gate} />
          ))}
        </>
      )}
      {receipt.gatesDropped > 0 && <p className="faint">{receipt.gatesDropped} older gate receipts are no longer kept.</p>}
      {receipt.skippedByReview > 0 && <p className="faint">{receipt.skippedByReview} paths were left out by the review policy.</p>}

      <h3 className="wf-heading">Reverting</h3>
      <Revert revert={receipt.revert} />

      {receipt.policy && (
        <>
          <h3 className="wf-heading">Review policy</h3>
          <p className="mono">{receipt.policy.path}</p>
          {receipt.policy.warnings.map((w) => (
            <p key={w} className="warning-text">
              {w}
            </p>
          ))}
        </>
      )}

      <h3 className="wf-heading">The checkout since</h3>
      {receipt.drift ? (
        <Drift drift={receipt.drift} />
      ) : (
        <p className="faint">{canCompare ? "Not compared yet." : "A run is compared with the checkout once it has finished, as it stands now."}</p>
      )}
      {canCompare && (
        <Button size="sm" icon={<GitCompare size={14} />} busy={d.receiptLoading} onClick={() => void workflowActions.loadReceipt(true)}>
          {receipt.drift ? "Compare again" : "Compare with the checkout"}
        </Button>
      )}
      {d.receiptError && <ErrorText>{d.receiptError}</ErrorText>}
    </div>
  );
}

function tierWord(tier: string): string {
  return tier.charAt(0).toUpperCase() + tier.slice(1);
}

function Reasons({ reasons }: { reasons: TierReason[] }) {
  if (reasons.length === 0) return null;
  return (
    <ul className="wf-reasons" aria-label="Why this tier">
      {reasons.map((r, i) => (
        <li key={i}>
          <CodeText text={r.text} />
          {r.path && <span className="mono faint"> {r.path}</span>}
        </li>
      ))}
    </ul>
  );
}

function Checks({ checks, cut }: { checks: CheckLine[]; cut: number }) {
  if (checks.length === 0) return <p className="faint">No check ran.</p>;
  return (
    <>
      <table className="wf-table wf-checks">
        <thead>
          <tr>
            <th>Check</th>
            <th>Verdict</th>
            <th>Before</th>
            <th>Exit</th>
            <th>Took</th>
          </tr>
        </thead>
        <tbody>
          {checks.map((c, i) => {
            const [word, tone] = verdictLabel(c.verdict);
            return (
              <tr key={`${c.command}-${i}`}>
                <td className="mono wf-cell-command" title={c.command}>
                  {c.command}
                  {c.kind !== "contract" && <span className="wf-tag">{c.kind}</span>}
                </td>
                <td>
                  <span className={`wf-word tone-${tone}`}>{word}</span>
                  {c.timedOut && <span className="wf-tag">timed out</span>}
                  {c.permissionDenied && <span className="wf-tag">denied</span>}
                </td>
                <td className="mono">{c.before ?? "—"}</td>
                <td className="mono">
                  {c.exit ?? "—"}
                  {c.rerunExit !== null && <span className="faint"> / {c.rerunExit}</span>}
                </td>
                <td>{c.durationMs !== null ? formatDuration(c.durationMs) : "—"}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {cut > 0 && <p className="faint">{cut} more checks are not listed.</p>}
    </>
  );
}

function Findings({ title, findings }: { title: string; findings: ReceiptFinding[] }) {
  if (findings.length === 0) return null;
  return (
    <>
      <h3 className="wf-heading">{title}</h3>
      <ul className="wf-findings" aria-label={title}>
        {findings.map((f, i) => (
          <li key={i}>
            <span className="wf-tag">{f.kind.replace(/_/g, " ")}</span>
            <CodeText text={f.text} />
          </li>
        ))}
      </ul>
    </>
  );
}

function Gate({ gate }: { gate: GateReceipt }) {
  const tone = statusTone(gate.outcome);
  return (
    <section className="wf-gate" aria-label={`${stageLabel(gate.stage)} gate`}>
      <header className="wf-gate-head">
        <span className={`wf-word tone-${tone}`}>{gate.outcome}</span>
        <span>{stageLabel(gate.stage)}</span>
        <span className={`wf-tier tier-${gate.tier}`}>{tierWord(gate.tier)}</span>
        <span className="faint">
          {gate.changedTotal === 1 ? "1 path changed" : `${gate.changedTotal} paths changed`}
          {gate.sourceWithoutTests && " · source changed without tests"}
        </span>
        <span className="faint wf-gate-time">{new Date(gate.at).toLocaleString()}</span>
      </header>
      {gate.facts.length > 0 && (
        <ul className="wf-findings" aria-label="Findings">
          {gate.facts.map((f, i) => (
            <li key={i}>
              <span className="wf-tag">{f.kind.replace(/_/g, " ")}</span>
              <CodeText text={f.text} />
            </li>
          ))}
          {(gate.factsCut ?? 0) > 0 && <li className="faint">{gate.factsCut} more findings are not listed.</li>}
        </ul>
      )}
      <Reasons reasons={gate.tierReasons} />
      {gate.checks.length > 0 && <Checks checks={gate.checks} cut={gate.checksCut?.length ?? 0} />}
      {gate.changed.length > 0 && (
        <ul className="wf-paths" aria-label="Changed paths">
          {gate.changed.map((p) => (
            <li key={p.path} className="mono">
              <span className={`wf-change wf-change-${p.change}`}>{p.change[0].toUpperCase()}</span>
              {p.path}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function Revert({ revert }: { revert: RevertSummary }) {
  const [copied, setCopied] = useState(false);
  const copy = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
    } catch {
      say("The clipboard is not available here; select the lines to copy them.", "error");
    }
  };
  return (
    <div className="wf-revert">
      <p>
        {revert.changedTotal === 1 ? "1 path changed" : `${revert.changedTotal} paths changed`}: {revert.addedTotal} added, {revert.modifiedTotal} modified,{" "}
        {revert.deletedTotal} deleted{revert.base && <span className="faint"> since <span className="mono">{revert.base.slice(0, 10)}</span></span>}.
      </p>
      {revert.restore ? (
        <div className="wf-code">
          <pre className="mono">{revert.restore}</pre>
          <Button size="sm" variant="ghost" icon={<Copy size={14} />} onClick={() => void copy(revert.restore ?? "")}>
            {copied ? "Copied" : "Copy"}
          </Button>
        </div>
      ) : null}
      {revert.restoreNote && (
        <p className="faint">
          <CodeText text={revert.restoreNote} />
        </p>
      )}
      {revert.more > 0 && <p className="faint">{revert.more} more paths are not listed.</p>}
      <p className="faint">
        After merge: <CodeText text={revert.afterMerge} />.
      </p>
      {revert.caution && (
        <p className="warning-text">
          <CodeText text={revert.caution} />
        </p>
      )}
    </div>
  );
}

function Drift({ drift }: { drift: DriftReport }) {
  if (!drift.compared)
    return (
      <p className="faint">
        <CodeText text={drift.why ?? "The checkout was not compared."} />
      </p>
    );
  const clean = drift.paths.length === 0 && !drift.headMoved;
  return (
    <div className="wf-drift">
      {clean ? (
        <p className="tone-good">The checkout still holds what the checks saw.</p>
      ) : (
        <>
          {drift.headMoved && (
            <p className="warning-text">
              The branch has moved since the checks ran
              {drift.earlierCommits !== null && drift.earlierCommits > 0 ? `, and ${drift.earlierCommits} earlier commits are not in it` : ""}.
            </p>
          )}
          {drift.paths.length > 0 && (
            <>
              <p>These files changed since the checks ran:</p>
              <ul className="wf-paths">
                {drift.paths.map((p) => (
                  <li key={p} className="mono">
                    {p}
                  </li>
                ))}
                {drift.more > 0 && <li className="faint">and {drift.more} more</li>}
              </ul>
            </>
          )}
        </>
      )}
      {drift.why && (
        <p className="faint">
          <CodeText text={drift.why} />
        </p>
      )}
      {drift.preRun.length > 0 && <p className="faint">Changed before the run began: {drift.preRun.join(", ")}</p>}
      {drift.uncompared > 0 && <p className="faint">{drift.uncompared} files could not be compared.</p>}
    </div>
  );
}

