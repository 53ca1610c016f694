/*
 * Finds the branch at HEAD for a list of paths, trying an in-process read of the refs first and
 * running git where that read is not certain. Both ways yield a full ref name that one helper
 * shortens, so an answer looks the same whichever way it came. Nothing is kept between calls, and
 * a path that gives no answer is dropped without failing the rest.
 */
#include "git/checkout_heads.h"

#include <filesystem>

#include "git/local_refs.h"
#include "git/runner.h"

namespace quorvel::git {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBranchPrefix = "refs/heads/";

// "refs/heads/fix/a" gives "fix/a"; a ref outside that prefix gives none, as a detached HEAD does.
std::optional<std::string> local_branch(const std::optional<std::string>& refname) {
  if (!refname || !refname->starts_with(kBranchPrefix)) return std::nullopt;
  return refname->substr(kBranchPrefix.size());
}

// Nothing when `path` is in no checkout.
std::optional<CheckoutHead> head_of(const std::string& path) {
  std::error_code error;
  if (path.empty() || !fs::is_directory(path, error)) return std::nullopt;
  if (auto refs = LocalRefs::open(path)) {
    auto head = refs->head_branch();
    // Doubt is asked about after the read it concerns; with any, control falls through to git.
    if (!refs->uncertain()) return CheckoutHead{path, local_branch(head)};
  }
  // git's own reading: "symbolic-ref -q HEAD" fails outside a checkout too,
  // so the checkout is asked for first.
  auto inside = run_git(path, {"rev-parse", "--is-inside-work-tree"});
  if (!inside || !*inside || !(**inside).starts_with("true")) return std::nullopt;
  auto symbolic = run_git(path, {"symbolic-ref", "-q", "HEAD"});
  std::optional<std::string> refname;
  // On a detached HEAD git prints no name here, and the checkout is still listed, with no branch.
  if (symbolic && *symbolic) {
    std::string text = **symbolic;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    refname = std::move(text);
  }
  return CheckoutHead{path, local_branch(refname)};
}

}  // namespace

Result<std::vector<CheckoutHead>> checkout_heads(const std::vector<std::string>& paths) {
  if (paths.size() > kMaxCheckoutHeads) return fail(std::string(kTooManyCheckouts));
  std::vector<CheckoutHead> heads;
  for (const auto& path : paths) {
    if (auto head = head_of(path)) heads.push_back(std::move(*head));
  }
  return heads;
}

nlohmann::ordered_json to_json(const std::vector<CheckoutHead>& heads) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& head : heads) {
    out.push_back({{"path", head.path},
                   {"branch", head.branch ? nlohmann::ordered_json(*head.branch) : nullptr}});
  }
  return out;
}

}  // namespace quorvel::git
