// The loop guard's two rules and its normalisation of answers.

import assert from "node:assert/strict";
import { test } from "node:test";
import { load } from "./bundle.mjs";

const { LoopGuard, normaliseAnswer } = await load("guard-runtime.mjs");

function run(guard, id, tool, input, answer) {
  const stop = guard.check(tool, input);
  if (stop) return stop;
  guard.started(id, tool, input);
  guard.finished(id, [{ type: "text", text: answer }]);
  return undefined;
}

test("a fourth alike run within twelve calls, cycling with others, is stopped", () => {
  const guard = new LoopGuard();
  let n = 0;
  for (let cycle = 0; cycle < 3; cycle += 1) {
    assert.equal(run(guard, `c${n++}`, "read", { path: "a" }, "same"), undefined);
    assert.equal(run(guard, `c${n++}`, "grep", { pattern: `x${cycle}` }, `other ${cycle}`), undefined);
  }
  const stop = guard.check("read", { path: "a" });
  assert.match(stop, /^quorvel stopped this read call: you have made this exact call 4 times in your last 7 calls, cycling through the same few/);
});

test("arguments compare with sorted keys; different arguments are different calls", () => {
  const guard = new LoopGuard();
  for (let i = 0; i < 5; i += 1) run(guard, `k${i}`, "grep", i % 2 ? { b: 1, a: 2 } : { a: 2, b: 1 }, "r");
  assert.ok(guard.check("grep", { a: 2, b: 1 }));
  assert.equal(guard.check("grep", { a: 3, b: 1 }), undefined);
});

test("times, dates and durations do not make answers differ", () => {
  assert.equal(normaliseAnswer("done at 2026-12-26T16:20:01Z in 3.2s"), normaliseAnswer("done at 2026-12-26T16:21:44Z in 41ms"));
  assert.notEqual(normaliseAnswer("3 failed"), normaliseAnswer("4 failed"));
});
