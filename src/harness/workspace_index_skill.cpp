#include "harness/agent_files.h"

namespace quorvel::harness {

const std::string_view kWorkspaceIndexSkill = R"skill(---
name: workspace-index
description: Explains the workspace_corpus tool, this workspace's shared, read-only code index across its repositories. Read it before your first workspace_corpus call in a task. Use it for questions that cross repositories, for reviews, and for features that touch more than one repository; read the task's own checkout with read, grep and find.
---
<!-- generated-by: quorvel -->

# Workspace index

`workspace_corpus` reads one code index for the whole workspace this task belongs to. It covers
every repository of the workspace and answers with a repository, a path, a line, a score and an
excerpt. The host binds it to this task's workspace: it is never pointed at another workspace,
never falls back to one, and never indexes anything itself.

Operations: `get_context`, `corpus_status`, `list_repositories`, `search_code`, `grep_code`,
`ask_code`, `trace_code` and `record_context_outcome`. Call it as
`{"operation": "...", "arguments": {...}}`.

## Start a task with get_context

`get_context` answers a task, not a query. It returns the evidence across the repositories,
each passage bound to the commit it was read at, with the files two hops out on the code graph
and any approved finding that applies.

Arguments:

- `task` (required): the task in your own words.
- `repositories`: at most 20, each written `owner/name`; leave it out to search them all.
- `tokenBudget`: tokens of evidence to return, from 1024 to 16000; 6000 when left out.
- `freshness`: `require_current` refuses a repository whose index is behind; quorvel sends
  `allow_stale` when you leave it out.

When the live checkout is one of the indexed repositories, quorvel adds the files this branch
changed, so the packet accounts for them.

For example:

```json
{"operation": "get_context",
 "arguments": {"task": "Find where a failed login is retried and how the web app shows it",
               "repositories": ["acme/api", "acme/web"],
               "tokenBudget": 8000}}
```

Read the answer's `freshness` first. Beside anything taken from a repository that is not
current, say so, and say that it was read at its `indexedRevision`. `omissions` names what did
not fit (such as `token_budget`, `literal_scan_limit` or `changed_path_unavailable`). Every
passage is a pointer: open the file before you rely on it.

When `omissions` names `token_budget`, ask again with a larger `tokenBudget` or fewer
`repositories` rather than guessing at what was left out. Keep the answer's `receiptId`: a
finding you propose later cites it.

## Propose a finding with record_context_outcome

`record_context_outcome` proposes a finding made from a packet:

- `receiptId`: the receipt of the `get_context` packet;
- `repository` and `revision` (a `headSha` of that packet);
- `statement`: one or two sentences;
- `paths`: 1 to 20 files of that packet's evidence;
- `scope`: `personal` or `workspace`;
- `retentionDays`: 1 to 30.

The user is asked before a finding is proposed. A proposal stays untrusted until a human owner
approves it in the team service. Propose only what you confirmed in the source, and always name
the files the statement depends on: a finding follows a push while its cited files keep their
content, and becomes outdated when one of them changes. Without `paths`, every file the packet
read counts as cited.

Choose `personal` for what helps only you, `workspace` for what every member of the workspace
should be served once an owner approves it. A denied or refused proposal is not an error in
your work: say what you would have recorded, and go on.

## Two layers

- The live tree of the task: the checkout on this computer, or the sandbox's workspace. Read it with
  `read`, `grep` and `find`. It is the only place where uncommitted changes exist.
- The workspace index: a snapshot of each repository at its last indexed commit, for everything
  outside the live tree.

Reconcile the two by opening source files. Where they disagree, the live tree is the truth for
this task, and the index is the truth for what the other repositories looked like when indexed.
A file you changed in this task is always read from the live tree, never from the index.

## Freshness

Call `corpus_status` before you investigate. It lists each repository with `indexedSha`,
`latestSha`, `stale` and a status:

- `fresh`: the index is at the latest commit.
- `stale`: the index is behind. Search it anyway, as it was at `indexedSha`, and name the
  repository, say that it is behind, and give the commit you read.
- `refreshing`: a refresh is running; the index still answers at `indexedSha`.
- `mirroring` or `failed`: there is nothing to search in that repository yet. Say so.

Name a commit by its first 12 characters when you report it.

You cannot start a refresh. The service refreshes on push, or an owner refreshes from the
workspace settings in quorvel or from the index page of the team service.

When `corpus_status` answers `indexed` false, no repository has been chosen for the index: every
search is refused with `no_repositories`. Say so, say that a workspace owner chooses the
repositories in the workspace settings, and work from the live tree.

## Discovery workflow

1. `corpus_status`, then `list_repositories`, to learn which repositories exist and how fresh
   each is.
2. `search_code` once per concern, in words:
   - the domain flow;
   - interfaces, events, queues, models and contracts;
   - error handling, retries, idempotency and observability;
   - existing tests and similar implementations.
3. `grep_code` for structure that semantic search handles badly. Patterns match exact syntax,
   and a backslash followed by a name stands for one node.
4. Narrow any search with `repository` and `language`.
5. `ask_code` returns passages to read, not an answer. Read them.
6. `trace_code` with the required `repository` and `path`, and optionally a `symbol`, returns
   `defines`, `imports`, `importedBy`, `tests`, `testedBy`, `callsRoutes`, `routeCalledBy` and
   `owners`. Every edge is a candidate until you have opened both ends.
7. Open the files, and cite what you use as path and line.

"No results" never means "no integration". Dotfiles, hidden directories such as `.github/`,
generated files and unsupported formats may be missing from the index. Search another way, read
the live tree, or say that you could not find it.

## Reading answers

A search answer lists hits, each with a `repository`, a `path`, a `line`, a `score` and an
`excerpt`. A higher score is a closer match, not a proof; an excerpt is cut to a few lines, so
open the file at that line before you quote it. Two hits from different repositories that name
the same route, event or type are where the repositories meet: trace both ends.

When the tool answers "Workspace corpus unavailable:" followed by a sentence, the index could
not be asked (no connection, no sign-in, the service unreachable or busy). Tell the user that
sentence once, do not retry in a loop, and work from the live tree.

## Before a change across repositories

State, before you change anything:

- the current end-to-end flow;
- the affected repositories and components;
- the invariants and the failure modes;
- the change, with the tests that show it works.

Then make the smallest coherent change. Edits land in the live tree only: when another
repository needs a change, report it, with the file and the reason, and do not make it.

When you report, separate what you read in the live tree from what you read in the index, and
give the commit of every repository you relied on that is not current.
)skill";

}  // namespace quorvel::harness
