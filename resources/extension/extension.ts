// quorvel's extension for pi: the permission gate, the question, plan and recap tools, the
// subagent and workflow tools, the supervised shell, and the wiring of the sibling modules.
//
// Everything runs on pi's single event loop. What must exist once per pi process (the control
// channel, its sequence counter, the loop guards, the leases, the subagent and background
// registries) lives in one process-wide state object, so that a reload of the extension or a
// nested subagent session shares it instead of starting over.

import type { ExtensionAPI, ExtensionContext, ToolCallEvent, ToolDefinition, ToolResultEvent } from "@earendil-works/pi-coding-agent";
import { createAgentSession, createBashToolDefinition, DefaultResourceLoader, getAgentDir, resizeImage, SessionManager } from "@earendil-works/pi-coding-agent";
import { createHash, randomUUID } from "node:crypto";
import { isAbsolute, relative, resolve, sep } from "node:path";
import { AgentExecutor } from "./agent-runtime.mjs";
import { BackgroundJobs } from "./background-runtime.mjs";
import { runSupervised, scrubEnvironment, supervisedOperations } from "./bash-runtime.mjs";
import { watchParentStop } from "./child-session.ts";
import { installContext, nestedContextConfig } from "./context.ts";
import { FastTiers, readFastTier } from "./fast-runtime.mjs";
import { photonCodec } from "./picture-codec.mjs";
import { LoopGuards } from "./guard-runtime.mjs";
import { Judge, readRouteModel } from "./judge-runtime.mjs";
import { registerJudgeTool } from "./judge-tool.mjs";
import { SubagentRegistry, readAgentDefinitions } from "./subagent-registry.mjs";
import { registerCorpusTool } from "./workspace-corpus.ts";
import { memoryStartupIndex, registerMemoryTool, readMemoryConfig } from "./workspace-memory.ts";
import {
  ControlChannel,
  driveWorkflow,
  readWorkflowCommand,
  cutEnd,
  cutStart,
  cutWithEllipsis,
  takeControlKey,
  takeSecret,
  wellFormed,
  wellFormedValue,
  workflowRequest,
  WORKFLOW_CANCELLED,
} from "./workflow-runtime.mjs";

// ---- inputs -------------------------------------------------------------------------------

export type PermissionMode = "plan" | "manual" | "auto" | "dontAsk" | "bypassPermissions";
const MODES: PermissionMode[] = ["plan", "manual", "auto", "dontAsk", "bypassPermissions"];

export interface Inputs {
  mode: PermissionMode;
  key: string;
  sandbox: boolean;
  delegation: "whenHelpful" | "onRequest";
  providers: any[];
  mcp: any[];
  agentsDir: string;
  context: any;
  memory: any;
  fast: any;
  piProvider: string;
  piModel: string;
  routeModel: { provider: string; model: string } | undefined;
}

