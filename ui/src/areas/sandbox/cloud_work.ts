// A cloud task's work as this machine sees it: the review of the task's
// changes, the cloud commit menu and continuing the task here. Every action
// carries the trees of the review on screen; a refusal because the task's
// branch moved reads the review again.
import { cloudWork, type CloudCommitAction, type CloudReview } from "../../client/cloud_work";
import { kPermissionModes, sessions as sessionCommands, type PermissionMode, type SessionItem } from "../../client/commands";
import { readLocal } from "../../app/storage";
import { errorSentence } from "../../client/transport";
import { createStore } from "../../app/store";
import { navigate } from "../../app/router";
import { say } from "../../app/status";
import { newSessionId, sessionActions } from "../sessions/store";

export const kMovedSinceReview = "The cloud changes have moved since this review.";

export interface CloudWorkState {
  sessionId: string | null;
  review: CloudReview | null;
  loading: boolean;
  error: string | null;
  busy: "commit" | "handoff" | null;
  actionError: string | null;
}

export const cloudWorkStore = createStore<CloudWorkState>({
  sessionId: null,
  review: null,
  loading: false,
  error: null,
  busy: null,
  actionError: null,
});

export interface CommitChoice {
  action: CloudCommitAction;
  message: string;
  branch: string;
  prBody: string;
}

function movedSinceReview(sentence: string): boolean {
  return sentence.startsWith(kMovedSinceReview);
}

// A cloud task bypasses permissions inside its sandbox; carried on on this
// machine, from a prompt made of the task's own words, it asks as the
// composer does (its last mode, else Manual). The composer's last mode is
// the bypass itself after a message sent in the task's own session, so a
// bypass from there is not taken either.
function modeHere(mode: PermissionMode): PermissionMode {
  if (mode !== "bypassPermissions") return mode;
  const composer = readLocal("composer.mode");
  const known = kPermissionModes.some((m) => m.id === composer);
  return known && composer !== "bypassPermissions" ? (composer as PermissionMode) : "manual";
}

export const cloudWorkActions = {
  async load(sessionId: string) {
    if (cloudWorkStore.get().sessionId !== sessionId) {
      cloudWorkStore.set({ sessionId, review: null, error: null, actionError: null });
    }
    cloudWorkStore.set({ loading: true });
    try {
      const review = await cloudWork.review(sessionId);
      if (cloudWorkStore.get().sessionId === sessionId) cloudWorkStore.set({ review, error: null });
    } catch (error) {
      if (cloudWorkStore.get().sessionId === sessionId) cloudWorkStore.set({ error: errorSentence(error) });
    } finally {
      if (cloudWorkStore.get().sessionId === sessionId) cloudWorkStore.set({ loading: false });
    }
  },

  async commit(sessionId: string, choice: CommitChoice): Promise<boolean> {
    const { review } = cloudWorkStore.get();
    if (!review) return false;
    cloudWorkStore.set({ busy: "commit", actionError: null });
    try {
      const outcome = await cloudWork.commit({
        sessionId,
        action: choice.action,
        message: choice.message.trim() ? choice.message : undefined,
        branch: choice.branch.trim() ? choice.branch.trim() : undefined,
        prBody: choice.prBody.trim() ? choice.prBody : undefined,
        reviewedBase: review.changes.base,
        reviewedHead: review.changes.head,
      });
      say(outcome.message, "success");
      await cloudWorkActions.load(sessionId);
      return true;
    } catch (error) {
      const sentence = errorSentence(error);
      cloudWorkStore.set({ actionError: sentence });
      if (movedSinceReview(sentence)) await cloudWorkActions.load(sessionId);
      return false;
    } finally {
      cloudWorkStore.set({ busy: null });
    }
  },

  // Builds the local branch and starts a session here from it, in a
  // worktree of its own, with the cloud task's conversation as its prompt.
  async handOff(item: SessionItem) {
    const { review } = cloudWorkStore.get();
    if (!review) return;
    cloudWorkStore.set({ busy: "handoff", actionError: null });
    try {
      const handOff = await cloudWork.handOff(item.sessionId, review.changes.base, review.changes.head);
      const sessionId = newSessionId();
      await sessionCommands.send({
        sessionId,
        prompt: handOff.prompt,
        attachmentPaths: [],
        model: item.model,
        effort: item.effort,
        permissionMode: modeHere(item.permissionMode),
        fast: item.fast === true,
        cwd: handOff.projectPath,
        branch: handOff.base,
        useWorktree: true,
        worktreeName: null,
        isNewSession: true,
      });
      say("The task carries on here, in a worktree of its own.", "success");
      await sessionActions.open(sessionId);
      navigate.session("conversation");
    } catch (error) {
      const sentence = errorSentence(error);
      cloudWorkStore.set({ actionError: sentence });
      if (sentence.startsWith("The cloud changes have moved") || sentence.startsWith("Review the cloud changes")) {
        await cloudWorkActions.load(item.sessionId);
      }
    } finally {
      cloudWorkStore.set({ busy: null });
    }
  },
};
