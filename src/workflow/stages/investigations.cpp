/*
 * Moves an analysis run from its plan through parallel readers to a synthesized answer.
 * `accept_investigation_outcomes` takes a finished step's result and dispatches on the run's
 * stage; the helpers then change the run's status, stage, retry scope and notes in place. A reader
 * branch is tied to its investigation by its position in the plan and to one execution by its id:
 * a carried branch keeps its id, a resumed or rerun one gets a new id. Usage is totalled on the
 * attempt before the readers are settled, because the budget decision reads those totals.
 */
#include "workflow/stages/investigations.h"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

#include "base/ids.h"
#include "base/text.h"
#include "workflow/stages/run_outcomes.h"

namespace quorvel::workflow::stages {
namespace {

using Json = nlohmann::json;

constexpr std::uint64_t kMaxTokens = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kMiddleDot = " \xC2\xB7 ";

// "cancelled" is accepted as an outcome but is not settled here, so such a branch still counts as
// open and `load_investigation_plan` builds it anew instead of carrying it over.
bool is_settled(std::string_view status) {
  return status == "failed" || status == "partial" || status == "blocked" || status == "completed";
}

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

// The test subtracts from the maximum instead of adding first, since an unsigned sum would wrap
// before it could be compared.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxTokens - b ? kMaxTokens : a + b;
}

// A missing member, a string, a fraction or a negative number counts as zero, so a malformed usage
// report cannot fail a step or lower a total.
std::uint64_t non_negative_member(const Json& usage, const char* name) {
  if (!usage.is_object()) return 0;
  const auto found = usage.find(name);
  if (found == usage.end() || !found->is_number_integer()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const auto value = found->get<std::int64_t>();
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

std::string readers(std::size_t count) {
  return fmt::format("{} reader{}", count, count == 1 ? "" : "s");
}

// The count phrase with its matching pronouns, so one message template reads well for both "1
// reader ... resume it where it stopped" and "2 readers ... resume them where they stopped".
struct Readers {
  std::string text;
  const char* object;
  const char* subject;
};

Readers readers_text(std::size_t n) {
  return {readers(n), n == 1 ? "it" : "them", n == 1 ? "it" : "they"};
}

// With an empty scope, the branches of the latest research attempt not yet
// settled.
std::size_t open_readers(const WorkflowRun& run, const std::vector<std::string>& scope) {
  if (!scope.empty()) return scope.size();
  for (auto attempt = run.attempts.rbegin(); attempt != run.attempts.rend(); ++attempt) {
    // The search stops at the newest research attempt, even if none of its branches is open; older
    // attempts are not consulted.
    if (attempt->stage != WorkflowStage::research) continue;
    return static_cast<std::size_t>(
        std::count_if(attempt->branches.begin(), attempt->branches.end(),
                      [](const WorkflowBranch& b) { return !is_settled(b.status); }));
  }
  return 0;
}

// Records which readers a later choice would resume, without starting them. While
// `reader_retry_pending` is false, `load_investigation_plan` ignores the scope, so settled
// branches stay carried.
void offer(WorkflowRun& run, const std::vector<std::string>& scope) {
  run.reader_retry_scope = scope;
  run.reader_retry_pending = false;
  run.stage = WorkflowStage::research;
}

std::optional<Json> parse_whole(std::string_view text) {
  // The last argument turns parse exceptions off; bad input or trailing text gives a discarded
  // value instead.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// One value from the start of `text`; what follows it is ignored.
std::optional<Json> parse_leading(std::string_view text) {
  try {
    std::istringstream stream{std::string(text)};
    Json value;
    // Stream extraction stops after one complete value, which is what lets prose follow the JSON.
    // It throws on bad input, hence the catch.
    stream >> value;
    return value;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// Expects text that is already trimmed, because the closing fence must be its very end. A line
// break has to follow the opening fence or its "json" tag: "```json\n{}\n```" yields "{}", while
// "```{}```" is refused. Text that does not start with a fence passes through as it is.
Result<std::string_view> unfence(std::string_view text) {
  if (!text.starts_with("```")) return text;
  std::string_view rest = text.substr(3);
  if (rest.starts_with("json")) rest.remove_prefix(4);
  if (rest.starts_with("\r\n")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with("\n")) {
    rest.remove_prefix(1);
  } else {
    return fail("Invalid fenced JSON");
  }
  if (!rest.ends_with("```")) return fail("Unclosed JSON fence");
  return text::trim(rest.substr(0, rest.size() - 3));
}

std::string capitalize_first(std::string_view text) {
  if (text.empty()) return {};
  char32_t c = 0;
  const std::size_t length = text::decode(text, 0, c);
  // Only the first character goes through GLib, which handles non-ASCII letters and may return
  // more bytes than it was given. The result is GLib's allocation, so it is copied and then
  // released with `g_free`.
  gchar* upper = g_utf8_strup(std::string(text.substr(0, length)).c_str(), -1);
  std::string out = upper != nullptr ? upper : std::string(text.substr(0, length));
  g_free(upper);
  out.append(text.substr(length));
  return out;
}

// The pointer refers into `attempts` and is good only until that vector changes.
const WorkflowAttempt* latest_of_stage(const std::vector<WorkflowAttempt>& attempts,
                                       WorkflowStage stage) {
  for (auto it = attempts.rbegin(); it != attempts.rend(); ++it) {
    if (it->stage == stage) return &*it;
  }
  return nullptr;
}

// Non-string elements are skipped and do not count towards the 16. That cap equals the one in
// `validate_planner_blocker`, so a long list is cut here rather than refused there.
std::vector<std::string> collect_required_context(const Json& array) {
  std::vector<std::string> items;
  for (const Json& element : array) {
    if (!element.is_string()) continue;
    items.emplace_back(text::take_chars(element.get_ref<const std::string&>(), 1000));
    if (items.size() == 16) break;
  }
  return items;
}

// Builds a queued branch for one plan item. With an earlier branch that did not fail, it keeps
// that branch's provider, model and thinking level, because it continues the same session;
// otherwise it starts fresh on `seat`.
Result<WorkflowBranch> build_reader_branch(const Json& item, const WorkflowBranch* earlier,
                                           const Seat& seat) {
  const auto text_member = [&](const char* name, std::size_t limit) -> std::optional<std::string> {
    if (!item.is_object() || !item.contains(name) || !item[name].is_string()) return std::nullopt;
    const std::string& value = item[name].get_ref<const std::string&>();
    // The limits count bytes, and text over the limit is refused, not shortened: a title of 121
    // bytes fails the plan.
    if (value.size() > limit || is_blank(value)) return std::nullopt;
    return value;
  };
  const auto title = text_member("title", 120);
  if (!title) return fail("Investigation needs a short title");
  const auto goal = text_member("goal", 2000);
  if (!goal) return fail("Investigation needs a bounded goal");
  WorkflowBranch branch;
  // A new id even when resuming, so `dedupe_attempt_branches` can tell work issued in this attempt
  // from branches carried over.
  branch.id = uuid_v4();
  branch.title = *title;
  branch.goal = *goal;
  branch.status = "queued";
  if (earlier != nullptr && earlier->status != "failed") {
    branch.provider = earlier->provider;
    branch.model = earlier->model;
    branch.thinking = earlier->thinking;
    // The first execution has no session key, so its id stands in. If A is resumed as B and B as
    // C, both B and C carry A's id and stay in one session.
    branch.session_key = earlier->session_key.value_or(earlier->id);
    branch.action = "Queued to resume";
  } else {
    branch.provider = seat.provider;
    branch.model = seat.model;
    if (seat.thinking) branch.thinking = std::string(effort_word(*seat.thinking));
    branch.action = "Queued";
  }
  return branch;
}

// Checks one reported outcome and copies it into its branch of the current attempt. The checks all
// come before the first write to the branch, so a refused outcome leaves that branch as it was.
Result<void> check_outcome(const Json& outcome, const std::set<std::string>& expected,
                           std::set<std::string>& seen, WorkflowAttempt& attempt,
                           std::uint64_t now_ms) {
  if (!outcome.is_object() || !outcome.contains("id") || !outcome["id"].is_string()) {
    return fail("Investigation outcome lacks ID");
  }
  const std::string id = outcome["id"].get<std::string>();
  if (!expected.contains(id)) return fail("Foreign investigation outcome");
  if (!seen.insert(id).second) return fail("Duplicate investigation outcome");
  const auto branch = std::find_if(attempt.branches.begin(), attempt.branches.end(),
                                   [&](const WorkflowBranch& b) { return b.id == id; });
  if (branch == attempt.branches.end()) return fail("Foreign investigation outcome");
  if (!outcome.contains("status") || !outcome["status"].is_string())
    return fail("Missing investigation status");
  const std::string status = outcome["status"].get<std::string>();
  const auto member_is = [&](const char* name, const std::string& expected_value) {
    return outcome.contains(name) && outcome[name].is_string() &&
           outcome[name].get_ref<const std::string&>() == expected_value;
  };
  if (status == "partial" || status == "completed") {
    // An outcome that claims findings must name the provider and model the branch was assigned,
    // plus the thinking level if one was set. The failing statuses are accepted without this, as
    // they need not come from a model that ran.
    if (!member_is("provider", branch->provider) || !member_is("model", branch->model) ||
        (branch->thinking && !member_is("thinking", *branch->thinking))) {
      return fail("Investigator model receipt does not match its assignment");
    }
  } else if (status != "failed" && status != "blocked" && status != "cancelled") {
    return fail("Invalid investigation status");
  }
  const std::string text = outcome.contains("text") && outcome["text"].is_string()
                               ? outcome["text"].get<std::string>()
                               : "";
  branch->status = status;
  // Kept for "partial" alone and cleared otherwise; `settle_readers` reads the value "pool" as a
  // stop at the shared token limit rather than a shortfall of the reader.
  branch->limit = status == "partial" && outcome.contains("limit") && outcome["limit"].is_string()
                      ? std::optional<std::string>(outcome["limit"].get<std::string>())
                      : std::nullopt;
  // The summary is a short lead of the text and the report is all of it. Without text both are
  // empty, but the report is still set.
  branch->summary = std::string(text::take_chars(text, 500));
  branch->report = text;
  branch->ended_at = now_ms;
  if (outcome.contains("usage") && !outcome["usage"].is_null()) branch->usage = outcome["usage"];
  return ok();
}

// Adds up the usage of the readers issued in this attempt. Carried branches are left out because
// their tokens already count in the attempt that ran them. If no issued reader reported usage, the
// attempt's own value stays untouched.
void total_usage(WorkflowAttempt& attempt, const std::set<std::string>& expected) {
  std::vector<const WorkflowBranch*> readers;
  for (const WorkflowBranch& branch : attempt.branches) {
    if (expected.contains(branch.id)) readers.push_back(&branch);
  }
  if (std::none_of(readers.begin(), readers.end(),
                   [](const WorkflowBranch* b) { return !b->usage.is_null(); }))
    return;
  Json total = Json::object();
  for (const char* name : {"input", "output", "cacheRead", "cacheWrite"}) {
    std::uint64_t sum = 0;
    for (const WorkflowBranch* reader : readers)
      sum = saturating_add(sum, non_negative_member(reader->usage, name));
    total[name] = sum;
  }
  double cost = 0;
  // One reader without a numeric cost makes the total null, since a sum over the rest would pass
  // for the full price: 0.20 and 0.30 give 0.50, but 0.20 and a missing cost give null. Negative
  // and NaN costs add zero.
  bool costed = true;
  for (const WorkflowBranch* reader : readers) {
    if (!reader->usage.is_object() || !reader->usage.contains("cost") ||
        !reader->usage["cost"].is_number()) {
      costed = false;
      break;
    }
    const double value = reader->usage["cost"].get<double>();
    cost += std::isnan(value) || value < 0 ? 0.0 : value;
  }
  total["cost"] = costed && std::isfinite(cost) ? Json(cost) : Json(nullptr);
  attempt.usage = std::move(total);
}

// Decides whether readers run again or the run goes on to synthesis. A pool stop always enters the
// scope; a failure or another partial result does so only while `retries` is 0. With one failed,
// one partial and one completed reader, the scope holds two and `retries` becomes 1, so in the
// next round the same statuses are accepted as final. Blocked readers are not retried.
void settle_readers(WorkflowRun& run, const std::set<std::string>& expected, std::uint64_t now_ms) {
  const WorkflowAttempt& attempt = run.attempts.back();
  std::vector<std::string> scope;
  bool pool = false;
  bool failures = false;
  for (const WorkflowBranch& branch : attempt.branches) {
    const bool at_pool = branch.status == "partial" && branch.limit == "pool";
    const bool failed =
        run.retries == 0 && (branch.status == "failed" || (branch.status == "partial" && !at_pool));
    pool = pool || at_pool;
    failures = failures || failed;
    if (at_pool || failed) scope.push_back(branch.id);
  }
  if (!scope.empty()) {
    // A pool stop alone does not use up the one retry, so a reader that fails after an extension
    // can still be rerun.
    if (failures) ++run.retries;
    run.stage = WorkflowStage::research;
    const std::uint64_t used = usage_token_total(run.attempts);
    const std::uint64_t remaining = run.token_budget > used ? run.token_budget - used : 0;
    // Readers are restarted without asking only if no one hit the pool and more than the synthesis
    // reserve is left. With a budget of 100000 and a reserve of 20000, 70000 used leaves 30000 and
    // retries; 80000 used leaves exactly 20000 and puts the choice to the user.
    if (!pool && remaining > run.synthesis_reserve_tokens) {
      std::size_t resumed = 0;
      for (const WorkflowBranch& branch : attempt.branches) {
        if (std::find(scope.begin(), scope.end(), branch.id) != scope.end() &&
            branch.status != "failed")
          ++resumed;
      }
      // Scoped readers that did not fail resume their session; the failed ones start over on the
      // retry seat, matching the choice made in `build_reader_branch`.
      const std::size_t rerun = scope.size() - resumed;
      std::string label = run.spec.retry.model;
      if (run.spec.retry.thinking)
        label = fmt::format("{} ({})", label, effort_word(*run.spec.retry.thinking));
      std::vector<std::string> parts;
      if (resumed > 0)
        parts.push_back(fmt::format("Resuming {} where they stopped", readers(resumed)));
      if (rerun > 0)
        parts.push_back(fmt::format("rerunning {} failed on {}", readers(rerun), label));
      std::string note;
      for (const std::string& part : parts)
        note += (note.empty() ? "" : std::string(kMiddleDot)) + part;
      // The "rerunning" part is lower case for use after the dot, so it needs a capital when no
      // "Resuming" part comes before it.
      run.reader_note = capitalize_first(note);
      run.reader_retry_scope = scope;
      run.reader_retry_pending = true;
    } else {
      check_reader_pool(run, scope, now_ms);
    }
    return;
  }
  std::size_t research_attempts = 0;
  for (const WorkflowAttempt& a : run.attempts)
    research_attempts += a.stage == WorkflowStage::research ? 1 : 0;
  // A first round leaves the note alone; from the second on, it tells what the extra round did.
  if (research_attempts > 1) {
    std::vector<const WorkflowBranch*> issued;
    for (const WorkflowBranch& branch : attempt.branches) {
      if (expected.contains(branch.id)) issued.push_back(&branch);
    }
    if (issued.empty()) {
      run.reader_note.reset();
    } else {
      // `build_reader_branch` sets a session key just for resumed readers, so its presence
      // separates resumed from rerun here.
      const std::size_t resumed = static_cast<std::size_t>(
          std::count_if(issued.begin(), issued.end(),
                        [](const WorkflowBranch* b) { return b->session_key.has_value(); }));
      const std::vector<WorkflowBranch> best = best_investigation_findings(run.attempts);
      std::size_t kept = 0;
      for (std::size_t k = 0; k < attempt.branches.size() && k < best.size(); ++k) {
        // A different id at the same position means an older attempt's report outranked the one
        // just made, so the new execution did not improve on it.
        if (expected.contains(attempt.branches[k].id) && best[k].id != attempt.branches[k].id)
          ++kept;
      }
      std::vector<std::string> parts;
      if (resumed > 0) parts.push_back(fmt::format("Resumed {}", readers(resumed)));
      if (issued.size() - resumed > 0)
        parts.push_back(fmt::format("Reran {}", readers(issued.size() - resumed)));
      if (kept > 0) parts.push_back(fmt::format("earlier findings kept for {}", readers(kept)));
      std::string note;
      for (const std::string& part : parts)
        note += (note.empty() ? "" : std::string(kMiddleDot)) + part;
      run.reader_note = note;
    }
  }
  run.stage = WorkflowStage::synthesis;
}

// Requires exactly one outcome per issued reader. Equal counts, membership in `expected` and the
// duplicate check in `check_outcome` together ensure this. Branches carried from earlier attempts
// must not be reported again.
Result<void> accept_research(WorkflowRun& run, const Json& result, std::uint64_t now_ms) {
  if (!result.is_object() || !result.contains("branches") || !result["branches"].is_array()) {
    return fail("Missing investigation outcomes");
  }
  const Json& outcomes = result["branches"];
  std::set<std::string> expected;
  for (const WorkflowBranch& branch : dedupe_attempt_branches(run.attempts))
    expected.insert(branch.id);
  if (outcomes.size() != expected.size()) return fail("Incomplete investigation outcomes");
  std::set<std::string> seen;
  for (const Json& outcome : outcomes)
    QV_TRY_VOID(check_outcome(outcome, expected, seen, run.attempts.back(), now_ms));
  // Must come before `settle_readers`, which works out the remaining budget from the attempt's
  // usage.
  total_usage(run.attempts.back(), expected);
  settle_readers(run, expected, now_ms);
  return ok();
}

// Completes the run with the synthesized text. Readers whose best finding is not "completed" are
// announced in front of it, for example "1 of 3 readers ran short". Without a recorded research
// result the run is blocked instead, with the text kept in the reason.
void accept_synthesis(WorkflowRun& run, const std::string& text) {
  const WorkflowAttempt* research = latest_of_stage(run.attempts, WorkflowStage::research);
  if (research == nullptr || !research->result) {
    run.status = WorkflowStatus::blocked;
    run.reason = "Partial findings \xE2\x80\x94 the investigations never reported.\n\n" + text;
    return;
  }
  const std::vector<WorkflowBranch> findings = best_investigation_findings(run.attempts);
  const std::size_t short_count = static_cast<std::size_t>(
      std::count_if(findings.begin(), findings.end(),
                    [](const WorkflowBranch& b) { return b.status != "completed"; }));
  run.status = WorkflowStatus::completed;
  run.reason =
      short_count == 0
          ? text
          : fmt::format(
                "Partial findings \xE2\x80\x94 {} of {} {} short; the gaps are noted below.\n\n{}",
                short_count, findings.size(), findings.size() == 1 ? "reader ran" : "readers ran",
                text);
}

// Handles the planner's reply, which is either a plan or a statement that context is missing. The
// planning attempt must already be the last in `run.attempts`, because its status is changed here.
void accept_plan(WorkflowRun& run, const std::string& text, std::uint64_t now_ms) {
  auto parsed = parse_step_json(text);
  if (parsed && parsed->is_object() && parsed->contains("status") &&
      (*parsed)["status"] == "blocked") {
    run.attempts.back().status = "blocked";
    const Json& value = *parsed;
    const std::vector<std::string> items =
        value.contains("required_context") && value["required_context"].is_array()
            ? collect_required_context(value["required_context"])
            : std::vector<std::string>();
    const std::string reason = value.contains("reason") && value["reason"].is_string()
                                   ? value["reason"].get<std::string>()
                                   : "Investigation requires more context";
    auto message = validate_planner_blocker(reason, items);
    // If the planner's reason is blank or too long, a general message takes its place, so the run
    // is blocked either way.
    block_run(
        run,
        message ? *message : "Investigation requires a concrete source or context prerequisite",
        now_ms);
    return;
  }
  run.stage = WorkflowStage::research;
  // Loading serves as a check: the branches built here are dropped. It reads the result stored on
  // the latest planning attempt, not `text`, so that result must be recorded beforehand.
  Result<std::vector<WorkflowBranch>> plan =
      parsed ? load_investigation_plan(run)
             : Result<std::vector<WorkflowBranch>>(std::unexpected(parsed.error()));
  if (!plan) {
    run.attempts.back().status = "failed";
    block_run(run, fmt::format("Investigation plan could not be admitted: {}", plan.error().text()),
              now_ms);
  }
}

}  // namespace

// Accepts a bare reply, a fenced one, or JSON surrounded by prose. The strict parse comes first
// and allows any JSON value; the fallback must yield an object or array.
Result<Json> parse_step_json(std::string_view text) {
  const std::string_view body = QV_TRY(unfence(text::trim(text)));
  if (auto whole = parse_whole(body)) return *whole;
  // Only the first bracket is tried. `Plan: {"a":1} done` gives the object, but `[note] {"a":1}`
  // fails, because "[note]" is not JSON and the search does not move on.
  const auto start = body.find_first_of("[{");
  if (start != std::string_view::npos) {
    auto leading = parse_leading(body.substr(start));
    if (leading && (leading->is_object() || leading->is_array())) return *leading;
  }
  return fail("Step must return its requested JSON schema");
}

// Returns the branches that the last attempt itself issued. Carried copies keep their id, so an id
// seen in an earlier research attempt marks a branch with nothing new to report.
std::vector<WorkflowBranch> dedupe_attempt_branches(const std::vector<WorkflowAttempt>& attempts) {
  if (attempts.empty()) return {};
  std::set<std::string> earlier;
  for (std::size_t k = 0; k + 1 < attempts.size(); ++k) {
    if (attempts[k].stage != WorkflowStage::research) continue;
    for (const WorkflowBranch& branch : attempts[k].branches) earlier.insert(branch.id);
  }
  std::vector<WorkflowBranch> fresh;
  for (const WorkflowBranch& branch : attempts.back().branches) {
    if (!earlier.contains(branch.id)) fresh.push_back(branch);
  }
  return fresh;
}

// Counts attempts of every stage against the budget. Cache reads are left out, although
// `total_usage` records them; attempts without a usage object add nothing.
std::uint64_t usage_token_total(const std::vector<WorkflowAttempt>& attempts) {
  std::uint64_t total = 0;
  for (const WorkflowAttempt& attempt : attempts) {
    if (!attempt.usage.is_object()) continue;
    for (const char* name : {"input", "output", "cacheWrite"})
      total = saturating_add(total, non_negative_member(attempt.usage, name));
  }
  return total;
}

// Stops for the user's decision once the token pool is spent. The extension is recorded as an
// offer; the budget itself is not raised here.
void check_reader_pool(WorkflowRun& run, const std::vector<std::string>& scope,
                       std::uint64_t now_ms) {
  const Readers open = readers_text(open_readers(run, scope));
  offer(run, scope);
  run.pool_extension = kPoolExtensionTokens;
  const std::string used = format_token_count(usage_token_total(run.attempts));
  // The readers' share is the budget less the synthesis reserve, held at zero if the reserve is
  // larger, since the unsigned subtraction would wrap.
  const std::string share = format_token_count(run.token_budget > run.synthesis_reserve_tokens
                                                   ? run.token_budget - run.synthesis_reserve_tokens
                                                   : 0);
  const std::string reserve = format_token_count(run.synthesis_reserve_tokens);
  run.reader_note = fmt::format(
      "Shared pool reached \xC2\xB7 readers used {} of their {} share, {} held for the answer "
      "\xC2\xB7 {} "
      "waiting on your choice",
      used, share, reserve, open.text);
  pause_for_user(
      run,
      fmt::format(
          "The shared token pool for this analysis is spent: the readers have used {} of "
          "their {} share (a step already under way finishes past it), and {} more are "
          "held for the synthesis. {} stopped before finishing. Extend the pool by {} "
          "tokens to resume {} where {} stopped, or synthesize an answer from what the "
          "readers found: Continue with {} more tokens or Write the answer now, on the run in "
          "Workflows.",
          used, share, reserve, open.text, format_token_count(kPoolExtensionTokens), open.object,
          open.subject, format_token_count(kPoolExtensionTokens)),
      now_ms);
}

// The run time counterpart of `check_reader_pool`: same scope handling and pause, but it offers
// more time instead of tokens.
void stop_readers_on_run_time(WorkflowRun& run, const std::vector<std::string>& scope,
                              std::uint64_t now_ms) {
  const Readers open = readers_text(open_readers(run, scope));
  offer(run, scope);
  run.time_extension = kTimeExtensionMs;
  run.reader_note = fmt::format("Run time reached \xC2\xB7 {} waiting on your choice", open.text);
  pause_for_user(
      run,
      fmt::format("This analysis has used its {} minutes of run time, keeping {} for the "
                  "synthesis. {} stopped before finishing. Extend the time by {} minutes to "
                  "resume {} where {} stopped, or synthesize an answer from what the readers "
                  "found: Continue for {} more minutes or Write the answer now, on the run in "
                  "Workflows.",
                  run.time_budget_ms / 60000, 10, open.text, kTimeExtensionMs / 60000, open.object,
                  open.subject, kTimeExtensionMs / 60000),
      now_ms);
}

// Gives one finding per position of the latest research attempt, chosen among all research
// attempts. Positions can be compared because `load_investigation_plan` keeps the plan's order. A
// higher status wins first, then the longer report: a 900-byte partial beats a later 400-byte
// partial, but loses to a completed report of 10 bytes.
std::vector<WorkflowBranch> best_investigation_findings(
    const std::vector<WorkflowAttempt>& attempts) {
  const WorkflowAttempt* latest = latest_of_stage(attempts, WorkflowStage::research);
  if (latest == nullptr) return {};
  const auto rank = [](const WorkflowBranch& b) {
    if (b.status == "failed") return 0;
    if (b.status == "blocked") return 1;
    if (b.status == "partial") return 2;
    return 3;
  };
  std::vector<WorkflowBranch> findings;
  for (std::size_t k = 0; k < latest->branches.size(); ++k) {
    // A branch still open is passed on as it stands, so an older result does not hide that work is
    // unfinished.
    if (!is_settled(latest->branches[k].status)) {
      findings.push_back(latest->branches[k]);
      continue;
    }
    const WorkflowBranch* best = nullptr;
    for (const WorkflowAttempt& attempt : attempts) {
      if (attempt.stage != WorkflowStage::research || k >= attempt.branches.size()) continue;
      const WorkflowBranch& candidate = attempt.branches[k];
      if (!is_settled(candidate.status)) continue;
      const auto length = [](const WorkflowBranch& b) { return b.report ? b.report->size() : 0; };
      // A later attempt wins ties.
      if (best == nullptr || rank(candidate) > rank(*best) ||
          (rank(candidate) == rank(*best) && length(candidate) >= length(*best))) {
        best = &candidate;
      }
    }
    // `best` is set by now: the latest attempt's own branch is settled and is among the
    // candidates.
    findings.push_back(*best);
  }
  return findings;
}

// Turns a planner's reason and needs into the text shown to the user, with the needs as bullets.
// An empty list is allowed, but one blank or overlong item rejects the whole blocker. Sizes are in
// bytes.
Result<std::string> validate_planner_blocker(std::string_view reason,
                                             const std::vector<std::string>& items) {
  const bool valid = items.size() <= 16 && reason.size() <= 16000 && !is_blank(reason) &&
                     std::all_of(items.begin(), items.end(), [](const std::string& item) {
                       return !is_blank(item) && item.size() <= 4000;
                     });
  if (!valid) return fail("Planner blocker needs a bounded reason and concrete required context");
  std::string out(text::trim(reason));
  if (!items.empty()) {
    out += "\n\nNeeded to continue:\n";
    for (std::size_t k = 0; k < items.size(); ++k) {
      out +=
          (k == 0 ? "" : "\n") + std::string("\xE2\x80\xA2 ") + std::string(text::trim(items[k]));
    }
  }
  return out;
}

// Builds the branch list for the next research attempt without changing the run. Settled positions
// are copied, the rest are built anew. If the second of three readers is up for retry, the first
// and third keep their ids and just the second gets a new one, so one outcome is expected.
Result<std::vector<WorkflowBranch>> load_investigation_plan(const WorkflowRun& run) {
  const WorkflowAttempt* plan = latest_of_stage(run.attempts, WorkflowStage::analysis_plan);
  if (plan == nullptr || !plan->result) return fail("No investigation plan");
  const Json reply = QV_TRY(parse_step_json(*plan->result));
  if (!reply.is_object() || !reply.contains("investigations") ||
      !reply["investigations"].is_array()) {
    return fail("Missing investigations");
  }
  const Json& list = reply["investigations"];
  if (list.empty() || list.size() > 4) return fail("Plan must contain one to four investigations");
  const WorkflowAttempt* earlier = latest_of_stage(run.attempts, WorkflowStage::research);
  const auto carried = [&](std::size_t k) {
    if (earlier == nullptr || k >= earlier->branches.size()) return false;
    const WorkflowBranch& branch = earlier->branches[k];
    // The scope counts only while a retry is pending; otherwise a settled branch is carried even
    // if its id is still listed.
    const bool in_scope = run.reader_retry_pending &&
                          std::find(run.reader_retry_scope.begin(), run.reader_retry_scope.end(),
                                    branch.id) != run.reader_retry_scope.end();
    return is_settled(branch.status) && !in_scope;
  };
  bool all_carried = true;
  for (std::size_t k = 0; k < list.size(); ++k) all_carried = all_carried && carried(k);
  // A round with nothing to run would issue no reader, so it is refused here.
  if (all_carried) return fail("Every investigation has already settled");
  const Seat& seat = run.reader_retry_pending ? run.spec.retry : run.spec.worker;
  std::vector<WorkflowBranch> branches;
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (carried(k)) {
      branches.push_back(earlier->branches[k]);
      continue;
    }
    // An unsettled branch is handed over too, so an interrupted reader resumes its session
    // although it is not in the retry scope.
    const WorkflowBranch* previous =
        earlier != nullptr && k < earlier->branches.size() ? &earlier->branches[k] : nullptr;
    branches.push_back(QV_TRY(build_reader_branch(list[k], previous, seat)));
  }
  return branches;
}

// Entry point for a finished step. A blocked run or a changed workspace still returns ok, so
// callers must look at the run's status; errors come from malformed research results.
Result<void> accept_investigation_outcomes(WorkflowRun& run, const Json& result,
                                           const Json& artifact, std::uint64_t now_ms) {
  const std::string text =
      result.is_object() && result.contains("text") && result["text"].is_string()
          ? result["text"].get<std::string>()
          : "";
  const std::optional<std::string> recorded =
      run.attempts.empty() ? std::nullopt : run.attempts.back().artifact_hash;
  const std::optional<std::string> current =
      artifact.is_object() && artifact.contains("hash") && artifact["hash"].is_string()
          ? std::optional<std::string>(artifact["hash"].get<std::string>())
          : std::nullopt;
  // Two absent hashes count as equal, but a hash on one side only is a mismatch. The test comes
  // before the dispatch so that findings about a different workspace state are not stored.
  if (recorded != current) {
    run.status = WorkflowStatus::needs_reconciliation;
    run.reason = "Workspace changed during investigation; inspect before continuing";
    return ok();
  }
  switch (run.stage) {
    case WorkflowStage::analysis_plan:
      accept_plan(run, text, now_ms);
      return ok();
    case WorkflowStage::research:
      return accept_research(run, result, now_ms);
    case WorkflowStage::synthesis:
      accept_synthesis(run, text);
      return ok();
    default:
      return ok();
  }
}

}  // namespace quorvel::workflow::stages
