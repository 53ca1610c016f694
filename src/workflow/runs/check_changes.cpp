/*
 * Gathers what a change did to the repository's checks into a state of lists, and later joins the
 * numeric answers back to the listed items. build_check_change_state starts the state from the
 * run's records, and annotate_check_change_state then adds tests, source lines and the redacted
 * diff. reproduction_checks returns its list instead of storing it in a state.
 * read_check_change_answers matches answers by position, so the lists must keep their order
 * between asking and reading.
 */
#include "workflow/runs/check_changes.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>

#include "base/text.h"
#include "workflow/engine/gate_findings.h"
#include "workflow/stages/check_runs.h"
#include "workflow/stages/mutation_records.h"
#include "workflow/stages/redaction.h"

namespace quorvel::workflow {
namespace {

// A record that is no object, or whose command is no string, gives nothing and so can never match
// in first_with_command.
std::optional<std::string> command_of(const AnyJson& record) {
  if (!record.is_object()) return std::nullopt;
  const auto found = record.find("command");
  if (found == record.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The first of several records with the same command wins. The pointer aims into records and is
// valid only as long as they are.
const AnyJson* first_with_command(std::span<const AnyJson> records, const std::string& command) {
  for (const auto& record : records) {
    if (command_of(record) == command) return &record;
  }
  return nullptr;
}

// A record without a usable exit status does not count as failed.
bool failed(const AnyJson& record) {
  const auto status = stages::command_exit_status(record);
  return status && *status != 0;
}

// A view, not a copy, so the list must outlive it. Anything but an array becomes an empty span,
// which callers simply loop over zero times.
std::span<const AnyJson> elements(const AnyJson& list) {
  if (!list.is_array()) return {};
  const auto& array = list.get_ref<const AnyJson::array_t&>();
  return {array.data(), array.size()};
}

// The lines of a diff; a final line feed ends the last line.
std::vector<std::string_view> diff_lines(std::string_view diff) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // For "a\n\nb\n" this gives "a", "" and "b": after the last line feed start equals the size, so
  // no empty line is added at the end. The views point into diff.
  while (start < diff.size()) {
    const auto end = diff.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(diff.substr(start));
      break;
    }
    lines.push_back(diff.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// from_chars stops at the first foreign character without an error and would read "12x" as 12, so
// every character is checked first. A number too large for 64 bits gives nothing.
std::optional<std::uint64_t> digits(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc())
    return std::nullopt;
  return value;
}

// "path:12" (or "path:+12") as the path and the line.
std::optional<std::pair<std::string_view, std::uint64_t>> survivor_line(std::string_view at) {
  // The last colon splits, so a path may contain colons itself: "a:b.cc:+7" gives "a:b.cc" and 7.
  // ":7" has no path and is refused.
  const auto colon = at.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view number = at.substr(colon + 1);
  if (number.starts_with('+')) number.remove_prefix(1);
  const auto line = digits(number);
  if (!line) return std::nullopt;
  return std::pair(at.substr(0, colon), *line);
}

// The start of a hunk header's new-file range.
std::optional<std::uint64_t> hunk_start(std::string_view header) {
  // In "@@ -10,4 +12,6 @@" the digits after the first plus sign give 12; the count after the comma
  // is not used.
  const auto plus = header.find('+');
  if (plus == std::string_view::npos) return std::nullopt;
  std::string_view rest = header.substr(plus + 1);
  std::size_t end = 0;
  while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
  return digits(rest.substr(0, end));
}

// The new file's text at the survivor's line, when the diff shows it.
std::optional<std::string> line_in_diff(const std::vector<std::string_view>& lines,
                                        std::string_view path, std::uint64_t wanted) {
  bool selected = false;
  // The new file's number of the next line, once inside a hunk.
  bool in_hunk = false;
  std::uint64_t current = 0;
  for (const std::string_view line : lines) {
    if (line.starts_with("+++ ")) {
      // Compared by suffix because the header carries a prefix: "+++ b/src/a.cc" matches the path
      // src/a.cc.
      selected = line.substr(4).ends_with(path);
      in_hunk = false;
      continue;
    }
    if (!selected) continue;
    // The next file's header is no line of this one.
    if (line.starts_with("diff --git ")) {
      selected = false;
      in_hunk = false;
      continue;
    }
    if (line.starts_with("@@ ")) {
      const auto start = hunk_start(line);
      // Without a start the lines cannot be numbered, so the search gives up rather than return
      // the text of a wrong line.
      if (!start) return std::nullopt;
      current = *start;
      in_hunk = true;
      continue;
    }
    if (!in_hunk || line.starts_with('-')) continue;
    if (current == wanted) {
      // substr(1) drops the diff's marker column. An empty line has none, and substr(1) would
      // throw on it.
      return std::string(text::trim(line.empty() ? line : line.substr(1)));
    }
    ++current;
  }
  return std::nullopt;
}

// Gives a value only for a finite number; a missing answer, another shape, an infinity or a NaN
// all give nothing.
std::optional<double> noul_of(const AnyJson& answers, const std::string& id) {
  if (!answers.is_object()) return std::nullopt;
  const auto answer = answers.find(id);
  if (answer == answers.end() || !answer->is_object()) return std::nullopt;
  const auto noul = answer->find("noul");
  if (noul == answer->end() || !noul->is_number()) return std::nullopt;
  const double value = noul->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

template <typename Items, typename KeyOf>
ReadingMap read_family(const Items& items, std::string_view family, const AnyJson& answers,
                       KeyOf key_of) {
  ReadingMap readings;
  // The item at index 1 of the family "weakens" is looked up as "weakens_1". An item without a
  // usable answer gets no entry rather than a zero. Items with equal keys share one entry, and the
  // later answer replaces the earlier.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto number = noul_of(answers, fmt::format("{}_{}", family, i)))
      readings[key_of(items[i])] = *number;
  }
  return readings;
}

}  // namespace

// The diff is left out on purpose of the test: a state that holds only a diff still has nothing to
// ask about.
bool nothing_to_judge(const CheckChangeState& state) {
  return state.checks.empty() && state.scripts.empty() && state.survivors.empty() &&
         state.tests.empty() && state.repros.empty();
}

CheckChangeState build_check_change_state(
    const std::vector<std::string>& run_sensor_commands,
    const std::vector<AnyJson>& baseline_records, const AnyJson& after_records,
    const AnyJson& advisory_records,
    const std::map<std::string, std::string>& readings_without_bodies, const AnyJson& inspection) {
  CheckChangeState state;
  const auto after = elements(after_records);
  if (!run_sensor_commands.empty() && !baseline_records.empty() && !after.empty()) {
    for (const auto& command : run_sensor_commands) {
      const AnyJson* before = first_with_command(baseline_records, command);
      const AnyJson* now = first_with_command(after, command);
      // Only a check that failed on both sides goes on. Exit 1 before and 0 now drops out, and so
      // does 0 before and 1 now.
      if (!before || !now || !failed(*before) || !failed(*now)) continue;
      // A failure the second run repeats, and not a missing command.
      const auto rerun = stages::usable_integer(*now, "rerunExit");
      if (!rerun || *rerun == 0 || *rerun == 127) continue;
      state.checks.push_back(
          {command, stages::summarize_check_tail(*before), stages::summarize_check_tail(*now)});
    }
  }
  for (auto& change :
       engine::collect_project_sensor_readings(readings_without_bodies, inspection)) {
    state.scripts.push_back(
        {std::move(change.command), std::move(change.before), std::move(change.after)});
  }
  for (const auto& record : elements(advisory_records)) {
    // The cap is tested in both loops, here to skip further records and below to stop inside one.
    // Two records with 8 survivors each contribute 8 and then 4.
    if (state.survivors.size() >= kMaxStateSurvivors) break;
    std::string tail;
    if (record.is_object()) {
      if (const auto found = record.find("tail"); found != record.end() && found->is_string()) {
        tail = found->get<std::string>();
      }
    }
    for (auto& survivor : stages::parse_mutation_survivors(tail)) {
      if (state.survivors.size() >= kMaxStateSurvivors) break;
      state.survivors.push_back({std::move(survivor.at), std::move(survivor.change)});
    }
  }
  return state;
}

void annotate_check_change_state(CheckChangeState& state, std::string_view diff,
                                 const std::vector<TextPair>& tests) {
  // Clearing first makes a second call replace the tests. The survivors' text is extended in place
  // below, however, so call this once per state.
  state.tests.clear();
  for (const auto& test : tests) state.tests.push_back({test.first, test.second});
  const auto lines = diff_lines(diff);
  for (auto& survivor : state.survivors) {
    const auto at = survivor_line(survivor.at);
    // A survivor whose position cannot be parsed, or whose line the diff does not show, keeps its
    // text unchanged.
    if (!at) continue;
    if (auto text = line_in_diff(lines, at->first, at->second)) {
      survivor.change = fmt::format("{} on `{}`", survivor.change, *text);
    }
  }
  // Redaction comes before the cut: cutting first could split a credential at the limit and leave
  // a piece that is no longer recognised.
  const std::string redacted = stages::redact_credentials(diff);
  state.diff = std::string(text::take_chars(redacted, kStateDiffChars));
}

std::vector<intake::ReproRun> reproduction_checks(const WorkflowRun& run, const AnyJson& result) {
  std::vector<intake::ReproRun> repros;
  // The size test must stand before the indexing, since route may lie past the last contract.
  if (!run.issue || run.route >= run.contracts.size() ||
      run.contracts[run.route].expect != Expect::fail) {
    return repros;
  }
  if (!result.is_object()) return repros;
  const auto found = result.find("verification");
  if (found == result.end()) return repros;
  const auto records = elements(*found);
  std::size_t position = 0;
  // The loop never changes position itself; it relies on the call to advance it and to return
  // nothing at the end.
  while (auto entry = stages::summarize_check_run(records, position)) {
    repros.push_back({std::move(entry->first), std::move(entry->second)});
  }
  return repros;
}

SensorReadings read_check_change_answers(const CheckChangeState& state, const AnyJson& answers) {
  SensorReadings readings;
  const auto command = [](const intake::CheckComparison& item) { return item.command; };
  readings.new_failure = read_family(state.checks, "new_failure", answers, command);
  readings.weakens = read_family(state.scripts, "weakens", answers, command);
  // Survivors are kept as a list with their readings, not as a map, so two on the same source line
  // both keep their number.
  for (std::size_t i = 0; i < state.survivors.size(); ++i) {
    if (auto number = noul_of(answers, fmt::format("survivor_{}", i))) {
      readings.survivors.push_back({state.survivors[i], *number});
    }
  }
  readings.weak_tests = read_family(state.tests, "weak_test", answers,
                                    [](const intake::AddedTest& test) { return test.file; });
  readings.wrong_reason = read_family(state.repros, "wrong_reason", answers,
                                      [](const intake::ReproRun& repro) { return repro.command; });
  return readings;
}

}  // namespace quorvel::workflow
