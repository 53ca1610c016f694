/*
 * Decides from the path text alone, without opening the file, whether a workspace path names a
 * credential. names_a_credential walks the components from left to right and stops at the first
 * match; names_credential compares each one, lowercased, with the tables.
 */
#include "sandbox/land/credential_names.h"

#include <array>
#include <string>

#include "sandbox/land/workspace_path.h"

namespace quorvel::sandbox {
namespace {

// Folders and files that count wherever they appear on the path.
constexpr std::array<std::string_view, 5> kAnyComponent = {".ssh", ".aws", ".azure", ".gnupg",
                                                           ".env"};
// The closing dot matters: ".env.local" matches, ".envrc" does not. Plain ".env" is covered by the
// table above.
constexpr std::string_view kEnvPrefix = ".env.";

// Names that count only as the path's last component.
constexpr std::array<std::string_view, 10> kLastComponent = {
    ".netrc",      ".npmrc",      ".pypirc",      "auth.json",        "hosts.yml",
    "credentials", ".gitcookies", ".sbxenv.yaml", ".git-credentials", "credentials.json"};
// Being prefixes, these also catch "id_rsa.pub" and "id_rsa_old".
constexpr std::array<std::string_view, 4> kKeyPrefixes = {"id_rsa", "id_dsa", "id_ecdsa",
                                                          "id_ed25519"};
constexpr std::array<std::string_view, 2> kKeySuffixes = {".pem", ".key"};

// Changes only A to Z, whatever the locale; the bytes of non-ASCII characters pass through as they
// are.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

template <std::size_t N>
bool any_of(const std::array<std::string_view, N>& names, auto&& matches) {
  for (std::string_view name : names)
    if (matches(name)) return true;
  return false;
}

bool names_credential(std::string_view component, bool last) {
  const std::string name = ascii_lower(component);
  const std::string_view view = name;
  if (any_of(kAnyComponent, [&](std::string_view n) { return view == n; })) return true;
  if (view.starts_with(kEnvPrefix)) return true;
  if (!last) return false;
  return any_of(kLastComponent, [&](std::string_view n) { return view == n; }) ||
         any_of(kKeyPrefixes, [&](std::string_view n) { return view.starts_with(n); }) ||
         any_of(kKeySuffixes, [&](std::string_view n) { return view.ends_with(n); });
}

}  // namespace

bool names_a_credential(std::string_view path) {
  // A path that fails the check counts as a credential, so a caller that excludes credentials
  // excludes it too.
  if (!check_workspace_path(path)) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('/', start);
    const bool last = end == std::string_view::npos;
    // "src/.AWS/config" matches at its second component, while "credentials/readme.md" does not
    // match, because "credentials" counts only in last place.
    if (names_credential(path.substr(start, last ? std::string_view::npos : end - start), last))
      return true;
    if (last) return false;
    start = end + 1;
  }
}

}  // namespace quorvel::sandbox
