// Attaching files from the composer through the file chooser: the test
// build's chooser answers with the files named in QUORVEL_TEST_CHOSEN_FILES,
// as a user's choice would, so a picture and a text file from outside the
// project become attachments, the picture with its thumbnail; a path that
// only a script names is refused. Without that seam the tab's chooser is a
// path field, and a file typed there counts as chosen; the sent prompt
// shows its pictures as thumbnails and its file as a chip, after a reload
// too.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { deflateSync } from "node:zlib";
import { command, kDeadline, offlineProvider, pageSession, shoot } from "./harness.mjs";

// A 1×1 PNG.
const kPixel = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

const kCrcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = kCrcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A PNG of one colour, `width` × `height` pixels.
function flatPng(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set([r, g, b], 1 + x * 3);
  const pixels = deflateSync(Buffer.concat(Array.from({ length: height }, () => row)));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", header), chunk("IDAT", pixels), chunk("IEND", Buffer.alloc(0))]);
}

describe("Attaching chosen files", () => {
  const chosen = {};
  const s = pageSession({
    prepare: (state) => {
      const folder = path.join(state.home.root, "elsewhere");
      mkdirSync(folder);
      chosen.picture = path.join(folder, "sketch.png");
      chosen.notes = path.join(folder, "plan.txt");
      chosen.unchosen = path.join(folder, "secret.txt");
      writeFileSync(chosen.picture, Buffer.from(kPixel, "base64"));
      writeFileSync(chosen.notes, "First the parser, then the tests.\n");
      writeFileSync(chosen.unchosen, "not for the agent\n");
      state.env = { QUORVEL_TEST_CHOSEN_FILES: `${chosen.picture}\n${chosen.notes}` };
    },
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
    },
  });

  test("files chosen in the chooser are attached; a typed path outside the project is not", async () => {
    const { page, app } = s;
    await page.getByRole("button", { name: "New session" }).first().click();
    await page.getByLabel("Prompt", { exact: true }).focus();
    await page.keyboard.press("Control+Shift+A");
    const list = page.getByRole("list", { name: "Attachments" });
    await list.locator(`[title="${chosen.picture}"] img.attachment-thumb`).waitFor({ timeout: kDeadline });
    await list.locator(`[title="${chosen.notes}"]`).waitFor();
    assert.equal(await list.getByRole("listitem").count(), 2);
    await shoot(page, "composer-chosen-files");

    // What the chooser did not hand over stays out of reach.
    const typed = await command(app, "read_attachments", { paths: [chosen.unchosen] });
    assert.ok(!typed.ok || !typed.text.includes("not for the agent"), typed.text);
    await list.getByRole("button", { name: "Remove plan.txt" }).click();
    await list.locator(`[title="${chosen.notes}"]`).waitFor({ state: "detached" });
    assert.deepEqual(s.problems, []);
  });
});

describe("Attaching by typing a path, and what a sent prompt shows", () => {
  const files = {};
  const s = pageSession({
    prepare: (state) => {
      offlineProvider(state);
      const folder = path.join(state.home.root, "elsewhere");
      mkdirSync(folder);
      files.photo = path.join(folder, "photo.png");
      files.pixel = path.join(folder, "pixel.png");
      files.notes = path.join(folder, "plan.txt");
      files.unchosen = path.join(folder, "secret.txt");
      writeFileSync(files.photo, flatPng(1200, 800, [46, 125, 200]));
      writeFileSync(files.pixel, Buffer.from(kPixel, "base64"));
      writeFileSync(files.notes, "First the parser, then the tests.\n");
      writeFileSync(files.unchosen, "not for the agent\n");
    },
    ready: async (state) => {
      const added = await command(state.app, "add_project", { path: state.repo, workspaceId: "personal" });
      assert.ok(added.ok, added.text);
    },
  });

  // The pictures of the user's message, loaded, and its file chips.
  async function sentAttachments(page) {
    const sent = page.getByRole("log", { name: "Conversation" }).getByRole("list", { name: "Sent attachments" });
    await sent.getByRole("img", { name: "Attached picture 1 of 2" }).waitFor({ timeout: kDeadline });
    await sent.getByRole("img", { name: "Attached picture 2 of 2" }).waitFor({ timeout: kDeadline });
    await sent.getByText("plan.txt").waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll(".sent-thumb img")].every((img) => img.complete && img.naturalWidth > 0));
    return sent.locator(".sent-thumb img").evaluateAll((imgs) => imgs.map((img) => img.naturalWidth));
  }

  test("typed files outside the project are attached; the sent prompt shows them, after a reload too", async () => {
    const { page, app } = s;
    await page.getByRole("button", { name: "New session" }).first().click();
    await page.getByLabel("Prompt", { exact: true }).focus();
    const field = page.getByLabel("Path of the file to attach");
    const typed = async (file) => {
      await page.keyboard.press("Control+Shift+A");
      await field.fill(file);
      await field.press("Enter");
    };
    // A path with nothing there is named, and the field keeps it to mend.
    await typed(path.join(path.dirname(files.notes), "plan.md"));
    await page.getByText(`There is no file at ${path.join(path.dirname(files.notes), "plan.md")}.`).waitFor();
    assert.equal(await field.inputValue(), path.join(path.dirname(files.notes), "plan.md"));
    await field.press("Escape");

    const list = page.getByRole("list", { name: "Attachments" });
    for (const file of [files.photo, files.pixel, files.notes]) {
      await typed(file);
      await list.locator(`[title="${file}"]`).waitFor({ timeout: kDeadline });
    }
    await list.locator(`[title="${files.photo}"] img.attachment-thumb`).waitFor();
    assert.equal(await page.getByText("Quorvel could not read that file").count(), 0);
    // What was typed is handed over; what a script names alone is not.
    const unchosen = await command(app, "read_attachments", { paths: [files.unchosen] });
    assert.ok(unchosen.ok && JSON.parse(unchosen.text).length === 0, unchosen.text);
    await shoot(page, "composer-typed-files");

    await page.getByLabel("Prompt", { exact: true }).fill("Match the mock-up.");
    await page.keyboard.press("Enter");
    // The large picture through its thumbnail, the small one as it is.
    assert.deepEqual(await sentAttachments(page), [640, 1]);
    const sent = page.getByRole("log", { name: "Conversation" }).getByRole("list", { name: "Sent attachments" });
    assert.equal(await sent.getByText("photo.png").count(), 0, "a sent picture is not also a chip");
    await shoot(page, "session-sent-attachments");

    await page.reload();
    await page.waitForSelector(".frame", { timeout: kDeadline });
    await page.getByRole("list", { name: "Sessions" }).getByRole("button", { name: /^\S+ Match the mock-up/ }).click();
    assert.deepEqual(await sentAttachments(page), [640, 1]);
    assert.deepEqual(s.problems, []);
  });
});
