import { useEffect, useMemo, useState } from "react";
import { Picker, PickerKeys, type PickerItem } from "../../components/Picker";
import { fileActions, FileQuery, type FileHit } from "./store";
import { fileIcon, markedPath } from "./marks";
import "./files.css";

const kFinderLimit = 50;

// Go to file: the folder's files as the user types, best match first,
// with the matched letters marked. Enter opens the file.
export function FileFinder({ cwd, onClose }: { cwd: string; onClose: () => void }) {
  const [hits, setHits] = useState<{ query: string; files: FileHit[] } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const search = useMemo(
    () =>
      new FileQuery(
        cwd,
        kFinderLimit,
        (files, query) => {
          setError(null);
          setHits({ query, files });
        },
        setError,
      ),
    [cwd],
  );
  useEffect(() => {
    fileActions.warm(cwd);
    search.ask("");
    return () => search.stop();
  }, [search, cwd]);

  const items: PickerItem[] = (hits?.files ?? []).map((hit) => ({ id: hit.path, label: hit.name, detail: hit.dir, icon: fileIcon(hit.path) }));
  return (
    <Picker
      label="Go to file"
      placeholder="Type part of a file's name or path"
      items={items}
      filter={false}
      onQuery={(query) => search.ask(query)}
      error={error}
      emptyText={(query) => (hits === null ? "Reading the project's files…" : query.trim() ? `No file matches “${query}”.` : "This folder has no files to show.")}
      render={(item) => {
        const marked = markedPath(item.id, hits?.query ?? "");
        return (
          <>
            <span className="picker-label file-hit-name">{marked.name}</span>
            {item.detail && <span className="picker-detail file-hit-dir mono">{marked.dir}</span>}
          </>
        );
      }}
      onChoose={(item) => {
        onClose();
        void fileActions.open(cwd, item.id);
      }}
      onClose={onClose}
      footer={<PickerKeys enter="open" />}
    />
  );
}
