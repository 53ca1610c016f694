import { useMemo } from "react";
import { codeSpans } from "./reports";

// A sentence of the core with its `code spans` set as code.
export function CodeText({ text }: { text: string }) {
  const pieces = useMemo(() => codeSpans(text), [text]);
  return (
    <>
      {pieces.map((piece, i) =>
        piece.code ? (
          <code key={i} className="wf-code-span">
            {piece.text}
          </code>
        ) : (
          piece.text
        ),
      )}
    </>
  );
}
