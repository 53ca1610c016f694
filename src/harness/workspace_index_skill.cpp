#include "harness/agent_files.h"

namespace quorvel::harness {

const std::string_view kWorkspaceIndexSkill = R"skill(---
name: workspace-index
description: Explains the workspace_corpus tool, this workspace's shared, read-only code index across its repositories. Read it before the first workspace_corpus call of a task.
---
<!-- generated-by: quorvel -->

# Workspace index

`workspace_corpus` reads the code index of the workspace this task belongs to. The index covers
every repository of the workspace at the commits it last indexed. It is read-only: it never
indexes, and it never falls back to another workspace's index.

## Start a task with get_context

Call `get_context` once at the start of a task, with `arguments.task` in your own words.

- `repositories`: at most 20, each written `owner/name`; leave it out to search them all.
- `budget`: tokens of evidence to return, from 1,024 to 16,000; 6,000 when left out.
- `freshness`: `require_current` refuses repositories whose index is behind; `allow_stale`
  (the default when left out) reads them at their indexed commit.

Read the answer's freshness first. A stale repository is read at its indexed commit: say so
beside every finding that comes from it. The answer also lists the files this branch changed.

## The other operations

- `corpus_status` and `list_repositories`: the repository names and how fresh each index is.
- `search_code`: one more concern, in words.
- `grep_code`: structure, by pattern.
- `ask_code`: passages to read for a question.
- `trace_code` with `arguments.repository` and `arguments.path` (both required), and optionally a
  symbol in that file: what the file imports, what uses it, its tests and the routes that tie it
  to other repositories.
- `record_context_outcome`: propose a finding from a `get_context` receipt, with 1 to 20 paths,
  scope `personal` or `workspace` and a retention of 1 to 30 days. A proposal stays untrusted
  until a human owner approves it.

## Index and checkout

The live checkout of this task is read with `read`, `grep` and `find`; the index is what the
other repositories looked like when they were indexed. Open the files before deciding anything
from an index result. "No results" is not evidence that no integration exists: search another
way, or say that you could not find it.

## Before a cross-repository change

State the flow, the repositories it touches, the invariants that must hold across them, and the
tests that show it works, before you change anything.
)skill";

}  // namespace quorvel::harness
