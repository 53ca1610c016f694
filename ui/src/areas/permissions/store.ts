// The standing permission rules, of projects and of sessions, as the
// Permissions settings list them.
import { permissions, type PermissionRule, type StandingRule } from "../../client/commands";
import { errorSentence } from "../../client/transport";
import { createStore } from "../../app/store";
import { say } from "../../app/status";

export type { StandingRule };

interface RulesState {
  rules: StandingRule[] | null;
  error: string | null;
  // The row being revoked, and the sentence of a refused revoke beside it.
  busy: StandingRule | null;
  removeError: { rule: StandingRule; message: string } | null;
}

export const rulesStore = createStore<RulesState>({ rules: null, error: null, busy: null, removeError: null });

export function describeRule(rule: PermissionRule): { tool: string; pattern: string } {
  switch (rule.kind) {
    case "command":
      return { tool: "Shell command", pattern: rule.prefix };
    case "edits":
      return { tool: "File edits", pattern: rule.dir };
    case "tool":
      return { tool: "Tool", pattern: rule.name };
  }
}

export const rulesActions = {
  async load() {
    try {
      rulesStore.set({ rules: await permissions.rules(), error: null });
    } catch (error) {
      rulesStore.set({ error: errorSentence(error) });
    }
  },

  async remove(rule: StandingRule) {
    if (rulesStore.get().busy) return;
    rulesStore.set({ busy: rule, removeError: null });
    try {
      const rules = await permissions.remove(rule);
      rulesStore.set({ rules });
      say(`Revoked the rule for ${describeRule(rule.rule).pattern}.`, "success");
    } catch (error) {
      rulesStore.set({ removeError: { rule, message: errorSentence(error) } });
    } finally {
      rulesStore.set({ busy: null });
    }
  },
};
