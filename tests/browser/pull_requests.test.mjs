// A branch's pull request from the Git view, with the fake gh of
// tests/fakes/gh first on the application's search path: none yet, one
// opened from the form, its checks and conversation read, then merged.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { addProject, command, git, kDeadline, pageSession, sessionIndexRow, settled, shoot, storeSessions } from "./harness.mjs";

const fakeGh = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../fakes/gh/gh");

function ghState(home, outputs, failures = {}) {
  writeFileSync(
    path.join(home.root, "gh-state.json"),
    JSON.stringify({
      hosts: { "github.com": { login: "octo", token: "gho_1" } },
      can_see: ["gho_1"],
      outputs: { "repo view": "o/r\n", ...outputs },
      failures,
    }),
  );
}

const pullRequest = {
  number: 7,
  title: "Add subtraction",
  url: "https://github.com/o/r/pull/7",
  state: "OPEN",
  baseRefName: "trunk",
  headRefName: "main",
  headRefOid: "c".repeat(40),
  headRef: { name: "main" },
  isCrossRepository: false,
  mergeable: "MERGEABLE",
  mergeStateStatus: "CLEAN",
  reviewDecision: "APPROVED",
  additions: 5,
  deletions: 1,
  changedFiles: 1,
  author: { login: "ada" },
  comments: { nodes: [{ author: { login: "bo" }, body: "Looks right to me.", createdAt: "2026-12-27T09:00:00Z" }] },
  reviews: { nodes: [{ id: "R1", author: { login: "cy" }, body: "", state: "APPROVED", submittedAt: "2026-12-27T10:00:00Z" }] },
  commits: {
    nodes: [
      {
        commit: {
          statusCheckRollup: {
            state: "PENDING",
            contexts: {
              totalCount: 2,
              nodes: [
                { __typename: "CheckRun", name: "build", status: "COMPLETED", conclusion: "SUCCESS", checkSuite: { workflowRun: { workflow: { name: "CI" } } } },
                { __typename: "CheckRun", name: "test", status: "IN_PROGRESS" },
              ],
            },
          },
        },
      },
    ],
  },
};
// One answer serves both queries: the branch's (pullRequests) and the marks' (open, merged).
const answer = (nodes) =>
  JSON.stringify({
    data: {
      repository: {
        pullRequests: { nodes },
        open: { nodes: nodes.filter((n) => n.state === "OPEN") },
        merged: { nodes: nodes.filter((n) => n.state === "MERGED").map(({ number, headRefName }) => ({ number, headRefName })) },
      },
    },
  });

