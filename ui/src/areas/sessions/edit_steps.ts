// The steps of the prompt editor's own undo and redo: every change of the
// text is a step, and typing in quick succession is one.

// Typing within this long of the last keystroke joins its step.
const kJoinMs = 1000;
const kMaxSteps = 200;

export interface EditState {
  text: string;
  caret: number;
}

export class EditHistory {
  private steps: EditState[];
  private at = 0;
  private lastTypedAt: number | null = null;

  constructor(text = "") {
    this.steps = [{ text, caret: text.length }];
  }

  // `typed`: the user typed the change (else the page made it).
  record(text: string, caret: number, typed: boolean, now: number) {
    if (this.steps[this.at].text === text) return;
    this.steps.length = this.at + 1;
    const joins = typed && this.at > 0 && this.lastTypedAt !== null && now - this.lastTypedAt < kJoinMs;
    this.lastTypedAt = typed ? now : null;
    if (joins) {
      this.steps[this.at] = { text, caret };
      return;
    }
    this.steps.push({ text, caret });
    if (this.steps.length > kMaxSteps) this.steps.shift();
    this.at = this.steps.length - 1;
  }

  undo(): EditState | null {
    if (this.at === 0) return null;
    this.lastTypedAt = null;
    return this.steps[--this.at];
  }

  redo(): EditState | null {
    if (this.at === this.steps.length - 1) return null;
    this.lastTypedAt = null;
    return this.steps[++this.at];
  }
}
