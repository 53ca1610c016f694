// The interface in headless Chromium against the built executable in browser
// mode, with a private data folder and a real git repository: a project is
// added and worked on through the page alone, a provider's key never comes
// back to the page, and failing commands show their own sentence.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chooseMenuItem, command, git, holdReply, kDeadline, newWorkspace, pageSession, sessionIndexRow, settled, shoot, startApp, stopApp, storedHistory } from "./harness.mjs";

const session = () => pageSession();

async function addProject(page, folder) {
  await page.keyboard.press("Control+o");
  const dialog = page.getByRole("dialog", { name: "Add project" });
  await dialog.getByLabel("Folder").fill(folder);
  await dialog.getByRole("button", { name: "Add project" }).click();
  return dialog;
}

describe("a project from adding to committing", () => {
  const s = session();

  test("the empty frame says what to do first", async () => {
    const { page } = s;
    await page.getByText("Add a git repository from this computer").waitFor();
    await shoot(page, "empty");
  });

  test("adding the repository by its typed path shows its branch and changes", async () => {
    const { page, repo } = s;
    const dialog = await addProject(page, repo);
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("navigation", { name: "Workspaces and projects" }).getByText("sample-repo", { exact: true }).waitFor();
    await page.locator(".branch-name", { hasText: "main" }).waitFor();
    await page.getByRole("tab", { name: /Changes/ }).waitFor();
    const stored = JSON.parse(readFileSync(path.join(s.home.dirs.data, "projects.json"), "utf8"));
    assert.ok(JSON.stringify(stored).includes(repo));
  });

  test("the changed files are listed and a file's diff shows its lines", async () => {
    const { page } = s;
    const files = page.getByRole("listbox", { name: "Changed files" });
    await files.getByRole("option", { name: /math\.js/ }).waitFor();
    await files.getByRole("option", { name: /TODO\.md/ }).waitFor();
    await files.getByRole("option", { name: /math\.js/ }).click();
    const diff = page.getByRole("table", { name: "Changes in src/math.js" });
    await diff.getByText("export function sub(a, b) {").waitFor();
    assert.equal(await diff.locator(".diff-added").count(), 5);
    await shoot(page, "changes");
  });

  test("staging and committing one file leaves the other changed and puts the commit in the log", async () => {
    const { page, repo } = s;
    const files = page.getByRole("listbox", { name: "Changed files" });
    // Only TODO.md is chosen for the commit.
    await page.getByRole("checkbox", { name: "Choose no files" }).click();
    await files.getByRole("checkbox", { name: "Choose TODO.md for the commit" }).check();
    await page.getByRole("button", { name: "Stage", exact: true }).click();
    await files.getByRole("option", { name: /TODO\.md/ }).getByText("staged").waitFor();
    assert.match(git(repo, "diff", "--cached", "--name-only"), /^TODO\.md$/m);

    await page.getByLabel("Commit summary").fill("Add the to-do list");
    await page.getByRole("button", { name: /Commit 1 file/ }).click();
    await files.getByRole("option", { name: /TODO\.md/ }).waitFor({ state: "detached" });
    await files.getByRole("option", { name: /math\.js/ }).waitFor();
    assert.equal(git(repo, "log", "-1", "--format=%s").trim(), "Add the to-do list");
    assert.equal(git(repo, "show", "--name-only", "--format=", "HEAD").trim(), "TODO.md");

    await page.keyboard.press("Control+2");
    const commits = page.getByRole("listbox", { name: "Commits" });
    await commits.getByRole("option", { name: /Add the to-do list/ }).click();
    await page.getByRole("article", { name: "Commit" }).getByText(git(repo, "rev-parse", "HEAD").trim()).waitFor();
    await shoot(page, "history");
    await page.keyboard.press("Control+1");
  });

  test("switching branches with a dirty tree offers the stash and lands on the branch", async () => {
    const { page, repo } = s;
    await page.keyboard.press("Control+b");
    const picker = page.getByRole("dialog", { name: "Branches" });
    await picker.getByRole("option", { name: /feature/ }).waitFor();
    await shoot(page, "branches");
    await page.keyboard.type("feature");
    await page.keyboard.press("Enter");
    const stash = page.getByRole("dialog", { name: "Switch to feature" });
    await stash.getByRole("button", { name: "Stash and switch" }).click();
    // The header follows the checkout as soon as it moved, which can be
    // before the switch's dialog has closed; the dialog holds the keyboard.
    await stash.waitFor({ state: "hidden" });
    await page.locator(".branch-name", { hasText: "feature" }).waitFor();
    assert.equal(git(repo, "rev-parse", "--abbrev-ref", "HEAD").trim(), "feature");
    assert.match(git(repo, "stash", "list"), /switching to feature/);

    // All history holds main's commit that feature lacks; feature's own has none.
    await page.keyboard.press("Control+2");
    const commits = page.getByRole("listbox", { name: "Commits" });
    await commits.getByRole("option", { name: /Add the to-do list/ }).waitFor({ timeout: kDeadline });
    await page.getByRole("radio", { name: "Only feature's commits" }).click();
    await page.getByText("feature has no commits of its own since it started.").waitFor({ timeout: kDeadline });
    await page.getByRole("radio", { name: "All history" }).click();
    await commits.getByRole("option", { name: /Add the to-do list/ }).waitFor({ timeout: kDeadline });
    await page.keyboard.press("Control+1");
  });

  test("publishing the branch to a bare remote sets its upstream", async () => {
    const { page, repo } = s;
    const remote = path.join(s.home.root, "remote.git");
    git(s.home.root, "init", "-q", "--bare", remote);
    // With no remote, publishing is not offered; once one exists, it is.
    await page.locator(".upstream", { hasText: "no remote to publish to" }).waitFor();
    git(repo, "remote", "add", "origin", remote);
    await page.getByRole("button", { name: "Refresh status" }).click();
    await page.locator(".upstream", { hasText: "not published" }).waitFor();
    await page.getByRole("button", { name: "Publish branch" }).click();
    await page.locator(".upstream", { hasText: "origin/feature" }).waitFor();
    assert.equal(git(remote, "rev-parse", "feature").trim(), git(repo, "rev-parse", "HEAD").trim());
    await page.getByRole("button", { name: "Push", exact: true }).waitFor();

    // On origin but not tracked (pushed from elsewhere): a push, not a publish.
    git(repo, "branch", "-q", "--unset-upstream");
    await page.getByRole("button", { name: "Refresh status" }).click();
    await page.locator(".upstream", { hasText: "not tracked" }).getByText("origin/feature").waitFor({ timeout: kDeadline });
    assert.equal(await page.getByText("not published").count(), 0);
    await shoot(page, "branch-untracked");
    await page.getByRole("button", { name: "Push", exact: true }).click();
    await page.locator(".upstream", { hasText: "not tracked" }).waitFor({ state: "detached", timeout: kDeadline });
    assert.equal(git(repo, "rev-parse", "--abbrev-ref", "@{u}").trim(), "origin/feature");
  });

  test("a 900 px window keeps the project's title and the branch readable in the header", async () => {
    const { page, repo } = s;
    // A session's branch, published: the longest header the view shows.
    const branch = "quorvel/tidy-notes-readme";
    git(repo, "checkout", "-q", "-b", branch);
    git(repo, "push", "-q", "-u", "origin", branch);
    await page.setViewportSize({ width: 900, height: 700 });
    try {
      const header = page.locator(".git-view .view-header");
      await page.getByRole("button", { name: "Refresh status" }).click();
      await header.locator(".upstream", { hasText: `origin/${branch}` }).waitFor({ timeout: kDeadline });
      const box = (selector) => header.locator(selector).evaluate((e) => {
        const r = e.getBoundingClientRect();
        return { left: r.left, right: r.right, clipped: e.scrollWidth > e.clientWidth };
      });
      const title = await box(".project-title");
      const button = await box(".branch-button");
      const name = await box(".branch-name");
      assert.equal(title.clipped, false, "the title is whole");
      assert.ok(title.right <= button.left, `the title (to ${title.right}) ends before the branch (from ${button.left})`);
      assert.equal(name.clipped, false, "the branch's name is whole");
      assert.equal(await header.locator(".project-title").innerText(), "sample-repo");
      const actions = await box(".view-actions");
      const headerBox = await header.evaluate((e) => e.getBoundingClientRect().right);
      assert.ok(actions.right <= headerBox + 0.5, "the actions stay inside the header");
      await shoot(page, "git-header-900");
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
      git(repo, "checkout", "-q", "feature");
      await page.getByRole("button", { name: "Refresh status" }).click();
      await page.locator(".git-view .branch-name", { hasText: /^feature$/ }).waitFor({ timeout: kDeadline });
    }
  });

  test("a branch whose worktree folder is gone can be chosen and says how to free it; a held one cannot", async () => {
    const { page, repo } = s;
    const gone = path.join(s.home.root, "gone-worktree");
    const held = path.join(s.home.root, "held-worktree");
    git(repo, "worktree", "add", "-q", "-b", "parked", gone);
    git(repo, "worktree", "add", "-q", "-b", "held", held);
    rmSync(gone, { recursive: true, force: true });
    // Uncommitted work: the refusal comes without the stash question.
    writeFileSync(path.join(repo, "scratch.txt"), "draft\n");
    const head = git(repo, "rev-parse", "--abbrev-ref", "HEAD").trim();
    await page.getByRole("button", { name: "Refresh status" }).click();

    await page.keyboard.press("Control+b");
    const picker = page.getByRole("dialog", { name: "Branches" });
    const parked = picker.getByRole("option", { name: /parked/ });
    await parked.getByText(`registered to a missing worktree at ${gone}`).waitFor({ timeout: kDeadline });
    const heldOption = picker.getByRole("option", { name: /held/ });
    await heldOption.getByText(`checked out in ${held}`).waitFor();
    assert.equal(await heldOption.getAttribute("aria-disabled"), "true");
    await shoot(page, "branches-stale");
    await parked.click();
    await picker
      .getByRole("alert")
      .getByText(`parked is registered to a worktree at ${gone} whose directory is gone; prune the stale registration with \`git worktree prune\` and try again`)
      .waitFor({ timeout: kDeadline });
    assert.equal(await page.getByRole("dialog", { name: "Switch to parked" }).count(), 0);
    assert.equal(git(repo, "rev-parse", "--abbrev-ref", "HEAD").trim(), head);
    assert.doesNotMatch(git(repo, "stash", "list"), /switching to parked/);
    await page.keyboard.press("Escape");
    await picker.waitFor({ state: "detached" });
    rmSync(path.join(repo, "scratch.txt"));
    git(repo, "worktree", "remove", "--force", held);
    git(repo, "worktree", "prune");
  });

  test("the palette reaches the frame's actions and the shortcut sheet lists their keys", async () => {
    const { page } = s;
    await page.keyboard.press("Control+k");
    const palette = page.getByRole("dialog", { name: "Command palette" });
    await page.keyboard.type("show hist");
    await palette.getByRole("option", { name: /Show history/ }).waitFor();
    await shoot(page, "palette");
    await page.keyboard.press("Enter");
    await palette.waitFor({ state: "detached" });
    await page.locator('[role="tab"][aria-selected="true"]', { hasText: "History" }).waitFor();

    await page.keyboard.press("?");
    const sheet = page.getByRole("dialog", { name: "Keyboard shortcuts" });
    await sheet.getByText("Command palette").waitFor();
    await sheet.getByText("Switch branch…").waitFor();
    await shoot(page, "shortcuts");
    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "detached" });
    assert.deepEqual(s.problems, []);
  });
});

