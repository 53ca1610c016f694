// Fast mode on the request side. The host decides which tier a model runs on; the extension only
// writes the tier into the provider request body for that model, and stops asking for it, for
// the rest of this process, once the provider refuses it.

export const FAST_REFUSED_PREFIX = "Fast isn't available on this account; running at standard speed";
const CAPACITY = /\b(429|529)\b|rate limit|overloaded|capacity|too many requests/i;

/** A FastTier object from its JSON text, or undefined when the text is not one. */
export function readFastTier(text) {
  let value = text;
  if (typeof text === "string") {
    if (text.trim() === "") return undefined;
    try {
      value = JSON.parse(text);
    } catch {
      return undefined;
    }
  }
  if (!value || typeof value !== "object" || Array.isArray(value)) return undefined;
  const { provider, model, field } = value;
  if (typeof provider !== "string" || provider === "" || typeof model !== "string" || model === "") return undefined;
  if (typeof field !== "string" || field === "" || value.value === undefined) return undefined;
  const multiplier = typeof value.multiplier === "number" && Number.isFinite(value.multiplier) && value.multiplier > 0 ? value.multiplier : 1;
  return {
    provider,
    model,
    field,
    value: value.value,
    beta: typeof value.beta === "string" && value.beta !== "" ? value.beta : undefined,
    multiplier,
    pricedByPi: value.pricedByPi === true,
  };
}

/** Whether an error text names the tier's field: "speed" reads as "speed" or "fast mode". */
export function namesTier(errorText, field) {
  const text = String(errorText ?? "").toLowerCase();
  if (field === "speed") return text.includes("speed") || text.includes("fast mode");
  const pattern = field.toLowerCase().split(/[_\s-]+/).filter(Boolean).map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("[_\\s-]");
  return pattern !== "" && new RegExp(pattern).test(text);
}

export function isCapacityError(errorText) {
  return CAPACITY.test(String(errorText ?? ""));
}

/** Writes the tier into a request body; returns the new body, or undefined to leave it. */
export function applyTier(tier, body) {
  if (!body || typeof body !== "object" || Array.isArray(body)) return undefined;
  if (Object.prototype.hasOwnProperty.call(body, tier.field)) return undefined;
  const out = { ...body, [tier.field]: tier.value };
  if (tier.beta) {
    const betas = Array.isArray(body.betas) ? [...body.betas] : [];
    if (!betas.includes(tier.beta)) betas.push(tier.beta);
    out.betas = betas;
  }
  return out;
}

export class FastTiers {
  constructor(state) {
    this.state = state;
    /** provider "/" model of tiers refused in this process. */
    this.refused = new Set();
    this.told = new Set();
    this.sentWithTier = false;
  }

  refusedTier(tier) {
    return this.refused.has(`${tier.provider}/${tier.model}`);
  }

  /** The tier to write for a request of this model: the given one (a seat's) or the session's. */
  tierFor(model, tier = this.state.inputs.fast) {
    if (!tier || !model) return undefined;
    if (tier.provider !== model.provider || tier.model !== model.id) return undefined;
    if (this.refusedTier(tier)) return undefined;
    return tier;
  }

  beforeRequest(ctx, payload, tier = this.state.inputs.fast, watch = this) {
    watch.sentWithTier = false;
    const own = this.tierFor(ctx?.model, tier);
    if (!own) return undefined;
    const body = applyTier(own, payload);
    if (body === undefined) return undefined;
    watch.sentWithTier = true;
    return body;
  }

  afterMessage(ctx, message, tier = this.state.inputs.fast, watch = this) {
    if (!message || message.role !== "assistant") return undefined;
    const withTier = watch.sentWithTier;
    watch.sentWithTier = false;
    if (!withTier || !tier) return undefined;
    if (message.stopReason === "error" && typeof message.errorMessage === "string") {
      const error = message.errorMessage;
      if (namesTier(error, tier.field) && !isCapacityError(error)) {
        const key = `${tier.provider}/${tier.model}`;
        this.refused.add(key);
        if (!this.told.has(key)) {
          this.told.add(key);
          this.state.channel.notify(ctx, { quorvel: "fast_refused", v: 1, provider: tier.provider, model: tier.model });
        }
        return {
          message: {
            ...message,
            errorMessage: `${FAST_REFUSED_PREFIX}. Try your request again without the fast tier. (${error})`,
          },
        };
      }
      return undefined;
    }
    if (!tier.pricedByPi && tier.multiplier !== 1 && message.usage?.cost) {
      const cost = { ...message.usage.cost };
      for (const key of Object.keys(cost)) if (typeof cost[key] === "number") cost[key] *= tier.multiplier;
      return { message: { ...message, usage: { ...message.usage, cost } } };
    }
    return undefined;
  }

  /** The request-side hooks for a nested session whose seat has a tier of its own. */
  installSeat(pi, tier, host) {
    const watch = { sentWithTier: false };
    pi.on("before_provider_request", async (event, ctx) => this.beforeRequest(ctx, event.payload, tier, watch));
    pi.on("message_end", async (event, ctx) => this.afterMessage(host?.(ctx) ?? ctx, event.message, tier, watch));
  }
}
