/*
 * Splits a run into hashed objects, trace rows and encoded attempts, and puts it back together. On
 * a write, encode_run_record builds the row and checkpoint forms, storing objects and traces as it
 * goes, and upsert_run_attempts then takes the checkpoint form to fill the attempts table. On a
 * read, run_id_and_attempts collects the encoded attempts, load_attempt_with_traces resolves or
 * blanks their heavy parts, and the records decoder turns the result into a WorkflowRun. Nothing
 * here begins or commits a transaction, so the caller's transaction has to span the writes that
 * belong together.
 */
#include "workflow/store/codec.h"

#include <array>
#include <map>

#include "base/hash.h"
#include "base/json_reader.h"
#include "base/text.h"

namespace quorvel::workflow::store {
namespace {

constexpr std::array<std::string_view, 3> kManifests = {"baseline", "routeBaseline",
                                                        "verifiedFiles"};
constexpr std::array<std::string_view, 3> kAttemptObjects = {"prompt", "result", "receipt"};

// Gives null for a non-object as well as for an absent member, so callers can look up without
// checking first. The reference points into `value` or at the shared static null, so it must not
// outlive `value` or a change to that member.
const Json& member_or_null(const Json& value, std::string_view key) {
  static const Json null;
  if (!value.is_object()) return null;
  const auto found = value.find(key);
  return found == value.end() ? null : *found;
}

// Other members beside "$object" are tolerated here; run_id_and_attempts adds a size check where
// that matters.
bool is_reference(const Json& value) {
  return value.is_object() && value.contains("$object") && value["$object"].is_string();
}

// Both forms are needed because the JSON library keeps parsed non-negative numbers as unsigned,
// but a number built from a signed integer as signed.
bool is_unsigned_integer(const Json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

bool has_text_id(const Json& value) {
  return value.is_object() && value.contains("id") && value["id"].is_string();
}

// The pointers refer to elements of `attempts`, so the vector must outlive the index and must not
// be resized. Entries without a text id are skipped, and of two entries with the same id the later
// one wins.
std::map<std::string, const Json*> index_by_id(const std::vector<Json>& attempts) {
  std::map<std::string, const Json*> index;
  for (const auto& attempt : attempts) {
    if (has_text_id(attempt)) index[attempt["id"].get<std::string>()] = &attempt;
  }
  return index;
}

// The manifests' stored forms: reused from the stored value when unchanged.
Result<void> encode_manifests(Connection& connection, Json& value, const Json* before,
                              const Json* stored) {
  for (const auto name : kManifests) {
    const std::string key(name);
    // A copy, because the member it comes from is erased or overwritten below.
    const Json fresh = member_or_null(value, key);
    // This manifest is left out of the stored value when it is null, while the other two are
    // stored as an explicit null.
    if (key == "verifiedFiles") {
      value.erase(key);
      if (fresh.is_null()) continue;
    }
    Json form;
    static const Json kNothing;
    const Json& kept = stored ? member_or_null(*stored, key) : kNothing;
    // The old form is kept only if the manifest equals the one read before and the stored form
    // agrees with it: both null, or a reference for a non-null value. If the stored form is
    // missing or is not a reference, the manifest is put again, which adds no second row when its
    // hash is already known.
    const bool reuse = before != nullptr && member_or_null(*before, key) == fresh &&
                       ((kept.is_null() && fresh.is_null()) ||
                        (!kept.is_null() && !fresh.is_null() && is_reference(kept)));
    form = reuse ? kept : QV_TRY(put_workflow_object(connection, fresh));
    value[key] = std::move(form);
  }
  return ok();
}

Result<Json> encode_attempt(Connection& connection, std::string_view run_id, Json attempt,
                            std::int64_t revision) {
  if (!has_text_id(attempt)) return fail("Attempt has no identity");
  const std::string id = attempt["id"].get<std::string>();
  for (const auto name : kAttemptObjects) {
    const std::string key(name);
    // An absent member becomes an explicit null, since null passes through put_workflow_object
    // unchanged.
    attempt[key] = QV_TRY(put_workflow_object(connection, member_or_null(attempt, key)));
  }
  const Json& events = member_or_null(attempt, "events");
  if (!events.is_array()) return fail("Attempt trace is not an array");
  // The array index is the event's sequence number. Events whose text has not changed add no row,
  // so going through the whole trace again writes just the differences.
  for (std::size_t i = 0; i < events.size(); ++i) {
    (void)QV_TRY(write_attempt_trace(connection, run_id, id, static_cast<std::int64_t>(i), revision,
                                     events[i]));
  }
  // Taken before the assignment below, which replaces the array that `events` refers to.
  const auto last = events.empty() ? std::nullopt : trace_event_kind(&events.back());
  attempt["events"] =
      Json{{"count", events.size()}, {"last", last ? Json(*last) : Json()}, {"revision", revision}};
  return attempt;
}

// Rebuilds the trace as it stood at the reference's revision. If sequence 3 was written at
// revisions 5 and 9, a reference with revision 7 gets the text from revision 5. Events at or past
// the reference's count are left out even if rows for them exist.
Result<Json> read_trace(Connection& connection, std::string_view run_id,
                        std::string_view attempt_id, const Json& reference) {
  const Json& revision = member_or_null(reference, "revision");
  if (!reference.is_object() || !is_unsigned_integer(revision))
    return fail("Trace has no revision");
  const Json& count = member_or_null(reference, "count");
  if (!is_unsigned_integer(count)) return fail("Trace has no count");
  const auto wanted = count.get<std::uint64_t>();
  auto query = QV_TRY(connection.prepare(
      "SELECT state FROM traces t WHERE run_id=?1 AND attempt_id=?2 AND sequence<?3 AND "
      "revision=(SELECT MAX(revision) FROM traces p WHERE p.run_id=t.run_id AND "
      "p.attempt_id=t.attempt_id AND p.sequence=t.sequence AND p.revision<=?4) ORDER BY "
      "sequence"));
  // SQLite integers are signed 64-bit, so larger unsigned values are capped instead of turning
  // negative.
  const auto clamp = [](std::uint64_t v) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX));
  };
  query.bind(1, run_id)
      .bind(2, attempt_id)
      .bind(3, clamp(wanted))
      .bind(4, clamp(revision.get<std::uint64_t>()));
  Json events = Json::array();
  while (QV_TRY(query.step())) {
    events.push_back(QV_TRY(parse_stored_json(query.column_text(0))));
  }
  // A gap shows up as a short result: a count of 4 with rows for 0, 1 and 3 gives three events and
  // fails.
  if (events.size() != wanted) return fail("Workflow trace is incomplete");
  return events;
}

}  // namespace

