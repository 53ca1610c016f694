/*
 * Turns a plain-text instruction into index changes. The unstaged items are cut into runs, each
 * run is put to the classifier, and the replies fill one flag per item in `chosen`. Those flags
 * then decide the partial patch, the whole files to add, and what is reported as staged or
 * skipped. The classifier is asked before the change lock is taken, so the operation guard is
 * consulted both early and again under the lock. Under the lock the patch goes first and whole
 * files second, and if the second step fails the patch is taken back.
 */
#include "git/staging_by_instruction.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/hash.h"
#include "base/text.h"
#include "git/repository_root.h"
#include "git/staging.h"
#include "git/unstaged_changes.h"

namespace quorvel::git {
namespace {

using Json = nlohmann::json;

// Item i lands at position i - from of `items`, the index batch_questions writes into its texts
// and keys, so both must be given the same range.
Json batch_state(const std::string& instruction, const std::vector<ChangeItem>& items,
                 std::size_t from, std::size_t to) {
  Json listed = Json::array();
  for (std::size_t i = from; i < to; ++i) {
    const auto& item = items[i];
    // Hunks are counted from 0 here and from 1 for the classifier: hunk 0 is sent as 1.
    if (item.is_hunk) {
      listed.push_back({{"path", item.path}, {"hunk", item.hunk + 1}, {"diff", item.diff}});
    } else {
      listed.push_back({{"path", item.path}, {"kind", item.kind}, {"preview", item.preview}});
    }
  }
  return {{"instruction", instruction}, {"items", std::move(listed)}};
}

Json batch_questions(const std::vector<ChangeItem>& items, std::size_t from, std::size_t to) {
  Json questions = Json::object();
  for (std::size_t i = from; i < to; ++i) {
    // Numbering restarts in each batch: with 64 to a batch, item 70 is `items[6]` of the second
    // and is asked as "c6".
    const std::size_t index = i - from;
    const std::string text =
        items[i].is_hunk
            ? fmt::format(
                  "Is the change in `items[{}]` part of what `instruction` asks to stage? Judge "
                  "the "
                  "change itself against the instruction's intent, not the file name alone.",
                  index)
            : fmt::format("Is the {} file `items[{}]` part of what `instruction` asks to stage?",
                          items[i].kind, index);
    questions[fmt::format("c{}", index)] = {{"type", "noul"}, {"instructions", text}};
  }
  return questions;
}

// A missing or misshapen answer counts as no, so an incomplete reply leaves the item unstaged
// instead of failing the request. Exactly 0.5 is a yes.
bool answered_yes(const Json& reply, std::size_t index) {
  if (!reply.is_object()) return false;
  const auto answers = reply.find("answers");
  if (answers == reply.end() || !answers->is_object()) return false;
  const auto answer = answers->find(fmt::format("c{}", index));
  if (answer == answers->end() || !answer->is_object()) return false;
  const auto noul = answer->find("noul");
  return noul != answer->end() && noul->is_number() && noul->get<double>() >= 0.5;
}

}  // namespace

nlohmann::ordered_json to_json(const StagingOutcome& outcome) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  auto& staged = json["staged"] = nlohmann::ordered_json::array();
  for (const auto& file : outcome.staged) {
    staged.push_back({{"path", file.path},
                      {"hunksStaged", file.hunks_staged},
                      {"hunksTotal", file.hunks_total}});
  }
  json["skipped"] = outcome.skipped;
  json["backend"] = outcome.backend;
  json["suggested"] = outcome.suggested;
  return json;
}

// Dumping a JSON array keeps the field borders: "a" with "bc" and "ab" with "c" hash differently.
// The batch number gives the batches of one request distinct subjects.
std::string stage_subject(const std::string& cwd, const std::string& instruction,
                          std::uint64_t batch) {
  const Json key = Json::array({cwd, instruction, batch});
  return "stage:" + hash::sha256_hex(key.dump());
}

