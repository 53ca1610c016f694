// What a sent prompt carried: its pictures as thumbnails (through the core's
// cached thumbnails of the session's stored copies) and its files as chips.
import { useEffect, useState } from "react";
import { FileText, Image } from "lucide-react";
import { attachments } from "../../client/attachments";
import { allowedAssetUrl } from "../../client/transport";

// Thumbnails once made stay made; a picture without one is shown as a chip.
const shown = new Map<string, string | null>();

function useThumbnail(path: string): string | null | undefined {
  const [url, setUrl] = useState(shown.get(path));
  useEffect(() => {
    if (shown.has(path)) return setUrl(shown.get(path));
    let live = true;
    attachments
      .thumbnail(path)
      .then((thumbnail) => allowedAssetUrl(thumbnail))
      .catch(() => null)
      .then((found) => {
        shown.set(path, found);
        if (live) setUrl(found);
      });
    return () => {
      live = false;
    };
  }, [path]);
  return url;
}

const nameOf = (path: string) => path.split("/").pop() || path;

function Picture({ path, at, count }: { path: string; at: number; count: number }) {
  const url = useThumbnail(path);
  const label = count > 1 ? `Attached picture ${at + 1} of ${count}` : "Attached picture";
  if (url === undefined) return <li className="sent-thumb loading" aria-label={label} />;
  if (url === null)
    return (
      <li className="attachment sent-file" title={path}>
        <Image size={12} aria-hidden /> {nameOf(path)}
      </li>
    );
  return (
    <li className="sent-thumb">
      <img src={url} alt={label} loading="lazy" />
    </li>
  );
}

export function SentAttachments({ pictures, files }: { pictures: string[]; files: string[] }) {
  if (pictures.length === 0 && files.length === 0) return null;
  return (
    <ul className="sent-attachments" aria-label="Sent attachments">
      {pictures.map((path, at) => (
        <Picture key={path} path={path} at={at} count={pictures.length} />
      ))}
      {files.map((path) => (
        <li key={path} className="attachment sent-file mono" title={path}>
          <FileText size={12} aria-hidden /> {nameOf(path)}
        </li>
      ))}
    </ul>
  );
}
