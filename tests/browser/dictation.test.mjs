// Dictation from the window: the composer's microphone records a spoken
// sentence (a WAV made by espeak-ng plays as the microphone), the scripted
// speech engine transcribes it into the prompt, and Settings → Dictation
// lists the models (those the engine here cannot run as not available),
// shows a refused download's sentence and removes a model.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, openSync, closeSync, ftruncateSync, writeSync, writeFileSync, chmodSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { command, kDeadline, pageSession, shoot } from "./harness.mjs";

const kModel = "whisper-small";
const kModelSize = 264464607;

// A hub that refuses every file, as one that lost the pinned revision would.
const hub = http.createServer((request, response) => {
  response.writeHead(404, { "content-type": "text/plain" });
  response.end("Entry not found");
});
await new Promise((resolve) => hub.listen(0, "127.0.0.1", resolve));

const s = pageSession({
  prepare: (state) => {
    const root = state.home.root;
    const wav = path.join(root, "speech.wav");
    execFileSync("espeak-ng", ["-s", "150", "-w", wav, "add a test for the parser"]);
    // An installed model of the catalogue's length; its head scripts the engine.
    const models = path.join(state.home.dirs.data, "models");
    mkdirSync(models, { recursive: true });
    const fd = openSync(path.join(models, `${kModel}.gguf`), "w");
    writeSync(fd, "GGUF\ntext= write a test for the parser \n");
    ftruncateSync(fd, kModelSize);
    closeSync(fd);
    writeFileSync(
      path.join(state.home.dirs.data, "settings.json"),
      JSON.stringify({ transcription: { model: kModel, muteWhileRecording: true, modelHub: `http://127.0.0.1:${hub.address().port}` } }),
    );
    // `pactl` records its calls.
    const bin = path.join(root, "bin");
    mkdirSync(bin);
    writeFileSync(path.join(bin, "pactl"), `#!/bin/sh\necho "$@" >> "${root}/pactl.log"\n[ "$1" = get-sink-mute ] && echo 'Mute: no'\nexit 0\n`);
    chmodSync(path.join(bin, "pactl"), 0o755);
    Object.assign(state.home.env, {
      PATH: `${bin}:${state.home.env.PATH}`,
      QUORVEL_TEST_MICROPHONE_WAV: wav,
      QUORVEL_SPEECH_ENGINE: process.env.QV_FAKE_SPEECH_ENGINE,
    });
  },
  ready: async (state) => {
    const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
    assert.ok(added.ok, added.text);
  },
});

test("the microphone button dictates into the prompt, with a meter while it listens", async () => {
  const { page } = s;
  await page.keyboard.press("Control+n");
  const prompt = page.getByLabel("Prompt", { exact: true });
  await prompt.waitFor({ timeout: kDeadline });
  await prompt.fill("Please");
  await page.getByRole("button", { name: "Dictate" }).click();
  const strip = page.getByRole("status").filter({ hasText: "Listening" });
  await strip.waitFor({ timeout: kDeadline });
  // The meter moves once the sentence plays.
  await page.waitForFunction(() => {
    const fill = document.querySelector(".dictation-meter-fill");
    return fill && parseFloat(fill.style.width) > 0;
  }, null, { timeout: kDeadline });
  await shoot(page, "dictation-recording");
  // The dictation key stops it, as it started it.
  await page.keyboard.press("Control+Shift+M");
  await page.waitForFunction(() => document.querySelector("textarea[aria-label=Prompt]")?.value.includes("parser"), null, { timeout: kDeadline });
  assert.equal(await prompt.inputValue(), "Please write a test for the parser");
  await shoot(page, "dictation-transcribed");

  // Escape cancels a recording and leaves the prompt alone.
  await page.keyboard.press("Control+Shift+M");
  await strip.waitFor({ timeout: kDeadline });
  await page.keyboard.press("Escape");
  await strip.waitFor({ state: "detached", timeout: kDeadline });
  assert.equal(await prompt.inputValue(), "Please write a test for the parser");
  assert.deepEqual(s.problems, []);
});

test("Settings → Dictation offers the models this system runs, says why a download failed and removes a model", async () => {
  const { page } = s;
  await page.keyboard.press("Control+,");
  await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Dictation" }).click();
  const models = page.locator(".dictation-models");
  await models.waitFor({ timeout: kDeadline });
  const small = models.getByRole("listitem", { name: "Whisper Small" });
  await small.getByText("In use").waitFor({ timeout: kDeadline });
  await page.getByLabel("Microphone").locator("option", { hasText: "Test microphone (speech.wav) (default)" }).waitFor({ state: "attached" });

  // What the engine cannot run is listed last, without a download or a recommendation.
  const names = await models.getByRole("listitem").evaluateAll((items) => items.map((item) => item.getAttribute("aria-label")));
  assert.deepEqual(names, ["Whisper Small", "Whisper Large v3 Turbo", "Parakeet Unified EN 0.6B", "Nemotron Streaming 3.5", "Canary 180M Flash"]);
  // Each says why, by its architecture.
  const families = { "Parakeet Unified EN 0.6B": "Parakeet", "Nemotron Streaming 3.5": "Nemotron", "Canary 180M Flash": "Canary" };
  for (const name of names.slice(2)) {
    const row = models.getByRole("listitem", { name });
    await row.getByText(`Not available: no engine on this system runs ${families[name]} models.`).waitFor({ timeout: kDeadline });
    assert.equal(await row.getByRole("button").count(), 0, name);
  }
  assert.equal(await page.getByText("Apple Silicon").count(), 0);

  const turbo = models.getByRole("listitem", { name: "Whisper Large v3 Turbo" });
  await turbo.getByRole("button", { name: "Download" }).click();
  await turbo.getByRole("alert").getByText("Whisper Large v3 Turbo was not downloaded: download failed with status 404 Not Found. Download tries again.").waitFor({ timeout: kDeadline });
  await shoot(page, "dictation-settings");

  await small.getByRole("button", { name: "Remove Whisper Small" }).click();
  await small.getByRole("button", { name: "Download" }).waitFor({ timeout: kDeadline });
  await small.getByText("Recommended").waitFor({ timeout: kDeadline });
  assert.equal(await models.getByText("Recommended").count(), 1);
  const status = await command(s.app, "transcription_status");
  assert.deepEqual(status.json.installed, []);
  assert.equal(status.json.selectedModel, null);
  assert.equal(existsSync(path.join(s.home.dirs.data, "models", `${kModel}.gguf`)), false);
  await shoot(page, "dictation-settings-removed");
  assert.deepEqual(s.problems, []);
  hub.close();
});

test("what a dictation leaves to say stays in the composer it was started from", async () => {
  const { page } = s;
  await page.keyboard.press("Control+n");
  await page.getByLabel("Prompt", { exact: true }).waitFor({ timeout: kDeadline });
  await page.getByRole("button", { name: "Dictate" }).click();
  const notice = page.getByRole("status").filter({ hasText: "Choose and download a speech model in Settings → Dictation first." });
  await notice.waitFor({ timeout: kDeadline });
  await shoot(page, "dictation-notice");
  // Another new session's composer starts clean.
  await page.keyboard.press("Control+n");
  await notice.waitFor({ state: "detached", timeout: kDeadline });
  assert.equal(await page.locator(".dictation-strip").count(), 0);
});
