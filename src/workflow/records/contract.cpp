/*
 * Turns contracts, seats, workflow definitions and issues into JSON and back, and fingerprints
 * them by hashing their compact text. Reading runs through field schemas, and a seat first lands
 * in a private reading type where old provider names are replaced. Writing takes its own path: a
 * contract is written key by key, seats through the header's schema, and the definition hash
 * builds a separate array that leaves out the name and title. The hashes cover exact text, so a
 * change to key order, omitted defaults or array positions changes the fingerprint of unchanged
 * values.
 */
#include "workflow/records/contract.h"

#include <fmt/format.h>

#include <array>

#include "base/hash.h"
#include "base/json_codec.h"

namespace quorvel::workflow {
namespace {

// Used for reading only. The writer for `Contract` lists its keys by hand, so a new field has to
// be added in both places if it is to survive a round trip.
constexpr auto kContractSchema =
    json::record<Contract>("Contract", json::required("goal", &Contract::goal),
                           json::required("route", &Contract::route),
                           json::required("allowed_paths", &Contract::allowed_paths),
                           json::required("frozen_paths", &Contract::frozen_paths),
                           json::required("verification", &Contract::verification),
                           json::defaulted("context_gaps", &Contract::context_gaps),
                           json::defaulted("implementation_notes", &Contract::implementation_notes),
                           json::optional("judge_effort", &Contract::judge_effort),
                           json::optional("worker_floor", &Contract::worker_floor),
                           json::defaulted("expect", &Contract::expect))
        .stored_array_form()
        .refusing_unknown_fields();

constexpr auto kIssueSchema =
    json::record<TriageIssue>("TriageIssue", json::required("reference", &TriageIssue::reference),
                              json::required("url", &TriageIssue::url),
                              json::required("title", &TriageIssue::title),
                              json::required("kind", &TriageIssue::kind))
        .stored_array_form()
        .refusing_unknown_fields();

constexpr std::pair<Effort, std::string_view> kEffortWords[] = {
    {Effort::kLow, "low"},     {Effort::kMedium, "medium"}, {Effort::kHigh, "high"},
    {Effort::kXhigh, "xhigh"}, {Effort::kMax, "max"},       {Effort::kUltra, "ultra"}};
constexpr auto kThinkingSchema =
    json::string_enum<Effort>("Effort", kEffortWords).with_unit_map_form();

// A seat's thinking as read: a name, or a map of one name to null.
struct Thinking {
  Effort effort = Effort::kLow;
};
Result<void> json_read(json::Value value, Thinking& out) {
  return kThinkingSchema.read(value, out.effort);
}
void json_write(json::Writer& writer, const Thinking& thinking) {
  kThinkingSchema.write(writer, thinking.effort);
}

// The fields of a seat as read, before the provider aliases.
struct SeatReading {
  std::string provider;
  std::string model;
  std::optional<Thinking> thinking;
  bool fast = false;
};
// Must list the same fields in the same order as `seat_schema`, because the array form matches
// values by position. It differs in how "thinking" is read, and it serves reading alone, so it
// needs no rule for leaving out `fast`.
constexpr auto kSeatReadingSchema =
    json::record<SeatReading>("Seat", json::required("provider", &SeatReading::provider),
                              json::required("model", &SeatReading::model),
                              json::optional("thinking", &SeatReading::thinking),
                              json::defaulted("fast", &SeatReading::fast))
        .trailing_optional_may_be_left_off();

// A stored run's records name a too long array form as a parsed value reads.
template <typename Schema>
Schema as_read_here(const Schema& schema) {
  // The question is asked on each read, so one constant schema serves stored runs and other input
  // alike.
  return reading_stored_run() ? schema.long_arrays_expect_fewer_elements() : schema;
}

// The nine-seat array: root, plan, critic, escalate, worker, workerUi,
// workerTerminal, retry, judge.
void write_seat_array(json::Writer& writer, const WorkflowSpec& spec) {
  writer.begin_array();
  const auto optional_seat = [&](const std::optional<Seat>& seat) {
    if (seat) {
      json::write_value(writer, *seat);
    } else {
      // An unset seat still takes its place as null. If it were dropped, a spec with only a critic
      // and one with the same seat only as escalate would give the same array and so the same
      // hash.
      writer.null();
    }
  };
  json::write_value(writer, spec.root);
  json::write_value(writer, spec.plan);
  optional_seat(spec.critic);
  optional_seat(spec.escalate);
  json::write_value(writer, spec.worker);
  optional_seat(spec.worker_ui);
  optional_seat(spec.worker_terminal);
  json::write_value(writer, spec.retry);
  json::write_value(writer, spec.judge);
  writer.end_array();
}

}  // namespace

Result<void> json_read(json::Value value, Seat& out) {
  // Reading into a local first means that a failed read returns before `out` is touched.
  SeatReading read;
  QV_TRY_VOID(as_read_here(kSeatReadingSchema).read(value, read));
  out.provider = std::move(read.provider);
  out.model = std::move(read.model);
  // Clears a value `out` may hold from before, so a seat read without thinking ends up with none.
  out.thinking.reset();
  if (read.thinking) out.thinking = read.thinking->effort;
  out.fast = read.fast;
  // Only an exact match is replaced; other provider names pass through as given. Since this
  // happens on reading, a seat stored under the old name and one under the new name compare equal
  // and hash alike.
  if (out.provider == "openai-codex") {
    out.provider = "openai";
  } else if (out.provider == "google-antigravity") {
    out.provider = "google";
  }
  return ok();
}

void json_write(json::Writer& writer, const Seat& seat) { seat_schema().write(writer, seat); }

Result<void> json_read(json::Value value, WorkflowSpec& out) {
  return as_read_here(workflow_spec_schema()).read(value, out);
}

void json_write(json::Writer& writer, const WorkflowSpec& spec) {
  workflow_spec_schema().write(writer, spec);
}

// A contract or an issue names the key it refuses, also when the planner's
// reply or a start gives it.
Result<void> json_read(json::Value value, Contract& out) {
  // Has to stay a named local: it must live until the read below has finished.
  const json::NamedKeys named;
  return kContractSchema.read(value, out);
}

// The order of the calls here is the order of the keys in the hashed text. `judge_effort` and
// `worker_floor` are not written, so two contracts that differ only in them are unequal but share
// a hash.
void json_write(json::Writer& writer, const Contract& contract) {
  writer.begin_object();
  writer.key("goal");
  writer.string(contract.goal);
  writer.key("route");
  writer.string(contract.route);
  const auto texts = [&](std::string_view key, const std::vector<std::string>& list) {
    writer.key(key);
    json::write_value(writer, list);
  };
  texts("allowed_paths", contract.allowed_paths);
  texts("frozen_paths", contract.frozen_paths);
  texts("verification", contract.verification);
  texts("context_gaps", contract.context_gaps);
  writer.key("implementation_notes");
  writer.string(contract.implementation_notes);
  // A contract that expects a pass ends after "implementation_notes", so it hashes the same
  // whether its input said "pass" or had no "expect" key.
  if (contract.expect == Expect::fail) {
    writer.key("expect");
    writer.string("fail");
  }
  writer.end_object();
}

Result<void> json_read(json::Value value, TriageIssue& out) {
  const json::NamedKeys named;
  return kIssueSchema.read(value, out);
}

void json_write(json::Writer& writer, const TriageIssue& issue) {
  kIssueSchema.write(writer, issue);
}

// The pointers refer into `spec`, so the list must not outlive it, and changing the spec's
// reviewers or optional seats can leave them dangling.
std::vector<LabelledSeat> list_workflow_seats(const WorkflowSpec& spec) {
  std::vector<LabelledSeat> seats;
  // Takes the optional by reference and points at the seat inside it. Passing a plain `Seat` would
  // build a temporary optional and store a pointer to it, which is why the required seats are
  // pushed directly.
  const auto add = [&](std::string label, const std::optional<Seat>& seat) {
    if (seat) seats.push_back({std::move(label), &*seat});
  };
  seats.push_back({"root", &spec.root});
  seats.push_back({"plan", &spec.plan});
  add("critic", spec.critic);
  add("adjudicator", spec.adjudicator);
  add("escalate", spec.escalate);
  seats.push_back({"worker", &spec.worker});
  add("worker (ui)", spec.worker_ui);
  add("worker (terminal)", spec.worker_terminal);
  seats.push_back({"retry", &spec.retry});
  seats.push_back({"judge", &spec.judge});
  for (std::size_t i = 0; i < spec.reviewers.size(); ++i) {
    // Labels count from one: `reviewers[0]` becomes "reviewer 1".
    seats.push_back({fmt::format("reviewer {}", i + 1), &spec.reviewers[i]});
  }
  return seats;
}

std::string workflow_definition_hash(const WorkflowSpec& spec) {
  std::string text;
  text.reserve(128);
  // The writer fills `text`, which is complete only after the closing `end_array`. It starts as
  // ["workflow-v1",2,[ and the seats follow.
  json::Writer writer(text);
  writer.begin_array();
  writer.string("workflow-v1");
  writer.unsigned_integer(2);
  write_seat_array(writer, spec);
  // With neither reviewers nor a second judge the text ends after the nine seats. The marker words
  // keep the added parts distinct from each other.
  if (spec.second_judge || !spec.reviewers.empty()) {
    writer.string("panel");
    json::write_value(writer, spec.reviewers);
    json::write_value(writer, spec.adjudicator);
    if (spec.second_judge) {
      writer.string("second-judge");
      json::write_value(writer, *spec.second_judge);
    }
  }
  writer.end_array();
  return hash::sha256_hex(text);
}

std::string contracts_hash(const std::vector<Contract>& contracts) {
  // Hashes the whole list, so the order of the contracts counts, and a list of one does not hash
  // like that contract alone.
  return hash::sha256_hex(json::write(contracts));
}

std::string contract_hash(const Contract& contract) {
  return hash::sha256_hex(compact_contract(contract));
}

std::string compact_contract(const Contract& contract) { return json::write(contract); }
std::string compact_seat(const Seat& seat) { return json::write(seat); }

}  // namespace quorvel::workflow