describe("a working tree with thousands of changes", () => {
  const s = session();

  test("lists every file while keeping only the visible rows in the page", async () => {
    const { page, repo } = s;
    const count = 3000;
    mkdirSync(path.join(repo, "generated"));
    for (let i = 0; i < count; i++) writeFileSync(path.join(repo, "generated", `file-${String(i).padStart(4, "0")}.txt`), `${i}\n`);
    const dialog = await addProject(page, repo);
    await dialog.waitFor({ state: "detached" });
    await page.getByText(`${count + 2} changed files`).waitFor({ timeout: kDeadline });
    const files = page.getByRole("listbox", { name: "Changed files" });
    assert.ok((await files.getByRole("option").count()) < 100);
    // The keyboard reaches the last row, drawn as it scrolls in while the
    // first one leaves the page.
    await files.focus();
    await page.keyboard.press("End");
    await files.locator(`#file-${count + 1}`).waitFor();
    assert.equal(await files.locator("#file-0").count(), 0);
    assert.equal(await files.getAttribute("aria-activedescendant"), `file-${count + 1}`);
    assert.ok((await files.getByRole("option").count()) < 100);
  });
});

describe("workspaces", () => {
  const s = session();

  test("a project moves to a new workspace and comes back when that workspace is removed", async () => {
    const { page, repo } = s;
    const dialog = await addProject(page, repo);
    await dialog.waitFor({ state: "detached" });
    const sidebar = page.getByRole("navigation", { name: "Workspaces and projects" });
    const projects = sidebar.getByRole("list", { name: "Projects" });
    await projects.getByText("sample-repo", { exact: true }).waitFor();

    const { switcher } = await newWorkspace(page, "Client work");
    await sidebar.getByText("No projects in this workspace yet.").waitFor();
    // Even an empty workspace ends one way only: removing it.
    await switcher.click();
    await page.getByRole("menuitem", { name: "Remove…" }).waitFor();
    assert.equal(await page.getByRole("menuitem", { name: "Delete…" }).count(), 0);
    await shoot(page, "workspace-menu-empty");
    await page.keyboard.press("Escape");

    await switcher.click();
    await page.getByRole("menuitemradio", { name: "Personal" }).click();
    await sidebar.getByRole("button", { name: "Actions for sample-repo" }).click();
    await page.getByRole("menuitem", { name: "Client work" }).click();
    await sidebar.getByText("No projects in this workspace yet.").waitFor();
    const registry = () => JSON.parse(readFileSync(path.join(s.home.dirs.data, "workspaces.json"), "utf8"));
    const work = registry().workspaces.find((w) => w.name === "Client work");
    assert.equal(registry().owners[repo], work.id);

    await switcher.click();
    await page.getByRole("menuitemradio", { name: "Client work" }).click();
    await projects.getByText("sample-repo", { exact: true }).waitFor();
    await page.locator(".branch-name", { hasText: "main" }).waitFor();
    await shoot(page, "workspaces");

    // Archived projects fold away and come back.
    await sidebar.getByRole("button", { name: "Actions for sample-repo" }).click();
    await page.getByRole("menuitem", { name: "Archive" }).click();
    await sidebar.getByText("No projects in this workspace yet.").waitFor();
    await sidebar.getByRole("button", { name: /Archived/ }).click();
    const archived = sidebar.getByRole("list", { name: "Archived projects" });
    await archived.getByRole("button", { name: "Actions for sample-repo" }).click();
    await page.getByRole("menuitem", { name: "Restore" }).click();
    await projects.getByText("sample-repo", { exact: true }).waitFor();

    // Removing asks first; cancelling keeps everything.
    await switcher.click();
    await page.getByRole("menuitem", { name: "Remove…" }).click();
    let confirm = page.getByRole("dialog", { name: "Remove Client work?" });
    await confirm.getByRole("button", { name: "Cancel" }).click();
    assert.ok(registry().workspaces.some((w) => w.id === work.id));

    await switcher.click();
    await page.getByRole("menuitem", { name: "Remove…" }).click();
    confirm = page.getByRole("dialog", { name: "Remove Client work?" });
    await confirm.getByRole("button", { name: "Remove workspace" }).click();
    await switcher.getByText("Personal").waitFor();
    await projects.getByText("sample-repo", { exact: true }).waitFor();
    assert.ok(!registry().workspaces.some((w) => w.id === work.id));
  });
});