describe("a branch's pull request", () => {
  const s = pageSession({
    prepare: (state) => {
      const bin = path.join(state.home.root, "bin");
      mkdirSync(bin);
      symlinkSync(fakeGh, path.join(bin, "gh"));
      state.home.env.PATH = `${bin}:${state.home.env.PATH}`;
      state.home.env.FAKE_GH_STATE = path.join(state.home.root, "gh-state.json");
      state.home.env.FAKE_GH_LOG = path.join(state.home.root, "gh.log");
      git(state.repo, "remote", "add", "origin", "https://github.com/o/r.git");
      ghState(state.home, { "api graphql": answer([]) });
      // A stored session on the branch, whose row carries the branch's mark.
      const sessions = path.join(state.home.dirs.data, "sessions");
      mkdirSync(sessions, { recursive: true, mode: 0o700 });
      const row = sessionIndexRow("0199a0b2-0000-7000-8000-00000000abcd", state.repo, "Subtraction", "completed");
      writeFileSync(path.join(sessions, "index.json"), JSON.stringify([row]), { mode: 0o600 });
      writeFileSync(path.join(sessions, `${row.sessionId}.jsonl`), "", { mode: 0o600 });
    },
  });
  const ghCalls = () =>
    readFileSync(path.join(s.home.root, "gh.log"), "utf8")
      .trim()
      .split("\n")
      .map((line) => JSON.parse(line).args);

  test("a branch without one offers the form, and the opened one shows its checks and conversation", async () => {
    const { page, repo } = s;
    await addProject(page, repo);
    await page.keyboard.press("Control+3");
    const form = page.getByRole("form", { name: "Open a pull request" });
    await form.getByText("has no pull request on GitHub").waitFor({ timeout: kDeadline });
    await shoot(page, "pull-request-none");

    ghState(s.home, { "pr create": "https://github.com/o/r/pull/7\n", "api graphql": answer([pullRequest]) });
    await form.getByLabel("Title").fill("Add subtraction");
    await form.getByLabel("Title").press("Control+Enter");
    const detail = page.getByRole("article", { name: "Pull request #7" });
    await detail.getByText("Looks right to me.").waitFor({ timeout: kDeadline });
    assert.ok(ghCalls().some((args) => args.join(" ") === "pr create --title Add subtraction --body "));
    const checks = detail.getByRole("region", { name: "Checks" });
    await checks.getByText("build").waitFor();
    await checks.getByText("running").waitFor();
    // The session row on the branch shows the pull request's mark.
    await page.getByLabel(/^Pull request #7: open, is ready to merge, checks running$/).waitFor({ timeout: kDeadline });
    await shoot(page, "pull-request");
  });

  test("merging sends the chosen method with the head the page saw", async () => {
    const { page } = s;
    const detail = page.getByRole("article", { name: "Pull request #7" });
    await detail.getByRole("radio", { name: "Rebase" }).click();
    ghState(s.home, { "pr merge": "", "api graphql": answer([{ ...pullRequest, state: "MERGED" }]) });
    await detail.getByRole("button", { name: "Merge", exact: true }).click();
    await detail.getByText("Merged", { exact: true }).waitFor({ timeout: kDeadline });
    assert.ok(ghCalls().some((args) => args.join(" ") === `pr merge 7 --rebase --match-head-commit ${"c".repeat(40)}`));
    await detail.getByRole("button", { name: "Delete branch on GitHub" }).waitFor();
  });

  test("a marks answer asked for before a merge does not stand for after it", async () => {
    const { page } = s;
    ghState(s.home, { "api graphql": answer([pullRequest]) });
    // The first marks request after the reload is answered by the core at
    // once, and its answer handed to the page only once the merge was made.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let holdNext = true;
    const asked = [];
    await page.route("**/ipc/pr_marks", async (route) => {
      asked.push(Date.now());
      if (!holdNext) return route.continue();
      holdNext = false;
      const response = await route.fetch();
      await held;
      return route.fulfill({ response });
    });
    await page.reload();
    await page.getByRole("tab", { name: /Changes/ }).waitFor({ timeout: kDeadline });
    await page.keyboard.press("Control+3");
    const detail = page.getByRole("article", { name: "Pull request #7" });
    await detail.getByRole("button", { name: "Merge", exact: true }).waitFor({ timeout: kDeadline });
    await settled(() => asked.length > 0, true);
    ghState(s.home, { "pr merge": "", "api graphql": answer([{ ...pullRequest, state: "MERGED" }]) });
    const merged = Date.now();
    await detail.getByRole("button", { name: "Merge", exact: true }).click();
    await detail.getByText("Merged", { exact: true }).waitFor({ timeout: kDeadline });
    release();
    // The held answer tells of the open pull request; asked again a few
    // seconds later, well before the 30-second round.
    await page.getByLabel(/^Pull request #7: open/).waitFor({ timeout: kDeadline });
    await page.getByLabel(/^Pull request #7: merged/).waitFor({ timeout: 15_000 });
    assert.ok(asked.some((at) => at > merged), `asked at ${asked} after ${merged}`);
    await page.unroute("**/ipc/pr_marks");
  });
});

// gh refuses before GitHub is asked: the project's Pull requests pane and
// the branch's Pull request tab say the same sentence for the same cause.
describe("pull requests GitHub cannot be asked for", () => {
  const signedOut = "To get started with GitHub CLI, please run:  gh auth login\nAlternatively, populate the GH_TOKEN environment variable with a GitHub API authentication token.\n";
  const notGithub = "none of the git remotes configured for this repository point to a known GitHub host. To tell gh about a new GitHub host, please use `gh auth login`\n";
  const refuse = (home, says) => ghState(home, {}, { "repo view": says, "api graphql": says });
  const s = pageSession({
    prepare: (state) => {
      const bin = path.join(state.home.root, "bin");
      mkdirSync(bin);
      symlinkSync(fakeGh, path.join(bin, "gh"));
      state.home.env.PATH = `${bin}:${state.home.env.PATH}`;
      state.home.env.FAKE_GH_STATE = path.join(state.home.root, "gh-state.json");
      git(state.repo, "remote", "add", "origin", "https://github.com/o/r.git");
      refuse(state.home, signedOut);
    },
  });

  test("gh signed out, then an origin that is not on GitHub, each said in one sentence in both places", async () => {
    const { page, repo } = s;
    await addProject(page, repo);
    const notOnGithub = "origin is not a GitHub repository, so there are no pull requests to show here. Pull requests are read from a GitHub origin.";
    const bare = path.join(s.home.root, "remote.git");
    git(s.home.root, "init", "-q", "--bare", bare);
    // The last: a local bare repository as origin is said as such, though gh is signed out too.
    const cases = [
      [signedOut, "GitHub CLI (gh) is not signed in, so GitHub cannot be asked. Connect an account in Settings → GitHub, or run gh auth login in a terminal, then try again."],
      [notGithub, notOnGithub],
      [signedOut, notOnGithub, bare],
    ];
    for (const [says, sentence, origin] of cases) {
      refuse(s.home, says);
      if (origin) git(repo, "remote", "set-url", "origin", origin);
      await page.reload();
      await page.getByRole("tab", { name: /Changes/ }).waitFor({ timeout: kDeadline });
      await page.keyboard.press("Control+3");
      await page.getByText(sentence, { exact: true }).waitFor({ timeout: kDeadline });
      assert.equal(await page.getByText("gh auth login`").count(), 0);
      await page.getByRole("button", { name: "Pull requests" }).click();
      const dialog = page.getByRole("dialog", { name: "Pull requests of sample-repo" });
      await dialog.getByText(sentence, { exact: true }).waitFor({ timeout: kDeadline });
      assert.equal(await dialog.getByText(/To get started|GH_TOKEN|known GitHub host/).count(), 0);
      if (says === notGithub) await shoot(page, "pull-requests-not-github");
      if (origin) await shoot(page, "pull-requests-local-origin");
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
    }
    assert.deepEqual(s.problems, []);
  });
});

// The marks of the repositories the sidebar shows are asked for every 30 s
// while the window has focus: a mark that changed on GitHub shows within
// half a minute, not only once the last answer is two minutes old.
describe("pull-request marks while the window has focus", () => {
  const s = pageSession({
    prepare: (state) => {
      const row = sessionIndexRow("0199a0b2-0000-7000-8000-00000000abce", state.repo, "On the main branch", "idle");
      storeSessions(state.home.dirs.data, [{ row, events: [] }]);
    },
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
    },
  });

  test("are asked for again every 30 seconds", async () => {
    const { page, repo } = s;
    const asked = [];
    await page.route("**/ipc/pr_marks", (route) => {
      asked.push(route.request().postDataJSON().cwd);
      return route.fulfill({ json: [] });
    });
    await page.addInitScript(() => {
      document.hasFocus = () => true;
    });
    await page.clock.install();
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    await page.getByRole("list", { name: "Sessions" }).getByText("On the main branch").waitFor({ timeout: kDeadline });
    await settled(() => asked.length, 1);
    for (const rounds of [2, 3]) {
      await page.clock.runFor(30_000);
      await settled(() => asked.length, rounds);
    }
    assert.deepEqual([...new Set(asked)], [repo]);
  });
});
