/*
 * Turns the output of mutation tools into a bounded list of survivors, and step entries into
 * records that hold that list and a shortened tail. The output is split into lines and stripped of
 * terminal codes, then each line is tried against three formats. Input that fits none of them adds
 * no survivor and raises no error.
 */
#include "workflow/stages/mutation_records.h"

#include <fmt/format.h>

#include "base/text.h"
#include "workflow/stages/check_output.h"

namespace quorvel::workflow::stages {
namespace {

// Trims on both sides of the marker, so "-   a < b" becomes "a < b".
std::string_view trim_leading(std::string_view text, char marker) {
  text = text::trim(text);
  while (text.starts_with(marker)) text.remove_prefix(1);
  return text::trim(text);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Keeps empty fields, so later positions do not shift: "a,,b" gives three fields.
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    fields.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return fields;
    start = comma + 1;
  }
}

// Cuts by characters so that a multi-byte one is not split. With 1600 characters and `keep` at
// 1500, the byte length of the first 100 is dropped.
std::string last_chars(std::string_view text, std::size_t keep) {
  const std::size_t count = text::count_chars(text);
  if (count <= keep) return std::string(text);
  const std::size_t drop = text::take_chars(text, count - keep).size();
  return std::string(text.substr(drop));
}

nlohmann::json member_or_null(const nlohmann::json& entry, const char* name) {
  if (!entry.is_object()) return nullptr;
  const auto found = entry.find(name);
  return found == entry.end() ? nlohmann::json(nullptr) : *found;
}

}  // namespace

nlohmann::json serialize_survivor(const Survivor& survivor) {
  return {{"at", survivor.at}, {"change", survivor.change}};
}

std::vector<Survivor> parse_mutation_survivors(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view line : split_check_lines(text)) lines.push_back(strip_terminal_codes(line));
  // Gives empty text past the end, so a block cut off by the end of the output still yields a
  // survivor, with the absent parts blank.
  const auto line_at = [&](std::size_t k) -> std::string_view {
    return k < lines.size() ? std::string_view(lines[k]) : std::string_view();
  };
  std::vector<Survivor> survivors;
  for (std::size_t k = 0; k < lines.size() && survivors.size() < kMaxSurvivors; ++k) {
    const std::string_view t = text::trim(lines[k]);
    if (t.starts_with("[Survived]") || t.starts_with("[NoCoverage]")) {
      // The place and the two code lines follow the heading. "src/a.js:3:5", "-   a < b" and "+
      // a <= b" give that place and the change "a < b  →  a <= b".
      const std::string at(text::trim(line_at(k + 1)));
      const std::string_view before = trim_leading(line_at(k + 2), '-');
      const std::string_view after = trim_leading(line_at(k + 3), '+');
      survivors.push_back({at, fmt::format("{}  \xE2\x86\x92  {}", before, after)});
    } else if (t.starts_with("MISSED ")) {
      // "MISSED src/a.rs:12:5: replace f with () in 2s" is cut at the first " in ", then split at
      // the first ": ". The colons inside "12:5" have no space after them, so the place stays
      // whole.
      std::string_view rest = t.substr(7);
      rest = text::trim(rest.substr(0, rest.find(" in ")));
      const std::size_t colon = rest.find(": ");
      if (colon != std::string_view::npos) {
        survivors.push_back(
            {std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 2))});
      }
    } else if (t.find(",SURVIVED,") != std::string_view::npos ||
               t.find(",NO_COVERAGE,") != std::string_view::npos) {
      // The row "A.java,p.A,x.y.MathMutator,sum,12,SURVIVED,none" gives "A.java:12 (sum)" and
      // "MathMutator survived".
      const std::vector<std::string_view> fields = split_commas(t);
      // Position 5 is read below, so a shorter row that happens to contain the status is passed
      // over.
      if (fields.size() < 6) continue;
      const std::size_t dot = fields[2].rfind('.');
      const std::string_view mutator =
          dot == std::string_view::npos ? fields[2] : fields[2].substr(dot + 1);
      survivors.push_back({fmt::format("{}:{} ({})", fields[0], fields[4], fields[3]),
                           fmt::format("{} {}", mutator, lower_ascii(fields[5]))});
    }
  }
  return survivors;
}

std::vector<nlohmann::json> mutation_run_record(const std::vector<nlohmann::json>& entries) {
  std::vector<nlohmann::json> records;
  records.reserve(entries.size());
  for (const nlohmann::json& entry : entries) {
    // A tail that is absent or not a string counts as empty text, so the entry still gets a
    // record, with no survivors.
    const nlohmann::json tail_value = member_or_null(entry, "tail");
    const std::string tail = tail_value.is_string() ? tail_value.get<std::string>() : std::string();
    nlohmann::json survivors = nlohmann::json::array();
    // Read from the whole tail, so a survivor in the part cut below still counts.
    for (const Survivor& survivor : parse_mutation_survivors(tail)) {
      survivors.push_back(serialize_survivor(survivor));
    }
    records.push_back({{"command", member_or_null(entry, "command")},
                       {"exit", member_or_null(entry, "exit")},
                       {"survivors", std::move(survivors)},
                       {"tail", last_chars(tail, kMutationTailChars)},
                       {"timedOut", member_or_null(entry, "timedOut")}});
  }
  return records;
}

}  // namespace quorvel::workflow::stages