function parseJson(text: string | undefined): any {
  if (typeof text !== "string" || text.trim() === "") return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

/**
 * Reads the launch variables once. Secrets (the control key, the providers with their keys, the
 * MCP servers) leave the environment here, and their files are deleted, before any tool can
 * start a process.
 */
export function readInputs(env: Record<string, string | undefined>): Inputs {
  const modeText = env.QUORVEL_PERMISSION_MODE ?? "";
  const mode = (MODES as string[]).includes(modeText) ? (modeText as PermissionMode) : "auto";
  const key = takeControlKey(env);
  const providers = parseJson(takeSecret(env, "QUORVEL_PROVIDERS"));
  const mcp = parseJson(takeSecret(env, "QUORVEL_MCP"));
  return {
    mode,
    key,
    sandbox: typeof env.QUORVEL_SANDBOX === "string" && env.QUORVEL_SANDBOX !== "",
    delegation: env.QUORVEL_DELEGATION === "whenHelpful" ? "whenHelpful" : "onRequest",
    providers: Array.isArray(providers) ? providers : [],
    mcp: Array.isArray(mcp) ? mcp : [],
    agentsDir: env.QUORVEL_AGENTS_DIR ?? "",
    context: parseJson(env.QUORVEL_CONTEXT),
    memory: readMemoryConfig(env.QUORVEL_MEMORY),
    fast: readFastTier(env.QUORVEL_FAST),
    piProvider: env.QUORVEL_PI_PROVIDER ?? "",
    piModel: env.QUORVEL_PI_MODEL ?? "",
    routeModel: readRouteModel(env.QUORVEL_ROUTE_MODEL),
  };
}

// ---- the process-wide state ---------------------------------------------------------------

export interface Lease {
  executionId: string | null;
  callId: string;
}

export interface ProcessState {
  inputs: Inputs;
  channel: ControlChannel;
  guards: LoopGuards;
  /** Write leases held by tool calls, by call id. */
  leases: Map<string, Lease>;
  judge: Judge;
  fast: FastTiers;
  executor: AgentExecutor;
  registry: SubagentRegistry;
  background: BackgroundJobs;
  /** The latest extension context of the root session, for modules that act outside a hook. */
  rootContext: ExtensionContext | undefined;
  /** The user's last request, the goal large results are read against. */
  lastRequest: string;
  lastAssistantText: string;
  /** Workflow runs started by the "/quorvel-workflow" command, stopped at shutdown. */
  commandDrives: Set<AbortController>;
  /** Whether the host turned fresh context windows on for the root session. */
  contextWindows?: { enabled: boolean };
}

const STATE_KEY = Symbol.for("quorvel.extension.process");

export function processState(env: Record<string, string | undefined> = process.env): ProcessState {
  const store = globalThis as any;
  if (!store[STATE_KEY]) {
    const inputs = readInputs(env);
    const channel = new ControlChannel(inputs.key);
    const state: any = {
      inputs,
      channel,
      guards: new LoopGuards(),
      leases: new Map(),
      rootContext: undefined,
      lastRequest: "",
      lastAssistantText: "",
      commandDrives: new Set(),
    };
    state.judge = new Judge(state);
    state.fast = new FastTiers(state);
    state.executor = new AgentExecutor(state, { createAgentSession, DefaultResourceLoader, getAgentDir, SessionManager, watchParentStop });
    state.registry = new SubagentRegistry(state);
    state.background = new BackgroundJobs(state);
    store[STATE_KEY] = state;
  }
  return store[STATE_KEY];
}

/** Forgets the process-wide state; for tests that load the extension several times. */
export function resetProcessState(): void {
  delete (globalThis as any)[STATE_KEY];
}

// ---- review texts -------------------------------------------------------------------------

const DECISION_KEYS = new Set(["command", "path", "file_path", "patch", "input", "op", "scope"]);
const LONG_STRING = 16_000;
const SHORTENED_HEAD = 4_000;
const SHORTEN_DEPTH = 4;
const SUMMARY_KEYS = ["command", "path", "prompt", "description", "pattern", "query"];
const SUMMARY_LIMIT = 300;

function shortenString(text: string): string {
  if (text.length <= LONG_STRING) return wellFormed(text);
  const bytes = Buffer.byteLength(text, "utf8");
  const digest = createHash("sha256").update(text, "utf8").digest("hex");
  return `${cutStart(text, SHORTENED_HEAD)}\u2026 [shortened for review: ${bytes} bytes in all, sha256 ${digest}]`;
}

/** The tool input as sent for review: long strings shortened, decision keys whole. */
export function shortenForReview(value: any, depth = 0): any {
  if (typeof value === "string") return shortenString(value);
  if (depth >= SHORTEN_DEPTH || value === null || typeof value !== "object") return value;
  if (Array.isArray(value)) return value.map((item) => shortenForReview(item, depth + 1));
  const out: Record<string, any> = {};
  for (const [key, item] of Object.entries(value)) {
    out[key] = DECISION_KEYS.has(key) && typeof item === "string" ? wellFormed(item) : shortenForReview(item, depth + 1);
  }
  return out;
}

/** One line that says what a call does, at most 300 characters. */
export function callSummary(input: any): string {
  if (input && typeof input === "object") {
    for (const key of SUMMARY_KEYS) {
      const value = input[key];
      if (typeof value === "string" && value !== "") return cutWithEllipsis(value, SUMMARY_LIMIT);
    }
  }
  let json = "";
  try {
    json = JSON.stringify(input ?? null) ?? "";
  } catch {
    json = String(input);
  }
  return cutWithEllipsis(json, SUMMARY_LIMIT);
}

// ---- the permission gate ------------------------------------------------------------------

export const READ_ONLY_TOOLS = new Set([
  "read", "grep", "find", "ls", "glob", "judge", "ask_user_question", "update_plan", "next_step",
  "agent", "subagent", "workflow", "codemode",
]);

export type PermissionVerdict = { allow: true } | { allow: false; reason: string; cancelled?: boolean };

/**
 * Reads the host's (or a user's) answer to a permission select. Under a host only "Allow:"
 * grants: a bare "Allow" can only come from a request drawn as an ordinary question.
 */
export function readPermissionAnswer(answer: unknown, tool: string, underHost: boolean): PermissionVerdict {
  if (typeof answer !== "string") return { allow: false, reason: "Tool execution was cancelled.", cancelled: true };
  const text = answer.trim();
  if (text === "") return { allow: false, reason: `The user dismissed the request to run ${tool}.` };
  const firstWord = text.split(/[\s:]/, 1)[0];
  if (firstWord === "Allow") {
    if (!underHost || text.startsWith("Allow:")) return { allow: true };
    return { allow: false, reason: `The user did not allow ${tool}.` };
  }
  if (firstWord === "Blocked") {
    const sentence = text.slice("Blocked".length).replace(/^:/, "").trim();
    return { allow: false, reason: sentence !== "" ? sentence : `The user did not allow ${tool}.` };
  }
  if (firstWord === "Deny") {
    const words = text.slice("Deny".length).replace(/^:/, "").trim();
    return {
      allow: false,
      reason: words !== "" ? `The user did not allow ${tool}. They said: ${words}` : `The user did not allow ${tool}.`,
    };
  }
  return { allow: false, reason: `The user did not allow ${tool}.` };
}

/** Paths from which pi loads code at its next start: writes there are always put to the host. */
function touchesLoadedCode(input: any, cwd: string): boolean {
  const target = input && typeof input === "object" ? (input.path ?? input.file_path) : undefined;
  if (typeof target !== "string" || target === "") return false;
  const full = isAbsolute(target) ? resolve(target) : resolve(cwd, target);
  const rel = relative(resolve(cwd), full);
  if (rel === "" || rel.startsWith("..") || isAbsolute(rel)) return false;
  const parts = rel.split(sep);
  return parts[0] === ".pi" || parts[0] === ".git" || (parts[0] === ".agents" && parts[1] === "skills");
}

export const READER_SCRIPT_TOOLS = ["read", "grep", "find", "ls", "judge", "history", "get_context_remaining"];

export interface Origin {
  /** A read-only executor: its scripts may call only the reader's tools. */
  reader?: boolean;
  /** The subagent making the call; undefined for the session's own agent. */
  agent?: string;
  agentLabel?: string;
  /** The ticket or subagent turn the call belongs to; null for the session's own agent. */
  executionId?: string | null;
  /** Told when the user or the host refuses one of this origin's calls. */
  onDenied?: (tool: string) => void;
}

export function blockedNoReader(tool: string): string {
  return `quorvel blocked ${tool}: no reader to ask.`;
}

/**
 * Puts one permission request to the host (signed) or, without a key, to the user as a plain
 * question, and reads the answer. A cancelled request is withdrawn.
 */
async function askPermission(
  state: ProcessState,
  ctx: ExtensionContext,
  call: { tool: string; input: any; callId: string; origin: Origin },
): Promise<PermissionVerdict> {
  const { channel } = state;
  const { tool, input, callId, origin } = call;
  const request = {
    quorvel: "permission",
    v: 1,
    tool,
    input: shortenForReview(input),
    cwd: ctx.cwd,
    mode: state.inputs.mode,
    agent: origin.agent,
    agentLabel: origin.agentLabel,
    callId,
    summary: callSummary(input),
  };
  const signal = ctx.signal;
  const answer = channel.available
    ? await channel.select(ctx.ui, request, ["Allow", "Deny"], { signal })
    : await ctx.ui.select(JSON.stringify(wellFormedValue(request)), ["Allow", "Deny"], { signal });
  const verdict = readPermissionAnswer(answer, tool, channel.available);
  if (!verdict.allow && verdict.cancelled) {
    channel.notify(ctx, { quorvel: "permission_cancelled", v: 1, agent: origin.agent, callId });
  }
  return verdict;
}

/**
 * The permission gate for one tool call. Returns undefined to let the call run, or the reason
 * it is blocked.
 */
export async function gateToolCall(
  state: ProcessState,
  event: { toolName: string; toolCallId: string; input: any; parentToolCallId?: string },
  ctx: ExtensionContext,
  origin: Origin = {},
): Promise<string | undefined> {
  const { toolName: tool, toolCallId: callId, input } = event;
  const { mode } = state.inputs;
  if (origin.reader && (event as any).parentToolCallId && !READER_SCRIPT_TOOLS.includes(tool)) {
    return `quorvel blocked ${tool}: a reader's script may call only ${READER_SCRIPT_TOOLS.join(", ")}.`;
  }
  const channel = state.channel;
  const guard = state.guards.for(origin.agent);

  const loop = guard.check(tool, input);
  if (loop !== undefined) return loop;
  guard.started(callId, tool, input);

  const readOnly = READ_ONLY_TOOLS.has(tool);
  const hostAsks = channel.available && ctx.hasUI;
  const asksInBypass = hostAsks && (tool === "bash" || tool.startsWith("mcp__") || touchesLoadedCode(input, ctx.cwd));
  const skipAsking = mode === "plan" || (mode === "bypassPermissions" && !asksInBypass);

  if (!skipAsking && !readOnly) {
    if (!ctx.hasUI) return blockedNoReader(tool);
    const verdict = await askPermission(state, ctx, { tool, input, callId, origin });
    if (!verdict.allow) {
      if (!verdict.cancelled) origin.onDenied?.(tool);
      return verdict.reason;
    }
  }

  if (channel.available && !readOnly) {
    const executionId = origin.executionId ?? null;
    try {
      const reply: any = await workflowRequest(channel, ctx, {
        op: "guard",
        executionId,
        callId,
        tool,
        input: shortenForReview(input),
      }, { signal: ctx.signal });
      if (reply.readOnly !== true) state.leases.set(callId, { executionId, callId });
    } catch (error: any) {
      origin.onDenied?.(tool);
      return String(error?.message ?? error);
    }
  }
  return undefined;
}


/** Gives back the write lease of a call, when it holds one. */
export async function releaseLease(state: ProcessState, ctx: ExtensionContext | undefined, callId: string): Promise<void> {
  const lease = state.leases.get(callId);
  if (!lease) return;
  state.leases.delete(callId);
  if (!ctx || !ctx.hasUI || !state.channel.available) return;
  try {
    await workflowRequest(state.channel, ctx, { op: "release", executionId: lease.executionId, callId });
  } catch {
    // The host frees a scope's leases when it retires the scope.
  }
}

export async function releaseAllLeases(state: ProcessState, ctx: ExtensionContext | undefined): Promise<void> {
  const ids = [...state.leases.keys()].filter((id) => !state.background.holdsLease(id));
  await Promise.all(ids.map((id) => releaseLease(state, ctx, id)));
}

/**
 * The context a nested session asks the host through: its own folder and abort signal, the root
 * session's user interface (a nested session has none of its own).
 */
export function hostView(ctx: ExtensionContext, host?: () => ExtensionContext | undefined): ExtensionContext {
  const parent = host?.();
  if (!parent) return ctx;
  return new Proxy(ctx, {
    get(target: any, name: string | symbol) {
      if (name === "ui" || name === "hasUI") return (parent as any)[name];
      if (name === "signal") return target.signal ?? parent.signal;
      return target[name];
    },
  });
}

/**
 * Installs the gate's handlers on a pi instance: the root session's, or a nested subagent
 * session's with its origin.
 */
export function installGate(pi: ExtensionAPI, state: ProcessState, origin: Origin = {}, host?: () => ExtensionContext | undefined): void {
  const view = (ctx: ExtensionContext) => hostView(ctx, host);
  pi.on("tool_call", async (event: ToolCallEvent, ctx: ExtensionContext) => {
    const reason = await gateToolCall(state, event as any, view(ctx), origin);
    if (reason !== undefined) return { block: true, reason };
    return undefined;
  });
  pi.on("tool_result", async (event: ToolResultEvent, ctx: ExtensionContext) => {
    state.guards.for(origin.agent).finished(event.toolCallId, event.content);
    if (!state.background.holdsLease(event.toolCallId)) await releaseLease(state, view(ctx), event.toolCallId);
    return undefined;
  });
  pi.on("tool_execution_end", async (event: any) => {
    // A blocked call never reaches tool_result; its guard entry must not linger.
    state.guards.for(origin.agent).pending.delete(event.toolCallId);
  });
  pi.on("agent_end", async (_event: any, ctx: ExtensionContext) => {
    state.guards.clear(origin.agent);
    if (origin.agent === undefined) await releaseAllLeases(state, view(ctx));
  });
}

// ---- pictures -----------------------------------------------------------------------------

const PICTURE_NOTE = "[An earlier image was removed from view to save context. Take it again if you need to see it.]";
const PICTURES_KEPT = 2;

/** Keeps only the last two pictures of tool results in the model's view. */
export function keepRecentPictures(messages: any[]): any[] | undefined {
  let seen = 0;
  let changed = false;
  const out = [...messages];
  for (let i = out.length - 1; i >= 0; i -= 1) {
    const message = out[i];
    if (!message || message.role !== "toolResult" || !Array.isArray(message.content)) continue;
    let content = message.content;
    for (let j = content.length - 1; j >= 0; j -= 1) {
      if (content[j]?.type !== "image") continue;
      seen += 1;
      if (seen > PICTURES_KEPT) {
        if (content === message.content) content = [...content];
        content[j] = { type: "text", text: PICTURE_NOTE };
        changed = true;
      }
    }
    if (content !== message.content) out[i] = { ...message, content };
  }
  return changed ? out : undefined;
}

export const PICTURE_SIDE = 2000;
export const PICTURE_BYTES = 4_718_592;
const PASSING_TYPES = ["image/png", "image/jpeg", "image/gif", "image/webp"];

/** Width and height from a PNG, JPEG, GIF or WebP header; undefined for anything else. */
export function pictureSize(bytes: Buffer): { width: number; height: number } | undefined {
  if (bytes.length >= 24 && bytes.readUInt32BE(0) === 0x89504e47) return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
  if (bytes.length >= 10 && bytes.toString("latin1", 0, 3) === "GIF") return { width: bytes.readUInt16LE(6), height: bytes.readUInt16LE(8) };
  if (bytes.length >= 30 && bytes.toString("latin1", 0, 4) === "RIFF" && bytes.toString("latin1", 8, 12) === "WEBP") {
    const chunk = bytes.toString("latin1", 12, 16);
    if (chunk === "VP8X") return { width: 1 + bytes.readUIntLE(24, 3), height: 1 + bytes.readUIntLE(27, 3) };
    if (chunk === "VP8L") {
      const bits = bytes.readUInt32LE(21);
      return { width: 1 + (bits & 0x3fff), height: 1 + ((bits >> 14) & 0x3fff) };
    }
    if (chunk === "VP8 ") return { width: bytes.readUInt16LE(26) & 0x3fff, height: bytes.readUInt16LE(28) & 0x3fff };
    return undefined;
  }
  if (bytes.length >= 4 && bytes[0] === 0xff && bytes[1] === 0xd8) {
    let at = 2;
    while (at + 9 < bytes.length) {
      if (bytes[at] !== 0xff) return undefined;
      const marker = bytes[at + 1];
      const length = bytes.readUInt16BE(at + 2);
      if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
        return { width: bytes.readUInt16BE(at + 7), height: bytes.readUInt16BE(at + 5) };
      }
      at += 2 + length;
    }
  }
  return undefined;
}

