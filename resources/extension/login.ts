// The sign-in script: pi loads it as its only extension when the host wants
// to list the providers pi knows, sign one in or out, or lend a credential
// to a cloud task. The request comes in QUORVEL_LOGIN; every answer goes back
// as a notification whose text is JSON ({"quorvel":"login","event":...}).
// All sign-in logic is the kit's; the credential lands in pi's "auth.json"
// of PI_CODING_AGENT_DIR. The script never ends the process: the host closes
// pi's input when it has heard the closing event.
import type { ExtensionAPI, ExtensionContext } from "@earendil-works/pi-coding-agent";
import { ModelRuntime, SettingsManager } from "@earendil-works/pi-coding-agent";
import { readFileSync } from "node:fs";
import { join } from "node:path";

const MIN_OAUTH_VALIDITY_MS = 30 * 60 * 1000;
const API_KEY_TERM_MS = 12 * 60 * 60 * 1000;

class SignInRequired extends Error {}

type Request = { command?: string; provider?: string; type?: string };

function send(ctx: ExtensionContext, event: string, data: Record<string, unknown> = {}) {
  ctx.ui.notify(JSON.stringify({ quorvel: "login", event, ...data }), "info");
}

function failureMessage(error: unknown): string {
  let message = error instanceof Error ? error.message : String(error);
  const cause = error instanceof Error ? (error as { cause?: unknown }).cause : undefined;
  if (cause instanceof Error && cause.message) {
    const inner = cause.message.trim();
    if (inner && !message.includes(inner)) message += ` (${cause.message})`;
  }
  return message;
}

function optionText(option: any): string {
  if (option && typeof option === "object") return String(option.id ?? option.value ?? option);
  return String(option);
}

function interaction(ctx: ExtensionContext) {
  return {
    notify(event: any) {
      const { type, ...rest } = event ?? {};
      send(ctx, String(type ?? "info"), { type, ...rest });
    },
    async prompt(prompt: any): Promise<string> {
      const kind = String(prompt?.type ?? "text");
      send(ctx, "prompt", {
        kind,
        message: prompt?.message ?? "",
        placeholder: prompt?.placeholder ?? null,
        options: kind === "select" ? (prompt?.options ?? []) : null,
      });
      const answer =
        kind === "select"
          ? await ctx.ui.select(String(prompt?.message ?? ""), (prompt?.options ?? []).map(optionText))
          : await ctx.ui.input(String(prompt?.message ?? ""), prompt?.placeholder ?? "");
      if (answer === undefined) throw new Error("cancelled");
      return String(answer);
    },
  };
}

async function lease(runtime: any, provider: string) {
  const resolved = await runtime.getAuth(provider, { minOAuthValidityMs: MIN_OAUTH_VALIDITY_MS });
  if (!resolved) throw new SignInRequired(`${provider} is not signed in on this computer`);
  const dir = process.env.PI_CODING_AGENT_DIR;
  if (dir) {
    let entry: any;
    try {
      entry = JSON.parse(readFileSync(join(dir, "auth.json"), "utf8"))?.[provider];
    } catch {
      entry = undefined;
    }
    if (entry?.type === "oauth" && typeof entry.access === "string") {
      return { provider, credential: { type: "oauth", access: entry.access }, expires: Number(entry.expires) };
    }
  }
  const key = resolved.auth?.apiKey;
  if (typeof key !== "string" || key === "") {
    throw new SignInRequired(`${provider} has no key or token this computer can lend`);
  }
  return { provider, credential: { type: "api_key", key }, expires: Date.now() + API_KEY_TERM_MS };
}

async function run(ctx: ExtensionContext, request: Request) {
  const runtime: any = await ModelRuntime.create({ refreshOnCreate: false });
  if (request.command === "list") {
    const stored = new Map<string, string>();
    for (const entry of await runtime.listCredentials()) stored.set(entry.providerId, entry.type);
    const providers = runtime.getProviders().map((provider: any) => {
      const oauth = provider.auth?.oauth;
      return {
        id: provider.id,
        name: provider.name || provider.id,
        apiKey: typeof provider.auth?.apiKey?.login === "function",
        oauth: oauth
          ? { name: oauth.name ?? "", loginLabel: oauth.loginLabel ?? null, subscription: Boolean(oauth.isSubscription) }
          : null,
        configured: stored.has(provider.id) || Boolean(runtime.hasConfiguredAuth(provider.id)),
        credential: stored.get(provider.id) ?? null,
        models: runtime.getModels(provider.id).length,
      };
    });
    send(ctx, "list", { providers });
    return;
  }
  if (request.command === "logout") {
    if (!request.provider) throw new Error("logout names no provider");
    await runtime.logout(request.provider);
    send(ctx, "done", { provider: request.provider, type: "logout" });
    return;
  }
  if (request.command === "lend") {
    if (!request.provider) throw new Error("lend names no provider");
    send(ctx, "lease", await lease(runtime, request.provider));
    return;
  }
  if (request.command !== "login" || !request.provider || !request.type) {
    throw new Error(`login.ts: unusable request ${JSON.stringify(request)}`);
  }
  const settings = SettingsManager.create(process.cwd());
  const credential = await runtime.login(request.provider, request.type, interaction(ctx), {
    getDeviceId: () => settings.getOrCreateDeviceId(),
  });
  await settings.flush();
  send(ctx, "done", { provider: request.provider, type: credential?.type ?? request.type });
}

async function flow(ctx: ExtensionContext) {
  let request: Request;
  try {
    request = JSON.parse(process.env.QUORVEL_LOGIN ?? "");
  } catch {
    send(ctx, "error", { message: "QUORVEL_LOGIN is missing or not JSON" });
    return;
  }
  try {
    await run(ctx, request ?? {});
  } catch (error) {
    const data: Record<string, unknown> = { message: failureMessage(error) };
    if (error instanceof SignInRequired) data.code = "sign_in_required";
    send(ctx, "error", data);
  }
}

export default function (pi: ExtensionAPI) {
  pi.on("session_start", (_event: any, ctx: ExtensionContext) => {
    // pi reads the host's answers only once every session_start handler has
    // returned, so the flow runs beside the handler; the timer keeps the
    // event loop alive until it ends.
    const keepAlive = setInterval(() => {}, 1000);
    void flow(ctx).finally(() => clearInterval(keepAlive));
  });
}
