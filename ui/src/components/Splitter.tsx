import { useCallback, useRef, useState } from "react";
import { readLocal, writeLocal } from "../app/storage";
import "./splitter.css";

// A pane width remembered in the page's storage under "pane.<name>".
export function usePaneSize(name: string, fallback: number, min: number, max: number) {
  const [size, setSize] = useState(() => {
    const stored = Number(readLocal(`pane.${name}`));
    return stored >= min && stored <= max ? stored : fallback;
  });
  const update = useCallback(
    (next: number) => {
      const clamped = Math.round(Math.min(max, Math.max(min, next)));
      setSize(clamped);
      writeLocal(`pane.${name}`, String(clamped));
    },
    [name, min, max],
  );
  return [size, update] as const;
}

// The handle between two panes: drag it, or focus it and use the arrow keys
// (8 px a step, 32 px with Shift). "horizontal" lies between a pane and the
// one below it and moves up and down.
export function Splitter({
  label,
  size,
  onResize,
  min,
  max,
  invert = false,
  orientation = "vertical",
}: {
  label: string;
  size: number;
  onResize: (size: number) => void;
  min: number;
  max: number;
  invert?: boolean;
  orientation?: "vertical" | "horizontal";
}) {
  const across = orientation === "horizontal";
  const position = (event: { clientX: number; clientY: number }) => (across ? event.clientY : event.clientX);
  const start = useRef<{ x: number; size: number } | null>(null);
  const [dragging, setDragging] = useState(false);
  return (
    <div
      role="separator"
      aria-orientation={orientation}
      aria-label={label}
      aria-valuenow={size}
      aria-valuemin={min}
      aria-valuemax={max}
      tabIndex={0}
      className={`splitter${across ? " splitter-horizontal" : ""}${dragging ? " dragging" : ""}`}
      onPointerDown={(event) => {
        start.current = { x: position(event), size };
        event.currentTarget.setPointerCapture(event.pointerId);
        setDragging(true);
      }}
      onPointerMove={(event) => {
        if (!start.current) return;
        const delta = position(event) - start.current.x;
        onResize(start.current.size + (invert ? -delta : delta));
      }}
      onPointerUp={() => {
        start.current = null;
        setDragging(false);
      }}
      onKeyDown={(event) => {
        const step = event.shiftKey ? 32 : 8;
        const less = across ? "ArrowUp" : "ArrowLeft";
        const more = across ? "ArrowDown" : "ArrowRight";
        if (event.key === less) onResize(size + (invert ? step : -step));
        else if (event.key === more) onResize(size + (invert ? -step : step));
        else return;
        event.preventDefault();
      }}
    />
  );
}