describe("a provider's key", () => {
  const s = session();
  const key = "sk-test-4f9c2d81b7e6a305";

  test("is typed once and afterwards shows only as its hint", async () => {
    const { page } = s;
    await page.keyboard.press("Control+,");
    await page.getByRole("button", { name: "Model providers", exact: true }).click();
    await page.getByRole("button", { name: "Add provider…" }).click();
    const dialog = page.getByRole("dialog", { name: "Add provider" });
    await dialog.getByLabel("Name").fill("local");
    await dialog.getByLabel("Base URL").fill("http://127.0.0.1:9/v1");
    await dialog.getByLabel("API key").fill(key);
    await dialog.getByLabel("Models").fill("small-model\nlarge-model");
    await dialog.getByRole("button", { name: "Add provider" }).click();
    await dialog.waitFor({ state: "detached" });

    const row = page.getByRole("list", { name: "Providers" }).getByRole("listitem");
    await row.getByText("key …a305").waitFor();
    await row.getByText("2 models: small-model, large-model").waitFor();
    await shoot(page, "providers");

    // Neither the page, its fields, its storage nor a fresh load holds the key.
    const seen = async () =>
      page.evaluate(() => {
        const fields = [...document.querySelectorAll("input, textarea")].map((f) => f.value);
        const stores = [localStorage, sessionStorage].map((st) => JSON.stringify({ ...st }));
        return [document.documentElement.outerHTML, ...fields, ...stores].join("\n");
      });
    assert.ok(!(await seen()).includes(key));
    await page.getByRole("button", { name: "Edit local" }).click();
    const edit = page.getByRole("dialog", { name: "Edit local" });
    assert.equal(await edit.getByLabel("API key").inputValue(), "");
    await edit.getByText("A key ending …a305 is stored").waitFor();
    assert.ok(!(await seen()).includes(key));
    await edit.getByRole("button", { name: "Cancel" }).click();

    const listed = await command(s.app, "providers_list");
    assert.ok(!listed.text.includes(key));
    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    await page.keyboard.press("Control+,");
    await page.getByRole("button", { name: "Models", exact: true }).click();
    await page.getByText("small-model").first().waitFor();
    await shoot(page, "models");
    assert.ok(!(await seen()).includes(key));
  });
});

describe("a command that fails", () => {
  const s = session();

  // Each row: what the user does, and the sentence the command answers.
  const cases = [
    {
      name: "adding a folder that does not exist",
      act: async (page) => {
        const dialog = await addProject(page, "/nonexistent/quorvel-folder");
        await dialog.getByRole("alert").waitFor();
        const text = await dialog.getByRole("alert").textContent();
        await dialog.getByRole("button", { name: "Cancel" }).click();
        return text;
      },
      sentence: "There is no folder at /nonexistent/quorvel-folder.",
    },
    {
      name: "creating a branch git refuses",
      act: async (page) => {
        await page.keyboard.press("Control+b");
        const picker = page.getByRole("dialog", { name: "Branches" });
        await page.keyboard.type("bad..name");
        await picker.getByRole("option", { name: "Create branch “bad..name”" }).click();
        const text = await picker.getByRole("alert").textContent();
        await page.keyboard.press("Escape");
        return text;
      },
      sentence: "fatal: 'bad..name' is not a valid branch name",
    },
    {
      // Nothing to publish to: the button is not offered and the header says why.
      name: "publishing a branch without a remote",
      act: async (page) => {
        const publish = page.getByRole("button", { name: "Publish branch" });
        await publish.waitFor();
        assert.ok(await publish.isDisabled(), "Publish is not offered without a remote");
        return page.locator(".upstream").textContent();
      },
      sentence: "no remote to publish to",
    },
  ];

  test("shows the command's own sentence where the user acted", async () => {
    const { page, repo } = s;
    const dialog = await addProject(page, repo);
    await dialog.waitFor({ state: "detached" });
    await page.locator(".branch-name", { hasText: "main" }).waitFor();
    for (const row of cases) {
      const shown = await row.act(page);
      assert.ok(shown.includes(row.sentence), `${row.name}: ${shown}`);
    }
    await shoot(page, "error");
  });
});

