// The supervised shell. Each command runs under a small supervisor that leads a process group
// of its own and whose process id the host registers before the command starts, so that a stop
// or a quit of the application can end the whole group even when pi itself is killed.
//
// The supervisor reads the command up to a NUL byte from its standard input, runs it in a
// further bash, writes the exit status and a line end on descriptor 3, and then waits for a line
// on its standard input before it exits: until the host has been told that the command finished,
// the group's leader is alive and its process id cannot be reused.

import { spawn } from "node:child_process";

export const SUPERVISOR_START_FAILED = "Could not start the shell supervisor";
export const SUPERVISOR_BAD_RESPONSE = "Invalid shell supervisor response";
export const SUPERVISOR_EXITED = "Shell supervisor exited before confirmation";
export const COMMAND_HOLDS_NUL = "The command holds a NUL byte, which the shell cannot run; remove it and try again.";
const STATUS_LINE_LIMIT = 32;
const OUTPUT_DRAIN_MS = 1000;

export const SUPERVISOR_SCRIPT = [
  "IFS= read -r -d '' quorvel_command",
  '/bin/bash --noprofile --norc -c "$quorvel_command" </dev/null 3>&-',
  "quorvel_status=$?",
  "printf '%s\\n' \"$quorvel_status\" >&3",
  "IFS= read -r quorvel_release",
  'exit "$quorvel_status"',
].join("\n");

const SECRET_PREFIXES = ["QUORVEL_", "ANTHROPIC", "OPENAI"];
const SECRET_WORDS = ["KEY", "TOKEN", "SECRET", "PASSWORD", "CREDENTIAL"];

/** Whether a variable of this name is kept out of every shell the model runs. */
export function isScrubbedName(name) {
  const upper = name.toUpperCase();
  if (name === "BASH_ENV" || name === "ENV") return true;
  // pi's own compile cache, which would turn the cache on for every node program the model runs.
  if (name === "NODE_COMPILE_CACHE") return true;
  if (SECRET_PREFIXES.some((prefix) => upper.startsWith(prefix))) return true;
  if (upper.startsWith("GIT_CONFIG_")) return false;
  return SECRET_WORDS.some((word) => upper.includes(word));
}

/**
 * The environment of a model shell: the given one without secrets, BASH_ENV, ENV and pi's
 * NODE_COMPILE_CACHE, with git's "safe.bareRepository" set to "explicit" after any configuration
 * entries already there.
 */
export function scrubEnvironment(env) {
  const out = {};
  for (const [name, value] of Object.entries(env ?? {})) {
    if (value === undefined || isScrubbedName(name)) continue;
    out[name] = value;
  }
  const count = Number.parseInt(out.GIT_CONFIG_COUNT ?? "", 10);
  const index = Number.isInteger(count) && count >= 0 && String(count) === String(out.GIT_CONFIG_COUNT).trim() ? count : 0;
  out[`GIT_CONFIG_KEY_${index}`] = "safe.bareRepository";
  out[`GIT_CONFIG_VALUE_${index}`] = "explicit";
  out.GIT_CONFIG_COUNT = String(index + 1);
  return out;
}

function killGroup(pid) {
  try {
    process.kill(-pid, "SIGKILL");
  } catch {
    // The group is already gone.
  }
}

/**
 * Runs one command under the supervisor.
 *
 * hooks.register(pid) and hooks.finish(pid) tell the host (they may be absent: then nobody is
 * told). register resolves false when the host keeps no groups for this agent, and throws when
 * the command must not run (the agent is being stopped). `control` receives `liftTimeout()` so that a call moved to the background runs on
 * without its time limit. Resolves with {exitCode}; rejects with Error("timeout:N") on a time-out
 * and Error("aborted") on an abort, the forms pi's shell tool turns into its own messages.
 */
