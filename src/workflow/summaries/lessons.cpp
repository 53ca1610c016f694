/*
 * Turns a tally of failures that recur across runs into lessons, each with a sentence of evidence
 * and a proposed rule. `load_workflow_lessons` reads the tally from the store, `render_lessons`
 * drops the rare and the settled entries and words the rest, and `sort_lessons` puts the most
 * frequent first. The raw key identifies a lesson, while its redacted, shortened form is what the
 * texts show.
 */
#include "workflow/summaries/lessons.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/hash.h"
#include "workflow/stages/redaction.h"

namespace quorvel::workflow {
namespace {

std::string lens_aim(std::string_view key) {
  if (key == "contract") return "every clause of the active contract's goal holds in the artifact";
  if (key == "tests") {
    return "the checks that prove it assert the behaviour itself: no stubbed dependency makes them "
           "pass, and no test was weakened to pass";
  }
  if (key == "scope") return "nothing changed beyond what the goal needs";
  if (key == "user_words") {
    return "nothing the user asked for in their own words is missing, and nothing they forbade was "
           "done";
  }
  return "";
}

// Evidence and proposal of one lesson; `k` is the key as shown.
std::pair<std::string, std::string> lesson_texts(std::string_view kind, std::string_view raw_key,
                                                 const std::string& k, std::uint32_t n) {
  if (kind == "environment") {
    // The order of the arguments follows each sentence: here the count comes before the key, in
    // others after it. The phrases in angle brackets are passed as arguments and stay in the
    // proposal as literal blanks.
    return {fmt::format("Workers stopped in {} runs because `{}` is not installed.", n, k),
            fmt::format("`{}` is not available here; use {} instead, or install it with {}.", k,
                        "<the alternative>", "<how>")};
  }
  if (kind == "secret") {
    return {fmt::format("A {} was added to the change in {} runs.", k, n),
            fmt::format("Never put a {} in source; read it from {}.", k,
                        "<where credentials come from in this repository>")};
  }
  if (kind == "check") {
    return {fmt::format("`{}` failed verification in {} runs.", k, n),
            fmt::format("`{}` needs {} before it passes here.", k,
                        "<what it needs to pass: setup, a service, an environment variable>")};
  }
  if (kind == "sensor") {
    return {fmt::format("`{}` passed on the untouched tree and failed after the change in {} runs.",
                        k, n),
            fmt::format("`{}` is one of this project's own checks; a change must keep it passing, "
                        "so run it before finishing.",
                        k)};
  }
  if (kind == "lens") {
    // Looked up by the raw key, because the shown one has been through redaction and shortening
    // and might no longer match.
    const std::string aim = lens_aim(raw_key);
    return {fmt::format("Judges failed the {} check in {} runs ({}).", k, n, aim),
            fmt::format("A change here must make sure {}.", aim)};
  }
  if (kind == "contract") {
    return {fmt::format("Contracts were sent back before any worker in {} runs because {}.", n, k),
            fmt::format("Every contract must avoid this: {}.", k)};
  }
  if (kind == "lint") {
    return {fmt::format("The gate refused contracts in {} runs: {}.", n, k),
            fmt::format("Verification commands must resolve on this machine; the gate refused: {}. "
                        "Name the command that runs this check here.",
                        k)};
  }
  // A kind with no wording of its own still gives a lesson: the evidence names the kind, redacted
  // since it is shown as it came, and the proposal is just the key.
  return {fmt::format("{}: {} in {} runs.", stages::redacted_one_line(kind, kLessonKeyChars), k, n),
          k};
}

}  // namespace

// Hashes a JSON array, so the border between kind and key counts: "ab" with "c" differs from "a"
// with "bc". Settled lessons are recognised by this id, so a change to the tag or the layout would
// bring them back. The `replace` handler keeps `dump` from throwing on invalid UTF-8.
std::string lesson_id(std::string_view kind, std::string_view key) {
  return hash::sha256_hex(nlohmann::json::array({"lesson-v1", std::string(kind), std::string(key)})
                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::vector<Lesson> render_lessons(const store::LessonTally& tally,
                                   const std::set<std::string>& settled_ids) {
  std::vector<Lesson> lessons;
  for (const auto& [pair, entry] : tally) {
    if (entry.runs < kLessonMinimumRuns) continue;
    const auto& [kind, key] = pair;
    Lesson lesson;
    lesson.id = lesson_id(kind, key);
    // Tested before any text is built, with an id made from the raw key; a change in how keys are
    // redacted therefore leaves settled lessons settled.
    if (settled_ids.contains(lesson.id)) continue;
    lesson.kind = kind;
    lesson.key = stages::redacted_one_line(key, kLessonKeyChars);
    lesson.runs = entry.runs;
    lesson.last_at = entry.last_at;
    std::tie(lesson.evidence, lesson.proposal) = lesson_texts(kind, key, lesson.key, entry.runs);
    lessons.push_back(std::move(lesson));
  }
  return lessons;
}

// Most runs first, then the larger `last_at`; lessons equal in both keep the order of the tally
// because the sort is stable. Runs of 3, 5 and 3 come out as 5, then the two 3s with the later one
// ahead.
void sort_lessons(std::vector<Lesson>& lessons) {
  std::stable_sort(lessons.begin(), lessons.end(), [](const Lesson& a, const Lesson& b) {
    if (a.runs != b.runs) return a.runs > b.runs;
    return a.last_at > b.last_at;
  });
}

Result<std::vector<Lesson>> load_workflow_lessons(const std::filesystem::path& database_path,
                                                  const std::vector<std::string>& workspaces,
                                                  const std::string& settlement_workspace) {
  const auto inputs =
      QV_TRY(store::load_lesson_tally(database_path, workspaces, settlement_workspace));
  auto lessons = render_lessons(inputs.tally, inputs.settled_ids);
  sort_lessons(lessons);
  return lessons;
}

// `ordered_json` keeps the fields in the order written here, where plain `json` would sort them by
// name.
nlohmann::ordered_json lesson_json(const Lesson& lesson) {
  return {{"id", lesson.id},
          {"kind", lesson.kind},
          {"key", lesson.key},
          {"runs", lesson.runs},
          {"lastAt", lesson.last_at},
          {"evidence", lesson.evidence},
          {"proposal", lesson.proposal}};
}

}  // namespace quorvel::workflow
