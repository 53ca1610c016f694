// Agent-written Markdown to safe HTML: markdown-it with raw HTML off, then
// DOMPurify. Remote pictures become a button that loads them on a click;
// links open outside the page. Code is highlighted once its grammar has
// loaded (grammars load on demand, one chunk each).
import MarkdownIt from "markdown-it";
import DOMPurify from "dompurify";
import hljs from "highlight.js/lib/core";
import { allowedAssetUrl, errorSentence } from "../client/transport";
import { linkedPicture, type LinkedPicture } from "./reply_pictures";

const kGrammars: Record<string, () => Promise<{ default: unknown }>> = {
  bash: () => import("highlight.js/lib/languages/bash"),
  c: () => import("highlight.js/lib/languages/c"),
  cpp: () => import("highlight.js/lib/languages/cpp"),
  css: () => import("highlight.js/lib/languages/css"),
  diff: () => import("highlight.js/lib/languages/diff"),
  go: () => import("highlight.js/lib/languages/go"),
  java: () => import("highlight.js/lib/languages/java"),
  javascript: () => import("highlight.js/lib/languages/javascript"),
  json: () => import("highlight.js/lib/languages/json"),
  markdown: () => import("highlight.js/lib/languages/markdown"),
  python: () => import("highlight.js/lib/languages/python"),
  rust: () => import("highlight.js/lib/languages/rust"),
  sql: () => import("highlight.js/lib/languages/sql"),
  typescript: () => import("highlight.js/lib/languages/typescript"),
  xml: () => import("highlight.js/lib/languages/xml"),
  yaml: () => import("highlight.js/lib/languages/yaml"),
};

const kAliases: Record<string, string> = {
  sh: "bash", shell: "bash", zsh: "bash", console: "bash",
  "c++": "cpp", cc: "cpp", h: "cpp", hpp: "cpp",
  js: "javascript", jsx: "javascript", mjs: "javascript",
  ts: "typescript", tsx: "typescript",
  py: "python", rs: "rust", html: "xml", svg: "xml", yml: "yaml", md: "markdown", patch: "diff",
};

const loading = new Map<string, Promise<void>>();
const grammarListeners = new Set<() => void>();

export function grammarOf(info: string): string | null {
  const name = info.trim().split(/\s+/)[0]?.toLowerCase() ?? "";
  const resolved = kAliases[name] ?? name;
  return resolved in kGrammars ? resolved : null;
}

function ensureGrammar(name: string) {
  if (hljs.getLanguage(name) || loading.has(name)) return;
  loading.set(
    name,
    kGrammars[name]()
      .then((module) => {
        hljs.registerLanguage(name, module.default as Parameters<typeof hljs.registerLanguage>[1]);
        for (const listener of [...grammarListeners]) listener();
      })
      .catch(() => {}),
  );
}

// Called when a grammar arrives, so rendered code can be highlighted.
export function onGrammarLoaded(listener: () => void): () => void {
  grammarListeners.add(listener);
  return () => grammarListeners.delete(listener);
}

const md = new MarkdownIt({
  html: false,
  linkify: true,
  breaks: false,
  highlight(code, info) {
    const name = grammarOf(info);
    if (!name) return "";
    if (!hljs.getLanguage(name)) {
      ensureGrammar(name);
      return "";
    }
    try {
      return hljs.highlight(code, { language: name, ignoreIllegals: true }).value;
    } catch {
      return "";
    }
  },
});

// A local picture may be linked as a "file:" address; no link keeps one
// (the sanitiser drops it), and a picture shows only its stored copy.
const validateLink = md.validateLink.bind(md);
md.validateLink = (url) => /^file:/i.test(url.trim()) || validateLink(url);

type RenderEnv = { pictures?: readonly LinkedPicture[] };