// Invalid UTF-8 is written as the replacement character instead of throwing. Hashes and change
// checks compare this text, so a change to the format would make unchanged values look new and
// stored hashes fail to match.
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string workflow_value_hash(const Json& value) { return hash::sha256_hex(json_text(value)); }

Result<Json> put_workflow_object(Connection& connection, const Json& value) {
  if (value.is_null()) return value;
  const std::string text = json_text(value);
  const std::string hash = hash::sha256_hex(text);
  // The hash is the key, so putting the same text again is ignored and yields the same reference.
  auto insert =
      QV_TRY(connection.prepare("INSERT OR IGNORE INTO objects(hash,value) VALUES (?,?)"));
  insert.bind(1, hash).bind(2, text);
  QV_TRY_VOID(insert.run());
  return Json{{"$object", hash}};
}

// Parses a second time just to obtain a message. The general sentence covers text that this reader
// accepts although the first parser refused it.
Error unparsable_text(std::string_view raw) {
  auto document = json::parse_document(raw);
  return document ? Error::message("the text is not valid JSON") : document.error();
}

Result<Json> parse_stored_json(std::string_view raw) {
  // With exceptions turned off, a parse failure comes back as a discarded value, which has to be
  // tested before use.
  Json value = Json::parse(raw, nullptr, false);
  if (value.is_discarded()) return fail(unparsable_text(raw));
  return value;
}