describe("a merge that stopped on a conflict", () => {
  const s = session();

  test("is resolved in the merge tool, side by side, and committed as a merge", async (t) => {
    const { page, repo } = s;
    const probe = await command(s.app, "git_merge_state", { cwd: repo });
    if (!probe.ok && /is not available yet\./.test(probe.text)) {
      t.skip("the merge commands are not wired into the dispatch yet");
      return;
    }
    // Both branches change the same line of README.md, below a line far
    // wider than a third of the window.
    const wide = `Wide: ${"a long sentence that keeps going ".repeat(8)}and ends here.`;
    git(repo, "stash", "-u");
    git(repo, "checkout", "-q", "feature");
    writeFileSync(path.join(repo, "README.md"), `# Sample\n${wide}\nA feature project.\n`);
    git(repo, "commit", "-qam", "Describe the feature");
    git(repo, "checkout", "-q", "main");
    writeFileSync(path.join(repo, "README.md"), `# Sample\n${wide}\nA main project.\n`);
    git(repo, "commit", "-qam", "Describe main");
    assert.throws(() => git(repo, "merge", "feature"));

    const dialog = await addProject(page, repo);
    await dialog.waitFor({ state: "detached" });
    await page.locator('[role="tab"][aria-selected="true"]', { hasText: "Merge" }).waitFor({ timeout: kDeadline });
    const files = page.getByRole("listbox", { name: "Conflicted files" });
    await files.getByRole("option", { name: "README.md" }).waitFor();
    await page.getByRole("region", { name: "Ours (current branch)" }).getByText("A main project.").waitFor();
    await page.getByRole("region", { name: "Theirs (incoming)" }).getByText("A feature project.").waitFor();
    const result = page.getByLabel("Result", { exact: true });
    assert.match(await result.inputValue(), /<<<<<<<[\s\S]*=======[\s\S]*>>>>>>>/);
    for (const side of ["Ours (current branch)", "Base", "Theirs (incoming)"]) {
      const text = page.getByRole("region", { name: side }).locator(".merge-side-text");
      if (!(await text.count())) continue;
      assert.ok(await text.evaluate((node) => node.scrollWidth <= node.clientWidth), `${side} cuts its long line`);
      if (side !== "Base") assert.match(await text.textContent(), /and ends here\./);
    }
    await shoot(page, "merge");

    // Marking resolved waits until no marker is left; then both sides stay.
    assert.equal(await page.getByRole("button", { name: "Mark resolved" }).isDisabled(), true);
    await page.getByRole("button", { name: "Use both" }).click();
    await settled(() => result.inputValue(), `# Sample\n${wide}\nA main project.\nA feature project.\n`);
    await page.getByRole("button", { name: "Mark resolved" }).click();
    await page.getByText("Every conflict is resolved.", { exact: false }).waitFor({ timeout: kDeadline });
    // Git's comment lines ("# Conflicts:") are not offered for the commit.
    assert.equal(await page.getByLabel("Merge commit message").inputValue(), "Merge branch 'feature'");
    await shoot(page, "merge-commit");
    // The view leaves the merge as soon as git's commit clears MERGE_HEAD; the
    // command still holds the index lock until it has checked and published
    // the index, so git runs here only after its answer.
    const committed = page.waitForResponse((response) => response.url().includes("/ipc/git_merge_complete"), { timeout: kDeadline });
    await page.getByRole("button", { name: "Commit the merge" }).click();
    assert.equal((await committed).status(), 200);
    await page.locator('[role="tab"][aria-selected="true"]', { hasText: "Changes" }).waitFor({ timeout: kDeadline });
    assert.equal(git(repo, "rev-list", "--parents", "-n", "1", "HEAD").trim().split(" ").length, 3);
    assert.equal(git(repo, "show", "HEAD:README.md"), `# Sample\n${wide}\nA main project.\nA feature project.\n`);
    assert.equal(git(repo, "log", "-1", "--format=%B", "HEAD").trim(), "Merge branch 'feature'");
  });

  test("is begun from the palette on a chosen branch and aborted back to where it started", async (t) => {
    const { page, repo } = s;
    const probe = await command(s.app, "git_refs", { cwd: repo });
    if (!probe.ok && /is not available yet\./.test(probe.text)) {
      t.skip("git_refs is not wired into the dispatch yet");
      return;
    }
    git(repo, "checkout", "-q", "feature");
    writeFileSync(path.join(repo, "README.md"), "# Sample\n\nThe feature again.\n");
    git(repo, "commit", "-qam", "Change the feature again");
    git(repo, "checkout", "-q", "main");
    const head = git(repo, "rev-parse", "HEAD").trim();
    await page.keyboard.press("Control+r");
    await page.keyboard.press("Control+k");
    await page.keyboard.type("Merge a branch into main");
    // The palette offers the merge once the checkout's merge state is read:
    // Enter waits for it to lead the list.
    const palette = page.getByRole("dialog", { name: "Command palette" });
    await palette.getByRole("option").first().filter({ hasText: "Merge a branch into main…" }).waitFor({ timeout: kDeadline });
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Merge into main" });
    await dialog.waitFor({ timeout: kDeadline });
    await dialog.getByLabel("Branch").selectOption("feature");
    await dialog.getByText(git(repo, "rev-parse", "feature").trim().slice(0, 10)).waitFor();
    await shoot(page, "merge-begin");
    await dialog.getByRole("button", { name: "Start the merge" }).click();
    await page.getByRole("listbox", { name: "Conflicted files" }).getByRole("option", { name: "README.md" }).waitFor({ timeout: kDeadline });
    // Git is given the branch's name: the header, the markers and the
    // prepared message name it, as a merge typed in a terminal would.
    await page.locator(".merge-head", { hasText: "Merging feature into main" }).waitFor({ timeout: kDeadline });
    assert.match(await page.getByLabel("Result", { exact: true }).inputValue(), /\n>>>>>>> feature\n/);
    assert.match(readFileSync(path.join(repo, ".git", "MERGE_MSG"), "utf8"), /^Merge branch 'feature'\n/);

    await page.getByRole("button", { name: "Abort merge…" }).click();
    await page.getByRole("dialog", { name: "Abort the merge?" }).getByRole("button", { name: "Abort merge" }).click();
    await page.locator('[role="tab"][aria-selected="true"]', { hasText: "Changes" }).waitFor({ timeout: kDeadline });
    assert.equal(git(repo, "rev-parse", "HEAD").trim(), head);
    assert.throws(() => git(repo, "rev-parse", "-q", "--verify", "MERGE_HEAD"));
    assert.equal(git(repo, "status", "--porcelain").trim(), "");
  });

  test("finds the blocks of a document at its own marker size and keeps the conflicts it quotes", async () => {
    const { page, repo } = s;
    // A guide that explains conflicts with an example, under a title's
    // underline; its attribute makes git's own markers 32 characters long.
    const example = "<<<<<<< HEAD\nmine\n=======\nyours\n>>>>>>> topic\n";
    const guide = (end) => `Conflicts\n=========\n\n${example}\n${end}\n`;
    writeFileSync(path.join(repo, ".gitattributes"), "*.adoc conflict-marker-size=32\n");
    writeFileSync(path.join(repo, "guide.adoc"), guide("Fix them."));
    git(repo, "add", ".gitattributes", "guide.adoc");
    git(repo, "commit", "-qm", "Add the guide");
    git(repo, "checkout", "-q", "-b", "docs");
    writeFileSync(path.join(repo, "guide.adoc"), guide("Resolve them in the merge tool."));
    git(repo, "commit", "-qam", "Point at the merge tool");
    git(repo, "checkout", "-q", "main");
    writeFileSync(path.join(repo, "guide.adoc"), guide("Resolve them by hand."));
    git(repo, "commit", "-qam", "Point at the editor");
    assert.throws(() => git(repo, "merge", "docs"));
    assert.equal(readFileSync(path.join(repo, "guide.adoc"), "utf8").split("\n").filter((line) => line.startsWith("<".repeat(32))).length, 1);

    await page.keyboard.press("Control+r");
    await page.locator('[role="tab"][aria-selected="true"]', { hasText: "Merge" }).waitFor({ timeout: kDeadline });
    await page.getByRole("listbox", { name: "Conflicted files" }).getByRole("option", { name: "guide.adoc" }).click();
    await page.getByRole("region", { name: "Theirs (incoming)" }).getByText("Resolve them in the merge tool.").waitFor({ timeout: kDeadline });
    const blocks = page.getByRole("list", { name: "Conflict blocks" }).getByRole("listitem");
    await page.getByText("1 conflict left in this file").waitFor();
    assert.equal(await blocks.count(), 1);
    await shoot(page, "merge-marker-size");

    await page.getByRole("button", { name: "Use theirs" }).click();
    const result = page.getByLabel("Result", { exact: true });
    await settled(() => result.inputValue(), guide("Resolve them in the merge tool."));
    await page.getByText("No conflict markers left").waitFor();
    // A marker of the file's size outside any whole block still counts, as
    // the core would refuse it.
    await result.fill(guide("Resolve them in the merge tool.") + ">".repeat(32) + " docs\n");
    await page.getByText("A conflict marker line is left in this file").waitFor();
    assert.equal(await page.getByRole("button", { name: "Mark resolved" }).isDisabled(), true);
    await shoot(page, "merge-marker-left");
    await result.fill(guide("Resolve them in the merge tool."));
    await page.getByText("No conflict markers left").waitFor();
    await page.getByRole("button", { name: "Mark resolved" }).click();
    await page.getByText("Every conflict is resolved.", { exact: false }).waitFor({ timeout: kDeadline });
    assert.equal(git(repo, "show", ":0:guide.adoc"), guide("Resolve them in the merge tool."));
    assert.deepEqual(readdirSync(path.join(repo, ".git")).filter((name) => name.startsWith("quorvel-retired-index-")), []);
  });

  // A tag whose branch makes notes.md's markers 32 long, merged in a
  // terminal: git wrote seven-character markers, as it read the attribute
  // from the checkout it started from, under a heading git leaves alone.
  test("judges git's markers at the size it wrote them, names the tag and opens the sides at the first conflict", async () => {
    const { page, repo } = s;
    git(repo, "commit", "-q", "--no-edit");
    const heading = "Changes\n=======\n\n";
    const entries = Array.from({ length: 60 }, (_, i) => `Entry ${i + 1}.`).join("\n") + "\n";
    // The release also changes the first entry, cleanly, far above the
    // conflict: the Base pane still opens at the conflict.
    const notes = (line, first = "Entry 1.") => `${heading}${entries.replace("Entry 1.", first)}${line}\n`;
    const deep = "docs/a-folder-with-a-rather-long-name/another-folder-below-it/and-a-third-one";
    const long = `${deep}/release-notes-for-the-upcoming-version.md`;
    mkdirSync(path.join(repo, deep), { recursive: true });
    writeFileSync(path.join(repo, "notes.md"), notes("Base line."));
    writeFileSync(path.join(repo, long), "base\n");
    git(repo, "add", "-A");
    git(repo, "commit", "-qm", "Add the notes");
    git(repo, "checkout", "-q", "-b", "release");
    writeFileSync(path.join(repo, ".gitattributes"), "*.adoc conflict-marker-size=32\nnotes.md conflict-marker-size=32\n");
    writeFileSync(path.join(repo, "notes.md"), notes("Release line.", "Entry one."));
    writeFileSync(path.join(repo, long), "release\n");
    git(repo, "commit", "-qam", "Release notes");
    git(repo, "tag", "3.0.2");
    git(repo, "checkout", "-q", "main");
    writeFileSync(path.join(repo, "notes.md"), notes("Main line."));
    writeFileSync(path.join(repo, long), "main\n");
    git(repo, "commit", "-qam", "Main notes");
    assert.throws(() => git(repo, "merge", "3.0.2"));
    assert.match(readFileSync(path.join(repo, "notes.md"), "utf8"), /\n<<<<<<< HEAD\nMain line\.\n=======\n/);

    await page.keyboard.press("Control+r");
    await page.locator(".merge-head", { hasText: "Merging 3.0.2 into main" }).waitFor({ timeout: kDeadline });
    const files = page.getByRole("listbox", { name: "Conflicted files" });
    await files.getByRole("option", { name: long }).waitFor();
    // Rows hold their whole path and never run into the next.
    const boxes = [];
    for (const option of await files.getByRole("option").all()) boxes.push(await option.boundingBox());
    assert.ok(boxes.length >= 2);
    for (let i = 1; i < boxes.length; i++) assert.ok(boxes[i].y >= boxes[i - 1].y + boxes[i - 1].height - 0.5, `row ${i} overlaps the one above`);
    const longRow = files.getByRole("option", { name: long });
    assert.ok(await longRow.evaluate((node) => node.scrollWidth <= node.clientWidth && node.scrollHeight <= node.clientHeight + 1), "the long path wraps inside its row");

    await files.getByRole("option", { name: "notes.md" }).click();
    await page.getByRole("region", { name: "Theirs (incoming)" }).getByText("Release line.").waitFor({ timeout: kDeadline });
    await page.getByText("1 conflict left in this file").waitFor();
    // Each side opens scrolled to its line of the first conflict.
    const shown = (side, needle) =>
      page
        .getByRole("region", { name: side })
        .locator(".merge-side-text")
        .evaluate((node, needle) => {
          const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
          for (let text = walker.nextNode(); text; text = walker.nextNode()) {
            const at = text.data.indexOf(needle);
            if (at < 0) continue;
            const range = document.createRange();
            range.setStart(text, at);
            range.setEnd(text, at + needle.length);
            const box = range.getBoundingClientRect();
            const pane = node.getBoundingClientRect();
            return node.scrollTop > 0 && box.top >= pane.top && box.bottom <= pane.bottom;
          }
          return false;
        }, needle);
    for (const [side, line] of [["Ours (current branch)", "Main line."], ["Base", "Base line."], ["Theirs (incoming)", "Release line."]])
      assert.ok(await shown(side, line), `${side} opens at ${line}`);
    // So does the Result box, at git's "<<<<<<< HEAD" with two lines above.
    const result = page.getByLabel("Result", { exact: true });
    const opened = await result.evaluate((node) => {
      const style = getComputedStyle(node);
      const lineHeight = parseFloat(style.lineHeight);
      const line = node.value.split("\n").indexOf("<<<<<<< HEAD");
      const wanted = Math.min(parseFloat(style.paddingTop) + (line - 2) * lineHeight, node.scrollHeight - node.clientHeight);
      return { off: Math.abs(node.scrollTop - wanted), lineHeight, scrollTop: node.scrollTop };
    });
    assert.ok(opened.scrollTop > 0 && opened.off < opened.lineHeight, `the Result box opens at the conflict: ${JSON.stringify(opened)}`);
    await shoot(page, "merge-tag");

    await page.getByRole("button", { name: "Use theirs" }).click();
    await settled(() => result.inputValue(), notes("Release line.", "Entry one."));
    // The heading's underline of seven "=" is text, here and in the core.
    await page.getByText("No conflict markers left").waitFor();
    await page.getByRole("button", { name: "Mark resolved" }).click();
    await files.getByRole("option", { name: "notes.md" }).waitFor({ state: "detached", timeout: kDeadline });
    assert.equal(git(repo, "show", ":0:notes.md"), notes("Release line.", "Entry one."));
    git(repo, "merge", "--abort");
  });

  // A file that quotes git's markers above its one conflict, and one whose
  // incoming side has no final newline; then a plain `git status` rewrites
  // the index under the view before the merge is committed.
  test("keeps the markers a file quotes, theirs' missing final newline, and commits at the first press after a plain git status", async () => {
    const { page, repo } = s;
    const quoting = ["Markers git writes:", "<<<<<<< ours", "=======", ">>>>>>> theirs", "mark the two sides.", "Keep this line."];
    const quoted = (status) => [...quoting, `status: ${status}`, "end", ""].join("\n");
    writeFileSync(path.join(repo, "quoted.txt"), quoted("draft"));
    writeFileSync(path.join(repo, "tail.txt"), "a\nbase\n");
    git(repo, "add", "quoted.txt", "tail.txt");
    git(repo, "commit", "-qm", "Add the quoting files");
    git(repo, "checkout", "-q", "-b", "quotes");
    writeFileSync(path.join(repo, "quoted.txt"), quoted("topic"));
    writeFileSync(path.join(repo, "tail.txt"), "a\ntopic");
    git(repo, "commit", "-qam", "Quotes");
    git(repo, "checkout", "-q", "main");
    writeFileSync(path.join(repo, "quoted.txt"), quoted("main"));
    writeFileSync(path.join(repo, "tail.txt"), "a\nmain\n");
    git(repo, "commit", "-qam", "Main quotes");
    // What git itself makes of the tail, taking theirs.
    git(repo, "merge", "-q", "--no-commit", "-X", "theirs", "quotes");
    const theirsTail = readFileSync(path.join(repo, "tail.txt"), "utf8");
    assert.equal(theirsTail, "a\ntopic");
    git(repo, "merge", "--abort");
    assert.throws(() => git(repo, "merge", "quotes"));

    await page.keyboard.press("Control+r");
    await page.locator(".merge-head", { hasText: "Merging quotes into main" }).waitFor({ timeout: kDeadline });
    const files = page.getByRole("listbox", { name: "Conflicted files" });
    await files.getByRole("option", { name: "quoted.txt" }).click();
    await page.getByRole("region", { name: "Theirs (incoming)" }).getByText("status: topic").waitFor({ timeout: kDeadline });
    await page.getByText("1 conflict left in this file").waitFor();
    assert.equal(await page.getByRole("list", { name: "Conflict blocks" }).getByRole("listitem").count(), 1);
    await shoot(page, "merge-quoted");
    await page.getByRole("button", { name: "Use theirs" }).click();
    const result = page.getByLabel("Result", { exact: true });
    await settled(() => result.inputValue(), quoted("topic"));
    await page.getByText("No conflict markers left").waitFor();
    await page.getByRole("button", { name: "Mark resolved" }).click();
    await files.getByRole("option", { name: "quoted.txt" }).waitFor({ state: "detached", timeout: kDeadline });
    assert.equal(git(repo, "show", ":0:quoted.txt"), quoted("topic"));

    await files.getByRole("option", { name: "tail.txt" }).click();
    await page.getByRole("region", { name: "Theirs (incoming)" }).getByText("topic").waitFor({ timeout: kDeadline });
    await page.getByRole("button", { name: "Use theirs" }).click();
    await settled(() => result.inputValue(), theirsTail);
    const answered = [];
    const note = (response) => answered.push(new URL(response.url()).pathname);
    page.on("response", note);
    await page.getByRole("button", { name: "Mark resolved" }).click();
    await page.getByText("Every conflict is resolved.", { exact: false }).waitFor({ timeout: kDeadline });
    assert.equal(git(repo, "show", ":0:tail.txt"), theirsTail);
    // The state the resolve's status read brings is in before git runs.
    await settled(() => {
      const at = answered.lastIndexOf("/ipc/git_merge_resolve");
      return at >= 0 && answered.indexOf("/ipc/git_workspace_read", at) > at;
    }, true);
    page.off("response", note);

    // A file staged behind the view's back changes what it shows: the press
    // is refused, and the view reads the state that the next one commits.
    const commit = page.getByRole("button", { name: "Commit the merge" });
    writeFileSync(path.join(repo, "outside.txt"), "Staged in a shell.\n");
    git(repo, "add", "outside.txt");
    await commit.click();
    await page.getByText("The repository changed.", { exact: false }).waitFor({ timeout: kDeadline });
    await page.getByRole("listbox", { name: "Conflicted files" }).getByText("outside.txt").waitFor({ timeout: kDeadline });
    assert.equal(git(repo, "rev-list", "--parents", "-n", "1", "HEAD").trim().split(" ").length, 2, "nothing was committed");

    // A file touched and a plain `git status`: git writes the index's new
    // stat data, and so the state's revision changes.
    const index = path.join(repo, ".git", "index");
    const stamp = () => statSync(index, { bigint: true }).mtimeNs;
    const before = stamp();
    const later = new Date(Date.now() + 5000);
    utimesSync(path.join(repo, "README.md"), later, later);
    git(repo, "status", "--short");
    assert.notEqual(stamp(), before, "git status rewrote the index");
    // Nothing the view shows changed with it: the one press commits, the
    // core's refusal of the old revision met by reading the state again.
    const completes = [];
    const count = (response) => response.url().includes("/ipc/git_merge_complete") && completes.push(response.status());
    page.on("response", count);
    await commit.click();
    await page.locator(".status-line").getByText("Committed the merge.").waitFor({ timeout: kDeadline });
    page.off("response", count);
    assert.deepEqual(completes.map((status) => status === 200), [false, true]);
    assert.equal(await page.getByText("The repository changed.", { exact: false }).count(), 0);
    await page.locator('[role="tab"][aria-selected="true"]', { hasText: "Changes" }).waitFor({ timeout: kDeadline });
    assert.equal(git(repo, "rev-list", "--parents", "-n", "1", "HEAD").trim().split(" ").length, 3);
    assert.equal(git(repo, "show", "HEAD:tail.txt"), theirsTail);
  });

  // A stash that conflicts leaves unmerged paths with no operation: the tab
  // says so and lists them, instead of naming an operation that is not there.
  test("names unmerged paths that no operation left", async () => {
    const { page, repo } = s;
    writeFileSync(path.join(repo, "notes.md"), "Stashed.\n");
    git(repo, "stash", "-q");
    writeFileSync(path.join(repo, "notes.md"), "Committed.\n");
    git(repo, "commit", "-qam", "Change the notes again");
    assert.throws(() => git(repo, "stash", "pop"));

    await page.keyboard.press("Control+r");
    await page.getByText("These files are unmerged, but no merge or other Git operation is under way", { exact: false }).waitFor({ timeout: kDeadline });
    assert.equal(await page.getByRole("list", { name: "Unmerged files" }).textContent(), "notes.md");
    await shoot(page, "merge-unmerged");
    git(repo, "reset", "-q", "--hard");
    git(repo, "stash", "drop", "-q");
  });

  test("a conflicted file's text that answers late, after the user opened it again and chose a side, leaves the choice", async () => {
    const { page, repo } = s;
    writeFileSync(path.join(repo, "late.txt"), "base\n");
    git(repo, "add", "late.txt");
    git(repo, "commit", "-qm", "Add the late file");
    git(repo, "checkout", "-q", "-b", "late-side");
    writeFileSync(path.join(repo, "late.txt"), "theirs\n");
    git(repo, "commit", "-qam", "Theirs");
    git(repo, "checkout", "-q", "main");
    writeFileSync(path.join(repo, "late.txt"), "ours\n");
    git(repo, "commit", "-qam", "Ours");
    assert.throws(() => git(repo, "merge", "late-side"));
    // The tool opens the conflict by itself; that first answer comes late.
    const late = await holdReply(page, "git_merge_document");
    try {
      await page.keyboard.press("Control+r");
      await late.answered;
      const files = page.getByRole("listbox", { name: "Conflicted files" });
      await files.getByRole("option", { name: "late.txt" }).click();
      await page.getByRole("region", { name: "Theirs (incoming)" }).getByText("theirs", { exact: true }).waitFor({ timeout: kDeadline });
      await page.getByRole("button", { name: "Use theirs" }).click();
      const result = page.getByLabel("Result", { exact: true });
      await settled(() => result.inputValue(), "theirs\n");
      await late.deliver();
      assert.equal(await result.inputValue(), "theirs\n");
      assert.equal(await page.getByRole("button", { name: "Mark resolved" }).isDisabled(), false);
    } finally {
      await late.stop();
      git(repo, "merge", "--abort");
    }
  });

  // A zdiff3 merge whose incoming side opens with a line of git's marker
  // form: after the first press that line stands where git's marker stood,
  // and the second press must still take only the second region.
  test("presses region after region to git's own answer and stages it", async () => {
    const { page, repo } = s;
    const fixture = JSON.parse(readFileSync(path.join(import.meta.dirname, "..", "git", "merge", "merge_fixtures.json"), "utf8")).find((row) => row.name === "B1");
    git(repo, "config", "merge.conflictStyle", "zdiff3");
    writeFileSync(path.join(repo, "b1.txt"), fixture.base);
    git(repo, "add", "b1.txt");
    git(repo, "commit", "-qm", "Add b1");
    git(repo, "checkout", "-q", "-b", "b1-topic");
    writeFileSync(path.join(repo, "b1.txt"), fixture.theirs);
    git(repo, "commit", "-qam", "Theirs of b1");
    git(repo, "checkout", "-q", "main");
    writeFileSync(path.join(repo, "b1.txt"), fixture.ours);
    git(repo, "commit", "-qam", "Ours of b1");
    git(repo, "merge", "-q", "--no-commit", "-X", "theirs", "b1-topic");
    const theirs = readFileSync(path.join(repo, "b1.txt"), "utf8");
    git(repo, "merge", "--abort");
    assert.throws(() => git(repo, "merge", "b1-topic"));
    try {
      await page.keyboard.press("Control+r");
      const files = page.getByRole("listbox", { name: "Conflicted files" });
      await files.getByRole("option", { name: "b1.txt" }).click();
      await page.getByText("2 conflicts left in this file").waitFor({ timeout: kDeadline });
      await shoot(page, "merge-regions");
      const result = page.getByLabel("Result", { exact: true });
      const conflicted = await result.inputValue();
      await page.getByRole("button", { name: "Use theirs" }).first().click();
      await page.getByText("1 conflict left in this file").waitFor();
      // Theirs' own "<<<<<<< HEAD" now opens the draft, as text.
      assert.ok((await result.inputValue()).startsWith("<<<<<<< HEAD\n"));
      assert.notEqual(await result.inputValue(), conflicted);
      await page.getByRole("button", { name: "Use theirs" }).click();
      await settled(() => result.inputValue(), theirs);
      await page.getByText("No conflict markers left").waitFor();
      await shoot(page, "merge-regions-chosen");
      await page.getByRole("button", { name: "Mark resolved" }).click();
      await page.getByText("Every conflict is resolved.", { exact: false }).waitFor({ timeout: kDeadline });
      assert.equal(git(repo, "show", ":0:b1.txt"), theirs);
    } finally {
      git(repo, "merge", "--abort");
      git(repo, "config", "--unset", "merge.conflictStyle");
    }
  });
});

