/*
 * Gathers what a view of a repository needs: its references, its merge state and a digest that
 * changes with the working tree. read_git_workspace starts the reference and observation reads in
 * the background, runs the merge read itself, then joins them into one result or one error. The
 * merge and reference reads take HEAD from the same shared future, so both describe the same
 * commit. The digest takes git's status text first and then the metadata of the listed paths in
 * listing order, so that order is part of its value.
 */
#include "git/merge/workspace_read.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstring>
#include <future>

#include "base/hash.h"
#include "base/text.h"
#include "git/background.h"

namespace quorvel::git {
namespace {

// Least significant byte first whatever the host's byte order: 258 (0x0102) is fed as 02 01 and
// then six zero bytes.
void feed_u64(hash::Sha256& digest, std::uint64_t value) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  digest.update(std::string_view(reinterpret_cast<const char*>(bytes), 8));
}

void feed_i64(hash::Sha256& digest, std::int64_t value) {
  feed_u64(digest, static_cast<std::uint64_t>(value));
}

// A path worth a stat: UTF-8, non-empty, and plain names only.
bool examinable(std::string_view path) {
  if (path.empty() || path.starts_with('/') || !text::is_valid_utf8(path)) return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto component = path.substr(start, end - start);
    // Compared by whole component, so "a/../b" is refused while "a..b" passes.
    if (component == "..") return false;
    if (start == 0 && component == ".") return false;
    start = end + 1;
  }
  return true;
}

Result<std::string> listing_of(const GitWorkspace& workspace) {
  return require_utf8_git_name(workspace.root,
                               Args(kRefListingArgs.begin(), kRefListingArgs.end()));
}

}  // namespace

Result<std::vector<GitRefEntry>> list_git_refs(const GitWorkspace& workspace) {
  auto listing = in_background([&] { return listing_of(workspace); });
  // HEAD is read on this thread while the listing runs, and get() below waits for the listing
  // before the two are combined.
  const auto head = read_head_oid(workspace);
  return assemble_git_refs(listing.get(), head);
}

std::string observation_digest(const std::string& root, std::string_view status_output) {
  hash::Sha256 digest;
  digest.update(status_output);
  std::size_t at = 0;
  while (at < status_output.size()) {
    auto end = status_output.find('\0', at);
    if (end == std::string_view::npos) end = status_output.size();
    const auto record = status_output.substr(at, end - at);
    at = end + 1;
    // A record is two status letters, a space and the path: " M a.txt" yields "a.txt" from its
    // fourth byte on.
    if (record.size() < 3) continue;
    // With -z, "R  new" is followed by "old" as a separate record without status letters; read as
    // a record, its first three bytes would be cut off as a status.
    if (record[0] == 'R' || record[0] == 'C' || record[1] == 'R' || record[1] == 'C') {
      // The source path of a rename or copy is stepped over.
      const auto source_end = status_output.find('\0', at);
      at = source_end == std::string_view::npos ? status_output.size() : source_end + 1;
    }
    const auto path = record.substr(3);
    if (!examinable(path)) continue;
    const std::string full = root + "/" + std::string(path);
    struct stat info {};
    // A deleted path adds nothing here, but its status record is already in the digest.
    if (::lstat(full.c_str(), &info) != 0) continue;
    feed_u64(digest, static_cast<std::uint64_t>(info.st_size));
    digest.update(fmt::format("{}.{:09}", info.st_mtim.tv_sec, info.st_mtim.tv_nsec));
    feed_i64(digest, info.st_ctim.tv_sec);
    feed_i64(digest, info.st_ctim.tv_nsec);
    feed_u64(digest, static_cast<std::uint64_t>(info.st_ino));
  }
  return hash::to_hex(digest.finish());
}

Result<std::string> observe_working_tree(const GitWorkspace& workspace) {
  const auto status = QV_TRY(run_workspace_git(
      workspace.root, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}));
  // Anything thrown while digesting, such as a failed allocation, becomes an error result that
  // carries its text as the cause.
  try {
    return observation_digest(workspace.root, status);
  } catch (const std::exception& fault) {
    return fail(
        Error::with_cause(std::string(kCouldNotReadFileTimes), Error::message(fault.what())));
  }
}

nlohmann::ordered_json to_json(const GitWorkspaceRead& read) {
  return {{"state", to_json(read.state)},
          {"refs", to_json(read.refs)},
          {"observation", read.observation}};
}

Result<GitWorkspaceRead> read_git_workspace(const GitWorkspace& workspace) {
  // HEAD is resolved once, by whichever read asks first; the other waits.
  std::shared_future<std::optional<std::string>> head =
      std::async(std::launch::deferred, [&] { return read_head_oid(workspace); }).share();
  auto refs = in_background([&]() -> Result<std::vector<GitRefEntry>> {
    auto listing = listing_of(workspace);
    return assemble_git_refs(listing, head.get());
  });
  auto observation = in_background([&] { return observe_working_tree(workspace); });
  auto state = read_merge_state(workspace, [&] { return head.get(); });
  // Both results are collected before any error returns, because the background lambdas refer to
  // this call's locals.
  auto ref_list = refs.get();
  auto observed = observation.get();
  if (!state) return std::unexpected(state.error());
  if (!ref_list) return std::unexpected(ref_list.error());
  if (!observed) return std::unexpected(observed.error());
  return GitWorkspaceRead{std::move(*state), std::move(*ref_list), std::move(*observed)};
}

}  // namespace quorvel::git