Result<StagingOutcome> stage_hunks_by_instruction(const BranchGuards& guards,
                                                  const std::string& cwd,
                                                  std::string_view instruction_text,
                                                  const Classifier& classifier) {
  const std::string instruction(text::trim(instruction_text));
  if (instruction.empty()) return fail("say what to stage");
  // Asked early so that a request the guard refuses costs no classifier call. An unset guard is
  // skipped.
  if (guards.ensure_no_git_operation) QV_TRY_VOID(guards.ensure_no_git_operation(cwd));
  const std::string top = QV_TRY(repository_root(cwd));
  auto changes = QV_TRY(collect_unstaged_changes(top));
  if (changes.items.empty()) return fail("nothing is unstaged");

  std::vector<bool> chosen(changes.items.size(), false);
  std::string backend = "juvo";
  bool calibrated = true;
  // 130 items are judged as 0-63, 64-127 and 128-129, in batches 0, 1 and 2. An error in any batch
  // ends the call before the index is touched.
  for (std::size_t from = 0, batch = 0; from < changes.items.size();
       from += kJudgeBatchSize, ++batch) {
    const std::size_t to = std::min(changes.items.size(), from + kJudgeBatchSize);
    const auto reply = QV_TRY(classifier(batch_state(instruction, changes.items, from, to),
                                         batch_questions(changes.items, from, to), "stage",
                                         stage_subject(cwd, instruction, batch)));
    const bool is_object = reply.is_object();
    const auto named = is_object ? reply.find("backend") : reply.end();
    backend = is_object && named != reply.end() && named->is_string() ? named->get<std::string>()
                                                                      : "juvo";
    if (is_object) {
      const auto flag = reply.find("calibrated");
      // The flag only ever goes from true to false, so one uncalibrated batch makes the whole
      // selection a suggestion. A missing or non-boolean flag changes nothing.
      if (flag != reply.end() && flag->is_boolean() && !flag->get<bool>()) calibrated = false;
    }
    for (std::size_t i = from; i < to; ++i) chosen[i] = answered_yes(reply, i - from);
  }

  // The chosen whole files, in the order of the whole-file paths.
  std::vector<std::string> whole_chosen;
  StagingOutcome outcome;
  outcome.backend = backend;
  for (std::size_t i = 0; i < changes.items.size(); ++i) {
    if (changes.items[i].is_hunk) continue;
    (chosen[i] ? whole_chosen : outcome.skipped).push_back(changes.items[i].path);
  }
  for (const auto& file : changes.files) {
    std::uint32_t picked = 0;
    // A file's hunks are read as neighbours in `items`: first_item 10 with 3 hunks covers flags 10
    // to 12.
    for (std::size_t h = 0; h < file.hunks.size(); ++h)
      picked += chosen[file.first_item + h] ? 1 : 0;
    // One picked hunk is enough to list the file as staged, for example 2 of 5; its other hunks
    // show only in the total.
    if (picked > 0) {
      outcome.staged.push_back({file.path, picked, static_cast<std::uint32_t>(file.hunks.size())});
    } else {
      outcome.skipped.push_back(file.path);
    }
  }
  // Shared by the suggestion and the success path. Both loops above can add to `skipped`, and
  // unique drops only neighbouring duplicates, so the sort must come first.
  auto finish = [&] {
    for (const auto& path : whole_chosen) outcome.staged.push_back({path, 1, 1});
    std::ranges::sort(outcome.skipped);
    outcome.skipped.erase(std::unique(outcome.skipped.begin(), outcome.skipped.end()),
                          outcome.skipped.end());
  };
  if (!calibrated) {
    finish();
    outcome.suggested = true;
    return outcome;
  }

  // Named so that it lives until the function returns and covers the patch, the add and any undo.
  const auto held = hold_repository_of(guards.change_lock, top);
  // A git operation may have begun while the classifier was answering.
  if (guards.ensure_no_git_operation) QV_TRY_VOID(guards.ensure_no_git_operation(top));
  const std::string patch =
      build_partial_patch(changes.files, [&](std::size_t item) { return chosen[item]; });
  // The last argument is the direction: false puts the patch on the index, true takes it off
  // again.
  if (!patch.empty()) QV_TRY_VOID(apply_patch_to_index(top, patch, false));
  if (!whole_chosen.empty()) {
    // A sorted copy, because add_paths_in_top_level wants distinct paths while the report keeps
    // the original order.
    std::vector<std::string> paths = whole_chosen;
    std::ranges::sort(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    if (auto added = add_paths_in_top_level(top, paths); !added) {
      // Without a patch this call has staged nothing earlier, so there is nothing to take back.
      if (patch.empty()) return fail(added.error().text());
      if (auto back = apply_patch_to_index(top, patch, true); !back) {
        return fail(
            fmt::format("{}\nThe hunks staged before it could not be taken back off the index "
                        "({}); review what is staged "
                        "before committing.",
                        added.error().text(), back.error().text()));
      }
      return fail(added.error().text());
    }
  }
  finish();
  return outcome;
}

Result<StagingOutcome> stage_by_instruction(const BranchGuards& guards,
                                            const ClassifierLoader& load, const std::string& cwd,
                                            std::string_view instruction) {
  // An unset loader and a loader that returns nothing end in the same error.
  auto classifier = load ? load(cwd) : std::nullopt;
  if (!classifier) return fail(std::string(kNoClassifier));
  return stage_hunks_by_instruction(guards, cwd, instruction, *classifier);
}

}  // namespace quorvel::git
