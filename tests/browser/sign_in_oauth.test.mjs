// The account road of a provider sign-in in Settings, played by the
// scripted fake pi (the application's QUORVEL_PI): a device code and a
// pasted code answered in the sign-in dialog, the provider then shown
// signed in; a sign-in page whose address is not https is not opened.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, writeFileSync } from "node:fs";
import path from "node:path";
import { kDeadline, pageSession, shoot } from "./harness.mjs";

function notify(data) {
  const message = JSON.stringify({ quorvel: "login", ...data });
  return `emit ${JSON.stringify({ type: "extension_ui_request", id: "n", method: "notify", message })}`;
}

const acme = (signedIn) => ({
  id: "acme",
  name: "Acme",
  apiKey: false,
  oauth: { name: "Acme account", loginLabel: "Sign in with Acme", subscription: true },
  configured: signedIn,
  credential: signedIn ? "oauth" : null,
  models: 3,
});

describe("An account sign-in in Settings", () => {
  const s = pageSession({
    prepare: (state) => {
      const fake = process.env.QV_FAKE_PI;
      if (!fake) throw new Error("QV_FAKE_PI names the scripted fake pi");
      const dir = state.home.root;
      const write = (name, steps) => writeFileSync(path.join(dir, name), steps.join("\n") + "\n");
      write("list-before", [notify({ event: "list", providers: [acme(false)] }), "wait_eof"]);
      write("list-after", [notify({ event: "list", providers: [acme(true)] }), "wait_eof"]);
      write("login", [
        notify({ event: "device_code", type: "device_code", userCode: "WXYZ-2468", verificationUri: "http://auth.example.test/device" }),
        notify({ event: "prompt", kind: "manual_code", message: "Paste the code", placeholder: "code", options: null }),
        `emit ${JSON.stringify({ type: "extension_ui_request", id: "q1", method: "input", title: "Paste the code" })}`,
        "expect extension_ui_response",
        notify({ event: "done", provider: "acme", type: "oauth" }),
        "wait_eof",
      ]);
      const wrapper = path.join(dir, "pi");
      writeFileSync(
        wrapper,
        [
          "#!/bin/sh",
          `cd "${dir}" || exit 1`,
          'case "$QUORVEL_LOGIN" in',
          `  *'"list"'*) if [ -f signed-in ]; then s=list-after; else s=list-before; fi; FAKE_PI_SCENARIO="${dir}/$s" exec "${fake}" "$@" ;;`,
          `  *'"login"'*) FAKE_PI_SCENARIO="${dir}/login" FAKE_PI_TRANSCRIPT="${dir}/transcript" "${fake}" "$@" && touch signed-in ;;`,
          "  *) exit 1 ;;",
          "esac",
          "",
        ].join("\n"),
      );
      chmodSync(wrapper, 0o755);
      state.home.env.QUORVEL_PI = wrapper;
    },
  });

  test("a device code and a pasted code sign the provider in", async () => {
    const { page } = s;
    await page.keyboard.press("Control+,");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Model providers" }).click();
    const row = page.getByRole("list", { name: "Provider sign-ins" }).locator('[data-provider="acme"]');
    await row.getByRole("button", { name: "Sign in with Acme" }).click({ timeout: 60000 });
    const dialog = page.getByRole("dialog", { name: "Sign in to Acme" });
    await dialog.getByLabel("Device code").getByText("WXYZ-2468").waitFor({ timeout: kDeadline });
    const code = dialog.getByLabel("Paste the code");
    await code.waitFor({ timeout: kDeadline });
    await code.pressSequentially("abc123");
    await shoot(page, "provider-sign-in-device-code");
    await page.keyboard.press("Enter");
    await dialog.waitFor({ state: "detached", timeout: kDeadline });
    await row.getByText("signed in", { exact: true }).waitFor({ timeout: 60000 });
    assert.ok(existsSync(path.join(s.home.root, "signed-in")));
    assert.deepEqual(s.problems, []);
  });
});
