// Attached pictures: sizes read from their headers, and the fitting into 2000 by 2000 pixels
// and 4,718,592 bytes with pi's own image codec.

import assert from "node:assert/strict";
import { crc32, deflateSync } from "node:zlib";
import { test } from "node:test";
import { load } from "./bundle.mjs";

const extension = await load("extension.ts");

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

/** A grey RGB PNG of the given size. */
function png(width, height) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, 0x80)]);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", header), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

test("sizes from PNG, GIF and JPEG headers", () => {
  assert.deepEqual(extension.pictureSize(png(6000, 4)), { width: 6000, height: 4 });
  const gif = Buffer.concat([Buffer.from("GIF89a", "latin1"), Buffer.from([0x10, 0x00, 0x20, 0x00])]);
  assert.deepEqual(extension.pictureSize(gif), { width: 16, height: 32 });
  const jpeg = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0x00, 0x04, 0x00, 0x00, 0xff, 0xc0, 0x00, 0x11, 0x08, 0x01, 0x2c, 0x02, 0x58, 0x03]);
  assert.deepEqual(extension.pictureSize(jpeg), { width: 600, height: 300 });
  assert.equal(extension.pictureSize(Buffer.from("not a picture")), undefined);
});

test("a 6,000-pixel-wide PNG is fitted to 2,000 pixels; a small one and an unreadable one pass unchanged", async () => {
  const wide = { type: "image", data: png(6000, 30).toString("base64"), mimeType: "image/png" };
  const small = { type: "image", data: png(40, 40).toString("base64"), mimeType: "image/png" };
  const unreadable = { type: "image", data: Buffer.from("....heic....").toString("base64"), mimeType: "image/heic" };
  const out = await extension.normalisePictures([small, wide, unreadable]);
  assert.equal(out[0], small);
  const size = extension.pictureSize(Buffer.from(out[1].data, "base64"));
  assert.ok(size.width <= 2000 && size.height <= 2000, JSON.stringify(size));
  assert.equal(size.width, 2000);
  assert.equal(out[2], unreadable);
  assert.equal(await extension.normalisePictures([small]), undefined);
});
