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
// (8 px a step, 32 px with Shift).
export function Splitter({
  label,
  size,
  onResize,
  min,
  max,
  invert = false,
}: {
  label: string;
  size: number;
  onResize: (size: number) => void;
  min: number;
  max: number;
  invert?: boolean;
}) {
  const start = useRef<{ x: number; size: number } | null>(null);
  const [dragging, setDragging] = useState(false);
  return (
    <div
      role="separator"
      aria-orientation="vertical"
      aria-label={label}
      aria-valuenow={size}
      aria-valuemin={min}
      aria-valuemax={max}
      tabIndex={0}
      className={`splitter${dragging ? " dragging" : ""}`}
      onPointerDown={(event) => {
        start.current = { x: event.clientX, size };
        event.currentTarget.setPointerCapture(event.pointerId);
        setDragging(true);
      }}
      onPointerMove={(event) => {
        if (!start.current) return;
        const delta = event.clientX - start.current.x;
        onResize(start.current.size + (invert ? -delta : delta));
      }}
      onPointerUp={() => {
        start.current = null;
        setDragging(false);
      }}
      onKeyDown={(event) => {
        const step = event.shiftKey ? 32 : 8;
        if (event.key === "ArrowLeft") onResize(size + (invert ? step : -step));
        else if (event.key === "ArrowRight") onResize(size + (invert ? -step : step));
        else return;
        event.preventDefault();
      }}
    />
  );
}