/** Whether a picture passes unchanged: one of the four types, within both limits. */
export function picturePasses(bytes: Buffer, mimeType: string): boolean {
  if (!PASSING_TYPES.includes(mimeType) || bytes.length > PICTURE_BYTES) return false;
  const size = pictureSize(bytes);
  return size !== undefined && size.width <= PICTURE_SIDE && size.height <= PICTURE_SIDE;
}

const JPEG_QUALITIES = [80, 60];
/**
 * Encodes a picture anew, fitted inside 2000 by 2000 pixels without enlarging: PNG, then JPEG
 * at quality 80, then at 60, the first within the byte limit. Null when none fits or the
 * picture cannot be read.
 */
export function encodePictureAnew(bytes: Uint8Array, photon: any = photonCodec()): { data: string; mimeType: string } | null {
  if (!photon) return null;
  let image: any;
  let fitted: any;
  try {
    image = photon.PhotonImage.new_from_byteslice(bytes);
    const width = image.get_width();
    const height = image.get_height();
    const scale = Math.min(1, PICTURE_SIDE / width, PICTURE_SIDE / height);
    fitted = scale < 1
      ? photon.resize(image, Math.max(1, Math.round(width * scale)), Math.max(1, Math.round(height * scale)), photon.SamplingFilter.Lanczos3)
      : image;
    const candidates: [string, () => Uint8Array][] = [
      ["image/png", () => fitted.get_bytes()],
      ...JPEG_QUALITIES.map((quality): [string, () => Uint8Array] => ["image/jpeg", () => fitted.get_bytes_jpeg(quality)]),
    ];
    for (const [mimeType, encode] of candidates) {
      const encoded = encode();
      if (encoded.byteLength <= PICTURE_BYTES) return { data: Buffer.from(encoded).toString("base64"), mimeType };
    }
    return null;
  } catch {
    return null;
  } finally {
    if (fitted && fitted !== image) fitted.free();
    if (image) image.free();
  }
}

