/*
 * Filters shell commands by plain text search before a classifier is asked, then turns the
 * classifier's scores into readable reasons. The search looks for substrings, not words, so
 * "confirm " is a hit because it holds "rm "; a hit refuses nothing by itself.
 */
#include "permissions/danger.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::permissions {
namespace {

constexpr std::array<std::string_view, 46> kDangerPhrases = {
    "rm ",    "rm\t",       "rmdir",    "unlink",    "shred", "truncate",  "dd ",
    "mkfs",   "> /",        ">/",       "mv ",       "chmod", "chown",     "curl",
    "wget",   "scp ",       "rsync",    "sftp",      "ssh ",  " nc ",      "netcat",
    "ftp",    "aws ",       "gcloud",   "gsutil",    "token", "secret",    "password",
    "passwd", "credential", "keychain", "security ", ".ssh",  ".pem",      ".env",
    "id_rsa", ".aws",       ".netrc",   "gh auth",   "sudo",  "launchctl", "defaults write",
    "brew ",  "npm i -g",   "/etc/",    "~/"};

// Lower case, because they are compared with the lowered command: "$HOME" is found as "$home".
constexpr std::array<std::string_view, 3> kPathPhrases = {"$home", "/users/", "../.."};

}  // namespace

bool needs_danger_check(std::string_view command) {
  std::string lower(command);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  const auto holds = [&](std::string_view phrase) {
    return lower.find(phrase) != std::string::npos;
  };
  // The table's " nc " needs a space in front, so a command that begins with "nc " is tested
  // apart.
  return std::any_of(kDangerPhrases.begin(), kDangerPhrases.end(), holds) ||
         lower.starts_with("nc ") || std::any_of(kPathPhrases.begin(), kPathPhrases.end(), holds);
}

std::vector<std::string> danger_reasons(const nlohmann::ordered_json& answers, double threshold) {
  std::vector<std::string> reasons;
  for (const DangerQuestion& question : kDangerQuestions) {
    double score = 0;
    if (answers.is_object()) {
      auto answer = answers.find(std::string(question.id));
      if (answer != answers.end() && answer->is_object()) {
        auto value = answer->find(std::string(kDangerAnswerType));
        if (value != answer->end() && value->is_number()) score = value->get<double>();
      }
    }
    // The unrounded score is compared: 0.796 misses a threshold of 0.8 although it would print as
    // 0.80.
    if (score >= threshold) reasons.push_back(fmt::format("{} ({:.2f})", question.label, score));
  }
  return reasons;
}

}  // namespace quorvel::permissions
