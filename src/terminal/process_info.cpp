/*
 * Answers questions about the account and about processes from the password database and /proc.
 * child_processes prefers the per-task children lists and scans all processes only when none of
 * those lists could be opened. Failures surface as absent values or shorter lists, because
 * processes may end while they are being read.
 */
#include "terminal/process_info.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "base/text.h"

namespace quorvel::terminal {
namespace {

std::optional<std::string> utf8_field(const char* field) {
  if (field == nullptr) return std::nullopt;
  std::string value(field);
  if (!text::is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Every task's "children" file lists the children that task started.
bool read_children_files(pid_t pid, std::size_t limit, std::vector<pid_t>& out) {
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  if (error) return false;
  bool any_file = false;
  for (const auto& task : tasks) {
    std::ifstream file(task.path() / "children");
    if (!file) continue;
    // Records that a list could be opened, even an empty one. This tells a process without
    // children from a system without these files, and only the latter needs the scan.
    any_file = true;
    std::string word;
    while (out.size() < limit && file >> word) {
      if (auto child = parse_pid(word)) out.push_back(*child);
    }
  }
  return any_file;
}

// Without the "children" files: every process whose parent is `pid`.
void scan_parents(pid_t pid, std::size_t limit, std::vector<pid_t>& out) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    if (out.size() >= limit) break;
    // Entries such as "meminfo" are skipped, since the whole name must parse as a number.
    auto candidate = parse_pid(entry.path().filename().string());
    if (!candidate) continue;
    std::ifstream file(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The name in parentheses may hold spaces and parentheses: read after the last ")".
    auto close = stat.rfind(')');
    // For "42 (a) b) S 7" the text after the last ")" is " S 7", giving state S and parent 7. A
    // process that ended meanwhile leaves no ")" and is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == pid) out.push_back(*candidate);
  }
}

}  // namespace

std::optional<AccountEntry> current_account() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small for the entry, so it is doubled until the call gives
  // another result.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return std::nullopt;
  // The fields of found point into buffer, so they are copied into strings before it goes out of
  // scope.
  return AccountEntry{utf8_field(found->pw_shell), utf8_field(found->pw_dir)};
}

std::vector<pid_t> child_processes(pid_t pid, std::size_t limit) {
  std::vector<pid_t> children;
  if (pid <= 0 || limit == 0) return children;
  if (!read_children_files(pid, limit, children)) scan_parents(pid, limit, children);
  return children;
}

std::optional<std::string> process_name(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  if (!file) return std::nullopt;
  std::string name;
  std::getline(file, name);
  if (name.empty()) return std::nullopt;
  // The cut counts bytes and may split a UTF-8 character, so callers that need valid text must
  // repair it.
  if (name.size() > 32) name.resize(32);
  return name;
}

}  // namespace quorvel::terminal