/**
 * Brings attached pictures within 2000 by 2000 pixels and 4,718,592 bytes and to one of the four
 * types that pass; a picture that cannot be brought there, or read, passes unchanged. Without
 * Photon, pi's resizer fits what it can.
 */
export async function normalisePictures(images: any[], resize: typeof resizeImage = resizeImage): Promise<any[] | undefined> {
  let changed = false;
  const out: any[] = [];
  for (const image of images) {
    const bytes = typeof image?.data === "string" ? Buffer.from(image.data, "base64") : undefined;
    if (!bytes || picturePasses(bytes, image.mimeType)) {
      out.push(image);
      continue;
    }
    let encoded: { data: string; mimeType: string } | null = null;
    if (photonCodec()) {
      encoded = encodePictureAnew(new Uint8Array(bytes));
    } else {
      try {
        const resized: any = await resize(new Uint8Array(bytes), image.mimeType, { maxWidth: PICTURE_SIDE, maxHeight: PICTURE_SIDE, maxBytes: PICTURE_BYTES, jpegQuality: 80 });
        if (resized && typeof resized.data === "string") encoded = { data: resized.data, mimeType: resized.mimeType };
      } catch {
        encoded = null;
      }
    }
    if (encoded) {
      out.push({ ...image, data: encoded.data, mimeType: encoded.mimeType });
      changed = true;
    } else {
      out.push(image);
    }
  }
  return changed ? out : undefined;
}

// ---- tools --------------------------------------------------------------------------------

const NO_USER = "No user is available to answer. Continue with your best judgement and say what you assumed.";

function textResult(text: string, details: any = {}, extra: Record<string, any> = {}) {
  return { content: [{ type: "text" as const, text }], details, ...extra };
}

function schema(value: any): any {
  return value;
}

function registerQuestionTool(pi: ExtensionAPI) {
  pi.registerTool({
    name: "ask_user_question",
    label: "Ask the user",
    description: "Ask the user one to four questions, each with optional choices, and wait for the answers. Use it when you cannot go on without the user's decision.",
    exposure: "model-only",
    parameters: schema({
      type: "object",
      properties: {
        questions: {
          type: "array",
          minItems: 1,
          maxItems: 4,
          items: {
            type: "object",
            properties: {
              question: { type: "string" },
              options: {
                type: "array",
                items: {
                  type: "object",
                  properties: { label: { type: "string" }, description: { type: "string" } },
                  required: ["label"],
                },
              },
            },
            required: ["question"],
          },
        },
      },
      required: ["questions"],
    }),
    async execute(_id: string, params: any, signal: AbortSignal | undefined, _update: any, ctx: ExtensionContext) {
      if (!ctx.hasUI) return textResult(NO_USER);
      const answers: { question: string; answer: string | null }[] = [];
      for (const item of params.questions ?? []) {
        const question = wellFormed(String(item.question ?? ""));
        const labels = (item.options ?? []).map((option: any) => wellFormed(String(option.label ?? "")));
        const answer = labels.length > 0
          ? await ctx.ui.select(`Question: ${question}`, labels, { signal })
          : await ctx.ui.input(question, undefined, { signal });
        answers.push({ question, answer: typeof answer === "string" ? answer : null });
      }
      const text = answers
        .map((item) => `${item.question}\n${item.answer === null ? "(no answer)" : item.answer}`)
        .join("\n\n");
      return textResult(text, { answers });
    },
  } as any);
}