// Pictures: a stored copy of one the reply links to (drawn by the view in
// place of its mark), else only web addresses, and only on the user's click.
md.renderer.rules.image = (tokens, index, _options, env) => {
  const token = tokens[index];
  const src = String(token.attrGet("src") ?? "");
  const alt = token.content || "picture";
  const escape = md.utils.escapeHtml;
  const stored = linkedPicture(src, (env as RenderEnv | undefined)?.pictures ?? []);
  if (stored >= 0) return `<span class="md-reply-picture" data-picture="${stored}" title="${escape(alt)}"></span>`;
  if (!/^https?:\/\//i.test(src)) return `<span class="md-image-missing">[${escape(alt)}]</span>`;
  let host = src;
  try {
    host = new URL(src).host;
  } catch {
    return `<span class="md-image-missing">[${escape(alt)}]</span>`;
  }
  return `<button type="button" class="md-remote-image" data-src="${escape(src)}" title="${escape(src)}">Show picture “${escape(alt)}” from ${escape(host)}</button>`;
};

const defaultLink = md.renderer.rules.link_open ?? ((tokens, index, options, _env, self) => self.renderToken(tokens, index, options));
md.renderer.rules.link_open = (tokens, index, options, env, self) => {
  tokens[index].attrSet("target", "_blank");
  tokens[index].attrSet("rel", "noopener noreferrer");
  return defaultLink(tokens, index, options, env, self);
};

const kPurify = {
  ALLOWED_TAGS: [
    "a", "b", "blockquote", "br", "button", "code", "del", "em", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "i",
    "li", "ol", "p", "pre", "s", "span", "strong", "sub", "sup", "table", "tbody", "td", "th", "thead", "tr", "ul",
  ],
  ALLOWED_ATTR: ["href", "target", "rel", "class", "title", "data-src", "data-picture", "type", "start", "align"],
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#)/i,
};

// `pictures`: the stored copies of pictures the text links to.
export function renderMarkdown(text: string, pictures: readonly LinkedPicture[] = []): string {
  const env: RenderEnv = { pictures };
  return DOMPurify.sanitize(md.render(text, env), kPurify) as string;
}

// Draws each stored picture in the place of its mark, from the core's
// stored copy, once the core allows the page to load it; a copy it does not
// allow, or one the core could not be asked about, stays the picture's
// words. The page reads no other file.
export function drawLinkedPictures(root: HTMLElement, pictures: readonly LinkedPicture[]): void {
  for (const mark of root.querySelectorAll<HTMLElement>("span.md-reply-picture[data-picture]")) {
    const picture = pictures[Number(mark.dataset.picture)];
    if (picture) void drawPicture(mark, picture);
  }
}

async function drawPicture(mark: HTMLElement, picture: LinkedPicture): Promise<void> {
  let url: string | null = null;
  try {
    url = await allowedAssetUrl(picture.path);
  } catch (error) {
    console.warn(errorSentence(error));
  }
  // A redraw of the reply while the core was asked replaced the mark.
  if (!mark.isConnected) return;
  if (!url) {
    const missing = document.createElement("span");
    missing.className = "md-image-missing";
    missing.textContent = `[${mark.title}]`;
    missing.title = picture.source;
    mark.replaceWith(missing);
    return;
  }
  const image = document.createElement("img");
  image.src = url;
  image.alt = mark.title;
  image.title = picture.source;
  image.className = "md-image md-stored-image";
  image.loading = "lazy";
  mark.replaceWith(image);
}

// The click that turns a picture button into the picture.
export function revealPicture(target: EventTarget | null): boolean {
  const button = (target as HTMLElement | null)?.closest?.("button.md-remote-image") as HTMLButtonElement | null;
  if (!button) return false;
  const src = button.dataset.src ?? "";
  if (!/^https?:\/\//i.test(src)) return false;
  const picture = document.createElement("img");
  picture.src = src;
  picture.alt = button.textContent ?? "";
  picture.className = "md-image";
  picture.referrerPolicy = "no-referrer";
  button.replaceWith(picture);
  return true;
}
