import { useEffect } from "react";
import { ShieldCheck } from "lucide-react";
import { Button } from "../../components/Button";
import { EmptyState, ErrorText, Spinner } from "../../components/Notice";
import { useStore } from "../../app/store";
import { describeRule, rulesActions, rulesStore, type StandingRule } from "./store";
import "../../components/table.css";

function whereFrom(rule: StandingRule, projectName: (path: string) => string): string {
  if (rule.scope === "session") return `This session only: ${rule.sessionTitle ?? "a closed session"}`;
  return `Always, in ${projectName(rule.project)}`;
}

function same(a: StandingRule | null | undefined, b: StandingRule) {
  return !!a && JSON.stringify(a) === JSON.stringify(b);
}

// Every granted rule, of projects and of sessions, with what it allows and
// where it came from; Revoke removes one at once.
export function RulesSection({ projectName }: { projectName: (path: string) => string }) {
  const rules = useStore(rulesStore, (s) => s.rules);
  const error = useStore(rulesStore, (s) => s.error);
  const busy = useStore(rulesStore, (s) => s.busy);
  const removeError = useStore(rulesStore, (s) => s.removeError);
  useEffect(() => {
    void rulesActions.load();
  }, []);

  if (error) return <ErrorText>{error}</ErrorText>;
  if (!rules) return <Spinner label="Reading the rules…" />;
  if (rules.length === 0)
    return <EmptyState icon={<ShieldCheck size={28} />} title="No rules yet. A permission card's “Allow … this session” or “Always allow” adds one here." />;
  return (
    <table className="data-table" aria-label="Permission rules">
      <thead>
        <tr>
          <th>Allows</th>
          <th>Pattern</th>
          <th>From</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {rules.map((rule) => {
          const { tool, pattern } = describeRule(rule.rule);
          const key = JSON.stringify(rule);
          return [
            <tr key={key}>
              <td>{tool}</td>
              <td className="mono cell-wrap">{pattern}</td>
              <td className="cell-wrap" title={rule.project}>
                {whereFrom(rule, projectName)}
              </td>
              <td className="cell-actions">
                <Button size="sm" variant="ghost" busy={same(busy, rule)} onClick={() => void rulesActions.remove(rule)} aria-label={`Revoke ${tool.toLowerCase()} ${pattern}`}>
                  Revoke
                </Button>
              </td>
            </tr>,
            same(removeError?.rule, rule) ? (
              <tr key={`${key}-error`} className="row-error">
                <td colSpan={4}>
                  <ErrorText>{removeError!.message}</ErrorText>
                </td>
              </tr>
            ) : null,
          ];
        })}
      </tbody>
    </table>
  );
}