const PLAN_STATUSES = ["pending", "in_progress", "completed"];
export const PLAN_STEP_COUNT = "Give the plan as 1 to 12 steps.";
export const PLAN_STEP_EMPTY = "Each plan step needs its content.";
/** A text trimmed and cut to `limit` UTF-16 units, with no space left at the cut. */
const trimmedCut = (text: unknown, limit: number) => cutStart(String(text ?? "").trim(), limit).trimEnd();
export const planStatusUnknown = (status: unknown) => `Unknown plan status ${JSON.stringify(status) ?? String(status)}: use pending, in_progress or completed.`;

/** The steps of an "update_plan" call: 1 to 12, each trimmed, non-empty and cut to 200 units. */
export function planSteps(params: any): { content: string; status: string }[] {
  const given = Array.isArray(params?.steps) ? params.steps : [];
  if (given.length < 1 || given.length > 12) throw new Error(PLAN_STEP_COUNT);
  return given.map((step: any) => {
    const content = trimmedCut(step?.content, 200);
    if (content === "") throw new Error(PLAN_STEP_EMPTY);
    if (!PLAN_STATUSES.includes(step?.status)) throw new Error(planStatusUnknown(step?.status));
    return { content, status: step.status };
  });
}

/**
 * The card of a "next_step" call: the recap (trimmed, at most 600 units), the question (at most
 * 200, none when empty) and, only with a question, at most two actions with a label (trimmed, at
 * most 40, the action dropped when empty) and a message (at most 600, the label when empty).
 */
export function nextStepDetails(params: any): { recap: string; question?: string; actions: { label: string; message: string }[] } {
  const recap = trimmedCut(params?.recap, 600);
  if (recap === "") throw new Error("Give a recap of two or three sentences.");
  const details: { recap: string; question?: string; actions: { label: string; message: string }[] } = { recap, actions: [] };
  const question = typeof params?.question === "string" ? trimmedCut(params.question, 200) : "";
  if (question === "") return details;
  details.question = question;
  details.actions = (Array.isArray(params?.actions) ? params.actions : [])
    .map((action: any) => {
      const label = trimmedCut(action?.label, 40);
      const message = trimmedCut(action?.message, 600);
      return { label, message: message === "" ? label : message };
    })
    .filter((action: { label: string }) => action.label !== "")
    .slice(0, 2);
  return details;
}

function registerPlanTools(pi: ExtensionAPI) {
  pi.registerTool({
    name: "update_plan",
    label: "Update plan",
    description: "Publish the checklist of the current task (1 to 12 steps, each pending, in_progress or completed). The user sees it under your reply.",
    exposure: "model-only",
    parameters: schema({
      type: "object",
      properties: {
        steps: {
          type: "array",
          minItems: 1,
          maxItems: 12,
          items: {
            type: "object",
            properties: { content: { type: "string" }, status: { type: "string", enum: PLAN_STATUSES } },
            required: ["content", "status"],
          },
        },
      },
      required: ["steps"],
    }),
    async execute(_id: string, params: any) {
      return textResult("Plan updated.", { steps: planSteps(params) });
    },
  } as any);

  pi.registerTool({
    name: "next_step",
    label: "Next step",
    description: "Close your turn with a recap card: a recap of two or three sentences, an optional question, and at most two suggested follow-up actions (label and message).",
    exposure: "model-only",
    parameters: schema({
      type: "object",
      properties: {
        recap: { type: "string" },
        question: { type: "string" },
        actions: {
          type: "array",
          maxItems: 2,
          items: {
            type: "object",
            properties: { label: { type: "string" }, message: { type: "string" } },
            required: ["label", "message"],
          },
        },
      },
      required: ["recap"],
    }),
    async execute(_id: string, params: any) {
      const details = nextStepDetails(params);
      return textResult(details.recap, details);
    },
  } as any);
}

function registerWorkflowTool(pi: ExtensionAPI, state: ProcessState) {
  pi.registerTool({
    name: "workflow",
    label: "Workflow",
    description: "Start or resume a quorvel workflow run (research, review, verification, a worker, a synthesis), which the application drives step by step. Give runId to resume a run; for a run paused on its limit give limitChoice (\"extend\" or \"synthesize\") and userChoice quoting the user's words.",
    exposure: "model-only",
    executionMode: "sequential",
    parameters: schema({
      type: "object",
      properties: {
        workflow: { type: "string" },
        goal: { type: "string" },
        analysis: { type: "boolean" },
        investigationRequest: { type: "string" },
        runId: { type: "string" },
        limitChoice: { type: "string", enum: ["extend", "synthesize"] },
        userChoice: { type: "string" },
      },
    }),
    async execute(toolCallId: string, params: any, signal: AbortSignal | undefined, onUpdate: any, ctx: ExtensionContext) {
      const outcome = await driveWorkflow(state, ctx, { toolCallId, input: params, signal, onUpdate });
      return textResult(outcome.text, outcome);
    },
  } as any);
}

function registerAgentTool(pi: ExtensionAPI, state: ProcessState, agents: Map<string, any>) {
  const delegation = state.inputs.delegation === "whenHelpful"
    ? "You may start subagents whenever that helps the task."
    : "Start a subagent only when the user asks for one.";
  pi.registerTool({
    name: "agent",
    label: "Subagent",
    description: `Run a one-shot subagent in a nested pi session in the same folder and get its final report. ${delegation} Its tools are read-only unless write_access is true or its definition says otherwise.${agents.size > 0 ? ` Named agents: ${[...agents.keys()].join(", ")}.` : ""}`,
    exposure: "model-only",
    parameters: schema({
      type: "object",
      properties: {
        description: { type: "string", description: "3 to 6 words" },
        prompt: { type: "string" },
        agent: { type: "string" },
        write_access: { type: "boolean" },
      },
      required: ["description", "prompt"],
    }),
    async execute(toolCallId: string, params: any, signal: AbortSignal | undefined, onUpdate: any, ctx: ExtensionContext) {
      const spec = typeof params.agent === "string" && params.agent !== "" ? agents.get(params.agent) : undefined;
      if (typeof params.agent === "string" && params.agent !== "" && !spec) throw new Error(`Unknown agent: ${params.agent}`);
      // A plan-mode session proposes and never writes, also through its subagents.
      const writing = state.inputs.mode !== "plan" && (params.write_access === true || spec?.writing === true);
      const run = (jobSignal: AbortSignal) => state.executor.runOnce({
        ctx,
        callId: toolCallId,
        description: String(params.description ?? ""),
        prompt: String(params.prompt ?? ""),
        spec,
        writing,
        signal: jobSignal,
        onUpdate,
      });
      return state.background.runMovable(ctx, {
        tool: "agent",
        callId: toolCallId,
        label: String(params.description ?? params.prompt ?? ""),
        signal,
        liftTimeout: undefined,
        run,
      });
    },
  } as any);
}

