// The records the coworker service sends: a coworker with its rules,
// check-in schedule, pending counts and model; its tasks, hand-off, secrets,
// approvals, open items, routines and activity. Each is read strictly from
// the service's reply (unknown keys dropped, required keys refused when
// missing or of the wrong type, null only where the record allows it) and
// written to the interface with every key, in its declared order, absent
// values as null.
//
// Threads: any; pure values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"

namespace quorvel::coworkers {

// A number the service must give, held as a double: unlike a plain double,
// which reads null as NaN, null is refused ("invalid type: null, expected
// f64"); written as a JSON number, a value that is not finite as null.
struct ServiceNumber {
  // A whole number above 2^53 may be rounded, as a double cannot hold each one exactly.
  double value = 0;
  friend bool operator==(const ServiceNumber&, const ServiceNumber&) = default;
};
// Accepts only a JSON number: 3 gives 3.0, while null or "3" returns the type error and leaves out
// untouched. The check must stay ahead of as_double so that null never becomes a value.
inline Result<void> json_read(json::Value value, ServiceNumber& out) {
  if (!value.is_number()) return std::unexpected(json::invalid_type(value, "f64"));
  out.value = value.as_double();
  return {};
}
// Writes the number itself, not an object around it, so the interface sees the same shape as the
// reply.
inline void json_write(json::Writer& writer, const ServiceNumber& in) { writer.floating(in.value); }

// The words are kept as plain text and not compared with allow, ask and block; check_rules does
// that only for what the interface sends. A word this program does not know therefore still reads.
struct CoworkerRules {
  std::string edit_files;
  std::string run_commands;
  std::string read_web;
  std::string drive_browser;
  std::string use_apps;
  std::string message_coworkers;
  std::string schedule_routines;
  std::string start_tasks;
};
// The For tag lets argument-dependent lookup find this function, so it must stay in the record's
// namespace, and its deduced return type means the body must be visible wherever it is used. The
// strings are the service's own spelling: change one and a required key counts as missing. The
// same holds for the schemas below.
constexpr auto json_schema(json::For<CoworkerRules>) {
  using R = CoworkerRules;
  // All eight rules are required, so a reply with seven is refused instead of showing a rule as an
  // empty word.
  return json::record<R>("CoworkerRules", json::required("editFiles", &R::edit_files),
                         json::required("runCommands", &R::run_commands),
                         json::required("readWeb", &R::read_web),
                         json::required("driveBrowser", &R::drive_browser),
                         json::required("useApps", &R::use_apps),
                         json::required("messageCoworkers", &R::message_coworkers),
                         json::required("scheduleRoutines", &R::schedule_routines),
                         json::required("startTasks", &R::start_tasks))
      .without_array_form();
}

// The hours and the daily count are read as the service gives them; the limits in check_check_in
// apply to outgoing patches, not here.
struct CoworkerCheckIn {
  bool enabled = false;
  std::uint32_t every_hours = 0;
  // The two quiet bounds are read independently, so one may be set without the other and code
  // using them must handle that.
  std::optional<std::string> quiet_start;
  std::optional<std::string> quiet_end;
  std::string timezone;
  std::uint32_t max_per_day = 0;
};
constexpr auto json_schema(json::For<CoworkerCheckIn>) {
  using C = CoworkerCheckIn;
  return json::record<C>("CoworkerCheckIn", json::required("enabled", &C::enabled),
                         json::required("everyHours", &C::every_hours),
                         json::optional("quietStart", &C::quiet_start),
                         json::optional("quietEnd", &C::quiet_end),
                         json::required("timezone", &C::timezone),
                         json::required("maxPerDay", &C::max_per_day))
      .without_array_form();
}

// Both parts may be left out: an empty object reads as 0 approvals and no hand-off.
struct CoworkerPending {
  std::uint32_t approvals = 0;
  bool handoff = false;
};
constexpr auto json_schema(json::For<CoworkerPending>) {
  using P = CoworkerPending;
  return json::record<P>("CoworkerPending", json::defaulted("approvals", &P::approvals),
                         json::defaulted("handoff", &P::handoff))
      .without_array_form();
}

// Half a model is an error, not an absent one: {"provider":"a"} is refused for its missing
// modelId, while a null model in a Coworker reads as none.
struct CoworkerModel {
  std::string provider;
  std::string model_id;
};
constexpr auto json_schema(json::For<CoworkerModel>) {
  return json::record<CoworkerModel>("CoworkerModel",
                                     json::required("provider", &CoworkerModel::provider),
                                     json::required("modelId", &CoworkerModel::model_id))
      .without_array_form();
}

struct Coworker {
  std::string id;
  std::string project;
  std::string repo;
  std::string name;
  std::string job;
  // Null here refuses the whole coworker. A plain double would turn it into NaN and later write it
  // back as null.
  ServiceNumber created_at;
  std::string created_by;
  bool paused = false;
  CoworkerRules rules;
  CoworkerCheckIn check_in;
  CoworkerPending pending;
  // A missing key and a null both end as none and are written as null, so the interface cannot
  // tell them apart.
  std::optional<std::string> email;
  bool webhook = false;
  std::string status;
  std::optional<CoworkerModel> model;
  bool outside = false;
};
constexpr auto json_schema(json::For<Coworker>) {
  using C = Coworker;
  // The defaulted keys rest on the members' own initial values. A coworker sent without paused,
  // webhook or outside has them false, and one without status or createdBy has an empty text,
  // which code that compares the status must expect.
  return json::record<C>(
             "Coworker", json::required("id", &C::id), json::required("project", &C::project),
             json::required("repo", &C::repo), json::required("name", &C::name),
             json::required("job", &C::job), json::required("createdAt", &C::created_at),
             json::defaulted("createdBy", &C::created_by), json::defaulted("paused", &C::paused),
             json::required("rules", &C::rules), json::required("checkIn", &C::check_in),
             json::defaulted("pending", &C::pending), json::optional("email", &C::email),
             json::defaulted("webhook", &C::webhook), json::defaulted("status", &C::status),
             json::optional("model", &C::model), json::defaulted("outside", &C::outside))
      .without_array_form();
}

struct CoworkerTask {
  std::string id;
  std::string title;
  std::string prompt;
  std::string status;
  ServiceNumber requested_at;
  // May be null, unlike the request time: {"requestedAt":5,"settledAt":null} reads as 5 and none,
  // but a null requestedAt refuses the task.
  std::optional<double> settled_at;
  std::optional<std::string> answer;
  bool from_outside = false;
};
constexpr auto json_schema(json::For<CoworkerTask>) {
  using T = CoworkerTask;
  return json::record<T>(
             "CoworkerTask", json::required("id", &T::id), json::required("title", &T::title),
             json::required("prompt", &T::prompt), json::required("status", &T::status),
             json::required("requestedAt", &T::requested_at),
             json::optional("settledAt", &T::settled_at), json::optional("answer", &T::answer),
             json::defaulted("fromOutside", &T::from_outside))
      .without_array_form();
}

struct CoworkerHandoff {
  std::string id;
  std::string instructions;
  std::string live_url;
  ServiceNumber started_at;
};
constexpr auto json_schema(json::For<CoworkerHandoff>) {
  using H = CoworkerHandoff;
  // Nothing may be left out, so a hand-off that was read has its instructions and its live
  // address. CoworkerPending carries only a flag for it.
  return json::record<H>("CoworkerHandoff", json::required("id", &H::id),
                         json::required("instructions", &H::instructions),
                         json::required("liveUrl", &H::live_url),
                         json::required("startedAt", &H::started_at))
      .without_array_form();
}

// A secret as the service describes it: never its value.
struct CoworkerSecret {
  std::string name;
  std::string origin;
  std::string scheme;
  // May be absent whatever the scheme says. The rule that the "header" scheme needs a name is kept
  // by validate_secret_put on the way out and not checked again on reading.
  std::optional<std::string> header;
  ServiceNumber created_at;
};
// Unknown keys are dropped, so a value in the reply would not reach this record. Adding such a
// member here would also hand it to the interface, because every declared key is written.
constexpr auto json_schema(json::For<CoworkerSecret>) {
  using S = CoworkerSecret;
  return json::record<S>("CoworkerSecret", json::required("name", &S::name),
                         json::required("origin", &S::origin), json::required("scheme", &S::scheme),
                         json::optional("header", &S::header),
                         json::required("createdAt", &S::created_at))
      .without_array_form();
}

struct CoworkerApproval {
  std::string id;
  std::string tool;
  std::string summary;
  // Named apart from its key "class", which is a reserved word in C++.
  std::string action_class;
  // An approval without a task still reads, so look before using the id.
  std::optional<std::string> task_id;
  ServiceNumber created_at;
  std::optional<double> reminded_at;
  std::string status;
};
constexpr auto json_schema(json::For<CoworkerApproval>) {
  using A = CoworkerApproval;
  return json::record<A>(
             "CoworkerApproval", json::required("id", &A::id), json::required("tool", &A::tool),
             json::required("summary", &A::summary), json::required("class", &A::action_class),
             json::optional("taskId", &A::task_id), json::required("createdAt", &A::created_at),
             json::optional("remindedAt", &A::reminded_at), json::required("status", &A::status))
      .without_array_form();
}

struct CoworkerOpenItem {
  std::string id;
  std::string title;
  std::string note;
  std::optional<std::string> source_url;
  std::optional<double> check_after;
  std::string status;
  ServiceNumber created_at;
  ServiceNumber updated_at;
  bool from_outside = false;
};
constexpr auto json_schema(json::For<CoworkerOpenItem>) {
  using O = CoworkerOpenItem;
  // Both times are required, so even an item that was never changed must carry updatedAt. The note
  // may be left out and is then empty.
  return json::record<O>(
             "CoworkerOpenItem", json::required("id", &O::id), json::required("title", &O::title),
             json::defaulted("note", &O::note), json::optional("sourceUrl", &O::source_url),
             json::optional("checkAfter", &O::check_after), json::required("status", &O::status),
             json::required("createdAt", &O::created_at),
             json::required("updatedAt", &O::updated_at),
             json::defaulted("fromOutside", &O::from_outside))
      .without_array_form();
}

// A key that may be left out, where the service's null means left out too:
// both read as the type's empty value.
template <typename T>
struct NullAsEmpty {
  // The initial value serves a key that is left out, when json_read may not run at all; null is
  // handled there.
  T value{};
  friend bool operator==(const NullAsEmpty&, const NullAsEmpty&) = default;
};
template <typename T>
Result<void> json_read(json::Value value, NullAsEmpty<T>& out) {
  // Reset before the null check, so reading into a used record cannot leave the old value behind.
  // A value of the wrong type still fails in read_value.
  out.value = T{};
  if (value.is_null()) return {};
  return json::read_value(value, out.value);
}
// Writes the inner value bare, so a note that came as null goes out as "" and a null needsYou as
// false, never as null.
template <typename T>
void json_write(json::Writer& writer, const NullAsEmpty<T>& in) {
  json::write_value(writer, in.value);
}

// The run's time is a number, while the routine's own "at" below is text; the two are not
// interchangeable.
struct CoworkerRoutineRun {
  ServiceNumber at;
  std::string outcome;
  NullAsEmpty<std::string> note;
};
constexpr auto json_schema(json::For<CoworkerRoutineRun>) {
  using R = CoworkerRoutineRun;
  return json::record<R>("CoworkerRoutineRun", json::required("at", &R::at),
                         json::required("outcome", &R::outcome), json::defaulted("note", &R::note))
      .without_array_form();
}

struct CoworkerRoutine {
  std::string id;
  std::string name;
  std::string prompt;
  // Creating a routine demands exactly one of cron and at, but reading does not check this, so
  // code must cope with both or neither.
  std::optional<std::string> cron;
  std::optional<std::string> at;
  // Kept as raw JSON in the order of its keys and passed on without a look inside, so new parts of
  // a watch need no change here.
  std::optional<nlohmann::ordered_json> watch;
  bool enabled = false;
  // Absent or null is none, but a run that is there must be complete: one without an outcome
  // refuses the routine.
  std::optional<CoworkerRoutineRun> last_run;
  std::optional<double> next_run;
};
constexpr auto json_schema(json::For<CoworkerRoutine>) {
  using R = CoworkerRoutine;
  return json::record<R>("CoworkerRoutine", json::required("id", &R::id),
                         json::required("name", &R::name), json::required("prompt", &R::prompt),
                         json::optional("cron", &R::cron), json::optional("at", &R::at),
                         json::optional("watch", &R::watch), json::required("enabled", &R::enabled),
                         json::optional("lastRun", &R::last_run),
                         json::optional("nextRun", &R::next_run))
      .without_array_form();
}

struct CoworkerActivity {
  // Held as a double like the times, so sequence numbers are exact up to 2^53.
  ServiceNumber seq;
  ServiceNumber at;
  std::string kind;
  std::string title;
  std::optional<std::string> detail;
  std::optional<std::string> task_id;
  std::optional<std::string> approval_id;
  // Left out, null and false all read as false; only a true from the service sets it.
  NullAsEmpty<bool> needs_you;
  std::optional<std::string> from;
};
constexpr auto json_schema(json::For<CoworkerActivity>) {
  using A = CoworkerActivity;
  return json::record<A>(
             "CoworkerActivity", json::required("seq", &A::seq), json::required("at", &A::at),
             json::required("kind", &A::kind), json::required("title", &A::title),
             json::optional("detail", &A::detail), json::optional("taskId", &A::task_id),
             json::optional("approvalId", &A::approval_id),
             json::defaulted("needsYou", &A::needs_you), json::optional("from", &A::from))
      .without_array_form();
}

struct CoworkerActivityPage {
  // An empty list is a valid page, whereas a reply without the key is refused.
  std::vector<CoworkerActivity> items;
  // None when the service gives null or no key, so test for a value and not for 0.
  std::optional<double> next;
};
constexpr auto json_schema(json::For<CoworkerActivityPage>) {
  using P = CoworkerActivityPage;
  return json::record<P>("CoworkerActivityPage", json::required("items", &P::items),
                         json::optional("next", &P::next))
      .without_array_form();
}

}  // namespace quorvel::coworkers