Result<Json> load_workflow_object(Connection& connection, const Json& value) {
  if (value.is_null()) return value;
  if (!is_reference(value)) return fail("Invalid evidence reference");
  const std::string hash = value["$object"].get<std::string>();
  auto read = connection.prepare("SELECT value FROM objects WHERE hash=?");
  // A failed prepare, a failed step and an absent row share one sentence; the first two also carry
  // the database error as cause.
  if (!read) return fail(Error::with_cause("Workflow evidence is missing", read.error()));
  read->bind(1, hash);
  auto found = read->step();
  if (!found) return fail(Error::with_cause("Workflow evidence is missing", found.error()));
  if (!*found) return fail("Workflow evidence is missing");
  const std::string text = read->column_text(0);
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) {
    return fail(Error::with_cause("Workflow evidence is unreadable", unparsable_text(text)));
  }
  // The hash is taken over the parsed value written out again, not over the raw column text. The
  // check therefore relies on json_text giving the same text after a round trip.
  if (workflow_value_hash(parsed) != hash) {
    return fail("Workflow evidence failed its integrity check");
  }
  return parsed;
}

// A null pointer gives no kind at all, whereas an event without a text "kind" gives "event". With
// kind "call" and tool "grep" the result is "call grep".
std::optional<std::string> trace_event_kind(const Json* event) {
  if (event == nullptr) return std::nullopt;
  const Json& kind = member_or_null(*event, "kind");
  const Json& tool = member_or_null(*event, "tool");
  std::string label = kind.is_string() ? kind.get<std::string>() : "event";
  if (tool.is_string()) label += " " + tool.get<std::string>();
  return std::string(text::trim(label));
}

Result<std::string> latest_trace_state(Connection& connection, std::string_view run_id,
                                       std::string_view attempt_id, std::int64_t sequence,
                                       std::int64_t revision) {
  auto newest = QV_TRY(connection.prepare(
      "SELECT state FROM traces WHERE run_id=?1 AND attempt_id=?2 AND sequence=?3 AND "
      "revision<=?4 ORDER BY revision DESC LIMIT 1"));
  newest.bind(1, run_id).bind(2, attempt_id).bind(3, sequence).bind(4, revision);
  // An absent row is reported as an error with the text kNoRows, which write_attempt_trace
  // compares against to tell it from a real failure.
  if (!QV_TRY(newest.step())) return fail(std::string(kNoRows));
  return newest.column_text(0);
}

Result<bool> write_attempt_trace(Connection& connection, std::string_view run_id,
                                 std::string_view attempt_id, std::int64_t sequence,
                                 std::int64_t revision, const Json& event) {
  const std::string text = json_text(event);
  auto visible = latest_trace_state(connection, run_id, attempt_id, sequence, revision);
  if (visible && *visible == text) return false;
  // Only the missing-row error leads on to the insert; any other read failure is passed up, so a
  // broken read is not taken for a new event.
  if (!visible && visible.error().text() != kNoRows) return fail(visible.error());
  auto insert = QV_TRY(connection.prepare(
      "INSERT INTO traces(run_id,attempt_id,sequence,revision,state) VALUES (?,?,?,?,?)"));
  insert.bind(1, run_id).bind(2, attempt_id).bind(3, sequence).bind(4, revision).bind(5, text);
  QV_TRY_VOID(insert.execute());
  return true;
}

