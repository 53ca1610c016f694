import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { drawLinkedPictures, onGrammarLoaded, renderMarkdown, revealPicture } from "./markdown";
import type { LinkedPicture } from "./reply_pictures";
import "./markdown.css";

const kNoPictures: readonly LinkedPicture[] = [];

// Sanitised Markdown of the agent. Re-rendered only when its text changes
// (or a grammar for one of its code blocks arrives). `pictures`: the stored
// copies of the pictures the text links to, shown where it links them.
export const Markdown = memo(function Markdown({ text, className, pictures = kNoPictures }: { text: string; className?: string; pictures?: readonly LinkedPicture[] }) {
  const [grammars, setGrammars] = useState(0);
  const hasCode = text.includes("```");
  useEffect(() => (hasCode ? onGrammarLoaded(() => setGrammars((n) => n + 1)) : undefined), [hasCode]);
  const html = useMemo(() => renderMarkdown(text, pictures), [text, pictures, grammars]);
  const root = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (root.current && pictures.length > 0) drawLinkedPictures(root.current, pictures);
  }, [html, pictures]);
  return (
    <div
      ref={root}
      className={`markdown${className ? ` ${className}` : ""}`}
      onClick={(event) => {
        if (revealPicture(event.target)) event.preventDefault();
      }}
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
});