function registerSubagentTool(pi: ExtensionAPI, state: ProcessState, agents: Map<string, any>) {
  pi.registerTool({
    name: "subagent",
    label: "Named subagents",
    description: "Manage long-lived named subagents: spawn (name, prompt), send (handle, message, followUp), wait (handle, timeoutMinutes up to 60), status (handle), list, rename (handle, name), stop (handle).",
    exposure: "model-only",
    parameters: schema({
      type: "object",
      properties: {
        action: { type: "string", enum: ["spawn", "send", "wait", "status", "list", "rename", "stop"] },
        name: { type: "string" },
        handle: { type: "string" },
        prompt: { type: "string" },
        message: { type: "string" },
        followUp: { type: "boolean" },
        agent: { type: "string" },
        write_access: { type: "boolean" },
        timeoutMinutes: { type: "number" },
      },
      required: ["action"],
    }),
    async execute(_id: string, params: any, signal: AbortSignal | undefined, _update: any, ctx: ExtensionContext) {
      const result = await state.registry.act(ctx, params, { signal, agents });
      return textResult(result.text, result.details ?? {});
    },
  } as any);
}

/** Registration of a supervisor's process group with the host, and its release. */
export function shellHooks(state: ProcessState, ctx: ExtensionContext) {
  return {
    register: async (pid: number) => {
      try {
        await workflowRequest(state.channel, ctx, { op: "process_register", pid });
        return true;
      } catch (error: any) {
        const message = String(error?.message ?? error);
        // An agent being stopped runs nothing more; an agent whose host keeps no shell groups
        // (a cloud task's, say) runs its commands as pi would.
        if (message === "The executor is stopping" || message === WORKFLOW_CANCELLED) throw error;
        return false;
      }
    },
    finish: async (pid: number) => {
      await workflowRequest(state.channel, ctx, { op: "process_finish", pid });
    },
  };
}

export function registerSupervisedShell(pi: ExtensionAPI, state: ProcessState, cwd: string, host?: () => ExtensionContext | undefined) {
  const base: any = createBashToolDefinition(cwd);
  pi.registerTool({
    ...base,
    async execute(toolCallId: string, params: any, signal: AbortSignal | undefined, onUpdate: any, toolCtx: ExtensionContext) {
      const ctx = hostView(toolCtx, host);
      const control: any = {};
      const definition: any = createBashToolDefinition(cwd, { operations: supervisedOperations(shellHooks(state, ctx), control) });
      return state.background.runMovable(ctx, {
        tool: "bash",
        callId: toolCallId,
        label: String(params.command ?? ""),
        signal,
        liftTimeout: () => control.liftTimeout?.(),
        run: (jobSignal: AbortSignal) => definition.execute(toolCallId, params, jobSignal, onUpdate, ctx),
      });
    },
  } as ToolDefinition);
}

/**
 * pi's own shell with the scrubbed environment, where the supervised one is not used (no key,
 * a sandbox guest): the model's commands still never see a secret.
 */
export function registerScrubbedShell(pi: ExtensionAPI, cwd: string) {
  pi.registerTool(createBashToolDefinition(cwd, {
    spawnHook: (spawn: any) => ({ ...spawn, env: scrubEnvironment(spawn.env) }),
  }) as any);
}

function registerShell(pi: ExtensionAPI, state: ProcessState, cwd: string, host?: () => ExtensionContext | undefined) {
  if (state.inputs.mode === "plan") return;
  if (state.inputs.key !== "" && !state.inputs.sandbox) registerSupervisedShell(pi, state, cwd, host);
  else registerScrubbedShell(pi, cwd);
}

// ---- commands -----------------------------------------------------------------------------

function registerCommands(pi: ExtensionAPI, state: ProcessState) {
  pi.registerCommand("quorvel-subagent", {
    description: "Control a named subagent (sent by the quorvel application).",
    handler: async (args: string, ctx: any) => {
      await state.registry.control(ctx, args);
    },
  });
  pi.registerCommand("quorvel-background", {
    description: "Move a running call to the background or stop a background job (sent by the quorvel application).",
    handler: async (args: string, ctx: any) => {
      await state.background.control(ctx, args);
    },
  });
  pi.registerCommand("quorvel-workflow", {
    description: "Start or resume a quorvel workflow run: /quorvel-workflow <workflow> <goal>, or its JSON form.",
    handler: async (args: string, ctx: any) => {
      const input = readWorkflowCommand(args);
      if (!input) {
        if (ctx.hasUI) ctx.ui.notify(WORKFLOW_COMMAND_USAGE, "warning");
        return;
      }
      // The drive outlives the command: pi answers the prompt at once, and the run goes on with
      // its own pulses until it ends or the session shuts down.
      const controller = new AbortController();
      state.commandDrives.add(controller);
      void driveWorkflow(state, ctx, { input, signal: controller.signal, entry: "command" })
        .then((outcome: any) => {
          if (ctx.hasUI) ctx.ui.notify(outcome.text, "info");
        })
        .catch((error: any) => {
          if (ctx.hasUI) ctx.ui.notify(String(error?.message ?? error), "warning");
        })
        .finally(() => state.commandDrives.delete(controller));
    },
  });
}

// ---- providers and MCP --------------------------------------------------------------------

// pi prices every reply from its model's cost and takes an extension's model as given: a
// custom model without one would fail the first reply that reports usage.
const NO_COST = { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 };

const nonEmptyText = (value: unknown): value is string => typeof value === "string" && value !== "";

/**
 * A model of the host's definition in pi's terms: a cost, "reasoning" only when it is true, and
 * the API's switches: forced adaptive thinking on the Anthropic API; on the OpenAI completions
 * API the reasoning-effort parameter, and the earlier reasoning sent back when asked for.
 */
