import { Component, type ErrorInfo, type ReactNode } from "react";
import { Button } from "./Button";
import "./controls.css";

interface Props {
  // What the failed part is, in the sentence ("the conversation").
  name: string;
  // A new key (another session, project or view) draws the part afresh.
  resetKey?: unknown;
  // For parts that float over the window (dialogs, the status line): the
  // sentence floats in a corner instead.
  floating?: boolean;
  // Reads the part's data again before it is drawn anew: data it could not
  // draw would fail again.
  onRetry?: () => void;
  // Told when the part fails, so data it could not draw is not kept for
  // another time.
  onFailed?: () => void;
  children: ReactNode;
}

interface State {
  error: Error | null;
  where: string;
}

// Keeps a fault while drawing one part of the window in that part: it says
// so in its place, with the error for a report, and the rest of the window
// goes on working.
export class ViewBoundary extends Component<Props, State> {
  state: State = { error: null, where: "" };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    this.setState({ where: info.componentStack ?? "" });
    console.error(`[ui] ${this.props.name} failed to draw:`, error);
    this.props.onFailed?.();
  }

  componentDidUpdate(previous: Props) {
    if (this.state.error && previous.resetKey !== this.props.resetKey) this.setState({ error: null, where: "" });
  }

  render() {
    const { error, where } = this.state;
    if (!error) return this.props.children;
    // Chromium's stack opens with the name and message; other engines' does not.
    const head = `${error.name}: ${error.message}`;
    const stack = error.stack ?? "";
    const report = [stack.startsWith(head) ? "" : head, stack, where.trim()].filter(Boolean).join("\n\n");
    return (
      <PartFailed
        sentence={`Quorvel could not draw ${this.props.name}; the rest of the window still works.`}
        report={report}
        floating={this.props.floating}
        onRetry={() => {
          this.props.onRetry?.();
          this.setState({ error: null, where: "" });
        }}
      />
    );
  }
}

// A part of the window that failed, in its place: the sentence, Try again,
// and the error for a report.
export function PartFailed({ sentence, report, floating, onRetry }: { sentence: string; report: string; floating?: boolean; onRetry: () => void }) {
  return (
    <div className={floating ? "view-failed floating" : "view-failed"} role="alert">
      <p className="view-failed-title">{sentence}</p>
      <div className="view-failed-actions">
        <Button size="sm" onClick={onRetry}>
          Try again
        </Button>
      </div>
      <details className="view-failed-report">
        <summary>The error, for a report</summary>
        <pre className="mono">{report}</pre>
      </details>
    </div>
  );
}
