import { forwardRef, useId, type InputHTMLAttributes, type ReactNode, type Ref, type TextareaHTMLAttributes } from "react";
import { FolderOpen } from "lucide-react";
import { Button } from "./Button";
import "./controls.css";

export const TextInput = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement> & { mono?: boolean }>(
  function TextInput({ className, mono, ...rest }, ref) {
    return <input ref={ref} className={`input${mono ? " mono" : ""}${className ? ` ${className}` : ""}`} {...rest} />;
  },
);

export const TextArea = forwardRef<HTMLTextAreaElement, TextareaHTMLAttributes<HTMLTextAreaElement>>(
  function TextArea({ className, ...rest }, ref) {
    return <textarea ref={ref} className={`input textarea${className ? ` ${className}` : ""}`} {...rest} />;
  },
);

// A labelled control in a form: label above, hint or error below.
export function Field({
  label,
  hint,
  error,
  children,
}: {
  label: string;
  hint?: ReactNode;
  error?: string | null;
  children: (id: string, describedBy: string | undefined) => ReactNode;
}) {
  const id = useId();
  const noteId = `${id}-note`;
  return (
    <div className="field">
      <label htmlFor={id} className="field-label">
        {label}
      </label>
      {children(id, hint || error ? noteId : undefined)}
      {error ? (
        <p id={noteId} className="field-error" role="alert">
          {error}
        </p>
      ) : hint ? (
        <p id={noteId} className="field-hint">
          {hint}
        </p>
      ) : null}
    </div>
  );
}

// A path typed in full, with "Choose…" for the system's chooser where there
// is one (`onChoose` absent: none, as in a browser tab).
export function PathField({
  label,
  hint,
  error,
  value,
  onChange,
  onChoose,
  placeholder,
  autoFocus,
  inputRef,
}: {
  label: string;
  hint?: ReactNode;
  error?: string | null;
  value: string;
  onChange: (value: string) => void;
  onChoose?: () => void;
  placeholder?: string;
  autoFocus?: boolean;
  inputRef?: Ref<HTMLInputElement>;
}) {
  return (
    <Field label={label} hint={hint} error={error}>
      {(id, describedBy) => (
        <div className="path-row">
          <TextInput
            ref={inputRef}
            id={id}
            mono
            autoFocus={autoFocus}
            spellCheck={false}
            autoComplete="off"
            placeholder={placeholder}
            value={value}
            aria-describedby={describedBy}
            aria-invalid={error ? true : undefined}
            onChange={(event) => onChange(event.target.value)}
          />
          {onChoose && (
            <Button icon={<FolderOpen size={14} />} onClick={onChoose}>
              Choose…
            </Button>
          )}
        </div>
      )}
    </Field>
  );
}
