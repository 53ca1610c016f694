import { useEffect, useMemo, useState } from "react";
import { KeyRound, LogIn, LogOut, Search } from "lucide-react";
import { Button } from "../../components/Button";
import { ConfirmDialog, Dialog } from "../../components/Dialog";
import { Field, TextInput } from "../../components/Field";
import { ErrorText, Spinner } from "../../components/Notice";
import { login, loginEvents, type ProviderAuth, type ProviderLoginEvent, type SignInKind, type SignInPrompt } from "../../client/login";
import { errorSentence } from "../../client/transport";
import { say } from "../../app/status";
import { Panel } from "./Panel";
import { useStore } from "../../app/store";
import { findSession, openStore, sessionsStore } from "../sessions/store";

// The sign-ins the open session needs (its model's provider and its
// workflows' seats'), so signing out of one says what it stops.
function useProvidersInUse(): { title: string | null; providers: string[]; error: string | null } {
  const openId = useStore(openStore, (s) => s.sessionId);
  const item = useStore(sessionsStore, (s) => findSession(s, openId));
  const [providers, setProviders] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    setProviders([]);
    setError(null);
    if (!item) return;
    let live = true;
    login.inUse(item.sessionId, item.model || null).then(
      (list) => live && setProviders(list),
      (e: unknown) => live && setError(errorSentence(e)),
    );
    return () => {
      live = false;
    };
  }, [item?.sessionId, item?.model]);
  return { title: item?.title ?? null, providers, error };
}

// The providers the agent signs in to: signed-in ones first, then the rest
// by name; a filter narrows a long list.
function ordered(providers: ProviderAuth[], filter: string): ProviderAuth[] {
  const needle = filter.trim().toLowerCase();
  const shown = providers.filter(
    (p) => (p.oauth || p.apiKey || p.credential) && (!needle || `${p.name} ${p.id}`.toLowerCase().includes(needle)),
  );
  const rank = (p: ProviderAuth) => (p.expired ? 0 : p.credential ? 1 : p.configured ? 2 : 3);
  return shown.sort((a, b) => rank(a) - rank(b) || a.name.localeCompare(b.name));
}

function stateOf(p: ProviderAuth): { text: string; tone: string } | null {
  if (p.expired) return { text: "sign-in expired", tone: "danger" };
  if (p.credential === "oauth") return { text: "signed in", tone: "success" };
  if (p.credential === "api_key") return { text: "API key", tone: "success" };
  if (p.credential) return { text: p.credential, tone: "success" };
  if (p.configured) return { text: "set up outside Quorvel", tone: "muted" };
  return null;
}

