// The pictures an agent's reply links to, which the core keeps a copy of,
// named by the path the reply gave: a link's target read the way the core
// reads it (a "file:" address without a host or on localhost, its query
// and fragment cut; percent escapes decoded when they all decode).

export interface LinkedPicture {
  // The picture as the reply's text refers to it.
  source: string;
  // The stored copy shown in its place.
  path: string;
}

// The path a picture link's target names, or null when it names none
// (a "file:" address on another host).
export function linkedPath(target: string): string | null {
  let path = target;
  if (/^file:/i.test(path)) {
    path = path.slice(5);
    if (path.startsWith("//")) {
      const slash = path.indexOf("/", 2);
      if (slash < 0) return null;
      const host = path.slice(2, slash).toLowerCase();
      if (host !== "" && host !== "localhost") return null;
      path = path.slice(slash);
    }
    path = path.split(/[?#]/, 1)[0];
  }
  if (/%(?![0-9a-fA-F]{2})/.test(path)) return path;
  try {
    return decodeURIComponent(path);
  } catch {
    // Escapes that are not UTF-8: the target as it was.
    return path;
  }
}

// Which of `pictures` a link's target shows, as its index; -1 for none.
export function linkedPicture(target: string, pictures: readonly LinkedPicture[]): number {
  if (pictures.length === 0) return -1;
  const path = linkedPath(target);
  return pictures.findIndex((picture) => picture.source === target || (path !== null && picture.source === path));
}
