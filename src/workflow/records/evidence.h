// The evidence a run gathers: the review policy it is reviewed under, who
// wrote the plan, the checks left out, and one receipt per gate.
//
// Pure values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "workflow/records/record_json.h"
#include "workflow/records/words.h"

namespace quorvel::workflow {

// The schema below lists the fields in the order of the array form. Reordering them there, or
// putting a new one in the middle, would make stored arrays put values into the wrong fields.
struct ReviewPolicy {
  std::string path;
  // Optional, so that a policy without a hash stays distinct from one whose hash is an empty
  // string.
  std::optional<std::string> hash;
  std::vector<std::string> failure;
  std::vector<std::string> sensitive;
  std::vector<std::string> low;
  std::vector<std::string> skip;
  std::vector<std::string> warnings;
  friend bool operator==(const ReviewPolicy&, const ReviewPolicy&) = default;
};
constexpr auto json_schema(json::For<ReviewPolicy>) {
  using R = ReviewPolicy;
  // No key is required, so an empty object reads as a policy with empty lists and no hash. That
  // still differs from having no policy, which `ReviewReading` keeps apart.
  return json::record<R>("ReviewPolicy", json::defaulted("path", &R::path),
                         json::optional("hash", &R::hash), json::defaulted("failure", &R::failure),
                         json::defaulted("sensitive", &R::sensitive),
                         json::defaulted("low", &R::low), json::defaulted("skip", &R::skip),
                         json::defaulted("warnings", &R::warnings))
      .stored_array_form();
}

// Stored by word, not by number, so the enumerators may be reordered freely, but changing a word
// makes stored records unreadable.
enum class AuthorStage { plan, escalate };
constexpr auto json_schema(json::For<AuthorStage>) {
  return json::string_enum<AuthorStage>(
             "AuthorStage", {{AuthorStage::plan, "plan"}, {AuthorStage::escalate, "escalate"}})
      .with_unit_map_form();
}

struct Author {
  AuthorStage stage = AuthorStage::plan;
  // Defaulted in the schema: a record without "afterHigh" reads as false, while one without
  // "stage" fails.
  bool after_high = false;
  friend bool operator==(const Author&, const Author&) = default;
};
constexpr auto json_schema(json::For<Author>) {
  // The C++ name and the stored key differ here, `after_high` against "afterHigh". Renaming the
  // member is harmless; renaming the key is a change of format.
  return json::record<Author>("Author", json::required("stage", &Author::stage),
                              json::defaulted("afterHigh", &Author::after_high))
      .stored_array_form();
}

// Both texts are required when read, so a check cannot be recorded as left out without the key for
// its reason, though the reason may be an empty string.
struct SkippedCheck {
  std::string check;
  std::string why;
  friend bool operator==(const SkippedCheck&, const SkippedCheck&) = default;
};
constexpr auto json_schema(json::For<SkippedCheck>) {
  return json::record<SkippedCheck>("SkippedCheck", json::required("check", &SkippedCheck::check),
                                    json::required("why", &SkippedCheck::why))
      .stored_array_form();
}

enum class CheckKind { contract, project, advisory };
// `using enum` stays inside the function, so these short enumerator names do not leak into the
// namespace, where other enums share some of them.
constexpr auto json_schema(json::For<CheckKind>) {
  using enum CheckKind;
  return json::string_enum<CheckKind>(
             "CheckKind", {{contract, "contract"}, {project, "project"}, {advisory, "advisory"}})
      .with_unit_map_form();
}

enum class DecidedBy { exit, counts, names, classifier };
// Inside this function `exit` means the enumerator and hides the C library function of that name,
// which is another reason to keep the `using enum` local.
constexpr auto json_schema(json::For<DecidedBy>) {
  using enum DecidedBy;
  return json::string_enum<DecidedBy>(
             "DecidedBy",
             {{exit, "exit"}, {counts, "counts"}, {names, "names"}, {classifier, "classifier"}})
      .with_unit_map_form();
}

// One check with its results. The optional members separate "no value" from zero: an `exit` of 0
// is a recorded exit code, while an unset one means that none was recorded.
struct CheckLine {
  std::string command;
  CheckKind kind = CheckKind::contract;
  std::optional<std::int64_t> before;
  std::optional<std::string> before_from;
  // Signed and 64 bits wide, as are `before` and `rerun_exit`, so negative codes can be held. The
  // duration and the survivor count are unsigned.
  std::optional<std::int64_t> exit;
  std::optional<std::int64_t> rerun_exit;
  bool timed_out = false;
  bool permission_denied = false;
  std::optional<std::uint64_t> duration_ms;
  // Starts as not run, so a line that is built but never given a verdict does not pass for a
  // successful check.
  CheckOutcome verdict = CheckOutcome::not_run;
  std::optional<DecidedBy> by;
  std::optional<std::uint32_t> survivors;
  friend bool operator==(const CheckLine&, const CheckLine&) = default;
};
constexpr auto json_schema(json::For<CheckLine>) {
  using C = CheckLine;
  // In the object form a missing optional key reads as none. The array form knows values only by
  // position, so the optional ones are marked as required there: leaving out "before" would shift
  // each later value by one place.
  return json::record<C>("CheckLine", json::required("command", &C::command),
                         json::required("kind", &C::kind),
                         json::optional("before", &C::before).required_in_array_form(),
                         json::optional("beforeFrom", &C::before_from).required_in_array_form(),
                         json::optional("exit", &C::exit).required_in_array_form(),
                         json::optional("rerunExit", &C::rerun_exit).required_in_array_form(),
                         json::required("timedOut", &C::timed_out),
                         json::required("permissionDenied", &C::permission_denied),
                         json::optional("durationMs", &C::duration_ms).required_in_array_form(),
                         json::required("verdict", &C::verdict),
                         json::optional("by", &C::by).required_in_array_form(),
                         json::optional("survivors", &C::survivors).required_in_array_form())
      .stored_array_form();
}

// The stored words repeat the enumerator names with their underscores, unlike the record keys in
// this header, which are camelCase.
enum class FactKind { scope, secret, rewritten_check, weakened_script, weak_test, wrote_tree };
constexpr auto json_schema(json::For<FactKind>) {
  using enum FactKind;
  return json::string_enum<FactKind>("FactKind", {{scope, "scope"},
                                                  {secret, "secret"},
                                                  {rewritten_check, "rewritten_check"},
                                                  {weakened_script, "weakened_script"},
                                                  {weak_test, "weak_test"},
                                                  {wrote_tree, "wrote_tree"}})
      .with_unit_map_form();
}

enum class FactSource { fact, reading };
constexpr auto json_schema(json::For<FactSource>) {
  return json::string_enum<FactSource>(
             "FactSource", {{FactSource::fact, "fact"}, {FactSource::reading, "reading"}})
      .with_unit_map_form();
}

// `kind` and `source` are separate, so any kind of fact can be recorded with either source, and
// two facts with the same text but different sources are unequal.
struct GateFact {
  FactKind kind = FactKind::scope;
  FactSource source = FactSource::fact;
  std::string text;
  friend bool operator==(const GateFact&, const GateFact&) = default;
};
constexpr auto json_schema(json::For<GateFact>) {
  // All three keys are required. The member defaults only fill an object built in code and never
  // stand in for a key missing from the input.
  return json::record<GateFact>("GateFact", json::required("kind", &GateFact::kind),
                                json::required("source", &GateFact::source),
                                json::required("text", &GateFact::text))
      .stored_array_form();
}

enum class PathChange { added, modified, deleted };
constexpr auto json_schema(json::For<PathChange>) {
  using enum PathChange;
  return json::string_enum<PathChange>(
             "PathChange", {{added, "added"}, {modified, "modified"}, {deleted, "deleted"}})
      .with_unit_map_form();
}

// Holds a single path and a single change, with no place for a second path, so a rename has no
// form of its own here.
struct ChangedPath {
  std::string path;
  PathChange change = PathChange::modified;
  friend bool operator==(const ChangedPath&, const ChangedPath&) = default;
};
constexpr auto json_schema(json::For<ChangedPath>) {
  return json::record<ChangedPath>("ChangedPath", json::required("path", &ChangedPath::path),
                                   json::required("change", &ChangedPath::change))
      .stored_array_form();
}

// `path` is optional because a reason need not concern one file; `rule` and `text` are required.
struct TierReason {
  std::string rule;
  std::optional<std::string> path;
  std::string text;
  friend bool operator==(const TierReason&, const TierReason&) = default;
};
constexpr auto json_schema(json::For<TierReason>) {
  return json::record<TierReason>(
             "TierReason", json::required("rule", &TierReason::rule),
             json::optional("path", &TierReason::path).required_in_array_form(),
             json::required("text", &TierReason::text))
      .stored_array_form();
}

// The same word "route" also names a numeric field of `GateReceipt`. This enum is stored under
// "scope", the number under "route".
enum class GateScope { route, run };
constexpr auto json_schema(json::For<GateScope>) {
  return json::string_enum<GateScope>("GateScope",
                                      {{GateScope::route, "route"}, {GateScope::run, "run"}})
      .with_unit_map_form();
}

enum class GateOutcome { passed, failed, paused };
constexpr auto json_schema(json::For<GateOutcome>) {
  using enum GateOutcome;
  return json::string_enum<GateOutcome>(
             "GateOutcome", {{passed, "passed"}, {failed, "failed"}, {paused, "paused"}})
      .with_unit_map_form();
}

// Three of the four words concern plans, and "replan_after_high" is a value of its own, so code
// that tests for `replan` alone does not match it.
enum class Reviewed { plan, replan, replan_after_high, solo };
constexpr auto json_schema(json::For<Reviewed>) {
  using enum Reviewed;
  return json::string_enum<Reviewed>("Reviewed", {{plan, "plan"},
                                                  {replan, "replan"},
                                                  {replan_after_high, "replan_after_high"},
                                                  {solo, "solo"}})
      .with_unit_map_form();
}

// Declared from lowest to highest, so the built-in comparison gives low < medium < high. Inserting
// or moving an enumerator would change the result of such comparisons, though not the stored
// words.
enum class Tier { low, medium, high };
constexpr auto json_schema(json::For<Tier>) {
  using enum Tier;
  return json::string_enum<Tier>("Tier", {{low, "low"}, {medium, "medium"}, {high, "high"}})
      .with_unit_map_form();
}

// The record of one gate. Equality covers every member, including the time `at`, so two receipts
// with the same findings taken at different times are unequal.
struct GateReceipt {
  std::string attempt_id;
  WorkflowStage stage = WorkflowStage::verify;
  std::uint64_t route = 0;
  GateScope scope = GateScope::route;
  std::uint64_t at = 0;
  GateOutcome outcome = GateOutcome::passed;
  std::optional<std::string> base_head;
  std::optional<std::string> tree;
  Reviewed reviewed = Reviewed::plan;
  std::vector<CheckLine> checks;
  std::vector<GateFact> facts;
  std::vector<ChangedPath> changed;
  // Kept apart from `changed`. Nothing in this type ties the count to the length of the list, so
  // whoever fills a receipt must set both.
  std::uint32_t changed_total = 0;
  Tier tier = Tier::low;
  std::vector<TierReason> tier_reasons;
  std::uint32_t skipped_by_review = 0;
  bool source_without_tests = false;
  std::uint32_t added_total = 0;
  std::uint32_t deleted_total = 0;
  // Keeps an outcome for each entry, unlike `facts_cut`, which keeps only a number. Cutting three
  // checks therefore leaves three outcomes here, while cutting three facts leaves the number 3.
  std::vector<CheckOutcome> checks_cut;
  std::uint32_t facts_cut = 0;
  friend bool operator==(const GateReceipt&, const GateReceipt&) = default;
};
constexpr auto json_schema(json::For<GateReceipt>) {
  using G = GateReceipt;
  // The required fields come first and the defaulted ones last, so an object without the later
  // keys still reads, with zeros, false and an empty list. The last two are also left out when
  // written with their defaults, so a receipt with nothing cut has the same text as one without
  // these fields. A new field belongs at the end for the same reason.
  return json::record<G>(
             "GateReceipt", json::required("attemptId", &G::attempt_id),
             json::required("stage", &G::stage), json::required("route", &G::route).word_size(),
             json::required("scope", &G::scope), json::required("at", &G::at),
             json::required("outcome", &G::outcome),
             json::optional("baseHead", &G::base_head).required_in_array_form(),
             json::optional("tree", &G::tree).required_in_array_form(),
             json::required("reviewed", &G::reviewed), json::required("checks", &G::checks),
             json::required("facts", &G::facts), json::required("changed", &G::changed),
             json::required("changedTotal", &G::changed_total), json::required("tier", &G::tier),
             json::required("tierReasons", &G::tier_reasons),
             json::defaulted("skippedByReview", &G::skipped_by_review),
             json::defaulted("sourceWithoutTests", &G::source_without_tests),
             json::defaulted("addedTotal", &G::added_total),
             json::defaulted("deletedTotal", &G::deleted_total),
             json::defaulted("checksCut", &G::checks_cut).omit_when_default(),
             json::defaulted("factsCut", &G::facts_cut).omit_when_default())
      .stored_array_form();
}

// The evidence's review policy: absent is none, but a stored null is a
// fault of the record (read as a `ReviewPolicy`), not a missing policy.
struct ReviewReading : std::optional<ReviewPolicy> {
  using std::optional<ReviewPolicy>::optional;
  using std::optional<ReviewPolicy>::operator=;
  // The casts to the base are needed: comparing `a` and `b` directly would choose this operator
  // again and recurse without end.
  friend bool operator==(const ReviewReading& a, const ReviewReading& b) {
    using Base = std::optional<ReviewPolicy>;
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  // A missing policy equals no `ReviewPolicy`, not even a default one.
  friend bool operator==(const ReviewReading& a, const ReviewPolicy& b) { return a && *a == b; }
};
inline Result<void> json_read(json::Value value, ReviewReading& out) {
  // `emplace` puts a default policy in place before the read, so after a failure `out` holds a
  // value. Callers must go by the result and not by whether `out` is set.
  return json::read_value(value, out.emplace());  // null fails as no `ReviewPolicy`
}
// Null is written only for an unset value written on its own. `RunEvidence` leaves out the whole
// key instead, which matters because the reader refuses null.
inline void json_write(json::Writer& writer, const ReviewReading& value) {
  if (value) {
    json::write_value(writer, *value);
  } else {
    writer.null();
  }
}

struct RunEvidence {
  // Uses the wrapper and not a plain optional, so that the strict `json_read` above is chosen.
  ReviewReading review;
  std::vector<Author> authors;
  std::vector<SkippedCheck> skipped_checks;
  std::vector<GateReceipt> gates;
  // A count of its own beside `gates`, so the list's length plus this number gives the total only
  // if the code that drops receipts raises it.
  std::uint32_t gates_dropped = 0;
  std::string brief_note;
  friend bool operator==(const RunEvidence&, const RunEvidence&) = default;
};
constexpr auto json_schema(json::For<RunEvidence>) {
  using E = RunEvidence;
  // Each field is defaulted and left out at its default, so evidence with nothing gathered is
  // written as an empty object and reads back equal to a new `RunEvidence`.
  return json::record<E>("RunEvidence", json::defaulted("review", &E::review).omit_when_default(),
                         json::defaulted("authors", &E::authors).omit_when_default(),
                         json::defaulted("skippedChecks", &E::skipped_checks).omit_when_default(),
                         json::defaulted("gates", &E::gates).omit_when_default(),
                         json::defaulted("gatesDropped", &E::gates_dropped).omit_when_default(),
                         json::defaulted("briefNote", &E::brief_note).omit_when_default())
      .stored_array_form();
}

}  // namespace quorvel::workflow