function customModel(api: unknown, model: any): any {
  if (!model || typeof model !== "object") return model;
  const { adaptiveThinking, reasoningReplay, ...rest } = model;
  const out: any = { ...rest, reasoning: model.reasoning === true };
  if (!out.cost || typeof out.cost !== "object") out.cost = { ...NO_COST };
  const compat: any = rest.compat && typeof rest.compat === "object" ? { ...rest.compat } : {};
  if (api === "anthropic-messages" && adaptiveThinking === true) compat.forceAdaptiveThinking = true;
  if (api === "openai-completions") {
    compat.supportsReasoningEffort = true;
    if (reasoningReplay === true) compat.requiresReasoningContentOnAssistantMessages = true;
  }
  if (Object.keys(compat).length > 0) out.compat = compat;
  return out;
}

export function registerProviders(pi: ExtensionAPI, providers: any[]): void {
  for (const entry of providers) {
    if (!entry || typeof entry !== "object") continue;
    const name = [entry.name, entry.id, entry.provider].find(nonEmptyText);
    // Without an address or a key pi could not reach the endpoint.
    if (!name || !nonEmptyText(entry.baseUrl) || !nonEmptyText(entry.apiKey) || !Array.isArray(entry.models)) continue;
    const config: any = {
      baseUrl: entry.baseUrl.replace(/\/+$/, ""),
      models: entry.models.map((model: any) => customModel(entry.api, model)),
    };
    for (const field of ["apiKey", "api", "headers", "authHeader"]) {
      if (entry[field] !== undefined) config[field] = entry[field];
    }
    if (typeof entry.label === "string") config.name = entry.label;
    try {
      pi.registerProvider(name, config);
    } catch {
      // A provider pi refuses is left out; the others still register.
    }
  }
}

const MCP_NOTICE_LIMIT = 2000;
const WORKFLOW_COMMAND_USAGE = "Use /quorvel-workflow <workflow> <goal>";

export interface McpServers {
  /** Remote servers, registered at once. */
  remote: { name: string; config: any }[];
  /** Servers that run on this computer: each starts only once the user allows it. */
  local: { name: string; config: any }[];
  /** One notice per server the host refused for a key the system does not take. */
  refusals: string[];
}

function mcpNotAdded(name: string, reason: string): string {
  return `The MCP server ${name} was not added: ${reason}`;
}

/** Sorts the offered list: an element is a server or a refusal, anything else is skipped. */
export function readMcpServers(list: any[]): McpServers {
  const servers: McpServers = { remote: [], local: [], refusals: [] };
  for (const element of list) {
    if (!element || typeof element !== "object" || typeof element.name !== "string") continue;
    if (element.refused !== undefined) {
      if (typeof element.refused === "string") servers.refusals.push(mcpNotAdded(element.name, element.refused));
      continue;
    }
    if (typeof element.local !== "boolean" || !element.config || typeof element.config !== "object") continue;
    (element.local ? servers.local : servers.remote).push({ name: element.name, config: element.config });
  }
  return servers;
}

/** Registers servers with pi; returns the lines that say which failed. */
function registerMcpServers(pi: ExtensionAPI, servers: { name: string; config: any }[]): string[] {
  const problems: string[] = [];
  for (const server of servers) {
    try {
      pi.registerMcpServer(server.name, server.config);
    } catch (error: any) {
      problems.push(`${server.name}: ${error?.message ?? error}`);
    }
  }
  return problems;
}

function mcpAttention(problems: string[]): string {
  return cutStart(`MCP servers need attention:\n${problems.join("\n")}`, MCP_NOTICE_LIMIT);
}

/** What the user decided about each local server, once per pi process. */
function mcpDecisions(state: ProcessState): Map<string, boolean | "pending"> {
  const shared: any = state;
  shared.mcpDecisions ??= new Map();
  return shared.mcpDecisions;
}

/**
 * Asks, one server at a time, whether each local server may start; an allowed one is
 * registered with the current root pi (a reload meanwhile replaces it), a refused one is
 * reported. Plan mode starts none.
 */
export async function startLocalMcpServers(state: ProcessState, ctx: ExtensionContext, servers: { name: string; config: any }[]): Promise<void> {
  const decisions = mcpDecisions(state);
  for (const server of servers) {
    if (decisions.has(server.name)) continue;
    if (!ctx.hasUI) return;
    decisions.set(server.name, "pending");
    let reason: string | undefined;
    if (state.inputs.mode === "plan") {
      reason = "plan mode starts no MCP servers";
    } else {
      const { config } = server;
      const input: Record<string, unknown> = { name: server.name, command: config.command, args: Array.isArray(config.args) ? config.args : [] };
      if (typeof config.cwd === "string") input.cwd = config.cwd;
      const verdict = await askPermission(state, ctx, { tool: "mcp_server", input, callId: `mcp-${randomUUID()}`, origin: {} });
      if (!verdict.allow) reason = verdict.reason;
    }
    decisions.set(server.name, reason === undefined);
    if (reason !== undefined) {
      ctx.ui.notify(mcpNotAdded(server.name, reason), "warning");
      continue;
    }
    const problems = registerMcpServers((state as any).rootApi, [server]);
    if (problems.length > 0) ctx.ui.notify(mcpAttention(problems), "warning");
  }
}

// ---- the entry ------------------------------------------------------------------------

const OWN_TOOLS = new Set([
  "ask_user_question", "update_plan", "next_step", "workflow", "agent", "subagent", "notes", "history",
  "get_context_remaining", "workspace_corpus", "workspace_memory", "bash",
]);

function assistantText(message: any): string {
  if (!message || message.role !== "assistant" || !Array.isArray(message.content)) return "";
  return message.content.filter((part: any) => part?.type === "text").map((part: any) => part.text).join("");
}

function delegationGuidance(state: ProcessState): string {
  return state.inputs.delegation === "whenHelpful"
    ? "## Delegation (quorvel)\nYou may hand self-contained parts of the task to subagents (the agent and subagent tools) whenever that helps; they run in this folder and report back."
    : "## Delegation (quorvel)\nStart subagents (the agent and subagent tools) only when the user asks for them.";
}

