import { useEffect, useState, type KeyboardEvent, type ReactNode, type RefObject } from "react";
import { Sparkles } from "lucide-react";
import { settings as commands, type SkillRow } from "../../client/commands";
import { createStore, useStore } from "../../app/store";
import "../../components/overlays.css";
import "../../components/picker.css";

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
}): { menu: ReactNode; onKeyDown: (event: KeyboardEvent) => boolean; onCaret: () => void } {
  const skills = useStore(skillsStore, (s) => s.skills);
  const [word, setWord] = useState<{ end: number; query: string } | null>(null);
  const [active, setActive] = useState(0);
  const [dismissed, setDismissed] = useState(false);

  const onCaret = () => {
    const node = field.current;
    if (!node) return;
    const found = node.selectionStart === node.selectionEnd ? skillWordAt(node.value, node.selectionStart) : null;
    if (!found) {
      setWord(null);
      setDismissed(false);
      return;
    }
    if (!word) void skillActions.load();
    if (found.query !== word?.query) setActive(0);
    setWord(found);
  };
  useEffect(onCaret, [text]);

  const choices = word && !dismissed && skills ? matchingSkills(skills, word.query) : [];
  const open = choices.length > 0;

  const choose = (skill: SkillRow) => {
    if (!word) return;
    const inserted = `${kPrefix}${skill.name} `;
    const next = inserted + text.slice(word.end).replace(/^ /, "");
    setText(next);
    setWord(null);
    // Keys typed before the frame have already placed the caret themselves.
    requestAnimationFrame(() => {
      field.current?.focus();
      if (field.current?.value === next) field.current.setSelectionRange(inserted.length, inserted.length);
    });
  };

  const onKeyDown = (event: KeyboardEvent): boolean => {
    if (!open) return false;
    if (event.key === "ArrowDown") setActive((a) => (a + 1) % choices.length);
    else if (event.key === "ArrowUp") setActive((a) => (a - 1 + choices.length) % choices.length);
    else if ((event.key === "Enter" && !event.shiftKey) || event.key === "Tab") choose(choices[Math.min(active, choices.length - 1)]);
    else if (event.key === "Escape") setDismissed(true);
    else return false;
    event.preventDefault();
    return true;
  };

  const menu = open ? (
    <ul className="menu mention-menu" role="listbox" aria-label="Skills">
      {choices.map((skill, index) => (
        <li
          key={skill.path}
          role="option"
          aria-selected={index === active}
          className={`menu-item${index === active ? " active" : ""}`}
          title={skill.path}
          onMouseDown={(event) => {
            event.preventDefault();
            choose(skill);
          }}
          onMouseMove={() => index !== active && setActive(index)}
        >
          <span className="mention-icon">
            <Sparkles size={13} aria-hidden />
          </span>
          <span className="picker-label">{skill.name}</span>
          {skill.description && <span className="picker-detail">{skill.description}</span>}
        </li>
      ))}
    </ul>
  ) : null;

  return { menu, onKeyDown, onCaret };
}
