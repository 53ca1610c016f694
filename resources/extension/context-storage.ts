// Note and history storage under the roots the host supplies in QUORVEL_CONTEXT.
//
// A note is never edited in place: every change is a new revision file
// <storage>/<sha256 of the name>/<12-digit sequence>.json holding {path, content, sequence,
// revision} and a newline, where revision = sha256("<sequence>\n<name>\n<content>"). The host
// reads these files itself, so the layout is fixed. A revision is written under a
// ".record-<uuid>.json" name and then hard linked to its final name, which fails rather than
// replaces when another writer took that sequence first; a "<revision>.revision" alias and a
// "<sequence file>.meta" summary follow it.

import { createHash, randomUUID } from "node:crypto";
import { closeSync, existsSync, fsyncSync, linkSync, lstatSync, mkdirSync, openSync, readdirSync, readFileSync, unlinkSync, writeSync } from "node:fs";
import { join, resolve, sep } from "node:path";

export const STORAGE_NOT_DIRECTORY = "Context storage cannot be a symlink or non-directory";
export const BAD_NOTE_NAME = "Note path must be a relative logical name without traversal";
export const UNSAFE_ENTRY = "Unsafe note storage entry";
export const UNSAFE_REVISION = "Unsafe note revision";
const MAX_NAME = 500;
const MAX_REVISION_BYTES = 7_000_000;
const REVISION_NAME = /^\d{12}\.json$/;

export interface Revision {
  path: string;
  content: string;
  sequence: number;
  revision: string;
}

export function sha256Hex(text: string): string {
  return createHash("sha256").update(text, "utf8").digest("hex");
}

export function revisionId(sequence: number, name: string, content: string): string {
  return sha256Hex(`${sequence}\n${name}\n${content}`);
}

export function checkNoteName(name: string): string {
  const valid =
    typeof name === "string" &&
    name !== "" &&
    // Both counts: the host's readers take at most 500 UTF-16 units.
    [...name].length <= MAX_NAME &&
    name.length <= MAX_NAME &&
    !name.startsWith("/") &&
    !name.includes("\\") &&
    !/[\u0000-\u001f]/.test(name) &&
    name.split("/").every((segment) => segment !== "" && segment !== "." && segment !== "..");
  if (!valid) throw new Error(BAD_NOTE_NAME);
  return name;
}

export function ensureStorageDir(dir: string): string {
  const full = resolve(dir);
  let built: string = sep;
  for (const part of full.split(sep).filter(Boolean)) {
    built = join(built, part);
    try {
      mkdirSync(built, { mode: 0o700 });
    } catch (error: any) {
      if (error?.code !== "EEXIST") throw new Error(`${built} could not be made`);
    }
    const info = lstatSync(built);
    if (!info.isDirectory()) throw new Error(STORAGE_NOT_DIRECTORY);
  }
  return built;
}

export function noteStorageDir(storage: string, name: string): string {
  const root = ensureStorageDir(storage);
  checkNoteName(name);
  const dir = join(root, sha256Hex(name));
  try {
    if (!lstatSync(dir).isDirectory()) throw new Error(UNSAFE_ENTRY);
  } catch (error: any) {
    if (error?.message === UNSAFE_ENTRY) throw error;
  }
  return dir;
}

export function listRevisionNames(noteDir: string): string[] {
  let names: string[] = [];
  try {
    names = readdirSync(noteDir);
  } catch {
    return [];
  }
  return names.filter((name) => REVISION_NAME.test(name)).sort();
}

/** Parses a revision file strictly: the four members present once each, of their types. */
export function readRevision(text: string): Revision {
  const counts = new Map<string, number>();
  // A member given twice fails the file; JSON.parse would silently keep the last one.
  for (const match of text.matchAll(/"(path|content|sequence|revision)"\s*:/g)) counts.set(match[1], (counts.get(match[1]) ?? 0) + 1);
  const value = JSON.parse(text);
  if (!value || typeof value !== "object" || Array.isArray(value)) throw new Error("invalid revision");
  for (const key of ["path", "content", "sequence", "revision"]) {
    if (!(key in value)) throw new Error(`missing field \`${key}\``);
    if ((counts.get(key) ?? 0) > 1 && topLevelDuplicate(text, key)) throw new Error(`duplicate field \`${key}\``);
  }
  if (typeof value.path !== "string" || typeof value.content !== "string" || typeof value.revision !== "string") throw new Error("invalid revision");
  if (!Number.isSafeInteger(value.sequence) || value.sequence < 0) throw new Error("invalid revision");
  return { path: value.path, content: value.content, sequence: value.sequence, revision: value.revision };
}

