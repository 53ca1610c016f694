// The supervised shell: the environment the model's commands see, and the supervisor's order of
// registration, command, status, finish and release, with real processes.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { load } from "./bundle.mjs";

const shell = await load("bash-runtime.mjs");

describe("environment scrub", () => {
  test("secrets, shell start-up files and pi's compile cache are kept out; git config entries are kept and bare repositories made explicit", () => {
    const env = shell.scrubEnvironment({
      PATH: "/usr/bin",
      QUORVEL_PROVIDERS: "[]",
      quorvel_context: "{}",
      ANTHROPIC_BASE_URL: "x",
      OPENAI_ORG: "x",
      GITHUB_TOKEN: "x",
      my_api_key: "x",
      DB_PASSWORD: "x",
      AWS_SECRET_ACCESS_KEY: "x",
      GOOGLE_APPLICATION_CREDENTIALS: "x",
      BASH_ENV: "/tmp/evil",
      ENV: "/tmp/evil",
      NODE_COMPILE_CACHE: "/home/u/.quorvel/node-compile-cache",
      GIT_CONFIG_COUNT: "1",
      GIT_CONFIG_KEY_0: "user.name",
      GIT_CONFIG_VALUE_0: "me",
      HOME: "/home/u",
      KEYBOARD_LAYOUT: "us",
    });
    assert.deepEqual(Object.keys(env).sort(), [
      "GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_KEY_1", "GIT_CONFIG_VALUE_0", "GIT_CONFIG_VALUE_1", "HOME", "PATH",
    ]);
    assert.equal(env.GIT_CONFIG_COUNT, "2");
    assert.equal(env.GIT_CONFIG_KEY_1, "safe.bareRepository");
    assert.equal(env.GIT_CONFIG_VALUE_1, "explicit");
    assert.equal(env.GIT_CONFIG_KEY_0, "user.name");
    const fresh = shell.scrubEnvironment({ PATH: "/bin" });
    assert.deepEqual([fresh.GIT_CONFIG_COUNT, fresh.GIT_CONFIG_KEY_0, fresh.GIT_CONFIG_VALUE_0], ["1", "safe.bareRepository", "explicit"]);
  });
});

function collect() {
  const chunks = [];
  return { onData: (data) => chunks.push(data.toString()), text: () => chunks.join("") };
}

describe("supervisor", () => {
  test("registers the group before the command runs and tells the host it finished before letting the leader go", async () => {
    const events = [];
    let leader;
    const out = collect();
    const hooks = {
      register: async (pid) => {
        leader = pid;
        // The command has not been written yet: nothing has run.
        events.push(`register ${out.text() === "" ? "before the command" : "after the command"}`);
      },
      finish: async (pid) => {
        assert.equal(pid, leader);
        assert.doesNotThrow(() => process.kill(pid, 0), "the leader is alive until it is released");
        events.push("finish");
      },
    };
    const result = await shell.runSupervised("sleep 0.2; echo out; echo err >&2; printf '%s' \"$QUORVEL_SECRET\"; exit 3", process.cwd(), { ...out, env: { PATH: process.env.PATH, QUORVEL_SECRET: "leak" } }, hooks);
    assert.deepEqual(result, { exitCode: 3 });
    assert.deepEqual(events, ["register before the command", "finish"]);
    assert.match(out.text(), /out/);
    assert.match(out.text(), /err/);
    assert.doesNotMatch(out.text(), /leak/);
  });

  test("the command runs in its own process group, which the leader leads", async () => {
    const out = collect();
    let leader;
    await shell.runSupervised("ps -o pgid= -p $$", process.cwd(), { ...out }, { register: async (pid) => { leader = pid; } });
    assert.equal(Number(out.text().trim()), leader);
  });

  test("a host that keeps no shell groups still gets the command run, and is not told it finished", async () => {
    const out = collect();
    let finished = false;
    const result = await shell.runSupervised("echo unowned", process.cwd(), { ...out }, { register: async () => false, finish: async () => { finished = true; } });
    assert.deepEqual(result, { exitCode: 0 });
    assert.equal(out.text(), "unowned\n");
    assert.equal(finished, false);
  });

  test("a time-out kills the group and is reported in pi's form; a registration that stops the agent runs nothing", async () => {
    const started = Date.now();
    await assert.rejects(shell.runSupervised("sleep 30", process.cwd(), { timeout: 0.5 }), { message: "timeout:0.5" });
    assert.ok(Date.now() - started < 10_000);
    const out = collect();
    await assert.rejects(
      shell.runSupervised("echo ran", process.cwd(), { ...out }, { register: async () => { throw new Error("The executor is stopping"); } }),
      { message: "The executor is stopping" },
    );
    assert.equal(out.text(), "");
  });

  test("an abort ends the command; a command holding a NUL byte is refused before anything starts", async () => {
    const controller = new AbortController();
    const running = shell.runSupervised("sleep 30", process.cwd(), { signal: controller.signal });
    setTimeout(() => controller.abort(), 200);
    await assert.rejects(running, { message: "aborted" });
    await assert.rejects(shell.runSupervised("rm -rf safe\u0000/", process.cwd(), {}), { message: shell.COMMAND_HOLDS_NUL });
  });

  test("a lifted time limit lets a moved command run on, also when it was lifted before the command started", async () => {
    const control = {};
    const running = shell.runSupervised("sleep 1; echo late", process.cwd(), { timeout: 0.3 }, {}, control);
    control.liftTimeout();
    assert.deepEqual(await running, { exitCode: 0 });
    const early = {};
    let registered;
    const registration = new Promise((resolve) => {
      registered = resolve;
    });
    const moved = shell.runSupervised("sleep 1", process.cwd(), { timeout: 0.3 }, { register: () => registration }, early);
    early.liftTimeout();
    registered();
    assert.deepEqual(await moved, { exitCode: 0 });
  });
});
