// The file manifest: the one text form of a set of files that travels to a
// cloud task (the agent's home) or is kept as a sandbox snapshot. A digest of
// its bytes names a home bundle and a snapshot, so the same map always gives
// the same bytes. The writer is the store's snapshot writer; this header
// gives it the name the cloud client uses.
//
// Threads: pure; any thread.
#pragma once

#include <string>

#include "base/result.h"
#include "sandbox/store/file_tree.h"

namespace quorvel::sandbox::cloud {

// One file: its bytes in standard base64 with padding, and its executable bit.
using BundleFile = File;
// Relative "/"-separated paths in ascending byte order, one entry each.
using FileMap = FileTree;

// Compact JSON: {"path":{"data":"...","executable":false},...}, "{}" when
// empty, strings escaped only as JSON requires. Writing to memory does not
// fail; the result carries the writer's error type through.
Result<std::string> serialize_file_manifest(const FileMap& map);

}  // namespace quorvel::sandbox::cloud