function topLevelDuplicate(text: string, key: string): boolean {
  // Counts the key among the object's own members by walking the top level only.
  let depth = 0;
  let count = 0;
  for (let i = 0; i < text.length; i += 1) {
    const char = text[i];
    if (char === '"') {
      let j = i + 1;
      let value = "";
      while (j < text.length && text[j] !== '"') {
        if (text[j] === "\\") j += 1;
        value += text[j];
        j += 1;
      }
      if (depth === 1 && value === key && /^\s*:/.test(text.slice(j + 1))) count += 1;
      i = j;
    } else if (char === "{" || char === "[") depth += 1;
    else if (char === "}" || char === "]") depth -= 1;
  }
  return count > 1;
}

/** The newest valid revision of a note, or the newest one with the wanted revision id. */
export function findNoteRevision(storage: string, name: string, wanted?: string): Revision | undefined {
  const dir = noteStorageDir(storage, name);
  const names = listRevisionNames(dir);
  for (let i = names.length - 1; i >= 0; i -= 1) {
    const file = join(dir, names[i]);
    const info = lstatSync(file);
    if (!info.isFile() || info.size > MAX_REVISION_BYTES) throw new Error(UNSAFE_REVISION);
    const text = readFileSync(file, "utf8");
    let revision: Revision;
    try {
      revision = readRevision(text);
    } catch {
      continue;
    }
    if (revision.path !== name || revision.sequence === 0) continue;
    if (Number(names[i].slice(0, 12)) !== revision.sequence) continue;
    if (revision.revision !== revisionId(revision.sequence, revision.path, revision.content)) continue;
    if (wanted !== undefined && revision.revision !== wanted) continue;
    return revision;
  }
  return undefined;
}

export const NOTE_TOO_LARGE = "A note is limited to 1 MB; split it into smaller notes";
export const NOTE_STALE = "Note changed or already exists. Read its current revision and pass revision when replacing it";
export const NOTE_RACED = "Note changed concurrently; read its latest revision and retry";
export const SCOPE_FULL = "This memory scope is limited to 1000 notes; append to an existing note";
export const SEQUENCE_EXHAUSTED = "This note has exhausted its revision numbers";
const MAX_CONTENT_BYTES = 1_000_000;
const MAX_NOTES = 1_000;
const MAX_SEQUENCE = 999_999_999_999;

function syncDir(dir: string): void {
  const fd = openSync(dir, "r");
  try {
    fsyncSync(fd);
  } finally {
    closeSync(fd);
  }
}

function writeExclusive(file: string, text: string): void {
  const fd = openSync(file, "wx", 0o600);
  try {
    writeSync(fd, text);
    fsyncSync(fd);
  } finally {
    closeSync(fd);
  }
}

const sameRevision = (a: Revision | undefined, b: Revision | undefined) => (a === undefined ? b === undefined : b !== undefined && a.revision === b.revision);

/**
 * Writes the next revision of a note and returns it; never replaces an existing file. `expected`
 * is the revision being replaced: absent for a new note, the newest revision otherwise.
 */
export function writeRevision(storage: string, name: string, content: string, expected?: string): Revision {
  if (Buffer.byteLength(content, "utf8") > MAX_CONTENT_BYTES) throw new Error(NOTE_TOO_LARGE);
  const dir = noteStorageDir(storage, name);
  const current = findNoteRevision(storage, name);
  if (current ? expected !== current.revision : expected !== undefined) throw new Error(NOTE_STALE);
  if (!current && !existsSync(dir)) {
    const notes = readdirSync(storage).filter((entry) => Buffer.byteLength(entry, "utf8") === 64).length;
    if (notes >= MAX_NOTES) throw new Error(SCOPE_FULL);
  }
  try {
    mkdirSync(dir, { mode: 0o700 });
  } catch (error: any) {
    if (error?.code !== "EEXIST") throw error;
  }
  if (!lstatSync(dir).isDirectory()) throw new Error(UNSAFE_ENTRY);
  const names = listRevisionNames(dir);
  const sequence = names.length > 0 ? Number(names[names.length - 1].slice(0, 12)) + 1 : 1;
  if (sequence > MAX_SEQUENCE) throw new Error(SEQUENCE_EXHAUSTED);
  const revision: Revision = { path: name, content, sequence, revision: revisionId(sequence, name, content) };
  const record = join(dir, `.record-${randomUUID()}.json`);
  const fileName = `${String(sequence).padStart(12, "0")}.json`;
  writeExclusive(record, `${JSON.stringify(revision)}\n`);
  try {
    if (!sameRevision(findNoteRevision(storage, name), current)) throw new Error(NOTE_RACED);
    try {
      linkSync(record, join(dir, fileName));
    } catch (error: any) {
      throw error?.code === "EEXIST" ? new Error(NOTE_RACED) : error;
    }
  } catch (error) {
    try {
      unlinkSync(record);
    } catch {
      // Readers never look at it.
    }
    throw error;
  }
  syncDir(dir);
  try {
    linkSync(record, join(dir, `${revision.revision}.revision`));
  } catch {
    // The alias only speeds up readers.
  }
  try {
    const bytes = Buffer.byteLength(content, "utf8");
    writeExclusive(join(dir, `${fileName}.meta`), `${JSON.stringify({ path: name, revision: revision.revision, sequence, bytes })}\n`);
  } catch {
    // A revision without its .meta is listed from the revision file.
  }
  try {
    syncDir(dir);
  } catch {
    // The revision itself is already on disk.
  }
  return revision;
}

