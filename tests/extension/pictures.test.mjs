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

/** A grey 24-bit BMP of the given size. */
function bmp(width, height) {
  const row = Math.ceil((width * 3) / 4) * 4;
  const bytes = Buffer.alloc(54 + row * height);
  bytes.fill(0x7f, 54);
  bytes.write("BM", 0, "latin1");
  bytes.writeUInt32LE(bytes.length, 2);
  bytes.writeUInt32LE(54, 10);
  bytes.writeUInt32LE(40, 14);
  bytes.writeInt32LE(width, 18);
  bytes.writeInt32LE(height, 22);
  bytes.writeUInt16LE(1, 26);
  bytes.writeUInt16LE(24, 28);
  bytes.writeUInt32LE(row * height, 34);
  return bytes;
}

test("a small picture of another type is encoded anew as PNG", async () => {
  const picture = { type: "image", data: bmp(40, 30).toString("base64"), mimeType: "image/bmp" };
  const [out] = await extension.normalisePictures([picture]);
  assert.equal(out.mimeType, "image/png");
  assert.deepEqual(extension.pictureSize(Buffer.from(out.data, "base64")), { width: 40, height: 30 });
});

test("the encodings are tried in order, PNG, JPEG 80, JPEG 60, and the first within the byte limit is kept", () => {
  const limit = extension.PICTURE_BYTES;
  const cases = [
    { png: 10, q80: 5, q60: 1, kept: "image/png:png" },
    { png: limit + 1, q80: limit, q60: 1, kept: "image/jpeg:80" },
    { png: limit + 1, q80: limit + 1, q60: limit, kept: "image/jpeg:60" },
    { png: limit + 1, q80: limit + 1, q60: limit + 1, kept: null },
  ];
  for (const sizes of cases) {
    const tried = [];
    const freed = [];
    const image = (width, height) => ({
      get_width: () => width,
      get_height: () => height,
      get_bytes: () => (tried.push("png"), Buffer.alloc(sizes.png, "p")),
      get_bytes_jpeg: (quality) => (tried.push(quality), Buffer.alloc(sizes[`q${quality}`], String(quality))),
      free: () => freed.push(`${width}x${height}`),
    });
    const photon = {
      PhotonImage: { new_from_byteslice: () => image(6000, 300) },
      resize: (_image, width, height) => image(width, height),
      SamplingFilter: { Lanczos3: 5 },
    };
    const out = extension.encodePictureAnew(new Uint8Array(4), photon);
    const kept = out && `${out.mimeType}:${Buffer.from(out.data, "base64").toString("latin1", 0, 2).replace(/^pp$/, "png")}`;
    assert.equal(kept, sizes.kept, JSON.stringify(sizes));
    assert.deepEqual(freed.sort(), ["2000x100", "6000x300"], "the fitted copy and the original are freed");
    assert.equal(tried[0], "png");
  }
});
