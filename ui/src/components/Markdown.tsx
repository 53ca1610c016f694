import { memo, useEffect, useMemo, useState } from "react";
import { onGrammarLoaded, renderMarkdown, revealPicture } from "./markdown";
import "./markdown.css";

// Sanitised Markdown of the agent. Re-rendered only when its text changes
// (or a grammar for one of its code blocks arrives).
export const Markdown = memo(function Markdown({ text, className }: { text: string; className?: string }) {
  const [grammars, setGrammars] = useState(0);
  const hasCode = text.includes("```");
  useEffect(() => (hasCode ? onGrammarLoaded(() => setGrammars((n) => n + 1)) : undefined), [hasCode]);
  const html = useMemo(() => renderMarkdown(text), [text, grammars]);
  return (
    <div
      className={`markdown${className ? ` ${className}` : ""}`}
      onClick={(event) => {
        if (revealPicture(event.target)) event.preventDefault();
      }}
      dangerouslySetInnerHTML={{ __html: html }}
    />
  );
});
