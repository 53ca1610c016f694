// The signed control channel: the envelope's form and code, the sequence, the text rules that
// keep every line readable by the host, and the one-step sign-and-send.

import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { describe, test } from "node:test";
import { load } from "./bundle.mjs";
import { KEY } from "./fakes.mjs";

const channel = await load("workflow-runtime.mjs");

describe("envelope", () => {
  test("members in order, payload as compact sorted JSON, HMAC over sequence:payload", () => {
    const text = channel.signEnvelope(KEY, 7, { zeta: 1, quorvel: "fast_refused", alpha: { b: 2, a: [3, { d: 4, c: 5 }] } });
    assert.match(text, /^\{"quorvel":"control","sequence":7,"payload":".*","mac":"[0-9a-f]{64}"\}$/);
    const envelope = JSON.parse(text);
    assert.deepEqual(Object.keys(envelope), ["quorvel", "sequence", "payload", "mac"]);
    assert.equal(envelope.payload, '{"alpha":{"a":[3,{"c":5,"d":4}],"b":2},"quorvel":"fast_refused","zeta":1}');
    const mac = createHmac("sha256", KEY).update(`7:${envelope.payload}`).digest("hex");
    assert.equal(envelope.mac, mac);
  });

  test("lone surrogates become U+FFFD so the host can read the line; pairs stay", () => {
    const payload = JSON.parse(JSON.parse(channel.signEnvelope(KEY, 1, { t: "a\uD800b😀\uDC00" })).payload);
    assert.equal(payload.t, "a\uFFFDb😀\uFFFD");
  });

  test("the counter starts at 1, grows by one per envelope, and the request leaves in the same tick", async () => {
    const sent = [];
    const control = new channel.ControlChannel(KEY);
    let signedBeforeSend = true;
    const ui = {
      select: (title) => {
        sent.push(JSON.parse(title).sequence);
        if (JSON.parse(title).sequence !== control.sequence) signedBeforeSend = false;
        return Promise.resolve('{"ok":true}');
      },
      notify: (message) => sent.push(JSON.parse(message).sequence),
    };
    const ctx = { hasUI: true, ui };
    await Promise.all([
      channel.workflowRequest(control, ctx, { op: "pulse" }),
      channel.workflowRequest(control, ctx, { op: "pulse" }),
    ]);
    control.notify(ctx, { quorvel: "background_job", kind: "reset" });
    assert.deepEqual(sent, [1, 2, 3]);
    assert.ok(signedBeforeSend, "each select carried the sequence just taken");
  });

  test("without a key nothing is signed", async () => {
    const control = new channel.ControlChannel("");
    const ctx = { hasUI: true, ui: { select: () => assert.fail("no request without a key"), notify: () => assert.fail("no notice without a key") } };
    assert.equal(control.notify(ctx, { quorvel: "x" }), false);
    assert.throws(() => control.envelope({}), { message: "No quorvel control channel is available." });
    await assert.rejects(channel.workflowRequest(control, ctx, { op: "pulse" }), { message: "This pi was started without the workflow control plane." });
    await assert.rejects(channel.workflowRequest(new channel.ControlChannel(KEY), { hasUI: false }, { op: "pulse" }), { message: "Workflow needs the quorvel control plane." });
  });
});

describe("workflow answers", () => {
  const cases = [
    [undefined, "Workflow control request was cancelled."],
    ['{"error":"This workflow request was stopped"}', "This workflow request was stopped"],
    ['{"error":"quorvel could not verify this request, so nothing was allowed."}', "quorvel could not verify this request, so nothing was allowed."],
  ];
  for (const [answer, message] of cases) {
    test(`${answer} fails with ${message}`, () => {
      assert.throws(() => channel.readWorkflowAnswer(answer), { message });
    });
  }
  test("a reply object is returned", () => {
    assert.deepEqual(channel.readWorkflowAnswer('{"status":"running"}'), { status: "running" });
  });
  test("only a truthy error fails the request", () => {
    for (const empty of ['""', "false", "null", "0"]) {
      const answer = `{"error":${empty},"status":"running"}`;
      assert.deepEqual(channel.readWorkflowAnswer(answer), { error: JSON.parse(empty), status: "running" });
    }
    assert.throws(() => channel.readWorkflowAnswer('{"error":{"code":1}}'), { message: '{"code":1}' });
  });
});

describe("cutting texts", () => {
  test("never ends or starts inside a surrogate pair", () => {
    assert.equal(channel.cutStart("ab😀cd", 3), "ab");
    assert.equal(channel.cutEnd("ab😀cd", 3), "cd");
    assert.equal(channel.cutWithEllipsis("abcdef", 4), "abc…");
    assert.equal(channel.codePointLength("😀😀"), 2);
  });
});
