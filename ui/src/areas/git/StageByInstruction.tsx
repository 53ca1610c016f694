import { useState } from "react";
import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { Field, TextInput } from "../../components/Field";
import { ErrorText } from "../../components/Notice";
import type { StagingOutcome } from "../../client/commands";
import { navigate } from "../../app/router";
import { useSubmit } from "../../app/submit";
import { gitActions } from "./store";

const kNoClassifier = /^No classifier is configured for this project/;

// Stage by instruction: a sentence such as "only the logging changes";
// the project's classifier picks the unstaged hunks and files it names.
// The dialog then lists what was staged and what was left, or, when the
// classifier's answers were not calibrated, what it would have staged.
export function StageByInstructionDialog({ onClose }: { onClose: () => void }) {
  const [instruction, setInstruction] = useState("");
  const { busy, error, submit } = useSubmit();
  const [outcome, setOutcome] = useState<StagingOutcome | null>(null);

  const run = () => {
    setOutcome(null);
    return submit(async () => setOutcome(await gitActions.stageByInstruction(instruction)));
  };

  return (
    <Dialog
      title="Stage by instruction"
      onClose={onClose}
      onSubmit={() => void run()}
      width={560}
      footer={
        <>
          {error && kNoClassifier.test(error) && (
            <Button
              onClick={() => {
                onClose();
                navigate.settings("intake");
              }}
            >
              Open the classifier settings
            </Button>
          )}
          <Button onClick={onClose}>{outcome ? "Done" : "Cancel"}</Button>
          <Button type="submit" variant="primary" busy={busy}>
            Stage
          </Button>
        </>
      }
    >
      <Field label="What to stage" hint="For example: only the logging changes, or everything except the tests.">
        {(id, describedBy) => (
          <TextInput id={id} aria-describedby={describedBy} value={instruction} onChange={(event) => setInstruction(event.target.value)} placeholder="Say what to stage" />
        )}
      </Field>
      <ErrorText>{error}</ErrorText>
      {outcome && <StagingReport outcome={outcome} />}
    </Dialog>
  );
}

function StagingReport({ outcome }: { outcome: StagingOutcome }) {
  return (
    <div className="staging-report" aria-label="What was staged" role="region">
      {outcome.suggested && (
        <p className="staging-note">The classifier ({outcome.backend}) is not calibrated yet, so nothing was staged. This is what it would stage.</p>
      )}
      <h3 className="staging-heading">{outcome.suggested ? "Would stage" : "Staged"}</h3>
      {outcome.staged.length === 0 ? (
        <p className="faint">Nothing: no change matched the instruction.</p>
      ) : (
        <ul className="staging-list" aria-label={outcome.suggested ? "Would stage" : "Staged"}>
          {outcome.staged.map((file) => (
            <li key={file.path}>
              <span className="mono">{file.path}</span>
              <span className="faint">{file.hunksTotal === 1 ? "whole file" : `${file.hunksStaged} of ${file.hunksTotal} hunks`}</span>
            </li>
          ))}
        </ul>
      )}
      {outcome.skipped.length > 0 && (
        <>
          <h3 className="staging-heading">Left unstaged</h3>
          <ul className="staging-list" aria-label="Left unstaged">
            {outcome.skipped.map((path) => (
              <li key={path} className="mono">
                {path}
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}