export function runSupervised(command, cwd, { onData, signal, timeout, env }, hooks = {}, control = {}) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(new Error("aborted"));
      return;
    }
    // The supervisor reads the command up to a NUL byte: a NUL inside it would run only a part.
    if (String(command).includes("\u0000")) {
      reject(new Error(COMMAND_HOLDS_NUL));
      return;
    }
    let child;
    try {
      child = spawn("/bin/bash", ["--noprofile", "--norc", "-c", SUPERVISOR_SCRIPT], {
        cwd,
        env: scrubEnvironment(env ?? process.env),
        detached: true,
        stdio: ["pipe", "pipe", "pipe", "pipe"],
      });
    } catch (error) {
      reject(new Error(`${SUPERVISOR_START_FAILED}: ${error?.message ?? error}`));
      return;
    }
    const pid = child.pid;
    let settled = false;
    let registered = false;
    let statusText = "";
    let exitCode;
    let timer;
    let outputOpen = 2;
    let outputDone;
    const outputClosed = new Promise((done) => {
      outputDone = done;
    });
    const onOutputEnd = () => {
      outputOpen -= 1;
      if (outputOpen === 0) outputDone();
    };
    child.stdout.on("data", (data) => onData?.(data));
    child.stderr.on("data", (data) => onData?.(data));
    child.stdout.on("end", onOutputEnd);
    child.stderr.on("end", onOutputEnd);
    child.stdin.on("error", () => {});
    const statusPipe = child.stdio[3];

    const finishWithHost = async () => {
      if (!registered || !hooks.finish) return;
      registered = false;
      try {
        await hooks.finish(pid);
      } catch {
        // The host keeps the group registered and ends it when it stops the agent.
      }
    };
    const release = () => {
      try {
        child.stdin.end("\n");
      } catch {
        // The leader has gone already.
      }
    };
    const fail = async (error, { kill = true } = {}) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
      if (kill && pid) killGroup(pid);
      await finishWithHost();
      release();
      reject(error);
    };
    const onAbort = () => void fail(new Error("aborted"));
    let lifted = false;
    const armTimer = () => {
      if (lifted || timeout === undefined || timeout === null || !(timeout > 0)) return;
      timer = setTimeout(() => void fail(new Error(`timeout:${timeout}`)), timeout * 1000);
    };
    // A call moved to the background before its command started must not get its limit later.
    control.liftTimeout = () => {
      lifted = true;
      clearTimeout(timer);
    };

    child.on("error", (error) => {
      void fail(new Error(`${SUPERVISOR_START_FAILED}: ${error?.message ?? error}`), { kill: false });
    });
    child.on("exit", () => {
      if (exitCode === undefined) void fail(new Error(SUPERVISOR_EXITED));
    });
    statusPipe.on("error", () => {});
    statusPipe.on("data", async (data) => {
      if (settled || exitCode !== undefined) return;
      statusText += data.toString("utf8");
      const newline = statusText.indexOf("\n");
      if (newline < 0) {
        if (statusText.length > STATUS_LINE_LIMIT) void fail(new Error(SUPERVISOR_BAD_RESPONSE));
        return;
      }
      const line = statusText.slice(0, newline).trim();
      if (!/^\d{1,3}$/.test(line)) {
        void fail(new Error(SUPERVISOR_BAD_RESPONSE));
        return;
      }
      exitCode = Number(line);
      clearTimeout(timer);
      signal?.removeEventListener("abort", onAbort);
      await finishWithHost();
      release();
      // Output written just before the status may still be in the pipes.
      await Promise.race([outputClosed, new Promise((done) => setTimeout(done, OUTPUT_DRAIN_MS))]);
      if (settled) return;
      settled = true;
      resolve({ exitCode });
    });

    signal?.addEventListener("abort", onAbort, { once: true });
    if (!pid) return;
    const start = async () => {
      if (hooks.register) {
        try {
          // false: the host does not keep shell groups for this agent; the command runs unowned.
          registered = (await hooks.register(pid)) !== false;
        } catch (error) {
          await fail(error instanceof Error ? error : new Error(String(error)));
          return;
        }
      }
      if (settled) return;
      armTimer();
      child.stdin.write(Buffer.concat([Buffer.from(String(command), "utf8"), Buffer.from([0])]));
    };
    void start();
  });
}

/** pi's BashOperations backed by the supervisor, for one tool call. */
export function supervisedOperations(hooks, control) {
  return {
    exec: (command, cwd, options) => runSupervised(command, cwd, options, hooks, control),
  };
}
