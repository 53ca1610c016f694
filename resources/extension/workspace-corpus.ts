// The "workspace_corpus" tool: code search over the workspace's shared index, answered by the
// host. The request is plain JSON; every call passes the permission gate first, and the host lets
// the one operation that writes through only as the call its permission decision allowed.

import type { ExtensionAPI, ExtensionContext } from "@earendil-works/pi-coding-agent";
import { wellFormedValue } from "./workflow-runtime.mjs";

export const CORPUS_OPERATIONS = [
  "get_context", "corpus_status", "list_repositories", "search_code", "grep_code", "ask_code",
  "record_context_outcome", "trace_code",
];
export const CORPUS_CANCELLED = "Corpus query cancelled.";

// What each operation is for, as the agent reads it in the tool's description.
const CORPUS_PURPOSES: Record<string, string> = {
  get_context: "the evidence for one task across the workspace's repositories, bound to indexed commits, with the files this branch changed",
  corpus_status: "each repository's index state",
  list_repositories: "the repository names valid for filters",
  search_code: "one search per concern",
  grep_code: "structural pattern search",
  ask_code: "the passages to read for a conceptual question",
  record_context_outcome: "proposes a finding made from a get_context receipt",
  trace_code: "one file's (or symbol's) imports, users, tests and routes, which needs repository and path",
};

export function corpusTitle(operation: string, args: unknown): string {
  const argumentsObject = args && typeof args === "object" && !Array.isArray(args) ? args : {};
  return JSON.stringify(wellFormedValue({ quorvel: "workspace_corpus", operation, arguments: argumentsObject }));
}

/** The tool result for the host's answer: its text, and the answer as structure when it is an object. */
export function corpusResult(answer: unknown) {
  if (typeof answer !== "string") return { content: [{ type: "text" as const, text: CORPUS_CANCELLED }], details: {} };
  let structured: any;
  try {
    const parsed = JSON.parse(answer);
    if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) structured = parsed;
  } catch {
    structured = undefined;
  }
  if (!structured) structured = { text: answer };
  return { content: [{ type: "text" as const, text: answer }], details: structured, structuredContent: structured };
}

export function registerCorpusTool(pi: ExtensionAPI, _state: unknown): void {
  pi.registerTool({
    name: "workspace_corpus",
    label: "Workspace code search",
    description: `Search the workspace's shared, read-only code index across its repositories. Read the workspace-index skill before the first call of a task. Operations: ${CORPUS_OPERATIONS.map((operation) => `${operation} (${CORPUS_PURPOSES[operation]})`).join("; ")}.`,
    parameters: {
      type: "object",
      properties: {
        operation: { type: "string", enum: CORPUS_OPERATIONS },
        arguments: { type: "object" },
      },
      required: ["operation"],
    } as any,
    async execute(_id: string, params: any, signal: AbortSignal | undefined, _update: any, ctx: ExtensionContext) {
      if (!ctx.hasUI) return corpusResult(undefined);
      const answer = await ctx.ui.select(corpusTitle(String(params.operation ?? ""), params.arguments), ["Query"], { signal });
      return corpusResult(answer);
    },
  } as any);
}
