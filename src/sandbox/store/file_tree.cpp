/*
 * Stores file trees under names derived from their content, and compares two trees in memory.
 * Writing serialises the tree, hashes that text and names the file by the hash. Reading goes the
 * other way: it checks the reference's form, loads the file, hashes the raw bytes again and parses
 * them only if the hash agrees.
 */
#include "sandbox/store/file_tree.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/hash.h"
#include "base/state_file_read.h"
#include "sandbox/store/atomic_write.h"
#include "sandbox/store/record_file.h"

namespace quorvel::sandbox {
namespace {

// Must pass before a caller's reference becomes a file name: with hex digits alone it can hold no
// slash or dot, and so cannot lead out of the snapshots folder. Upper case passes here and fails
// at the later hash comparison.
bool is_reference_form(std::string_view reference) {
  if (reference.size() != 64) return false;
  for (const char c : reference) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit && !letter) return false;
  }
  return true;
}

}  // namespace

std::string snapshot_manifest(const FileTree& tree) { return json::write(tree); }

std::string snapshot_reference(std::string_view manifest) { return hash::sha256_hex(manifest); }

std::filesystem::path snapshot_path(const std::filesystem::path& sandbox_dir,
                                    std::string_view reference) {
  std::string name(reference);
  name += ".json";
  return sandbox_dir / kSnapshotsDirName / name;
}

Result<std::string> write_snapshot_manifest(const std::filesystem::path& sandbox_dir,
                                            const FileTree& tree) {
  const std::string manifest = snapshot_manifest(tree);
  std::string reference = snapshot_reference(manifest);
  const std::filesystem::path path = snapshot_path(sandbox_dir, reference);
  // A file of that name holds these bytes by construction.
  struct stat info {};
  // Any stat failure, not just a missing file, leads on to the write, which then reports its own
  // error.
  if (::stat(path.c_str(), &info) == 0) return reference;
  QV_TRY_VOID(write_file_atomically(path, manifest));
  return reference;
}

Result<FileTree> read_snapshot_manifest(const std::filesystem::path& sandbox_dir,
                                        std::string_view reference) {
  if (!is_reference_form(reference)) return fail(std::string(kInvalidSnapshotReference));
  const std::string bytes = QV_TRY(read_record_file(snapshot_path(sandbox_dir, reference)));
  if (snapshot_reference(bytes) != reference) return fail(std::string(kSnapshotChecksumMismatch));
  return json::read<FileTree>(bytes);
}

std::vector<std::string> diff_snapshot_trees(const FileTree& a, const FileTree& b) {
  // Both trees are sorted: one merge walk lists each changed path once, in order.
  std::vector<std::string> changed;
  auto left = a.begin();
  auto right = b.begin();
  while (left != a.end() || right != b.end()) {
    // The end tests come first so that neither iterator is dereferenced at its end. With paths a,
    // c on the left and b, c on the right, the walk lists a, then b, then compares the two c
    // entries.
    if (right == b.end() || (left != a.end() && left->first < right->first)) {
      changed.push_back(left->first);
      ++left;
    } else if (left == a.end() || right->first < left->first) {
      changed.push_back(right->first);
      ++right;
    } else {
      // The path is in both trees, so both sides advance together and it is listed at most once.
      if (left->second != right->second) changed.push_back(left->first);
      ++left;
      ++right;
    }
  }
  return changed;
}

}  // namespace quorvel::sandbox