// Each start of the browser mode listens on a new port: a new origin for the
// browser, with an empty local storage. What the window keeps (its theme, the
// session it showed) comes back from the bridge.
describe("a restart with the same home", () => {
  const kSession = "0199a0b2-0000-7000-8000-00000000c0de";
  const s = pageSession({
    prepare: (state) => {
      const sessions = path.join(state.home.dirs.data, "sessions");
      mkdirSync(sessions, { recursive: true, mode: 0o700 });
      writeFileSync(path.join(sessions, "index.json"), JSON.stringify([sessionIndexRow(kSession, state.repo, "Tidy the helpers", "completed")]), { mode: 0o600 });
      const events = storedHistory(kSession, [
        { type: "user_message", text: "Tidy the helpers.", images: [], baseline: null, queued: false, from: null, cwd: state.repo },
        { type: "assistant_text", text: "The helpers are tidy now." },
      ]);
      writeFileSync(path.join(sessions, `${kSession}.jsonl`), events.map((e) => JSON.stringify(e)).join("\n") + "\n", { mode: 0o600 });
    },
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
    },
  });

  test("comes back in the chosen theme to the session the window showed", async () => {
    const { page } = s;
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Appearance" }).click();
    await page.getByRole("radio", { name: "Light" }).click();
    await page.getByRole("list", { name: "Sessions" }).getByText("Tidy the helpers").click();
    const log = page.getByRole("log", { name: "Conversation" });
    await log.getByText("The helpers are tidy now.").waitFor({ timeout: kDeadline });
    const dark = () => page.evaluate(() => document.documentElement.classList.contains("dark"));
    assert.equal(await dark(), false);

    // The page hands each kept value to the bridge as it changes: the quit
    // comes once the open session has reached the bridge's file.
    const kept = () => {
      const found = readdirSync(s.home.dirs.config, { recursive: true }).find((name) => name.endsWith(".page-storage.json"));
      return found !== undefined && readFileSync(path.join(s.home.dirs.config, found), "utf8").includes(kSession);
    };
    await settled(kept, true, "the open session was kept");

    const before = s.app.base;
    await stopApp(s.app);
    s.app = await startApp(process.env.QV_APP, s.home.env);
    assert.notEqual(s.app.base, before);
    // The calls the page made while no application answered failed, as they should.
    s.problems.length = 0;
    await page.goto(s.app.url);
    await page.waitForSelector(".frame", { timeout: kDeadline });
    assert.equal(await dark(), false, "the theme is the one chosen before the restart");
    await log.getByText("The helpers are tidy now.").waitFor({ timeout: kDeadline });
    await shoot(page, "restart-kept-session");
    assert.deepEqual(s.problems, []);
  });
});

