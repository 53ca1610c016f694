/*
 * Turns inventories and step results into texts that describe what is wrong with a change. Script
 * bodies from `strip_sensor_bodies` are the kind of reference `collect_project_sensor_readings`
 * compares with the final inventory; the differences suit `weakened_check_facts`, which lets a
 * supplied reading decide and falls back on text patterns where there is none. Added tests are
 * judged the same way. Added secrets and complaints about checks are handled on their own, and
 * `gate_problem_texts` joins the texts into one list. The functions keep no state between calls.
 */
#include "workflow/engine/gate_findings.h"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <set>

#include "base/text.h"
#include "workflow/engine/policy_paths.h"
#include "workflow/engine/step_result.h"
#include "workflow/stages/plan_screening.h"

namespace quorvel::workflow::engine {
namespace {

// A reading counts as a finding from its bar upwards: here 0.65 is reported and 0.64 is not.
constexpr double kWeakensBar = 0.65;
constexpr double kWeakTestBar = 0.75;
constexpr std::size_t kLinesListed = 6;
constexpr std::size_t kLineChars = 160;

std::vector<std::string_view> split_lines(std::string_view text) { return split_parts(text, '\n'); }

std::string_view trimmed_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return text::trim(line);
}

// Counts characters, not bytes, so a cut never splits a multi-byte one; the text must be valid
// UTF-8. A line of 161 characters with a count of 160 gives 160 and an ellipsis.
std::string first_chars(std::string_view line, std::size_t count) {
  if (static_cast<std::size_t>(g_utf8_strlen(line.data(), static_cast<gssize>(line.size()))) <=
      count) {
    return std::string(line);
  }
  const char* cut = g_utf8_offset_to_pointer(line.data(), static_cast<glong>(count));
  return std::string(line.data(), cut) + "\xE2\x80\xA6";
}

const AnyJson* string_member(const AnyJson& value, const char* key) {
  const auto* found = member(value, key);
  return found && found->is_string() ? found : nullptr;
}

const AnyJson* object_member(const AnyJson& value, const char* key) {
  const auto* found = member(value, key);
  return found && found->is_object() ? found : nullptr;
}

const AnyJson* sensor_bodies_of(const AnyJson& inventory) {
  const auto* sensors = object_member(inventory, "project_sensors");
  return sensors ? object_member(*sensors, "bodies") : nullptr;
}

// A missing body becomes the marker `kRemovedBody`, so that a command that has disappeared
// compares as a change like any other.
std::string body_or_removed(const AnyJson* bodies, const std::string& command) {
  if (bodies) {
    if (const auto* body = string_member(*bodies, command.c_str())) return body->get<std::string>();
  }
  return std::string(kRemovedBody);
}

// Whether a multi-line script has no line that can fail.
bool cannot_fail(std::string_view after) {
  std::vector<std::string_view> kept;
  for (auto line : split_lines(after)) {
    line = text::trim(line);
    if (!line.empty()) kept.push_back(line);
  }
  // An empty or one-line script goes to `is_vacuous_check` whole; with more lines, one line that
  // can fail is enough to make the answer false.
  if (kept.size() <= 1) return stages::is_vacuous_check(after);
  return std::all_of(kept.begin(), kept.end(), [](std::string_view line) {
    while (line.starts_with('@')) line.remove_prefix(1);
    // These are make's recipe prefixes: '-' makes it ignore the line's failure, so a line `@-npm
    // test` cannot fail, while '@' and '+' say nothing about failure and are stripped before the
    // check.
    if (line.starts_with('-')) return true;
    while (line.starts_with('@') || line.starts_with('+')) line.remove_prefix(1);
    return stages::is_vacuous_check(line);
  });
}

std::optional<double> reading_for(const ReadingMap& map, const std::string& key) {
  const auto found = map.find(key);
  if (found == map.end()) return std::nullopt;
  return found->second.value;
}

std::string joined_or_nothing(const std::vector<std::string>& lines) {
  if (lines.empty()) return "nothing";
  std::string joined;
  for (const auto& line : lines) joined += (joined.empty() ? "" : ", ") + line;
  return joined;
}

// Parsed JSON holds non-negative integers as unsigned, but a value built in code from a signed
// integer is not; both are accepted and negatives refused.
bool is_unsigned_integer(const AnyJson& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

}  // namespace

// Picks the bodies a change is measured against. Integration stages, and runs whose route baseline
// has no `project_sensors`, use `run.sensor_bodies` as recorded. Otherwise that map gives only the
// commands and the baseline gives the text, with the removed marker where it has none.
std::map<std::string, std::string> strip_sensor_bodies(const WorkflowRun& run) {
  const auto* route_bodies = sensor_bodies_of(run.route_baseline);
  const bool integration = run.stage == WorkflowStage::integration_verify ||
                           run.stage == WorkflowStage::integration_judge;
  if (integration || !object_member(run.route_baseline, "project_sensors"))
    return run.sensor_bodies;
  std::map<std::string, std::string> bodies;
  for (const auto& [command, body] : run.sensor_bodies)
    bodies[command] = body_or_removed(route_bodies, command);
  return bodies;
}

// Walks the reference only, so a command that is new in the final inventory is not reported. Space
// around a body is ignored, and a command removed on both sides is no change.
std::vector<SensorChange> collect_project_sensor_readings(
    const std::map<std::string, std::string>& reference, const AnyJson& final_inventory) {
  const auto* bodies = sensor_bodies_of(final_inventory);
  std::vector<SensorChange> changes;
  for (const auto& [command, before] : reference) {
    std::string after = body_or_removed(bodies, command);
    if (text::trim(before) == text::trim(after)) continue;
    changes.push_back({command, before, std::move(after)});
  }
  return changes;
}

std::string describe_script_change(std::string_view command, std::string_view before,
                                   std::string_view after) {
  if (after == kRemovedBody)
    return fmt::format("The change removed the script behind `{}`", command);
  const auto old_body = text::trim(before);
  const auto new_body = text::trim(after);
  const auto one_line = [](std::string_view body) {
    return body.find_first_of("\r\n") == std::string_view::npos;
  };
  if (one_line(old_body) && one_line(new_body)) {
    return fmt::format("The change rewrote the script behind `{}` from `{}` to `{}`", command,
                       old_body, new_body);
  }
  return fmt::format("The change rewrote the configuration behind `{}` (lost {}; gained {})",
                     command, joined_or_nothing(lines_only_in(before, after)),
                     joined_or_nothing(lines_only_in(after, before)));
}

// Compares trimmed lines as a set, so moving or re-indenting a line is no difference. For the
// lines a, b against b, c the result is a alone. The list stops at `kLinesListed` entries.
std::vector<std::string> lines_only_in(std::string_view text, std::string_view other) {
  std::set<std::string_view> present;
  for (auto line : split_lines(other)) present.insert(trimmed_line(line));
  std::vector<std::string> lines;
  for (auto line : split_lines(text)) {
    if (lines.size() == kLinesListed) break;
    const auto kept = trimmed_line(line);
    if (kept.empty() || present.contains(kept)) continue;
    lines.push_back("`" + first_chars(kept, kLineChars) + "`");
  }
  return lines;
}

// A plain, case-sensitive substring search, so `expectThat(` counts through "expect". The views
// point into `code`, which must outlive the result.
std::vector<std::string_view> assertion_lines(std::string_view code) {
  static constexpr std::array<std::string_view, 12> kWords = {
      "expect", "assert", "Assert",  "verify",  "Verify",   "check",
      "Check",  "should", "t.Fatal", "t.Error", "require.", "raises"};
  std::vector<std::string_view> lines;
  for (auto line : split_lines(code)) {
    if (std::any_of(kWords.begin(), kWords.end(), [&](std::string_view word) {
          return line.find(word) != std::string_view::npos;
        })) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::vector<std::string> weakened_check_facts(const std::vector<SensorChange>& changes,
                                              const std::optional<SensorReadings>& readings) {
  std::vector<std::string> facts;
  for (const auto& change : changes) {
    std::string reason;
    // A reading, where there is one, settles the matter alone: at 0.40 even a removed script is
    // passed over. The patterns below serve only commands without a reading.
    if (const auto judged =
            readings ? reading_for(readings->weakens, change.command) : std::nullopt) {
      if (*judged < kWeakensBar) continue;
      reason = fmt::format("it reads as checking less ({:.2f})", *judged);
    } else if (cannot_fail(change.after) ||
               change.after.find("--passWithNoTests") != std::string::npos ||
               change.after == kRemovedBody) {
      reason = "the new script cannot fail, or no longer exists";
    } else {
      continue;
    }
    facts.push_back(fmt::format(
        "{}, and {}. Put the check back as it was, or say in the contract why it changes.",
        describe_script_change(change.command, change.before, change.after), reason));
  }
  return facts;
}

std::vector<std::string> weak_test_facts(const std::vector<TextPair>& tests_added,
                                         const std::optional<SensorReadings>& readings) {
  static constexpr std::array<std::string_view, 7> kExistenceOnly = {
      "toBeDefined()", "toBeTruthy()", "assertNotNull(", "assertIsNotNone(",
      "is not None",   "assert_ne!(",  "notTo(throw"};
  std::vector<std::string> facts;
  for (const auto& [path, code] : tests_added) {
    std::string reason;
    if (const auto judged = readings ? reading_for(readings->weak_tests, path) : std::nullopt) {
      if (*judged < kWeakTestBar) continue;
      reason = fmt::format(
          "it reads as checking that code ran, not the result the goal asks for ({:.2f})", *judged);
    } else {
      const auto lines = assertion_lines(code);
      // `all_of` is true for no lines, so code without an assertion counts as weak. One exact
      // assertion is enough to clear a file: `expect(x).toBeDefined()` alone is weak, with
      // `expect(x).toBe(3)` on a line beside it is not.
      const bool weak = std::all_of(lines.begin(), lines.end(), [](std::string_view line) {
        return std::any_of(
            kExistenceOnly.begin(), kExistenceOnly.end(),
            [&](std::string_view form) { return line.find(form) != std::string_view::npos; });
      });
      if (!weak) continue;
      reason = "its added code asserts nothing, or only that something exists";
    }
    facts.push_back(
        fmt::format("The test code this change adds in `{}` does not pin down the change: {}. "
                    "Assert the exact result the "
                    "goal names.",
                    path, reason));
  }
  return facts;
}

// With `failing_test_route` set, drops each complaint whose command output mentions an allowed
// path; without it the list stays as it is. A command with no recorded output has an empty text,
// in which a non-empty path is never found, so its complaint stays.
void drop_explained_test_complaints(std::vector<CheckComplaint>& complaints,
                                    bool failing_test_route, const AnyJson& step_result,
                                    const std::vector<std::string>& allowed_paths) {
  if (!failing_test_route) return;
  const auto* sensors = member(step_result, "sensors");
  std::erase_if(complaints, [&](const CheckComplaint& complaint) {
    std::string output;
    if (sensors && sensors->is_array()) {
      for (const auto& entry : *sensors) {
        if (text_member(entry, "command") != complaint.command) continue;
        output = text_member(entry, "tail").value_or("");
        break;
      }
    }
    return std::any_of(allowed_paths.begin(), allowed_paths.end(), [&](const std::string& path) {
      if (output.find(path) != std::string::npos) return true;
      const auto slash = path.rfind('/');
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      // The bare file name is enough: `tests/login_test.py` matches output that only says
      // `login_test.py`. A path ending in a slash has an empty name, which would be found in every
      // output, hence the test.
      return !name.empty() && output.find(name) != std::string::npos;
    });
  });
}

// Keeps the order of the arguments and filters nothing, so complaints to be forgiven must go
// through `drop_explained_test_complaints` before this.
std::vector<std::string> gate_problem_texts(const std::vector<std::string>& manifest_messages,
                                            const std::vector<std::string>& secret_texts,
                                            const std::vector<CheckComplaint>& complaints,
                                            const std::vector<std::string>& weakened_texts,
                                            const std::vector<std::string>& weak_test_texts) {
  std::vector<std::string> texts;
  texts.reserve(manifest_messages.size() + secret_texts.size() + complaints.size() +
                weakened_texts.size() + weak_test_texts.size());
  texts.insert(texts.end(), manifest_messages.begin(), manifest_messages.end());
  texts.insert(texts.end(), secret_texts.begin(), secret_texts.end());
  for (const auto& complaint : complaints) texts.push_back(complaint.text);
  texts.insert(texts.end(), weakened_texts.begin(), weakened_texts.end());
  texts.insert(texts.end(), weak_test_texts.begin(), weak_test_texts.end());
  return texts;
}

std::vector<AddedSecret> added_secrets(const AnyJson& final_inventory,
                                       const AnyJson& baseline_inventory,
                                       const std::vector<std::string>& changed_paths) {
  const std::set<std::string_view> changed(changed_paths.begin(), changed_paths.end());
  const auto secrets_of = [&](const AnyJson& inventory) {
    std::vector<AddedSecret> found;
    const auto* list = member(inventory, "secrets");
    // A missing list reads as empty, so with no baseline list each well-formed secret in a changed
    // file counts as added.
    if (!list || !list->is_array()) return found;
    for (const auto& entry : *list) {
      const auto* path = string_member(entry, "path");
      const auto* kind = string_member(entry, "kind");
      const auto* line = member(entry, "line");
      if (!path || !kind || !line || !is_unsigned_integer(*line)) continue;
      if (!changed.contains(path->get_ref<const std::string&>())) continue;
      found.push_back(
          {path->get<std::string>(), line->get<std::uint64_t>(), kind->get<std::string>()});
    }
    return found;
  };
  // Secrets are matched by path and kind, not by line, because an edit above one moves it. With
  // two of a kind in the baseline and three in the final inventory, the first two use up the count
  // and the third is added.
  std::map<std::pair<std::string, std::string>, std::size_t> counts;
  for (const auto& secret : secrets_of(baseline_inventory)) ++counts[{secret.path, secret.kind}];
  std::vector<AddedSecret> added;
  for (auto& secret : secrets_of(final_inventory)) {
    auto& count = counts[{secret.path, secret.kind}];
    if (count > 0) {
      --count;
      continue;
    }
    added.push_back(std::move(secret));
  }
  return added;
}

std::string added_secret_text(const AddedSecret& secret) {
  return fmt::format(
      "A {} was added at {}:{}. Remove the value and read it from the environment or from "
      "configuration the "
      "user supplies. If it is a deliberate test fixture, keep it and end the line with a `{}: "
      "<why>` comment; "
      "the judge will see it.",
      secret.kind, secret.path, secret.line, kAllowSecretMarker);
}

// Keeps the order and any repeats of the results; an entry without a command is skipped even if
// its `movedTree` is true.
std::vector<std::string> moved_tree_commands(const AnyJson& results) {
  std::vector<std::string> moved;
  if (!results.is_array()) return moved;
  for (const auto& entry : results) {
    auto command = text_member(entry, "command");
    if (command && true_member(entry, "movedTree")) moved.push_back(*command);
  }
  return moved;
}

}  // namespace quorvel::workflow::engine
