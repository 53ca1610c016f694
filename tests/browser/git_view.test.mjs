// The Git view against real repositories that change behind its back: the
// history's commits carry the branches, remote-tracking branches and tags
// that stand for them, and the merge tool looks at the merge again when it
// opens and when a change of its was refused.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { addProject, git, kDeadline, pageSession, shoot } from "./harness.mjs";

const labelsOf = (row) => row.locator(".ref-label").allTextContents();

describe("the history's commits", () => {
  const s = pageSession({
    prepare: ({ home, repo }) => {
      // main: Start, note 1 (annotated tag), note 2 (lightweight tag),
      // note 3 (feature, origin/main), the to-do list (HEAD).
      git(repo, "tag", "-a", "-m", "The first release", "v1.0", "HEAD~2");
      git(repo, "tag", "light", "HEAD~1");
      const remote = path.join(home.root, "remote.git");
      git(home.root, "init", "-q", "--bare", remote);
      git(repo, "remote", "add", "origin", remote);
      git(repo, "push", "-q", "origin", "main");
      git(repo, "add", "TODO.md");
      git(repo, "commit", "-qm", "Add the to-do list");
    },
  });

  const row = (subject) => s.page.getByRole("listbox", { name: "Commits" }).getByRole("option", { name: new RegExp(subject) });

  test("carry the refs that stand for them, and follow the refs moved outside the view", async () => {
    const { page, repo } = s;
    await addProject(page, repo);
    await page.keyboard.press("Control+2");
    await row("Add the to-do list").locator(".ref-label").first().waitFor({ timeout: kDeadline });
    const cases = [
      { subject: "Add the to-do list", labels: ["HEAD → main"] },
      { subject: "Write note 3", labels: ["feature", "origin/main"] },
      { subject: "Write note 2", labels: ["light"] },
      // The annotated tag's commit, not the tag object.
      { subject: "Write note 1", labels: ["v1.0"] },
      { subject: "Start the sample", labels: [] },
    ];
    for (const { subject, labels } of cases) assert.deepEqual(await labelsOf(row(subject)), labels, subject);
    assert.equal(await row("Write note 3").locator(".ref-remote").textContent(), "origin/main");
    await row("Write note 3").click();
    const card = page.getByRole("article", { name: "Commit" });
    await card.locator(".ref-label", { hasText: "origin/main" }).waitFor();
    await shoot(page, "history-refs");

    // A tag made in a terminal shows once the view reads the checkout again.
    git(repo, "tag", "release/2.0", "HEAD~4");
    await page.getByRole("button", { name: "Refresh status" }).click();
    await row("Start the sample").getByText("release/2.0").waitFor({ timeout: kDeadline });

    // HEAD detached outside: it stands alone where it is, main stays a branch.
    git(repo, "checkout", "-q", "--detach", "HEAD~2");
    await page.locator(".branch-name", { hasText: "detached HEAD" }).waitFor({ timeout: kDeadline });
    await row("Write note 2").getByText("HEAD", { exact: true }).waitFor({ timeout: kDeadline });
    assert.deepEqual(await labelsOf(row("Write note 2")), ["HEAD", "light"]);
    assert.deepEqual(await labelsOf(row("Add the to-do list")), ["main"]);
    assert.deepEqual(s.problems, []);
  });
});

describe("the merge tool", () => {
  const s = pageSession({
    prepare: ({ repo }) => {
      git(repo, "stash", "-u");
      git(repo, "checkout", "-q", "feature");
      writeFileSync(path.join(repo, "a.txt"), "feature a\n");
      writeFileSync(path.join(repo, "b.txt"), "feature b\n");
      git(repo, "add", "a.txt", "b.txt");
      git(repo, "commit", "-qm", "Feature's files");
      git(repo, "checkout", "-q", "main");
      writeFileSync(path.join(repo, "a.txt"), "main a\n");
      writeFileSync(path.join(repo, "b.txt"), "main b\n");
      git(repo, "add", "a.txt", "b.txt");
      git(repo, "commit", "-qm", "Main's files");
      assert.throws(() => git(repo, "merge", "feature"));
    },
  });

  const stateRead = (page) => page.waitForRequest((request) => request.url().includes("/ipc/git_merge_state"), { timeout: kDeadline });

  test("reads the merge again when it opens and when its change was refused", async () => {
    const { page, repo } = s;
    await addProject(page, repo);
    const files = page.getByRole("listbox", { name: "Conflicted files" });
    await files.getByRole("option", { name: "b.txt" }).waitFor({ timeout: kDeadline });
    await files.getByRole("option", { name: "a.txt" }).waitFor();

    // b.txt resolved in a terminal while the history is shown: the tool,
    // opened again, shows it staged.
    await page.keyboard.press("Control+2");
    await page.getByRole("listbox", { name: "Commits" }).waitFor();
    writeFileSync(path.join(repo, "b.txt"), "both b\n");
    git(repo, "add", "b.txt");
    const opened = stateRead(page);
    await page.keyboard.press("Control+5");
    await opened;
    await files.getByRole("option", { name: "b.txt" }).waitFor({ state: "detached", timeout: kDeadline });
    await files.locator(".merge-file.resolved", { hasText: "b.txt" }).waitFor();
    await files.getByRole("option", { name: "a.txt" }).waitFor();

    // Another file staged behind the tool's back: resolving a.txt is
    // refused, the tool reads the state again and shows what moved, and
    // the next press carries the new revision.
    await page.getByRole("region", { name: "Theirs (incoming)" }).getByText("feature a").waitFor({ timeout: kDeadline });
    writeFileSync(path.join(repo, "c.txt"), "new c\n");
    git(repo, "add", "c.txt");
    await page.getByRole("button", { name: "Use theirs" }).click();
    const refreshed = stateRead(page);
    await page.getByRole("button", { name: "Mark resolved" }).click();
    await refreshed;
    await page.getByText("The repository changed.", { exact: false }).waitFor({ timeout: kDeadline });
    await files.locator(".merge-file.resolved", { hasText: "c.txt" }).waitFor({ timeout: kDeadline });
    assert.equal(await page.getByLabel("Result", { exact: true }).inputValue(), "feature a\n");
    await shoot(page, "merge-refused");
    await page.getByRole("button", { name: "Mark resolved" }).click();
    await page.getByText("Every conflict is resolved.", { exact: false }).waitFor({ timeout: kDeadline });
    assert.equal(git(repo, "show", ":0:a.txt"), "feature a\n");
    assert.deepEqual(s.problems, []);
  });
});
