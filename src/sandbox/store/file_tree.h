// A sandbox's files as one value, and its snapshots on disk.
//
// `FileTree` maps a path relative to the project root to its `File`, ordered
// by the paths' bytes; directories exist only through the paths of their
// files. A snapshot is a tree stored as its manifest, the tree's compact JSON
// text, in "<sandbox dir>/snapshots/<reference>.json", where the reference is
// the lower-case hex SHA-256 of the manifest's bytes. The serialisation is
// deterministic, so equal trees have equal references, and a manifest file is
// never rewritten: a reference always names the same bytes. The cloud client
// sends the same manifest text to the service.
//
// Threads: the snapshot functions block on the file system (worker
// threads); the rest are pure. No lock is taken: two writers of one tree
// write the same bytes.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_codec.h"
#include "base/json_record.h"
#include "base/result.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kSnapshotsDirName = "snapshots";
inline constexpr std::string_view kInvalidSnapshotReference = "invalid snapshot reference";
inline constexpr std::string_view kSnapshotChecksumMismatch = "sandbox snapshot checksum mismatch";

struct File {
  // The whole content in standard base64 with padding.
  std::string data;
  bool executable = false;
  friend bool operator==(const File&, const File&) = default;
};

// Written as {"data":…,"executable":…}; read from that object (other members
// ignored) or from the array [data, executable].
constexpr auto json_schema(json::For<File>) {
  return json::record<File>("File", json::required("data", &File::data),
                            json::required("executable", &File::executable));
}

// std::string orders by unsigned bytes, which is the manifest's order.
using FileTree = std::map<std::string, File>;

// The manifest text of `tree` ("{}" when empty).
std::string snapshot_manifest(const FileTree& tree);
// Lower-case hex SHA-256 of `manifest`.
std::string snapshot_reference(std::string_view manifest);
// The manifest file a reference names (`reference` not checked).
std::filesystem::path snapshot_path(const std::filesystem::path& sandbox_dir,
                                    std::string_view reference);

// Stores `tree` under `sandbox_dir` unless a manifest of that reference
// already exists, and returns the reference.
Result<std::string> write_snapshot_manifest(const std::filesystem::path& sandbox_dir,
                                            const FileTree& tree);

// Reads the tree a reference names. The reference must be 64 hex digits
// ("invalid snapshot reference"); the bytes read must hash to it exactly
// ("sandbox snapshot checksum mismatch"), so a manifest changed on disk, or
// a reference in upper case, is never returned.
Result<FileTree> read_snapshot_manifest(const std::filesystem::path& sandbox_dir,
                                        std::string_view reference);

// The paths whose entries differ (present in one tree only, or with other
// data or another executable bit), sorted by bytes, each once.
std::vector<std::string> diff_snapshot_trees(const FileTree& a, const FileTree& b);

}  // namespace quorvel::sandbox