export function SignInSection() {
  const [providers, setProviders] = useState<ProviderAuth[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [filter, setFilter] = useState("");
  const [signingIn, setSigningIn] = useState<{ provider: ProviderAuth; kind: SignInKind } | null>(null);
  const [signingOut, setSigningOut] = useState<ProviderAuth | null>(null);
  const inUse = useProvidersInUse();

  useEffect(() => {
    let live = true;
    const read = () =>
      login.providers().then(
        (list) => live && (setProviders(list), setError(null)),
        (e) => live && setError(errorSentence(e)),
      );
    void read();
    const off = loginEvents.listChanged(() => void read());
    return () => {
      live = false;
      void off.then((unlisten) => unlisten());
    };
  }, []);

  const shown = useMemo(() => ordered(providers ?? [], filter), [providers, filter]);
  const expired = (providers ?? []).filter((p) => p.expired);

  return (
    <Panel
      title="Provider sign-ins"
      description="Sign the agent in to a provider with your account or an API key. The agent keeps the sign-in on this computer; Quorvel never shows it."
    >
      {expired.length > 0 && (
        <p className="sign-in-expired" role="note">
          {expired.map((p) => p.name).join(", ")}: the sign-in expired. Sign in again to use {expired.length === 1 ? "its" : "their"} models.
        </p>
      )}
      <ErrorText>{error ?? inUse.error}</ErrorText>
      {providers === null && !error ? (
        <Spinner label="Asking the agent for its providers…" />
      ) : (
        <>
          <div className="sign-in-filter">
            <Search size={14} aria-hidden />
            <TextInput
              aria-label="Filter providers"
              placeholder="Filter providers"
              value={filter}
              spellCheck={false}
              onChange={(e) => setFilter(e.target.value)}
            />
          </div>
          <ul className="provider-list sign-in-list" aria-label="Provider sign-ins">
            {shown.map((p) => {
              const state = stateOf(p);
              return (
                <li key={p.id} className="provider-row sign-in-row" data-provider={p.id}>
                  <div className="sign-in-main">
                    <span className="sign-in-name">{p.name}</span>
                    {state && <span className={`pill pill-${state.tone}`}>{state.text}</span>}
                    {inUse.providers.includes(p.id) && (
                      <span className="pill pill-muted" title={`“${inUse.title}” needs this sign-in for its model or a workflow it runs`}>
                        used by the open session
                      </span>
                    )}
                    <span className="sign-in-meta">
                      {p.models} {p.models === 1 ? "model" : "models"}
                      {p.oauth?.name ? ` · ${p.oauth.name}` : ""}
                    </span>
                  </div>
                  <div className="provider-actions">
                    {p.oauth && (
                      <Button
                        size="sm"
                        variant={p.expired ? "primary" : "default"}
                        icon={<LogIn size={14} />}
                        onClick={() => setSigningIn({ provider: p, kind: "oauth" })}
                      >
                        {p.expired ? "Sign in again" : p.oauth.loginLabel || "Sign in"}
                      </Button>
                    )}
                    {p.apiKey && (
                      <Button size="sm" icon={<KeyRound size={14} />} onClick={() => setSigningIn({ provider: p, kind: "api_key" })}>
                        {p.credential === "api_key" ? "Replace key" : "Use API key"}
                      </Button>
                    )}
                    {p.credential && (
                      <Button size="sm" variant="ghost" icon={<LogOut size={14} />} onClick={() => setSigningOut(p)}>
                        Sign out
                      </Button>
                    )}
                  </div>
                </li>
              );
            })}
            {providers && shown.length === 0 && <li className="provider-row muted">No provider matches “{filter}”.</li>}
          </ul>
        </>
      )}
      {signingIn && (
        <SignInDialog provider={signingIn.provider} kind={signingIn.kind} onClose={() => setSigningIn(null)} />
      )}
      {signingOut && (
        <ConfirmDialog
          title={`Sign out of ${signingOut.name}?`}
          message={
            <>
              <p>The agent forgets this sign-in; sessions using {signingOut.name} stop working until you sign in again.</p>
              {inUse.providers.includes(signingOut.id) && (
                <p>
                  The open session, “{inUse.title}”, needs it for its model or a workflow it runs: its next turn waits for a sign-in.
                </p>
              )}
            </>
          }
          confirm="Sign out"
          onConfirm={async () => {
            await login.logout(signingOut.id);
            setProviders(await login.providers());
            say(`Signed out of ${signingOut.name}.`, "success");
          }}
          onClose={() => setSigningOut(null)}
        />
      )}
    </Panel>
  );
}

interface Step {
  page?: { url: string; instructions?: string };
  device?: { code: string; url: string };
  prompt?: SignInPrompt;
  message?: string;
}

// One sign-in run: the page or code the provider gives, the question asked
// (a pasted code, a key, a choice), and cancel. Closing cancels a run that
// has not finished.
function SignInDialog({ provider, kind, onClose }: { provider: ProviderAuth; kind: SignInKind; onClose: () => void }) {
  const [step, setStep] = useState<Step>({});
  const [answer, setAnswer] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [finished, setFinished] = useState(false);

  useEffect(() => {
    let ended = false;
    const heard = (event: ProviderLoginEvent) => {
      if (event.provider !== provider.id) return;
      const data = event.data;
      switch (event.event) {
        case "auth_url":
          setStep((s) => ({ ...s, page: { url: String(data.url ?? ""), instructions: data.instructions as string | undefined } }));
          break;
        case "device_code":
          setStep((s) => ({ ...s, device: { code: String(data.userCode ?? ""), url: String(data.verificationUri ?? "") } }));
          break;
        case "prompt":
          setAnswer("");
          setSending(false);
          setStep((s) => ({ ...s, prompt: data as unknown as SignInPrompt }));
          break;
        case "info":
        case "progress":
          setStep((s) => ({ ...s, message: String(data.message ?? "") }));
          break;
        case "done":
          ended = true;
          setFinished(true);
          say(kind === "api_key" ? `Saved the API key for ${provider.name}.` : `Signed in to ${provider.name}.`, "success");
          onClose();
          break;
        case "error":
          ended = true;
          setFinished(true);
          setSending(false);
          setStep((s) => ({ ...s, prompt: undefined }));
          setError(data.message === "cancelled" ? "The sign-in was cancelled." : `The sign-in failed: ${String(data.message ?? "no reason given")}`);
          break;
      }
    };
    const off = loginEvents.signIn(heard);
    void off.then(() => login.start(provider.id, kind)).catch((e) => {
      ended = true;
      setFinished(true);
      setError(errorSentence(e));
    });
    return () => {
      void off.then((unlisten) => unlisten());
      if (!ended) void login.cancel();
    };
    // One run per dialog.
  }, []);

  const prompt = step.prompt;
  const send = (value: string) => {
    if (!prompt) return;
    setSending(true);
    login.answer(prompt.id, value).then(
      () => setStep((s) => ({ ...s, prompt: undefined })),
      (e) => (setSending(false), setError(errorSentence(e))),
    );
  };

  const title = kind === "api_key" ? `API key for ${provider.name}` : `Sign in to ${provider.name}`;
  return (
    <Dialog
      title={title}
      onClose={onClose}
      onSubmit={() => prompt && prompt.kind !== "select" && answer && send(answer)}
      width={480}
      footer={
        <>
          <Button onClick={onClose}>{finished ? "Close" : "Cancel"}</Button>
          {prompt && prompt.kind !== "select" && (
            <Button type="submit" variant="primary" busy={sending} disabled={!answer}>
              {prompt.kind === "secret" ? "Save key" : "Continue"}
            </Button>
          )}
        </>
      }
    >
      {step.page && (
        <div className="sign-in-step">
          <p>Sign in on {provider.name}'s page in your browser. If it did not open, open this address:</p>
          <p className="mono sign-in-address">{step.page.url}</p>
          {step.page.instructions && <p className="muted">{step.page.instructions}</p>}
        </div>
      )}
      {step.device && (
        <div className="sign-in-step">
          <p>Enter this code on {provider.name}'s page in your browser:</p>
          <p className="sign-in-code mono" aria-label="Device code">
            {step.device.code}
          </p>
          <p className="mono sign-in-address">{step.device.url}</p>
        </div>
      )}
      {step.message && <p className="muted sign-in-message">{step.message}</p>}
      {prompt && prompt.kind === "select" && (
        <div className="sign-in-step" role="group" aria-label={prompt.message}>
          <p>{prompt.message}</p>
          <div className="sign-in-options">
            {(prompt.options ?? []).map((o, i) => (
              <Button key={o.id} data-autofocus={i === 0 ? true : undefined} disabled={sending} onClick={() => send(o.id)}>
                {o.label}
              </Button>
            ))}
          </div>
        </div>
      )}
      {prompt && prompt.kind !== "select" && (
        <Field label={prompt.message}>
          {(id) => (
            <TextInput
              id={id}
              data-autofocus
              mono
              type={prompt.kind === "secret" ? "password" : "text"}
              autoComplete="off"
              spellCheck={false}
              placeholder={prompt.placeholder ?? undefined}
              value={answer}
              onChange={(e) => setAnswer(e.target.value)}
            />
          )}
        </Field>
      )}
      {!prompt && !finished && !step.page && !step.device && <Spinner label="Starting the sign-in…" />}
      {!prompt && !finished && (step.page || step.device) && <Spinner label="Waiting for the provider…" />}
      <ErrorText>{error}</ErrorText>
    </Dialog>
  );
}
