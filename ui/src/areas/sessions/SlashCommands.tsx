import type { RefObject } from "react";
import { SquareSlash } from "lucide-react";
import { settings as commands, type SlashCommand } from "../../client/commands";
import { createStore, useStore } from "../../app/store";
import { useFirstWordMenu, type FirstWordMenu } from "./first_word_menu";

// "/skill:" is the skill mention's own word.
const kSkillPrefix = "/skill:";

// The agent's commands of the folder and harness last asked for; read again
// each time a prompt starts naming one.
const slashStore = createStore<{ key: string | null; commands: SlashCommand[] | null }>({ key: null, commands: null });

const slashActions = {
  async load(cwd: string, harness: string) {
    const key = `${harness}\n${cwd}`;
    if (slashStore.get().key !== key) slashStore.set({ key, commands: null });
    try {
      const listed = await commands.slashCommands(cwd, harness);
      if (slashStore.get().key === key) slashStore.set({ commands: listed });
    } catch {
      // Without the list the command is still typed by hand.
      if (slashStore.get().key === key) slashStore.set({ commands: slashStore.get().commands ?? [] });
    }
  },
};

// The command word being typed: the prompt starts with "/" and the caret is
// still inside that first word.
export function slashWordAt(text: string, caret: number): { end: number; query: string } | null {
  if (!text.startsWith("/") || text.startsWith(kSkillPrefix) || caret < 1) return null;
  const first = text.search(/\s/);
  const end = first < 0 ? text.length : first;
  if (caret > end) return null;
  return { end, query: text.slice(1, caret) };
}

// Names that start with the query first, then those with an alias that
// does, then names that hold it; each in the agent's order.
export function matchingCommands(list: SlashCommand[], query: string): SlashCommand[] {
  const q = query.toLowerCase();
  const name = (c: SlashCommand) => c.name.toLowerCase();
  const starts = list.filter((c) => name(c).startsWith(q));
  const alias = list.filter((c) => !name(c).startsWith(q) && c.aliases.some((a) => a.toLowerCase().startsWith(q)));
  const holds = list.filter((c) => !starts.includes(c) && !alias.includes(c) && name(c).includes(q));
  return [...starts, ...alias, ...holds];
}

// A prompt that starts with "/" names one of the agent's commands for the
// session's folder: while its name is typed, the commands are offered above
// the field; arrows move, Enter or Tab completes the name, Escape closes.
export function useSlashCommands({
  field,
  text,
  setText,
  cwd,
  harness,
}: {
  field: RefObject<HTMLTextAreaElement | null>;
  text: string;
  setText: (text: string) => void;
  cwd: string | null;
  harness: string;
}): FirstWordMenu {
  const listed = useStore(slashStore, (s) => (s.key === `${harness}\n${cwd ?? ""}` ? s.commands : null));
  return useFirstWordMenu({
    field,
    text,
    setText,
    // Without a folder there is no agent to ask.
    wordAt: (value, caret) => (cwd === null ? null : slashWordAt(value, caret)),
    opened: () => cwd !== null && void slashActions.load(cwd, harness),
    choicesFor: (query) => (listed ? matchingCommands(listed, query) : []),
    inserted: (command) => `/${command.name} `,
    label: "Slash commands",
    render: (command) => ({
      key: command.name,
      title: command.aliases.length > 0 ? `Also /${command.aliases.join(", /")}` : undefined,
      icon: <SquareSlash size={13} aria-hidden />,
      name: (
        <>
          /{command.name}
          {command.argumentHint && <span className="picker-detail"> {command.argumentHint}</span>}
        </>
      ),
      detail: command.description || undefined,
    }),
  });
}
