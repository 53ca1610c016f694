// A session's conversation as one Markdown document, for saving: the
// prompts and replies as they read, each tool call in one line, notices and
// decisions as quotes. Reasoning and live previews are left out.
import { toolSummary, type Row } from "./conversation";

function fence(text: string, language = ""): string {
  // A fence longer than any run of backticks inside keeps the text whole.
  const longest = Math.max(2, ...[...text.matchAll(/`+/g)].map((m) => m[0].length));
  const marks = "`".repeat(longest + 1);
  return `${marks}${language}\n${text.replace(/\n$/, "")}\n${marks}`;
}

function quote(text: string): string {
  return text
    .split("\n")
    .map((line) => (line ? `> ${line}` : ">"))
    .join("\n");
}

function toolLine(row: Extract<Row, { kind: "tool" }>, summary: string): string {
  const outcome = row.result === null ? "" : row.result.isError ? " (failed)" : "";
  const shown = summary.includes("\n") ? summary.split("\n")[0] + " …" : summary;
  return `- **${row.name}**${shown ? ` \`${shown.replace(/`/g, "'")}\`` : ""}${outcome}`;
}

export function transcriptMarkdown(title: string, rows: Row[]): string {
  const parts: string[] = [`# ${title.replace(/\n/g, " ") || "Untitled session"}`];
  let tools: string[] = [];
  const flushTools = () => {
    if (tools.length) parts.push(tools.join("\n"));
    tools = [];
  };
  for (const row of rows) {
    if (row.kind === "tool") {
      tools.push(toolLine(row, toolSummary(row)));
      continue;
    }
    flushTools();
    switch (row.kind) {
      case "user":
        parts.push(`## You${row.queued ? " (queued)" : ""}`, fence(row.text));
        break;
      case "assistant":
        parts.push("## Agent", row.text);
        break;
      case "subagent":
        parts.push(`- Subagent **${row.label}**${row.status ? ` (${row.status})` : ""}${row.summary ? `: ${row.summary}` : ""}`);
        break;
      case "plan":
        parts.push(row.steps.map((step) => `- [${step.status === "completed" ? "x" : " "}] ${step.content}`).join("\n"));
        break;
      case "next":
        parts.push(row.recap);
        break;
      case "notice":
        parts.push(quote(row.text));
        break;
      case "decided":
        parts.push(quote(`${row.label}${row.automatic ? " (by rule)" : ""}`));
        break;
      case "turn":
      case "reasoning":
        break;
    }
  }
  flushTools();
  return parts.join("\n\n") + "\n";
}

// A file name for the transcript of a session titled `title`.
export function transcriptFileName(title: string): string {
  const stem = title
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 60)
    .replace(/-+$/, "");
  return `${stem || "session"}.md`;
}
