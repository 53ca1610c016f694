import { useEffect, useRef, useState } from "react";
import { HelpCircle, ShieldAlert } from "lucide-react";
import { Button } from "../../components/Button";
import { ErrorText } from "../../components/Notice";
import { Kbd } from "../../components/Kbd";
import { errorSentence } from "../../client/transport";
import type { PermissionCard, QuestionCard } from "./conversation";
import { sessionActions } from "./store";

function preview(input: unknown): string {
  if (input === null || input === undefined) return "";
  if (typeof input === "string") return input;
  const record = input as Record<string, unknown>;
  for (const key of ["command", "path", "file_path", "url"]) if (typeof record[key] === "string") return record[key] as string;
  return JSON.stringify(input, null, 2);
}

// A permission card: the tool, what it wants to do and the options, chosen
// with a click or with the number keys while the card has focus. Deny asks
// for an optional reason first.
export function PermissionCardView({ card, autoFocus }: { card: PermissionCard; autoFocus: boolean }) {
  const ref = useRef<HTMLDivElement>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [denying, setDenying] = useState<string | null>(null);
  const [reason, setReason] = useState("");

  useEffect(() => {
    if (autoFocus) ref.current?.querySelector<HTMLElement>(".card-option")?.focus();
  }, [autoFocus]);

  const choose = async (optionId: string, why?: string) => {
    setBusy(optionId);
    setError(null);
    try {
      await sessionActions.respondPermission(card.requestId, optionId, why);
    } catch (reason) {
      setError(errorSentence(reason));
      setBusy(null);
    }
  };
  const pick = (index: number) => {
    const option = card.options[index];
    if (!option) return;
    if (option.behavior === "deny") setDenying(option.id);
    else void choose(option.id);
  };

  return (
    <div
      ref={ref}
      className="card permission-card"
      role="group"
      aria-label={`Permission for ${card.toolName}`}
      onKeyDown={(event) => {
        if (denying || event.target instanceof HTMLInputElement) return;
        const n = Number(event.key);
        if (Number.isInteger(n) && n >= 1 && n <= card.options.length) {
          event.preventDefault();
          pick(n - 1);
        }
      }}
    >
      <div className="card-head">
        <ShieldAlert size={14} />
        <span className="card-title">{card.title ?? `Allow ${card.toolName}?`}</span>
      </div>
      {card.description && <p className="card-text">{card.description}</p>}
      {preview(card.input) && <pre className="card-input mono">{preview(card.input)}</pre>}
      {card.blockedPath && <p className="card-text faint mono">{card.blockedPath}</p>}
      {card.reason && <p className="card-text faint">{card.reason}</p>}
      {denying ? (
        <form
          className="card-deny"
          onSubmit={(event) => {
            event.preventDefault();
            void choose(denying, reason.trim() || undefined);
          }}
        >
          <input
            className="input"
            autoFocus
            aria-label="Reason for the agent (optional)"
            placeholder="Tell the agent why, or what to do instead (optional)"
            value={reason}
            onChange={(event) => setReason(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === "Escape") {
                event.preventDefault();
                setDenying(null);
              }
            }}
          />
          <Button type="submit" variant="danger" size="sm" busy={busy === denying}>
            Deny
          </Button>
        </form>
      ) : (
        <div className="card-options">
          {card.options.map((option, index) => (
            <Button
              key={option.id}
              size="sm"
              className="card-option"
              variant={index === 0 ? "primary" : option.behavior === "deny" ? "danger" : "default"}
              busy={busy === option.id}
              disabled={busy !== null}
              onClick={() => pick(index)}
            >
              {option.label}
              {index < 9 && <Kbd keys={String(index + 1)} />}
            </Button>
          ))}
        </div>
      )}
      <ErrorText>{error}</ErrorText>
    </div>
  );
}

// The agent's questions: options as choices (or several, when it allows),
// free text where asked for; answered together, or skipped.
export function QuestionCardView({ card, autoFocus }: { card: QuestionCard; autoFocus: boolean }) {
  const ref = useRef<HTMLFormElement>(null);
  const [answers, setAnswers] = useState<Record<string, string[]>>({});
  const [texts, setTexts] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (autoFocus) ref.current?.querySelector<HTMLElement>("input, button")?.focus();
  }, [autoFocus]);

  const submit = async (skip: boolean) => {
    const map: Record<string, string> = {};
    if (!skip)
      for (const q of card.questions) {
        const chosen = [...(answers[q.question] ?? [])];
        const typed = texts[q.question]?.trim();
        if (typed) chosen.push(typed);
        if (chosen.length > 0) map[q.question] = chosen.join(", ");
      }
    setBusy(true);
    setError(null);
    try {
      await sessionActions.answerQuestions(card.requestId, map);
    } catch (reason) {
      setError(errorSentence(reason));
      setBusy(false);
    }
  };

  return (
    <form
      ref={ref}
      className="card question-card"
      aria-label="Questions from the agent"
      onSubmit={(event) => {
        event.preventDefault();
        void submit(false);
      }}
    >
      {card.questions.map((q, qi) => (
        <fieldset key={qi} className="question">
          <legend className="card-head">
            <HelpCircle size={14} />
            <span className="card-title">{q.header ? `${q.header}: ${q.question}` : q.question}</span>
          </legend>
          <div className="question-options">
            {q.options.map((option) => {
              const chosen = (answers[q.question] ?? []).includes(option.label);
              return (
                <label key={option.label} className="question-option">
                  <input
                    type={q.multiSelect ? "checkbox" : "radio"}
                    name={`q-${card.requestId}-${qi}`}
                    checked={chosen}
                    onChange={() =>
                      setAnswers((all) => {
                        const current = all[q.question] ?? [];
                        const next = q.multiSelect
                          ? chosen
                            ? current.filter((l) => l !== option.label)
                            : [...current, option.label]
                          : [option.label];
                        return { ...all, [q.question]: next };
                      })
                    }
                  />
                  <span>{option.label}</span>
                  {option.description && <span className="faint">{option.description}</span>}
                </label>
              );
            })}
          </div>
          {(q.freeText || q.options.length === 0) && (
            <input
              className="input"
              aria-label={`Answer to: ${q.question}`}
              placeholder="Your answer"
              value={texts[q.question] ?? ""}
              onChange={(event) => setTexts((all) => ({ ...all, [q.question]: event.target.value }))}
            />
          )}
        </fieldset>
      ))}
      <div className="card-options">
        <Button type="submit" size="sm" variant="primary" busy={busy}>
          Answer
        </Button>
        <Button size="sm" variant="ghost" disabled={busy} onClick={() => void submit(true)}>
          Skip
        </Button>
      </div>
      <ErrorText>{error}</ErrorText>
    </form>
  );
}
