import type { ReactNode } from "react";
import { File, FileCode, FileImage, FileJson, FileText } from "lucide-react";
import { fuzzyPositions } from "../../components/fuzzy";

// A file hit's name and folder with the letters the query matched marked:
// in the name when the whole query fits there, else along the path.
export function markedPath(path: string, query: string): { name: ReactNode; dir: ReactNode } {
  const slash = path.lastIndexOf("/");
  const dir = slash < 0 ? "" : path.slice(0, slash);
  const name = slash < 0 ? path : path.slice(slash + 1);
  const inName = fuzzyPositions(query, name);
  const marked = new Set(inName.length > 0 ? inName.map((i) => i + slash + 1) : fuzzyPositions(query, path));
  const paint = (text: string, offset: number) => {
    const parts: ReactNode[] = [];
    let run = "";
    let runMarked = false;
    const flush = (key: number) => {
      if (!run) return;
      parts.push(runMarked ? <mark key={key}>{run}</mark> : run);
      run = "";
    };
    for (let i = 0; i < text.length; i++) {
      const isMarked = marked.has(offset + i);
      if (isMarked !== runMarked) {
        flush(i);
        runMarked = isMarked;
      }
      run += text[i];
    }
    flush(text.length);
    return parts;
  };
  return { name: paint(name, slash + 1), dir: dir ? paint(dir, 0) : "" };
}

const kCode = /\.(c|cc|cpp|cxx|h|hpp|m|mm|js|jsx|mjs|cjs|ts|tsx|py|rb|go|rs|java|kt|swift|cs|php|sh|bash|zsh|lua|sql|css|scss|html|vue|svelte)$/i;
const kImage = /\.(png|jpe?g|gif|svg|webp|ico|bmp|tiff?)$/i;
const kData = /\.(json|jsonc|ya?ml|toml|xml|lock)$/i;
const kText = /\.(md|markdown|txt|rst|adoc)$/i;

export function fileIcon(path: string, size = 14): ReactNode {
  if (kCode.test(path)) return <FileCode size={size} />;
  if (kImage.test(path)) return <FileImage size={size} />;
  if (kData.test(path)) return <FileJson size={size} />;
  if (kText.test(path)) return <FileText size={size} />;
  return <File size={size} />;
}
