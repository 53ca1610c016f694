// Agent-written Markdown to safe HTML: markdown-it with raw HTML off, then
// DOMPurify. Remote pictures become a button that loads them on a click;
// links open outside the page. Code is highlighted once its grammar has
// loaded (grammars load on demand, one chunk each).
import MarkdownIt from "markdown-it";
import DOMPurify from "dompurify";
import hljs from "highlight.js/lib/core";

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

// Pictures: only web addresses, and only on the user's click.
md.renderer.rules.image = (tokens, index) => {
  const token = tokens[index];
  const src = String(token.attrGet("src") ?? "");
  const alt = token.content || "picture";
  const escape = md.utils.escapeHtml;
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
  ALLOWED_ATTR: ["href", "target", "rel", "class", "title", "data-src", "type", "start", "align"],
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#)/i,
};

export function renderMarkdown(text: string): string {
  return DOMPurify.sanitize(md.render(text), kPurify) as string;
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
