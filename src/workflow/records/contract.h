// A plan's contract, the seats and definition of a workflow, and the
// records of an issue run, as a run carries them; with the compact forms
// that fingerprints are computed over (keys in declared order, no spaces).
//
// `Contract`, `TriageIssue` and the start input (start_input.h) are closed
// records: an unknown key fails them. Pure values and functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "workflow/records/record_json.h"
#include "workflow/records/words.h"

namespace quorvel::workflow {

enum class Expect { pass, fail };
constexpr auto json_schema(json::For<Expect>) {
  return json::string_enum<Expect>("Expect", {{Expect::pass, "pass"}, {Expect::fail, "fail"}})
      .with_unit_map_form();
}

// One work package of a plan (snake_case keys).
struct Contract {
  std::string goal;
  std::string route;
  std::vector<std::string> allowed_paths;
  std::vector<std::string> frozen_paths;
  std::vector<std::string> verification;
  std::vector<std::string> context_gaps;
  std::string implementation_notes;
  // Read and never written back.
  std::optional<std::string> judge_effort;
  std::optional<std::string> worker_floor;
  Expect expect = Expect::pass;
  friend bool operator==(const Contract&, const Contract&) = default;
};
Result<void> json_read(json::Value value, Contract& out);
// The compact form: keys 1 to 7, then "expect" only when "fail".
void json_write(json::Writer& writer, const Contract& contract);

// A seat's model choice. Read from an object, or from an array of its
// values in field order whose trailing optional ones may be left off.
struct Seat {
  std::string provider;
  std::string model;
  std::optional<Effort> thinking;
  bool fast = false;
  friend bool operator==(const Seat&, const Seat&) = default;
};
constexpr auto seat_schema() {
  return json::record<Seat>("Seat", json::required("provider", &Seat::provider),
                            json::required("model", &Seat::model),
                            json::optional("thinking", &Seat::thinking),
                            json::defaulted("fast", &Seat::fast).omit_when_default())
      .trailing_optional_may_be_left_off();
}
// Read by the fields of `seat_schema`, "thinking" also as a one-member map
// ({"high": null}), with the providers' old names read as their new ones
// ("openai-codex" as "openai", "google-antigravity" as "google").
Result<void> json_read(json::Value value, Seat& out);
void json_write(json::Writer& writer, const Seat& seat);

// The workflow definition a run was started with; read from an object or,
// as a seat, from an array of its values in field order.
struct WorkflowSpec {
  std::string name;
  std::string title;
  Seat root;
  Seat plan;
  std::optional<Seat> critic;
  std::vector<Seat> reviewers;
  std::optional<Seat> adjudicator;
  std::optional<Seat> escalate;
  Seat worker;
  std::optional<Seat> worker_ui;
  std::optional<Seat> worker_terminal;
  Seat retry;
  Seat judge;
  std::optional<Seat> second_judge;
  friend bool operator==(const WorkflowSpec&, const WorkflowSpec&) = default;
};
constexpr auto workflow_spec_schema() {
  using S = WorkflowSpec;
  return json::record<S>(
             "WorkflowSpec", json::required("name", &S::name), json::required("title", &S::title),
             json::required("root", &S::root), json::required("plan", &S::plan),
             json::optional("critic", &S::critic), json::defaulted("reviewers", &S::reviewers),
             json::optional("adjudicator", &S::adjudicator).omit_when_none(),
             json::optional("escalate", &S::escalate), json::required("worker", &S::worker),
             json::optional("workerUi", &S::worker_ui),
             json::optional("workerTerminal", &S::worker_terminal),
             json::required("retry", &S::retry), json::required("judge", &S::judge),
             json::optional("secondJudge", &S::second_judge).omit_when_none())
      .trailing_optional_may_be_left_off();
}
Result<void> json_read(json::Value value, WorkflowSpec& out);
void json_write(json::Writer& writer, const WorkflowSpec& spec);

enum class IssueKind { bug, feature };
constexpr auto json_schema(json::For<IssueKind>) {
  return json::string_enum<IssueKind>("IssueKind",
                                      {{IssueKind::bug, "bug"}, {IssueKind::feature, "feature"}})
      .with_unit_map_form();
}

// The issue a run was started from.
struct TriageIssue {
  std::string reference;
  std::string url;
  std::string title;
  IssueKind kind = IssueKind::bug;
  friend bool operator==(const TriageIssue&, const TriageIssue&) = default;
};
Result<void> json_read(json::Value value, TriageIssue& out);
void json_write(json::Writer& writer, const TriageIssue& issue);

// The failing check that binds an issue run.
struct IssueBound {
  std::string command;
  std::vector<std::string> paths;
  friend bool operator==(const IssueBound&, const IssueBound&) = default;
};
constexpr auto json_schema(json::For<IssueBound>) {
  return json::record<IssueBound>("IssueBound", json::required("command", &IssueBound::command),
                                  json::required("paths", &IssueBound::paths))
      .stored_array_form();
}

// A labelled seat of a definition, for the checks that walk them all.
struct LabelledSeat {
  std::string label;
  const Seat* seat;
};
// root, plan, critic, adjudicator, escalate, worker, worker (ui),
// worker (terminal), retry, judge, then "reviewer N"; unset seats skipped.
std::vector<LabelledSeat> list_workflow_seats(const WorkflowSpec& spec);

// Lower-hex SHA-256 fingerprints of the compact forms.
std::string workflow_definition_hash(const WorkflowSpec& spec);
std::string contracts_hash(const std::vector<Contract>& contracts);
std::string contract_hash(const Contract& contract);

// The compact forms themselves.
std::string compact_contract(const Contract& contract);
std::string compact_seat(const Seat& seat);

}  // namespace quorvel::workflow