/** The hooks that modules below the entry use to reach the gate, the shell and nested sessions. */
function wireState(pi: ExtensionAPI, state: ProcessState, cwd: string): void {
  const shared: any = state;
  shared.rootApi = pi;
  shared.gate = (event: any, ctx: ExtensionContext, origin: Origin) => gateToolCall(state, event, ctx, origin);
  shared.releaseLeaseOf = (ctx: ExtensionContext, callId: string) => releaseLease(state, ctx, callId);
  shared.runShell = (command: string, where: string, options: any, ctx: ExtensionContext) =>
    runSupervised(command, where, options, state.inputs.key !== "" ? shellHooks(state, ctx) : {});
  shared.nestedExtension = (origin: Origin, options: { writing: boolean; reader: boolean; parentContext?: ExtensionContext; branch?: string; runId?: string; fastTier?: unknown; afterEdit?: () => Promise<any[]>; onDenied?: (tool: string) => void }) =>
    (child: ExtensionAPI) => {
      const host = () => options.parentContext ?? state.rootContext;
      registerProviders(child, state.inputs.providers);
      if (options.afterEdit) {
        const afterEdit = options.afterEdit;
        // A worker's contract checks run after each edit, and the worker reads what they said.
        child.on("tool_result", async (event: any) => {
          if ((event.toolName !== "write" && event.toolName !== "edit") || event.isError) return undefined;
          const records = await afterEdit().catch(() => []);
          if (records.length === 0) return undefined;
          const lines = records.map((record: any) => `$ ${record.command}\n${record.exit === 0 ? "passed" : `exit ${record.exit ?? "none"}`}${record.tail ? `\n${record.tail}` : ""}`);
          return { content: [...event.content, { type: "text", text: `Check after edit:\n${lines.join("\n\n")}` }] };
        });
      }
      const seatTier = readFastTier(options.fastTier);
      if (seatTier) state.fast.installSeat(child, seatTier, (ctx: ExtensionContext) => hostView(ctx, host));
      installGate(child, state, { ...origin, reader: !options.writing, onDenied: options.onDenied }, host);
      if (options.reader) registerJudgeTool(child, state, { branch: options.branch, runId: options.runId, hostContext: host });
      if (options.writing) registerShell(child, state, cwd, host);
      const childContext = nestedContextConfig(state.inputs.context, origin.agent ?? "subagent", options.writing);
      if (childContext) {
        const childState = Object.create(state);
        childState.inputs = { ...state.inputs, context: childContext, mode: options.writing ? state.inputs.mode : "plan" };
        installContext(child, childState, { root: false });
      }
    };
}

export default async function quorvel(pi: ExtensionAPI): Promise<void> {
  const state = processState();
  const { inputs } = state;
  const cwd = process.cwd();
  const agents: Map<string, any> = readAgentDefinitions(inputs.agentsDir);
  wireState(pi, state, cwd);

  registerProviders(pi, inputs.providers);
  const mcp = readMcpServers(inputs.mcp);
  const allowedBefore = mcp.local.filter((server) => mcpDecisions(state).get(server.name) === true);
  const mcpProblems = registerMcpServers(pi, [...mcp.remote, ...allowedBefore]);

  installGate(pi, state, {});
  registerQuestionTool(pi);
  registerPlanTools(pi);
  registerWorkflowTool(pi, state);
  registerAgentTool(pi, state, agents);
  registerSubagentTool(pi, state, agents);
  registerCorpusTool(pi, state);
  registerMemoryTool(pi, state);
  registerShell(pi, state, cwd);
  registerCommands(pi, state);
  const context = installContext(pi, state);

  pi.on("session_start", async (event: any, ctx: ExtensionContext) => {
    state.rootContext = ctx;
    if (inputs.mode !== "plan" && event?.reason !== "reload") {
      // A resumed session whose saved tool set predates one of this extension's tools gets its
      // whole loadout back.
      try {
        const loadout = pi.getAllTools().map((tool: any) => tool.name).filter((name: string) => OWN_TOOLS.has(name));
        const active = new Set(pi.getActiveTools());
        const missing = loadout.filter((name: string) => !active.has(name));
        if (missing.length > 0) pi.setActiveTools([...active, ...missing]);
      } catch {
        // pi keeps the tool set it has.
      }
    }
    if (ctx.hasUI && event?.reason !== "reload") {
      for (const refusal of mcp.refusals) ctx.ui.notify(cutStart(refusal, MCP_NOTICE_LIMIT), "warning");
    }
    if (mcpProblems.length > 0 && ctx.hasUI) ctx.ui.notify(mcpAttention(mcpProblems), "warning");
    // Not awaited: a card may wait on the user for a long time, and the session goes on meanwhile.
    void startLocalMcpServers(state, ctx, mcp.local).catch(() => undefined);
    if (event?.reason !== "reload") {
      state.registry.reset(ctx);
      state.background.reset(ctx);
    }
    context.reset();
    context.announce(ctx);
  });

  pi.on("before_agent_start", async (event: any, ctx: ExtensionContext) => {
    state.rootContext = ctx;
    const parts = [delegationGuidance(state), context.guidance(ctx), memoryStartupIndex(state.inputs.memory)].filter((part) => part !== "");
    if (parts.length === 0) return undefined;
    return { systemPrompt: `${event.systemPrompt}\n\n${parts.join("\n\n")}` };
  });

  pi.on("input", async (event: any, ctx: ExtensionContext) => {
    state.rootContext = ctx;
    if (event.source !== "extension" && typeof event.text === "string" && !event.text.startsWith("/quorvel-")) {
      state.lastRequest = cutEnd(event.text, 12_000);
      await state.judge.routeQuestion(pi, ctx, event.text);
    }
    if (Array.isArray(event.images) && event.images.length > 0) {
      const images = await normalisePictures(event.images);
      if (images) return { action: "transform" as const, text: event.text, images };
    }
    return { action: "continue" as const };
  });

  pi.on("tool_result", async (event: ToolResultEvent, ctx: ExtensionContext) => {
    return state.judge.readLargeResult(ctx, event);
  });

  pi.on("context", async (event: any) => {
    const messages = keepRecentPictures(event.messages);
    return messages ? { messages } : undefined;
  });

  pi.on("before_provider_request", async (event: any, ctx: ExtensionContext) => state.fast.beforeRequest(ctx, event.payload));

  pi.on("message_end", async (event: any, ctx: ExtensionContext) => {
    const text = assistantText(event.message);
    if (text !== "") state.lastAssistantText = text;
    return state.fast.afterMessage(ctx, event.message);
  });

  pi.on("model_select", async (event: any) => {
    state.judge.modelSelected(event);
  });

  pi.on("agent_end", async (_event: any, ctx: ExtensionContext) => {
    await state.judge.switchBack(pi, ctx);
  });

  pi.on("session_shutdown", async (_event: any, ctx: ExtensionContext) => {
    await state.registry.shutdown();
    for (const drive of state.commandDrives) drive.abort();
    void ctx;
    await state.background.stopAll(ctx);
  });
}

export { randomUUID as newCallId };
