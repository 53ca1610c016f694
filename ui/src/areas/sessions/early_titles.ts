// A new session's generated title can come before the send's reply, whose
// row was read before the title was stored. The titles seen are kept here
// (the latest few) and laid over a row when it comes; a session is titled
// once, so what waits here is never older than that row.
export class EarlyTitles {
  private readonly titles = new Map<string, string>();

  constructor(private readonly limit = 32) {}

  note(sessionId: string, title: string) {
    this.titles.delete(sessionId);
    this.titles.set(sessionId, title);
    if (this.titles.size > this.limit) this.titles.delete(this.titles.keys().next().value!);
  }

  // The row with the title that came before it, if one did; once only.
  apply<T extends { sessionId: string; title: string }>(row: T): T {
    const title = this.titles.get(row.sessionId);
    if (title === undefined) return row;
    this.titles.delete(row.sessionId);
    return { ...row, title };
  }
}
