import type { RefObject } from "react";
import { Sparkles } from "lucide-react";
import { settings as commands, type SkillRow } from "../../client/commands";
import { createStore, useStore } from "../../app/store";
import { useFirstWordMenu, type FirstWordMenu } from "./first_word_menu";

const kPrefix = "/skill:";

// The user's skills, read again each time a prompt starts naming one.
const skillsStore = createStore<{ skills: SkillRow[] | null }>({ skills: null });

// Quorvel's own skills (generated ones and the workspace index) are not
// put into a prompt by name, so they are not offered.
const isUsersOwn = (skill: SkillRow) => skill.source === "user" && !/(^|\/)workspace-index\/SKILL\.md$/.test(skill.path);

const skillActions = {
  async load() {
    try {
      skillsStore.set({ skills: (await commands.skills()).filter(isUsersOwn) });
    } catch {
      // Without the list the prompt is still typed by hand.
      skillsStore.set({ skills: skillsStore.get().skills ?? [] });
    }
  },
};

// The skill name being typed: the prompt starts with "/skill:" and the
// caret is still inside that first word.
export function skillWordAt(text: string, caret: number): { end: number; query: string } | null {
  if (!text.startsWith(kPrefix) || caret < kPrefix.length) return null;
  const first = text.search(/\s/);
  const end = first < 0 ? text.length : first;
  if (caret > end) return null;
  return { end, query: text.slice(kPrefix.length, caret) };
}

// Names that start with the query first, then those that hold it.
export function matchingSkills(skills: SkillRow[], query: string): SkillRow[] {
  const q = query.toLowerCase();
  const starts = skills.filter((s) => s.name.toLowerCase().startsWith(q));
  const holds = skills.filter((s) => !s.name.toLowerCase().startsWith(q) && s.name.toLowerCase().includes(q));
  return [...starts, ...holds];
}

// A prompt that starts with "/skill:" asks the agent to follow one of the
// user's skills: while its name is typed, the skills are offered above the
// field; arrows move, Enter or Tab completes the name, Escape closes.
export function useSkillMention({
  field,
  text,
  setText,
}: {
  field: RefObject<HTMLTextAreaElement | null>;
  text: string;
  setText: (text: string) => void;
}): FirstWordMenu {
  const skills = useStore(skillsStore, (s) => s.skills);
  return useFirstWordMenu({
    field,
    text,
    setText,
    wordAt: skillWordAt,
    opened: () => void skillActions.load(),
    choicesFor: (query) => (skills ? matchingSkills(skills, query) : []),
    inserted: (skill) => `${kPrefix}${skill.name} `,
    label: "Skills",
    render: (skill) => ({
      key: skill.path,
      title: skill.path,
      icon: <Sparkles size={13} aria-hidden />,
      name: skill.name,
      detail: skill.description || undefined,
    }),
  });
}
