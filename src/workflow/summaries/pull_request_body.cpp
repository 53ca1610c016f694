/*
 * Builds the body as a flat list of Markdown lines, to which each section function appends in
 * turn, and joins them under a character limit at the end. The sections share nothing but that
 * list and the evidence summary, so their order is set solely by the calls in the render function.
 * Blank lines are entries of their own, since Markdown needs them between paragraphs, headings and
 * tables. Text is shortened and redacted where it is inserted, and each list has its own cap, so
 * the final cut is a second bound.
 */
#include "workflow/summaries/pull_request_body.h"

#include <fmt/format.h>

#include "base/text.h"
#include "workflow/stages/redaction.h"
#include "workflow/summaries/receipt_text.h"

namespace quorvel::workflow {
namespace {

// Applied to the check table and to the advisory lines separately, so each of them can show up to
// 40 entries.
constexpr std::size_t kTableRows = 40;

std::string one_line(std::string_view text, std::size_t budget) {
  return stages::redacted_one_line(text, budget);
}

// A bare pipe ends a table cell in GitHub's Markdown even inside a code span, so this runs on the
// finished cell, after any code span has been built. The command "a | b" becomes "a \| b" and
// stays in one column.
std::string escape_pipes(const std::string& cell) {
  std::string out;
  for (const char c : cell) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string verdict_label(CheckOutcome verdict) {
  switch (verdict) {
    case CheckOutcome::passing:
      return "passing";
    case CheckOutcome::fixed:
      return "fixed";
    case CheckOutcome::passed:
      return "passed (not compared)";
    case CheckOutcome::failing:
      return "failing";
    case CheckOutcome::pre_existing:
      return "pre-existing";
    case CheckOutcome::regressed:
      return "regressed";
    case CheckOutcome::flaky:
      return "flaky";
    case CheckOutcome::unconfirmed:
      return "unconfirmed";
    case CheckOutcome::inconclusive:
      return "inconclusive";
    case CheckOutcome::not_run:
      return "not run";
    case CheckOutcome::advisory:
      return "advisory";
  }
  return "";
}

// The cell for the check's result before the change: a dash if there is none, the exit code alone
// if its origin is unknown, otherwise both. An exit of 1 from "main's untouched tree" reads "exit
// 1 (main)", since the column heading already says "Untouched tree".
std::string untouched_cell(const CheckLine& line) {
  if (!line.before) return "\u2014";
  if (!line.before_from) return fmt::format("exit {}", *line.before);
  std::string from = *line.before_from;
  constexpr std::string_view kSuffix = "'s untouched tree";
  // A loop, because the origin may carry the suffix more than once; each pass shortens the string
  // by the suffix's full length, so it ends.
  while (from.size() >= kSuffix.size() &&
         from.compare(from.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    from.resize(from.size() - kSuffix.size());
  }
  return fmt::format("exit {} ({})", *line.before, one_line(from, 40));
}

void opening(std::vector<std::string>& lines, const GateEvidenceSummary& s, bool sandbox) {
  lines.push_back("## Testing");
  lines.push_back("");
  // The warning comes before the summary sentence so that a reader learns first that the results
  // may not describe the current files.
  if (s.comparison && !s.comparison->changed.empty()) {
    const auto& changed = s.comparison->changed;
    std::vector<std::string> spans;
    for (std::size_t i = 0; i < changed.size() && i < 20; ++i) {
      spans.push_back(markdown_code_span(changed[i], 300));
    }
    // Counts the paths left out here together with those already cut from the comparison: 25
    // listed, 3 cut earlier and 20 shown give 25 + 3 - 20 = 8. The spans never outnumber the
    // listed paths, so the subtraction can't wrap.
    const std::size_t more = changed.size() + s.comparison->changed_more - spans.size();
    lines.push_back(fmt::format(
        "**Changed after these checks ran:** {}{}. The results below are for the files as the "
        "checks saw them.",
        fmt::join(spans, ", "), more > 0 ? fmt::format(" (+{})", more) : std::string()));
    lines.push_back("");
  }
  lines.push_back(fmt::format("{} Recorded by quorvel's gate {}.", one_line(s.summary, 1000),
                              sandbox ? "in the cloud task's workspace" : "on this machine"));
}

void notes(std::vector<std::string>& lines, const GateEvidenceSummary& s,
           const std::optional<LaterRun>& later, bool sandbox) {
  // Notes are gathered first and written at the end, where each gets a blank line before it and so
  // becomes its own paragraph; with no notes nothing is added.
  std::vector<std::string> found;
  if (const auto& c = s.comparison) {
    if (!c->carried.empty()) {
      found.push_back(fmt::format(
          "Also in this commit, unchanged since the run began, so the checks ran with them in "
          "place: {}.",
          code_span_list(c->carried, 20)));
    }
    // An unknown count and a count of zero both stay silent; only a known, nonzero number is worth
    // a sentence.
    if (c->earlier_commits && *c->earlier_commits != 0) {
      found.push_back(fmt::format(
          "This branch also carries {}; the checks ran with them in place, and the run did not "
          "write them.",
          count_phrase(*c->earlier_commits, "earlier commit", "earlier commits")));
    }
    if (c->uncompared != 0) {
      found.push_back(fmt::format(
          "{} could not be read back from the checkout and {} not compared.",
          count_phrase(c->uncompared, "file", "files"), c->uncompared == 1 ? "was" : "were"));
    }
    // The note means two things. Without a comparison it is the reason for that, and gets a
    // lead-in; with one it is an extra remark and stands alone. A sandbox run's reason is dropped
    // here because the sandbox sentence further down says it.
    if (c->note) {
      if (!c->compared && !sandbox) {
        found.push_back("Not compared with this checkout: " + one_line(*c->note, 300));
      } else if (c->compared) {
        found.push_back(one_line(*c->note, 300));
      }
    }
  }
  if (later) {
    found.push_back(fmt::format(
        "A later run in this task, \u201c{}\u201d, ended {}; what it changed is not covered here.",
        one_line(later->title, 120),
        later->status == WorkflowStatus::blocked ? "blocked" : "cancelled"));
  }
  if (sandbox) {
    found.push_back(
        "Checked in the cloud task's workspace; not compared with what this pull request carries.");
  }
  for (auto& note : found) {
    lines.push_back("");
    lines.push_back(std::move(note));
  }
}

void check_table(std::vector<std::string>& lines, const GateEvidenceSummary& s) {
  // Holds pointers into the summary's checks, which must stay unchanged while the table is
  // written. Only contract and project checks get a row, and without such rows the heading is left
  // out too.
  std::vector<const CheckLine*> rows;
  for (const auto& line : s.final_checks) {
    if (line.kind == CheckKind::contract || line.kind == CheckKind::project) rows.push_back(&line);
  }
  if (rows.empty()) return;
  lines.push_back("");
  lines.push_back("| Check | Untouched tree | This change | Result |");
  lines.push_back("| --- | --- | --- | --- |");
  for (std::size_t i = 0; i < rows.size() && i < kTableRows; ++i) {
    const CheckLine& line = *rows[i];
    std::string result = verdict_label(line.verdict);
    if (line.by == DecidedBy::classifier) result += ", by Juvo's reading";
    lines.push_back(fmt::format("| {} | {} | {} | {} |",
                                escape_pipes(markdown_code_span(line.command, 300)),
                                escape_pipes(untouched_cell(line)),
                                escape_pipes(check_change_words(line)), escape_pipes(result)));
  }
  // These are rows this table had but didn't show: 43 rows give "(+3 more in quorvel)". The blank
  // line before it ends the table; without it the text would become another row.
  if (rows.size() > kTableRows) {
    lines.push_back("");
    lines.push_back(fmt::format("(+{} more in quorvel)", rows.size() - kTableRows));
  }
  // A different count from the one above: checks that are absent from the summary itself, so they
  // can't be among the rows.
  if (s.final_checks_cut != 0) {
    lines.push_back("");
    lines.push_back(
        fmt::format("(+{} more {} ran at this gate; quorvel keeps the {} that most need reading)",
                    s.final_checks_cut, s.final_checks_cut == 1 ? "check" : "checks", 30));
  }
}

void advisory_lines(std::vector<std::string>& lines, const GateEvidenceSummary& s) {
  // The position in the checks is kept here between calls, so each call goes on from where the
  // last one stopped until no line is left or the cap is reached.
  std::size_t next = 0;
  bool first = true;
  for (std::size_t shown = 0; shown < kTableRows; ++shown) {
    auto line = next_advisory_line(s.final_checks, next);
    if (!line) break;
    // One blank line goes before the first entry only. The entries then stay together, and a
    // summary without advisory lines adds nothing.
    if (first) lines.push_back("");
    first = false;
    lines.push_back(std::move(*line));
  }
}

void misses(std::vector<std::string>& lines, const GateEvidenceSummary& s) {
  if (s.misses.empty()) return;
  lines.push_back("");
  lines.push_back("**What these checks would miss**");
  lines.push_back("");
  for (std::size_t i = 0; i < s.misses.size() && i < 12; ++i) {
    const auto& note = s.misses[i];
    // Only these two sources are marked; a note from any other source is printed without a marker.
    const std::string marker = note.source == "reading" ? "(reading) "
                               : note.source == "seat"  ? "(seat) "
                                                        : "";
    lines.push_back("- " + marker + one_line(note.text, 1000));
  }
}

// Writes the tier, one sentence of advice, then the reasons behind the tier. Any tier that is
// neither low nor medium is worded as "High", while the advice falls back to the low wording, so a
// new tier would need a branch in both places.
void risk(std::vector<std::string>& lines, const GateEvidenceSummary& s) {
  lines.push_back("");
  lines.push_back("## Risk");
  lines.push_back("");
  const char* word = s.tier == Tier::low ? "Low" : s.tier == Tier::medium ? "Medium" : "High";
  lines.push_back(
      fmt::format("**{}**, set by the paths this change touched, not by its author.", word));
  lines.push_back("");
  std::string sentence;
  if (s.tier == Tier::high) {
    std::string what = s.tier_reasons.empty() ? "this change" : s.tier_reasons.front().text;
    // The first reason is placed mid-sentence, so a leading "The " is lowered: "The login code"
    // gives "cannot vouch for the login code." The list below prints the reason as it was.
    if (what.rfind("The ", 0) == 0) what = "the " + what.substr(4);
    sentence = fmt::format("Ask a person for a real review: the checks cannot vouch for {}.", what);
  } else if (s.tier == Tier::medium) {
    sentence = "A person should review this.";
  } else {
    sentence = "The checks cover this; a quick look is enough.";
  }
  lines.push_back(one_line(sentence, 1000));
  if (!s.tier_reasons.empty()) {
    lines.push_back("");
    for (std::size_t i = 0; i < s.tier_reasons.size() && i < 12; ++i) {
      lines.push_back(fmt::format("- {} ({})", one_line(s.tier_reasons[i].text, 1000),
                                  one_line(s.tier_reasons[i].rule, 4)));
    }
  }
}

void facts_and_readings(std::vector<std::string>& lines, const GateEvidenceSummary& s) {
  std::vector<std::string> readings;
  // The cap of 8 counts facts and readings together. Facts are written at once, each as its own
  // paragraph, while readings wait and share one closing line, so the two kinds stay apart even if
  // they alternate in the summary.
  for (std::size_t i = 0; i < s.readings.size() && i < 8; ++i) {
    const auto& note = s.readings[i];
    if (note.source == "fact") {
      lines.push_back("");
      lines.push_back(one_line(note.text, 1000));
    } else {
      readings.push_back(one_line(note.text, 1000));
    }
  }
  lines.push_back("");
  lines.push_back(readings.empty()
                      ? std::string("Readings, not facts: none were taken.")
                      : fmt::format("Readings, not facts: {}", fmt::join(readings, " ")));
}

void revert_section(std::vector<std::string>& lines, const GateEvidenceSummary& s) {
  const RevertInstructions& r = s.revert;
  lines.push_back("");
  lines.push_back("## How to revert");
  lines.push_back("");
  lines.push_back("Before merge: close this pull request.");
  lines.push_back("");
  lines.push_back(fmt::format("After merge: {}.", r.after_merge));
  lines.push_back("");
  if (r.changed_total == 0) {
    lines.push_back("The run changed no files.");
  } else {
    // The opening words must fit the shared ending below, which adds " and changed" if a base
    // commit is known and " changed" otherwise. With base abc1234, no route and 3 files, it reads
    // "The run started from abc1234 and changed 3 files".
    std::string start;
    if (r.base) {
      const std::string span = markdown_code_span(std::string(text::take_chars(*r.base, 7)), 300);
      // Routes are numbered from zero in the data and from one in the text, so route 1 is shown as
      // "route 2".
      start = r.route ? fmt::format(
                            "The run started from {}; route {} began on the earlier routes' work",
                            span, *r.route + 1)
                      : fmt::format("The run started from {}", span);
    } else {
      start = r.route ? fmt::format("Route {}", *r.route + 1)
                      : std::string("The run's starting commit was not recorded; it");
    }
    std::vector<std::string> kinds;
    const std::pair<const char*, const std::vector<std::string>*> lists[] = {
        {"added", &r.added}, {"modified", &r.modified}, {"deleted", &r.deleted}};
    // Counts the paths printed over all three lists, at most 10 from each. With 12 added, 3
    // modified and a total of 15, 10 + 3 = 13 are shown and the line ends with "(+2 more)". The
    // total is compared first because an unsigned subtraction would wrap if it were smaller.
    std::size_t shown = 0;
    for (const auto& [word, paths] : lists) {
      if (paths->empty()) continue;
      std::vector<std::string> spans;
      for (std::size_t i = 0; i < paths->size() && i < 10; ++i) {
        spans.push_back(markdown_code_span((*paths)[i], 300));
      }
      shown += spans.size();
      kinds.push_back(fmt::format("{} {}", word, fmt::join(spans, ", ")));
    }
    const std::string more =
        r.changed_total > shown ? fmt::format(" (+{} more)", r.changed_total - shown) : "";
    lines.push_back(fmt::format("{}{} {} ({} added, {} modified, {} deleted): {}{}.", start,
                                r.base ? " and changed" : " changed",
                                count_phrase(r.changed_total, "file", "files"), r.added_total,
                                r.modified_total, r.deleted_total, fmt::join(kinds, "; "), more));
  }
  if (r.caution) {
    lines.push_back("");
    lines.push_back(one_line(*r.caution, 2000));
  }
}

}  // namespace

// Measures in characters, not bytes, with one more per line for its newline. The full text is
// returned if it fits; otherwise a second pass keeps whole lines from the start.
std::string join_body_lines(const std::vector<std::string>& lines, std::size_t limit) {
  std::string whole;
  std::size_t total = 0;
  for (const auto& line : lines) {
    whole += line;
    whole += '\n';
    total += text::count_chars(line) + 1;
  }
  if (total <= limit) return whole;
  std::string kept;
  std::size_t count = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t size = text::count_chars(lines[i]) + 1;
    const std::string marker = fmt::format("\n(+{} more in quorvel)", lines.size() - i);
    if (text::count_chars(marker) + count + size > limit) return kept + marker;
    kept += lines[i];
    kept += '\n';
    count += size;
  }
  return kept;
}

// The order also sets what survives the limit: lines are dropped from the end, so the revert
// section goes first and the opening warning last.
std::string render_pull_request_body(const GateEvidenceSummary& summary,
                                     const std::optional<LaterRun>& later, bool sandbox) {
  std::vector<std::string> lines;
  opening(lines, summary, sandbox);
  notes(lines, summary, later, sandbox);
  check_table(lines, summary);
  advisory_lines(lines, summary);
  misses(lines, summary);
  risk(lines, summary);
  facts_and_readings(lines, summary);
  revert_section(lines, summary);
  return join_body_lines(lines, kPullRequestBodyChars);
}

}  // namespace quorvel::workflow
