/*
 * Wraps libgit2 calls so that raw pointers go straight into owning handles and failures become an
 * `Error` or a null handle. `open_repository_exactly` initialises the library first; the functions
 * that take a `git_repository*` rely on one already open. `create_commit` writes a commit that it
 * ties to no reference, and `point_reference` can then make a name lead to its id.
 */
#include "git/library/libgit2.h"

namespace quorvel::git::library {

void init_library() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for it.
  static const int initialised = git_libgit2_init();
  (void)initialised;
}

Error library_error() {
  const git_error* error = git_error_last();
  return Error::message(error != nullptr && error->message != nullptr ? error->message
                                                                      : "libgit2 failed");
}

Result<void> check(int code) {
  if (code < 0) return fail(library_error());
  return {};
}

Result<Repository> open_repository_exactly(const std::filesystem::path& folder) {
  init_library();
  git_repository* raw = nullptr;
  QV_TRY_VOID(
      check(git_repository_open_ext(&raw, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr)));
  return Repository(raw);
}

Commit commit_of_reference(git_repository* repository, const std::string& name) {
  git_reference* raw_reference = nullptr;
  if (git_reference_lookup(&raw_reference, repository, name.c_str()) != 0) return nullptr;
  Reference reference(raw_reference);
  git_object* peeled = nullptr;
  if (git_reference_peel(&peeled, reference.get(), GIT_OBJECT_COMMIT) != 0) return nullptr;
  // Peeling to GIT_OBJECT_COMMIT succeeded, so the object is a commit and the cast holds; an
  // annotated tag arrives here as the commit it leads to.
  return Commit(reinterpret_cast<git_commit*>(peeled));
}

Result<Commit> lookup_commit(git_repository* repository, const git_oid& id) {
  git_commit* raw = nullptr;
  QV_TRY_VOID(check(git_commit_lookup(&raw, repository, &id)));
  return Commit(raw);
}

Result<git_oid> create_commit(git_repository* repository, const git_signature* author,
                              const git_signature* committer, const std::string& message,
                              const git_oid& tree_id, const git_commit* parent) {
  git_tree* raw_tree = nullptr;
  QV_TRY_VOID(check(git_tree_lookup(&raw_tree, repository, &tree_id)));
  Tree tree(raw_tree);
  // With a null `parent` the count is 0 and the array is not handed over, which makes a root
  // commit.
  const git_commit* parents[] = {parent};
  git_oid id{};
  QV_TRY_VOID(
      check(git_commit_create(&id, repository, nullptr, author, committer, nullptr, message.c_str(),
                              tree.get(), parent ? 1 : 0, parent ? parents : nullptr)));
  return id;
}

Result<void> point_reference(git_repository* repository, const std::string& name,
                             const git_oid& target, std::string_view reflog_message) {
  git_reference* raw = nullptr;
  // The 1 is the force flag: without it an existing `name` would make the call fail.
  QV_TRY_VOID(check(git_reference_create(&raw, repository, name.c_str(), &target, 1,
                                         std::string(reflog_message).c_str())));
  Reference created(raw);
  return {};
}

std::string hex(const git_oid& id) {
  char text[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(text, sizeof text, &id);
  return text;
}

}  // namespace quorvel::git::library
