/*
 * Squashes whatever a work branch holds into a single commit on top of the start commit. The start
 * and head trees are compared first, each difference becomes a ChangedTaskFile, and only then is
 * the commit object written, reusing the head tree as it is. Any failure before that last step
 * returns with no commit made. Raw libgit2 pointers go straight into owning wrappers, so early
 * returns release them.
 */
#include "workflow/summaries/task_commit.h"

#include <git2.h>

#include <memory>

#include "base/hash.h"
#include "base/text.h"
#include "git/library/libgit2.h"
#include "workflow/store/codec.h"

namespace quorvel::workflow {
namespace {

using git::library::Blob;
using git::library::Commit;
using git::library::Diff;
using git::library::Object;
using git::library::Reference;
using git::library::Repository;
using git::library::Signature;
using git::library::Tree;

void ensure_libgit2() { git::library::init_library(); }

// Call it directly after the libgit2 call that failed, as a later call on the same thread can
// replace the recorded error.
Error git_error_now() { return git::library::library_error(); }

// Copies the bytes out because they belong to the blob handle, which ends with this function. The
// explicit size keeps content with embedded NUL bytes whole.
Result<std::string> blob_content(git_repository* repository, const git_oid& id) {
  git_blob* raw = nullptr;
  if (git_blob_lookup(&raw, repository, &id) != 0) return fail(git_error_now());
  Blob blob(raw);
  const auto* bytes = static_cast<const char*>(git_blob_rawcontent(blob.get()));
  return std::string(bytes, static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

// Symbolic links and submodules fall outside this. A submodule's id names a commit, so looking it
// up as a blob would fail.
bool hashed_mode(std::uint16_t mode) {
  return mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE;
}

// Deleted files return before any blob is read, and entries that are not regular files stay
// `other` with no hash.
Result<ChangedTaskFile> describe_delta(git_repository* repository, const git_diff_delta& delta) {
  ChangedTaskFile file;
  const char* path = delta.new_file.path != nullptr ? delta.new_file.path : delta.old_file.path;
  if (path == nullptr) return fail(std::string(kChangedFileWithoutName));
  file.path = text::to_valid_utf8(path);
  if (delta.status == GIT_DELTA_DELETED) {
    file.kind = TaskFileKind::deleted;
    return file;
  }
  if (!hashed_mode(delta.new_file.mode)) return file;
  const std::string content = QV_TRY(blob_content(repository, delta.new_file.id));
  file.kind = TaskFileKind::file;
  file.hash = file_value_hash(content);
  // The second hash exists only for content with line feeds and no carriage return: "a\nb\n" gets
  // one, while "ab" and "a\r\n" do not.
  if (content.find('\n') != std::string::npos && content.find('\r') == std::string::npos) {
    file.crlf_hash = crlf_file_value_hash(content);
    if (delta.status == GIT_DELTA_MODIFIED) {
      auto old = blob_content(repository, delta.old_file.id);
      // An old blob that cannot be read leaves this false and does not fail the commit.
      file.old_used_crlf = old && old->find("\r\n") != std::string::npos;
    }
  }
  return file;
}

}  // namespace

std::string file_value_hash(std::string_view content) {
  return store::workflow_value_hash(
      store::Json{{"hash", hash::sha256_hex(content)}, {"kind", "file"}});
}

// Puts a "\r" before each "\n" without looking at what precedes it, so "a\nb\n" is hashed as
// "a\r\nb\r\n", but "\r\n" would become "\r\r\n". Its caller here passes only content free of
// "\r".
std::string crlf_file_value_hash(std::string_view content) {
  std::string crlf;
  crlf.reserve(content.size() + content.size() / 16);
  for (const char c : content) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return file_value_hash(crlf);
}

Result<TaskWorkCommit> commit_task_work(const std::filesystem::path& checkout,
                                        std::string_view branch, std::string_view start_commit,
                                        std::string_view message) {
  ensure_libgit2();
  git_repository* raw_repository = nullptr;
  if (git_repository_open(&raw_repository, checkout.c_str()) != 0) return fail(git_error_now());
  Repository repository(raw_repository);

  git_reference* raw_reference = nullptr;
  // Takes the short branch name: "task/one" is looked up as "refs/heads/task/one", so a
  // remote-tracking branch alone does not match.
  const std::string name = "refs/heads/" + std::string(branch);
  if (git_reference_lookup(&raw_reference, repository.get(), name.c_str()) != 0) {
    return fail(Error::with_cause(std::string(kTaskWorkNotFetched), git_error_now()));
  }
  Reference reference(raw_reference);
  git_object* raw_head = nullptr;
  if (git_reference_peel(&raw_head, reference.get(), GIT_OBJECT_COMMIT) != 0) {
    return fail(git_error_now());
  }
  Object head(raw_head);
  const auto* head_commit = reinterpret_cast<const git_commit*>(head.get());

  git_oid start_id;
  // libgit2 wants a NUL-terminated string, which a string_view does not promise.
  const std::string start_text(start_commit);
  if (git_oid_fromstr(&start_id, start_text.c_str()) != 0) return fail(git_error_now());
  git_commit* raw_start = nullptr;
  if (git_commit_lookup(&raw_start, repository.get(), &start_id) != 0) return fail(git_error_now());
  Commit start(raw_start);

  git_tree* raw_tree = nullptr;
  if (git_commit_tree(&raw_tree, head_commit) != 0) return fail(git_error_now());
  Tree head_tree(raw_tree);
  // The pointer can be reused because head_tree already owns the first tree.
  if (git_commit_tree(&raw_tree, start.get()) != 0) return fail(git_error_now());
  Tree start_tree(raw_tree);
  git_diff* raw_diff = nullptr;
  // Compares the two end states, so a file changed and then restored on the branch is not listed.
  // No rename detection is run: a moved file shows as one deletion and one addition.
  if (git_diff_tree_to_tree(&raw_diff, repository.get(), start_tree.get(), head_tree.get(),
                            nullptr) != 0) {
    return fail(git_error_now());
  }
  Diff diff(raw_diff);

  TaskWorkCommit result;
  const std::size_t count = git_diff_num_deltas(diff.get());
  for (std::size_t i = 0; i < count; ++i) {
    result.files.push_back(
        QV_TRY(describe_delta(repository.get(), *git_diff_get_delta(diff.get(), i))));
  }
  // Checked before the identity, so an unchanged task gets this message even where Git has no user
  // name set.
  if (result.files.empty()) return fail(std::string(kTaskWorkUnchanged));

  git_signature* raw_signature = nullptr;
  if (git_signature_default(&raw_signature, repository.get()) != 0) {
    return fail(Error::with_cause(std::string(kNoGitIdentity), git_error_now()));
  }
  Signature signature(raw_signature);
  git_oid commit_id;
  const git_commit* parents[] = {start.get()};
  const std::string text(message);
  // The null reference name keeps every branch where it is, so the returned id is the caller's
  // only handle on the new commit.
  if (git_commit_create(&commit_id, repository.get(), nullptr, signature.get(), signature.get(),
                        nullptr, text.c_str(), head_tree.get(), 1, parents) != 0) {
    return fail(git_error_now());
  }
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, &commit_id);
  result.commit_id = hex;
  return result;
}

}  // namespace quorvel::workflow