Result<StoredForms> encode_run_record(Connection& connection, const Json& run, const Json* before,
                                      const Json* stored) {
  if (!has_text_id(run)) return fail("Run has no identity");
  const std::string run_id = run["id"].get<std::string>();
  const Json& revision_value = member_or_null(run, "revision");
  // A revision that is absent or not an integer is encoded as 0.
  const std::int64_t revision =
      revision_value.is_number_integer() ? revision_value.get<std::int64_t>() : 0;
  Json value = run;
  QV_TRY_VOID(encode_manifests(connection, value, before, stored));

  std::vector<Json> stored_attempts;
  // Stored attempts are needed only for reuse, so they are loaded only when both the earlier run
  // and its stored value are given.
  if (before != nullptr && stored != nullptr) {
    stored_attempts = QV_TRY(run_id_and_attempts(connection, *stored));
  }
  // The index points into `stored_attempts`, which therefore has to stay in place until the loop
  // below is done.
  const auto stored_index = index_by_id(stored_attempts);
  std::map<std::string, const Json*> before_index;
  if (before != nullptr) {
    const Json& listed = member_or_null(*before, "attempts");
    if (listed.is_array()) {
      for (const auto& attempt : listed) {
        if (has_text_id(attempt)) before_index[attempt["id"].get<std::string>()] = &attempt;
      }
    }
  }

  if (!value.contains("attempts") || !value["attempts"].is_array()) {
    return fail("Run attempts are missing");
  }
  Json attempts = std::move(value["attempts"]);
  Json encoded = Json::array();
  Json ids = Json::array();
  for (auto& attempt : attempts) {
    if (has_text_id(attempt) && !before_index.empty()) {
      const std::string id = attempt["id"].get<std::string>();
      const auto previous = before_index.find(id);
      const auto kept = stored_index.find(id);
      // Reuse needs the attempt to equal its earlier self and its encoded form to be at hand. The
      // copied form keeps its old trace revision: an attempt last changed at revision 4 still says
      // 4 when the run is saved at 9, and that reads correctly because no later rows were written
      // for it.
      if (previous != before_index.end() && *previous->second == attempt &&
          kept != stored_index.end()) {
        encoded.push_back(*kept->second);
        ids.push_back(id);
        continue;
      }
    }
    // The attempt is moved from here, so its id is taken from the encoded form afterwards.
    Json form = QV_TRY(encode_attempt(connection, run_id, std::move(attempt), revision));
    ids.push_back(form["id"]);
    encoded.push_back(std::move(form));
  }
  // The checkpoint carries the encoded attempts themselves, so it keeps each
  // attempt as it stood at that revision; the row lists them by id.
  value["attempts"] = std::move(encoded);
  // Braced initialisers are evaluated left to right, so the row gets its copy before `value` is
  // moved into the checkpoint.
  StoredForms forms{value, std::move(value)};
  forms.row["attempts"] = std::move(ids);
  return forms;
}

Result<void> upsert_run_attempts(Connection& connection, std::string_view run_id,
                                 const Json& checkpoint) {
  const Json& attempts = member_or_null(checkpoint, "attempts");
  if (!attempts.is_array()) return fail("Missing encoded attempts");
  // A conflict updates only the state, so an existing row keeps the position it was first inserted
  // with. The WHERE clause turns an identical state into no write.
  auto upsert =
      QV_TRY(connection.prepare("INSERT INTO attempts(run_id,id,position,state) VALUES (?,?,?,?) "
                                "ON CONFLICT(run_id,id) DO UPDATE SET state=excluded.state "
                                "WHERE attempts.state!=excluded.state"));
  std::int64_t position = 0;
  for (const auto& attempt : attempts) {
    if (!has_text_id(attempt)) return fail("Missing encoded attempt ID");
    upsert.bind(1, run_id)
        .bind(2, attempt["id"].get<std::string>())
        .bind(3, position++)
        .bind(4, json_text(attempt));
    QV_TRY_VOID(upsert.run());
    QV_TRY_VOID(upsert.reset());
  }
  return ok();
}

// An entry may be a bare object reference, an encoded attempt or an id to look up in the attempts
// table. An id gives the attempt as that table holds it now, whereas an encoded attempt gives it
// as it was when the value was written.
Result<std::vector<Json>> run_id_and_attempts(Connection& connection, const Json& value) {
  if (!has_text_id(value)) return fail("Run has no identity");
  const Json& listed = member_or_null(value, "attempts");
  if (!listed.is_array()) return fail("Run has no attempts");
  const std::string run_id = value["id"].get<std::string>();
  std::vector<Json> attempts;
  attempts.reserve(listed.size());
  std::optional<Statement> read;
  for (const auto& entry : listed) {
    // The size check separates a bare reference from an encoded attempt, which has further members
    // such as its id.
    if (is_reference(entry) && entry.size() == 1) {
      // A checkpoint written by an earlier version: the attempt as an object.
      attempts.push_back(QV_TRY(load_workflow_object(connection, entry)));
      continue;
    }
    if (!entry.is_string()) {
      attempts.push_back(entry);  // a checkpoint's encoded attempt
      continue;
    }
    // Prepared at the first id, so a value that carries its attempts itself never needs the
    // statement.
    if (!read) {
      auto prepared = connection.prepare("SELECT state FROM attempts WHERE run_id=? AND id=?");
      if (!prepared)
        return fail(Error::with_cause("Workflow attempt is missing", prepared.error()));
      read.emplace(std::move(*prepared));
    }
    read->bind(1, run_id).bind(2, entry.get<std::string>());
    auto found = read->step();
    if (!found) return fail(Error::with_cause("Workflow attempt is missing", found.error()));
    if (!*found) return fail("Workflow attempt is missing");
    attempts.push_back(QV_TRY(parse_stored_json(read->column_text(0))));
    // The statement is reset so that the next id can be bound to it.
    QV_TRY_VOID(read->reset());
  }
  return attempts;
}