export interface NoteListing {
  path: string;
  revision: string;
  bytes: number;
  updated?: string;
  content: string;
}

/** The note directories of a storage directory (64 hex digits), in byte order. */
export function noteDirs(storage: string): string[] {
  try {
    return readdirSync(storage).filter((name) => /^[0-9a-f]{64}$/.test(name)).sort();
  } catch {
    return [];
  }
}

/**
 * The newest valid revision of one note directory, newest file first, with the bytes read for
 * it; `note` is absent when the directory holds no valid revision (or is not a directory).
 * `empty` tells a directory without any revision file.
 */
export function readNoteDir(storage: string, dir: string): { note?: NoteListing; bytes: number; empty: boolean } {
  const path = join(storage, dir);
  let bytes = 0;
  try {
    if (!lstatSync(path).isDirectory()) return { bytes, empty: false };
  } catch {
    return { bytes, empty: false };
  }
  const names = listRevisionNames(path);
  for (let i = names.length - 1; i >= 0; i -= 1) {
    try {
      const file = join(path, names[i]);
      const info = lstatSync(file);
      // A linked or oversized revision stops the search, as it does for a read.
      if (!info.isFile() || info.size > MAX_REVISION_BYTES) break;
      bytes += info.size;
      const revision = readRevision(readFileSync(file, "utf8"));
      if (sha256Hex(revision.path) !== dir || revision.sequence === 0 || Number(names[i].slice(0, 12)) !== revision.sequence) continue;
      if (revision.revision !== revisionId(revision.sequence, revision.path, revision.content)) continue;
      return {
        note: {
          path: revision.path,
          revision: revision.revision,
          bytes: Buffer.byteLength(revision.content, "utf8"),
          updated: new Date(info.mtimeMs).toISOString().slice(0, 16).replace("T", " ") + " UTC",
          content: revision.content,
        },
        bytes,
        empty: false,
      };
    } catch {
      continue;
    }
  }
  return { bytes, empty: names.length === 0 };
}

// ---- history ------------------------------------------------------------------------------

export interface HistoryEntry {
  id: string;
  source: string;
  role: string;
  text: string;
  fingerprint: string;
  timestamp: string;
  pictures: number;
  /** The pictures themselves, in order, when they were asked for. */
  images?: HistoryPicture[];
}

function flatten(content: any): string {
  if (typeof content === "string") return content;
  if (!Array.isArray(content)) return "";
  return content
    .map((part: any) => (part?.type === "text" ? part.text : part?.type === "toolCall" ? `[${part.name} ${JSON.stringify(part.arguments ?? {})}]` : part?.type === "image" ? "[picture]" : ""))
    .filter(Boolean)
    .join("\n");
}

export interface HistoryPicture {
  type: "image";
  data: string;
  mimeType: string;
}

function picturesOf(content: any): HistoryPicture[] {
  if (!Array.isArray(content)) return [];
  return content
    .filter((part: any) => part?.type === "image" && typeof part.data === "string" && typeof part.mimeType === "string")
    .map((part: any) => ({ type: "image" as const, data: part.data, mimeType: part.mimeType }));
}

/**
 * The messages of a pi session file as flat history entries, oldest first; with `withPictures`
 * the pictures themselves, else only their count.
 */
export function readHistoryFile(file: string, { maxBytes = 50_000_000, withPictures = false }: { maxBytes?: number; withPictures?: boolean } = {}): HistoryEntry[] {
  let text = "";
  try {
    const info = lstatSync(file);
    if (!info.isFile() || info.size > maxBytes) return [];
    text = readFileSync(file, "utf8");
  } catch {
    return [];
  }
  const entries: HistoryEntry[] = [];
  for (const line of text.split("\n")) {
    if (!line.includes('"message"')) continue;
    let record: any;
    try {
      record = JSON.parse(line);
    } catch {
      continue;
    }
    if (record?.type !== "message" || !record.message || typeof record.id !== "string") continue;
    const body = flatten(record.message.content);
    if (body === "") continue;
    const images = picturesOf(record.message.content);
    entries.push({
      id: record.id,
      source: file,
      role: String(record.message.role ?? ""),
      text: body,
      fingerprint: sha256Hex(body).slice(0, 16),
      timestamp: String(record.timestamp ?? ""),
      pictures: images.length,
      ...(withPictures ? { images } : {}),
    });
  }
  return entries;
}
