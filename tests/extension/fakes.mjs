// A recording stand-in for pi's extension context: every select and notify is kept, and selects
// are answered by a function the test gives, as the host would answer them.

import { createHmac } from "node:crypto";

export const KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567";

/** Opens a signed envelope, checking its code; returns {sequence, payload}. */
export function openEnvelope(text, key = KEY) {
  const envelope = JSON.parse(text);
  const mac = createHmac("sha256", key).update(`${envelope.sequence}:${envelope.payload}`).digest("hex");
  if (mac !== envelope.mac || envelope.quorvel !== "control") throw new Error(`bad envelope ${text}`);
  return { sequence: envelope.sequence, payload: JSON.parse(envelope.payload) };
}

export function fakeContext({ answer = () => undefined, hasUI = true, cwd = "/work/project", signal } = {}) {
  const selects = [];
  const notices = [];
  const ctx = {
    hasUI,
    cwd,
    signal,
    ui: {
      select: async (title, options, dialog) => {
        selects.push({ title, options, dialog });
        return answer(title, options, dialog);
      },
      notify: (message, type) => notices.push({ message, type }),
      input: async () => undefined,
    },
    getContextUsage: () => undefined,
    sessionManager: { getSessionFile: () => undefined, getEntries: () => [], getSessionId: () => "s1" },
  };
  return { ctx, selects, notices };
}

/** A host that answers signed workflow requests by op and permission requests with `permission`. */
export function hostAnswers({ permission = "Allow: the user allowed it once", workflow = {} } = {}) {
  const seen = [];
  const answer = (title) => {
    let opened;
    try {
      opened = openEnvelope(title);
    } catch {
      seen.push({ plain: title });
      return permission;
    }
    seen.push(opened.payload);
    if (opened.payload.quorvel === "permission") return typeof permission === "function" ? permission(opened.payload) : permission;
    if (opened.payload.quorvel === "workflow") {
      const reply = workflow[opened.payload.op];
      const value = typeof reply === "function" ? reply(opened.payload) : reply ?? {};
      return typeof value === "string" || value === undefined ? value : JSON.stringify(value);
    }
    return undefined;
  };
  return { answer, seen };
}

/** A recording stand-in for the ExtensionAPI: handlers and tools by name. */
export function fakePi({ settings = {}, activeTools = [] } = {}) {
  const handlers = new Map();
  const tools = new Map();
  const commands = new Map();
  let active = activeTools;
  const pi = {
    on: (name, handler) => {
      handlers.set(name, [...(handlers.get(name) ?? []), handler]);
      return () => {};
    },
    registerTool: (tool) => tools.set(tool.name, tool),
    registerCommand: (name, command) => commands.set(name, command),
    getSettings: () => settings,
    getActiveTools: () => active,
    setActiveTools: (names) => {
      active = [...names];
    },
    getAllTools: () => [...tools.values()],
  };
  const emit = async (name, event, ctx) => {
    let last;
    for (const handler of handlers.get(name) ?? []) last = (await handler(event, ctx)) ?? last;
    return last;
  };
  return { pi, tools, commands, emit };
}
