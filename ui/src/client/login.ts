// Signing the agent in to model providers, each command and event once:
// the provider sign-in list, the interactive sign-in (start, answer the
// script's questions, cancel), signing out, and the two events that tell
// the page a sign-in moved on or the list changed.
import { invoke, onReconnected, subscribe, type Unlisten } from "./transport";

export interface OAuthMethod {
  name: string;
  loginLabel: string | null;
  subscription: boolean;
}

export interface ProviderAuth {
  id: string;
  name: string;
  apiKey: boolean;
  oauth: OAuthMethod | null;
  configured: boolean;
  // The stored credential's type ("oauth", "api_key"), none when not signed in.
  credential: string | null;
  models: number;
  // The stored OAuth sign-in has expired and must be made again.
  expired: boolean;
}

export type SignInKind = "oauth" | "api_key";

// A question of the sign-in, answered with its id.
export interface SignInPrompt {
  id: string;
  kind: string; // "text", "secret", "select", "manual_code"
  message: string;
  placeholder: string | null;
  options: { id: string; label: string; description?: string }[] | null;
}

// One step of a running sign-in: "auth_url" (url, instructions),
// "device_code" (userCode, verificationUri), "prompt", "info" and
// "progress" (message), and the final "done" or "error" (message).
export interface ProviderLoginEvent {
  provider: string;
  event: string;
  data: Record<string, unknown>;
}

export const login = {
  providers: () => invoke<ProviderAuth[]>("provider_auth_list"),
  start: (provider: string, kind: SignInKind) => invoke<null>("provider_login_start", { provider, kind }),
  answer: (id: string, text: string) => invoke<null>("provider_login_answer", { id, text }),
  cancel: () => invoke<null>("provider_login_cancel"),
  logout: (provider: string) => invoke<null>("provider_logout", { provider }),
  // The providers whose sign-ins the session needs: its model's, and its
  // workflows' seats'.
  inUse: (sessionId: string, model: string | null) =>
    invoke<string[]>("sign_in_providers_in_use", model ? { sessionId, model } : { sessionId }),
};

export const loginEvents = {
  signIn: (callback: (event: ProviderLoginEvent) => void): Promise<Unlisten> =>
    subscribe<ProviderLoginEvent>("provider_login", callback),
  // The list or its expired marks may have changed; also heard when the
  // connection is back, since events sent meanwhile were lost.
  listChanged: async (callback: () => void): Promise<Unlisten> => {
    const unlisten = await subscribe<null>("provider_auth_changed", () => callback());
    const off = onReconnected(callback);
    return () => {
      off();
      unlisten();
    };
  },
};
