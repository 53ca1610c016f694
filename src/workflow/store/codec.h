// The object codec: how a run is split into rows when a transaction writes it
// and rebuilt when one reads it.
//
//  - the `runs` row holds the stored run value: the run with each attempt
//    replaced by its id and the manifests ("baseline", "routeBaseline",
//    "verifiedFiles") by object references {"$object": hash};
//  - each `attempts` row holds an encoded attempt: "prompt", "result" and
//    "receipt" as object references, "events" as a trace reference
//    {"count", "last", "revision"};
//  - `traces` holds each event once per revision at which its text changed;
//  - `objects` holds every large value once, by the SHA-256 of its text;
//  - a checkpoint (`events` row) holds the run with the encoded attempts
//    themselves, so it keeps every attempt as it stood then (checkpoints of
//    earlier versions hold each as an object reference; both read the same).
//
// Plain logic over JSON values and the caller's connection and transaction;
// no state of its own. Threads: as the store (blocking pool).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "workflow/records/workflow_run.h"
#include "workflow/store/sqlite_connection.h"

namespace quorvel::workflow::store {

using Json = nlohmann::json;

// Compact text of a JSON value (members in byte order); the form every
// stored text and hash uses.
std::string json_text(const Json& value);
// Lower-hex SHA-256 of the value's text.
std::string workflow_value_hash(const Json& value);

// Null stays null and stores nothing; any other value is stored once under
// its hash and replaced by its reference.
Result<Json> put_workflow_object(Connection& connection, const Json& value);
// A stored text that did not parse as JSON: the JSON reader's own message.
Error unparsable_text(std::string_view raw);
// A stored text as JSON; one that does not parse fails with that message.
Result<Json> parse_stored_json(std::string_view raw);
// Resolves a reference (null stays null), checking the hash of what it
// reads; anything else is "Invalid evidence reference".
Result<Json> load_workflow_object(Connection& connection, const Json& value);

// "kind" (else "event") and "tool" joined by a space, trimmed.
std::optional<std::string> trace_event_kind(const Json* event);
// The text of one place of an attempt's trace as of `revision`: its newest
// row at or below it (`kNoRows` without one).
Result<std::string> latest_trace_state(Connection& connection, std::string_view run_id,
                                       std::string_view attempt_id, std::int64_t sequence,
                                       std::int64_t revision);
// Writes the event's text unless the newest row at or below `revision`
// already holds exactly it; whether a row was written.
Result<bool> write_attempt_trace(Connection& connection, std::string_view run_id,
                                 std::string_view attempt_id, std::int64_t sequence,
                                 std::int64_t revision, const Json& event);

struct StoredForms {
  Json row;         // "attempts" lists the attempt ids
  Json checkpoint;  // "attempts" holds the encoded attempts, in order
};
// Encodes the run after a change. `before` is the run as the transaction
// read it and `stored` its stored value as read (both absent for a new
// run): unchanged manifests and attempts are then copied from `stored`
// without writing anything.
Result<StoredForms> encode_run_record(Connection& connection, const Json& run, const Json* before,
                                      const Json* stored);
// Writes the `attempts` rows from a checkpoint value's encoded attempts
// ("Missing encoded attempts", "Missing encoded attempt ID"); rewrites a row
// only when its text changed and never deletes.
Result<void> upsert_run_attempts(Connection& connection, std::string_view run_id,
                                 const Json& checkpoint);

// The encoded attempts of a stored run value or checkpoint value, in order.
Result<std::vector<Json>> run_id_and_attempts(Connection& connection, const Json& value);

enum class ReadForm {
  hydrated,  // objects resolved, traces read
  light,     // metadata: empty prompt, no result, receipt or events, no manifests
  settling,  // light, but a running last attempt hydrated
};
Result<Json> load_attempt_with_traces(Connection& connection, std::string_view run_id,
                                      const Json& encoded, bool hydrate);
// Rebuilds a run from its stored run value (or a checkpoint value) and reads
// it as a `WorkflowRun`; gives the run's JSON (a failure to read is the
// reader's sentence).
Result<Json> hydrate_stored_run(Connection& connection, const Json& stored, ReadForm form);
Result<WorkflowRun> hydrate_workflow_run(Connection& connection, const Json& stored, ReadForm form);
// A stored run value read as a `WorkflowRun` without its attempts or
// manifests (both left empty); the value's attempt ids are the caller's.
Result<WorkflowRun> decode_run_metadata(const Json& stored);

}  // namespace quorvel::workflow::store
