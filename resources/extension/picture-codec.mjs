// pi's own image codec (Photon), for pictures that must be encoded anew. pi does not export it,
// so it is looked up beside this bundle (where tests link pi's packages) and then beside pi's own
// entry file; without it, pictures are left to pi's resizer.

import { createRequire } from "node:module";

let photon;

/** The Photon module, or null when neither place has it. */
export function photonCodec() {
  if (photon !== undefined) return photon;
  photon = null;
  for (const anchor of [import.meta.url, process.argv[1]]) {
    if (typeof anchor !== "string" || anchor === "") continue;
    try {
      photon = createRequire(anchor)("@silvia-odwyer/photon-node");
      break;
    } catch {
      // Try the next place.
    }
  }
  return photon;
}