describe("quitting", () => {
  const s = pageSession({ prepare: (state) => (state.env = { QUORVEL_TEST_HOOKS: "1" }) });

  test("the menu's Quit asks first; Cancel keeps the application, and Quit ends it", async () => {
    const { page } = s;
    await page.waitForSelector(".frame", { timeout: kDeadline });
    const dialog = page.getByRole("dialog", { name: "Quit Quorvel?" });
    await chooseMenuItem(s.app, "quit");
    await dialog.getByText("Running tasks will stop. They pick up where they left off next time.", { exact: true }).waitFor();
    await shoot(page, "quit-confirmation");
    const dismissed = page.waitForResponse("**/ipc/dismiss_quit");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    await dismissed;
    // Cancelled, the next Quit asks again rather than ending at once.
    await chooseMenuItem(s.app, "quit");
    await dialog.waitFor();
    assert.equal(s.app.child.exitCode, null);
    const ended = new Promise((resolve) => s.app.child.on("exit", (code) => resolve(code)));
    await dialog.getByRole("button", { name: "Quit", exact: true }).click();
    assert.equal(await ended, 0);
  });
});

describe("the bypass guard's switch", () => {
  const s = session();

  // The card a guarded command raises points the user here; the switch says
  // what it guards, and off means no guard.
  test("is found under Workflow intake, on by default, and turning it off stores the guard off", async () => {
    const { page } = s;
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Workflow intake" }).click();
    const guard = page.getByRole("switch", { name: "Guard sessions that bypass permissions" });
    await guard.waitFor({ timeout: kDeadline });
    assert.equal(await guard.getAttribute("aria-checked"), "true");
    assert.equal((await command(s.app, "get_intake_settings")).json.bypassGuard, true);
    await page.getByText("Asks before a command that reads as dangerous, even when the session bypasses permissions.").waitFor();
    await shoot(page, "settings-bypass-guard");
    await guard.click();
    await settled(async () => (await command(s.app, "get_intake_settings")).json.bypassGuard, false, "the guard is stored off");
    // The store is written before the page has its reply; the switch follows
    // that reply.
    await settled(() => guard.getAttribute("aria-checked"), "false", "the switch reads off");
    assert.deepEqual(s.problems, []);
  });
});
