// The composer's attached paths with what the core says of each (kind,
// size, a preview for small pictures): files chosen in the file chooser,
// pasted or dropped pictures (kept as files first), dropped files.
import { useState } from "react";
import { attachments as attachmentCommands, type AttachmentInfo } from "../../client/attachments";
import { useSubmit } from "../../app/submit";

const kNotAttached = "Quorvel could not read that file; attach it with Attach files (Ctrl+Shift+A).";

// The extension a picture is kept under, from its MIME type.
export function pictureExtension(mime: string): string {
  const subtype = mime.split("/")[1]?.split(";")[0]?.trim().toLowerCase() ?? "";
  if (subtype === "jpeg") return "jpg";
  return subtype || "png";
}

// The local paths of a drop's "text/uri-list".
export function droppedPaths(uriList: string): string[] {
  return uriList
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line.startsWith("file://"))
    .map((line) => decodeURIComponent(new URL(line).pathname));
}

export function useAttachmentList() {
  const [paths, setPaths] = useState<string[]>([]);
  const [infos, setInfos] = useState<Record<string, AttachmentInfo>>({});
  const { error, setError, attempt } = useSubmit();
  // Pasted and dropped pictures are kept under generated names.
  const [labels, setLabels] = useState<Record<string, string>>({});

  // Described paths join the list (folders only when `folders`).
  const add = async (wanted: string[], folders = false) => {
    if (wanted.length === 0) return;
    await attempt(async () => {
      const described = (await attachmentCommands.read(wanted)).filter((info) => folders || !info.isFolder);
      if (described.length < wanted.length) setError(kNotAttached);
      setInfos((old) => ({ ...old, ...Object.fromEntries(described.map((info) => [info.path, info])) }));
      setPaths((old) => [...old, ...described.map((info) => info.path).filter((p) => !old.includes(p))]);
    });
  };

  const addPicture = async (picture: Blob) => {
    await attempt(async () => {
      const bytes = new Uint8Array(await picture.arrayBuffer());
      const extension = pictureExtension(picture.type);
      const saved = await attachmentCommands.saveClipboardImage(bytes, extension);
      const name = picture instanceof File && picture.name && picture.name !== `image.${extension}` ? picture.name : `Pasted picture (${extension.toUpperCase()})`;
      setLabels((old) => ({ ...old, [saved]: name }));
      await add([saved]);
    });
  };

  return {
    paths,
    infos,
    // The name shown for an attached path.
    label: (path: string) => labels[path] ?? infos[path]?.name ?? path.split("/").pop() ?? path,
    error,
    add,
    addPicture,
    remove: (path: string) => setPaths((old) => old.filter((p) => p !== path)),
    // After a send: the list and whatever it last said go.
    clear: () => {
      setPaths([]);
      setError(null);
    },
  };
}
