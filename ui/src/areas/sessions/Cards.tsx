import { useEffect, useRef, useState, type MutableRefObject } from "react";
import { HelpCircle, ShieldAlert } from "lucide-react";
import { Button } from "../../components/Button";
import { ErrorText } from "../../components/Notice";
import { Kbd } from "../../components/Kbd";
import { DiffView } from "../../components/DiffView";
import type { PermissionOption } from "../../client/commands";
import { useSubmit } from "../../app/submit";
import { field, type PermissionCard, type QuestionCard } from "./conversation";
import { sessionActions } from "./store";

function formatted(input: unknown): string {
  if (input === null || input === undefined) return "";
  if (typeof input === "string") return input;
  return JSON.stringify(input, null, 2);
}

// The product's name in the core's sentences is written for the log; the
// card shows it as a name.
export function plainWords(text: string): string {
  return text.replace(/\bquorvel\b/g, "Quorvel");
}

// What the call would do, as its user reads it: the command, the file and
// its change, or the arguments one per line.
function CallBody({ input }: { input: unknown }) {
  const command = field(input, "command", "cmd");
  if (command !== null)
    return (
      <pre className="card-input card-command mono" aria-label="Command">
        <span className="card-prompt" aria-hidden>
          ${" "}
        </span>
        {command}
      </pre>
    );
  const path = field(input, "path", "file_path", "filePath");
  const oldText = field(input, "oldText", "old_string", "oldString");
  const newText = field(input, "newText", "new_string", "newString") ?? field(input, "content");
  if (path !== null && newText !== null)
    return (
      <div className="card-file">
        <div className="card-path mono">{path}</div>
        <div className="card-diff">
          <DiffView oldText={oldText ?? ""} newText={newText} label={`Change to ${path}`} />
        </div>
      </div>
    );
  if (input && typeof input === "object" && !Array.isArray(input)) {
    const entries = Object.entries(input as Record<string, unknown>);
    if (entries.length === 0) return null;
    return (
      <dl className="card-args">
        {entries.map(([key, value]) => (
          <div key={key} className="card-arg">
            <dt>{key}</dt>
            <dd className="mono">{typeof value === "string" ? value : formatted(value)}</dd>
          </div>
        ))}
      </dl>
    );
  }
  return formatted(input) ? <pre className="card-input mono">{formatted(input)}</pre> : null;
}

// Buttons stand in this order of what they grant, whatever order they come in.
const kOptionOrder: PermissionOption["kind"][] = ["once", "session_rule", "always_rule", "always_directory", "switch_mode", "deny"];

export function orderedOptions(options: PermissionOption[]): PermissionOption[] {
  return [...options].sort((a, b) => kOptionOrder.indexOf(a.kind) - kOptionOrder.indexOf(b.kind));
}

// Chooses on a card by a key pressed outside it: true when the key chose.
export type CardKeys = MutableRefObject<((key: string) => boolean) | null>;

// A permission card: what the call would do, then why it is asked, and one
// button per option; a refusal may carry words for the agent. The number
// keys choose while the card has focus, and, through `keys`, while the
// conversation has it.
export function PermissionCardView({ card, autoFocus, keys }: { card: PermissionCard; autoFocus: boolean; keys?: CardKeys }) {
  const ref = useRef<HTMLDivElement>(null);
  const { busyWith: busy, error, submit } = useSubmit<string>({ holdOnSuccess: true });
  const [reason, setReason] = useState("");
  const options = orderedOptions(card.options);
  const denial = options.find((o) => o.behavior === "deny");
  const text = card.description ?? card.title ?? card.displayName ?? card.toolName;

  useEffect(() => {
    if (autoFocus) ref.current?.querySelector<HTMLElement>(".card-option")?.focus();
  }, [autoFocus]);

  const choose = (option: PermissionOption) =>
    submit(async () => {
      const why = option.behavior === "deny" ? reason.trim() || undefined : undefined;
      await sessionActions.respondPermission(card.requestId, option.id, why);
    }, option.id);
  // The option of a number key, "1" for the first.
  const byKey = (key: string): boolean => {
    const n = Number(key);
    if (busy || !Number.isInteger(n) || n < 1 || n > options.length) return false;
    void choose(options[n - 1]);
    return true;
  };
  const latest = useRef(byKey);
  latest.current = byKey;
  useEffect(() => {
    if (!keys) return;
    const chooser = (key: string) => latest.current(key);
    keys.current = chooser;
    return () => {
      if (keys.current === chooser) keys.current = null;
    };
  }, [keys]);

  return (
    <div
      ref={ref}
      className="card permission-card"
      role="group"
      aria-label={`Permission for ${card.displayName ?? card.toolName}`}
      onKeyDown={(event) => {
        if (event.target instanceof HTMLInputElement) return;
        if (byKey(event.key)) event.preventDefault();
      }}
    >
      <div className="card-head">
        <ShieldAlert size={14} />
        <span className="card-title">{plainWords(card.title ?? `Allow ${card.displayName ?? card.toolName}?`)}</span>
        <span className="card-tool mono">{card.toolName}</span>
      </div>
      <CallBody input={card.input} />
      <p className="card-text">{plainWords(text)}</p>
      {card.blockedPath && <p className="card-text faint mono">{card.blockedPath}</p>}
      {denial && (
        <input
          className="input card-reason"
          aria-label="Words for the agent with a refusal (optional)"
          placeholder="If you deny: tell the agent why, or what to do instead (optional)"
          value={reason}
          onChange={(event) => setReason(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter") {
              event.preventDefault();
              void choose(denial);
            }
          }}
        />
      )}
      <div className="card-options">
        {options.map((option, index) => (
          <Button
            key={option.id}
            size="sm"
            className="card-option"
            variant={index === 0 ? "primary" : option.behavior === "deny" ? "danger" : "default"}
            busy={busy === option.id}
            disabled={busy !== null}
            onClick={() => void choose(option)}
          >
            {option.label}
            {index < 9 && <Kbd keys={String(index + 1)} />}
          </Button>
        ))}
      </div>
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
  const { busy, error, submit: send } = useSubmit({ holdOnSuccess: true });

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
    await send(() => sessionActions.answerQuestions(card.requestId, map));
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
      onKeyDown={(event) => {
        const target = event.target as HTMLElement;
        const typing = target instanceof HTMLInputElement && target.type === "text";
        if (event.key === "Enter" && !(target instanceof HTMLButtonElement)) {
          event.preventDefault();
          void submit(false);
          return;
        }
        // With one question, its options answer to the number keys.
        const n = Number(event.key);
        const only = card.questions.length === 1 ? card.questions[0] : null;
        if (!typing && only && Number.isInteger(n) && n >= 1 && n <= only.options.length) {
          event.preventDefault();
          const label = only.options[n - 1].label;
          setAnswers((all) => {
            const current = all[only.question] ?? [];
            const next = only.multiSelect ? (current.includes(label) ? current.filter((l) => l !== label) : [...current, label]) : [label];
            return { ...all, [only.question]: next };
          });
        }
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
                  {card.questions.length === 1 && q.options.indexOf(option) < 9 && <Kbd keys={String(q.options.indexOf(option) + 1)} />}
                  {option.description && <span className="faint">{option.description}</span>}
                  {option.preview && <pre className="card-input mono">{option.preview}</pre>}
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
