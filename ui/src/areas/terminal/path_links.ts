import type { ILink, ILinkProvider, Terminal } from "@xterm/xterm";
import { files } from "../../client/commands";
import { fileActions } from "../files/store";

// Paths printed in a terminal become links when they name a file or folder:
// a file opens in the file viewer. What each path names is asked of the core
// once and remembered (a few hundred paths at most).
const kRemembered = 512;
const kinds = new Map<string, Promise<"file" | "dir" | "missing">>();

function kindOf(path: string): Promise<"file" | "dir" | "missing"> {
  let known = kinds.get(path);
  if (!known) {
    if (kinds.size >= kRemembered) kinds.delete(kinds.keys().next().value as string);
    known = files.pathKind(path).catch(() => "missing" as const);
    kinds.set(path, known);
  }
  return known;
}

// A word with a slash or a file extension, optionally ":line[:column]".
const kCandidate = /(?:~?\.{0,2}\/)?[\w@.+-]+(?:\/[\w@.+-]+)*(?::\d+(?::\d+)?)?/g;

function absolute(cwd: string, word: string): string {
  if (word.startsWith("/")) return word;
  return `${cwd.replace(/\/$/, "")}/${word.replace(/^\.\//, "")}`;
}

export function pathLinkProvider(term: Terminal, cwd: string): ILinkProvider {
  return {
    provideLinks(line, callback) {
      const text = term.buffer.active.getLine(line - 1)?.translateToString(true) ?? "";
      const found: { start: number; word: string; path: string }[] = [];
      for (const match of text.matchAll(kCandidate)) {
        const word = match[0];
        if (!word.includes("/") && !/\.[A-Za-z0-9]{1,8}(?::\d+)*$/.test(word)) continue;
        if (word.startsWith("~")) continue;
        const bare = word.replace(/(?::\d+)+$/, "");
        found.push({ start: match.index ?? 0, word, path: absolute(cwd, bare) });
      }
      if (found.length === 0) return callback(undefined);
      void Promise.all(found.map((f) => kindOf(f.path))).then((answers) => {
        const links: ILink[] = [];
        found.forEach((f, i) => {
          if (answers[i] !== "file") return;
          const inside = f.path.startsWith(`${cwd.replace(/\/$/, "")}/`);
          links.push({
            text: f.word,
            range: { start: { x: f.start + 1, y: line }, end: { x: f.start + f.word.length, y: line } },
            decorations: { underline: true, pointerCursor: true },
            activate: () => {
              if (inside) void fileActions.open(cwd, f.path.slice(cwd.replace(/\/$/, "").length + 1));
            },
          });
        });
        callback(links.length ? links : undefined);
      });
    },
  };
}