Result<Json> load_attempt_with_traces(Connection& connection, std::string_view run_id,
                                      const Json& encoded, bool hydrate) {
  if (!has_text_id(encoded)) return fail("Attempt has no identity");
  Json attempt = encoded;
  for (const auto name : kAttemptObjects) {
    const std::string key(name);
    if (!attempt.contains(key) || attempt[key].is_null()) continue;
    if (hydrate) {
      attempt[key] = QV_TRY(load_workflow_object(connection, attempt[key]));
    } else {
      // Without hydration the prompt becomes an empty text and the other objects null. Members
      // that were absent or null have already been passed over and stay as they were.
      attempt[key] = key == "prompt" ? Json("") : Json();
    }
  }
  if (!hydrate) {
    attempt["events"] = Json::array();
  } else {
    attempt["events"] = QV_TRY(read_trace(connection, run_id, attempt["id"].get<std::string>(),
                                          member_or_null(encoded, "events")));
  }
  return attempt;
}

Result<WorkflowRun> hydrate_workflow_run(Connection& connection, const Json& stored,
                                         ReadForm form) {
  if (!has_text_id(stored)) return fail("Run has no identity");
  const std::string run_id = stored["id"].get<std::string>();
  const std::vector<Json> encoded = QV_TRY(run_id_and_attempts(connection, stored));
  Json value = stored;
  for (const auto name : kManifests) {
    const std::string key(name);
    value[key] = form == ReadForm::hydrated
                     ? QV_TRY(load_workflow_object(connection, member_or_null(stored, key)))
                     : Json();
  }
  std::vector<WorkflowAttempt> attempts;
  attempts.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    bool hydrate = form == ReadForm::hydrated;
    // Of three attempts, settling can hydrate only the third, and only while its status is
    // "running"; the first two stay light.
    if (form == ReadForm::settling && i + 1 == encoded.size()) {
      hydrate = member_or_null(encoded[i], "status") == "running";
    }
    const Json attempt = QV_TRY(load_attempt_with_traces(connection, run_id, encoded[i], hydrate));
    attempts.push_back(QV_TRY(decode_workflow_attempt(attempt)));
  }
  // The stored list holds ids or encoded attempts, so it is emptied before decoding, and the
  // separately decoded attempts are attached afterwards.
  value["attempts"] = Json::array();
  WorkflowRun run = QV_TRY(decode_workflow_run(value));
  run.attempts = std::move(attempts);
  return run;
}

Result<WorkflowRun> decode_run_metadata(const Json& stored) {
  if (!has_text_id(stored)) return fail("Run has no identity");
  Json value = stored;
  // The stored references are replaced by null, so the decoder sees empty manifests and no object
  // has to be read.
  for (const auto name : kManifests) value[std::string(name)] = Json();
  value["attempts"] = Json::array();
  return decode_workflow_run(value);
}

Result<Json> hydrate_stored_run(Connection& connection, const Json& stored, ReadForm form) {
  // Goes through WorkflowRun and back, so a record the decoder refuses fails here as well.
  return serialize_workflow_run(QV_TRY(hydrate_workflow_run(connection, stored, form)));
}

}  // namespace quorvel::workflow::store
