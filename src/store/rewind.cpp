/*
 * Takes the last prompt and what followed it out of a session's stored history, then gives back
 * the session as it now stands. Control enters at `rewind_session_log`, which refuses while work
 * would be lost, stops the agent and has `LogRewrite` run under the log's lock. `LogRewrite`
 * passes over the log twice, prepares the new files beside a backup, and swaps in the native
 * conversation before the log. The id from `rewind_request_id` depends on the session and the
 * prompt's event id alone, so a repeated attempt recognises a native conversation that was already
 * moved back.
 */
#include "store/rewind.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/json_codec.h"
#include "base/state_file_read.h"
#include "base/text.h"
#include "base/time.h"
#include "store/first_prompt.h"
#include "store/log_file_writer.h"
#include "store/session_events.h"
#include "store/session_index_updates.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;
using events::AgentEvent;
using events::JsonValue;

constexpr std::string_view kContextFolder = "context";
constexpr std::string_view kRewindsFolder = "rewinds";

bool is_prompt(const AgentEvent& event) {
  return std::holds_alternative<events::payload::UserMessage>(event.payload);
}

bool is_rewind_request(const AgentEvent& event) {
  return std::holds_alternative<events::payload::SandboxRewindRequested>(event.payload);
}

std::optional<std::size_t> last_prompt_position(std::span<const AgentEvent> events) {
  // `at` stands one past the position being tested, so the unsigned index stops at 0 without
  // wrapping; an empty span gives none.
  for (std::size_t at = events.size(); at > 0; --at) {
    if (is_prompt(events[at - 1])) return at - 1;
  }
  return std::nullopt;
}

// The event that asks the sandboxed agent to drop its last prompt; `seq`
// follows the newest of the log before the cut, and `occurrence` counts the
// log's prompts of the same text, the rewound one included.
AgentEvent make_rewind_request(std::string_view session_id, const AgentEvent& prompt_event,
                               std::uint64_t newest_seq, std::uint64_t occurrence) {
  const auto& prompt = std::get<events::payload::UserMessage>(prompt_event.payload);
  events::payload::SandboxRewindRequested request;
  request.request_id = rewind_request_id(session_id, prompt_event.id);
  if (prompt.client_message_id) {
    request.client_message_id = prompt.client_message_id;
  } else {
    request.text = prompt.text;
  }
  // Text alone can be ambiguous: with the prompts "go", "fix", "go", the last has occurrence 2,
  // which tells it from the first "go".
  request.occurrence = occurrence;
  AgentEvent event =
      events::make_agent_event(std::string(session_id), events::HarnessKind::pi_sandbox(), request);
  // `newest_seq` takes in the events being cut as well. If the log runs to 9 and the prompt is 7,
  // the request gets 10, not 7, so the number of a removed event is not used again.
  event.seq = newest_seq + 1;
  return event;
}

// The pointer leads into `object` and holds only while that value lives unchanged. Null stands for
// both a missing key and a value that is no object, so callers can probe entries of unknown shape.
const JsonValue* member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

bool member_is_text(const JsonValue& object, std::string_view key, std::string_view text) {
  const JsonValue* value = member(object, key);
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Accepts three shapes: "role" or "type" being "user" on the entry itself, or "role" being "user"
// inside its "message" object.
bool is_native_user_message(const JsonValue& entry) {
  if (member_is_text(entry, "role", "user") || member_is_text(entry, "type", "user")) return true;
  const JsonValue* message = member(entry, "message");
  return message && member_is_text(*message, "role", "user");
}

bool carries_client_message_id(const JsonValue& entry, std::string_view client_message_id) {
  const JsonValue* message = member(entry, "message");
  return message && member_is_text(*message, "clientMessageId", client_message_id);
}

// Lines that do not parse, blank ones among them, are dropped, so an index here is not a line
// number. The rewind therefore appends to the original text instead of writing these entries back.
std::vector<JsonValue> parse_native_entries(std::string_view content) {
  std::vector<JsonValue> entries;
  while (!content.empty()) {
    std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    // A last line without a line feed is taken whole, and the view is then emptied, which ends the
    // loop.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto entry = json::read<JsonValue>(line)) entries.push_back(std::move(*entry));
  }
  return entries;
}

// The user message the rewind goes back before, walking the current branch
// from the newest entry through "parentId".
const JsonValue* find_rewound_message(const std::vector<JsonValue>& entries,
                                      const std::optional<std::string>& client_message_id) {
  std::map<std::string, const JsonValue*, std::less<>> by_id;
  for (const JsonValue& entry : entries) {
    const JsonValue* id = member(entry, "id");
    if (id && id->is_string() && !member_is_text(entry, "type", "session")) {
      // When an id occurs twice the later entry wins. Session entries are left out, so a walk
      // whose parent is one ends there. The pointers lead into `entries`, which must outlive the
      // result.
      by_id[id->get<std::string>()] = &entry;
    }
  }
  if (entries.empty()) return nullptr;
  const JsonValue* entry = &entries.back();
  // The step limit ends the walk when "parentId" links form a loop. For u1, a1, u2, a2, each the
  // child of the one before, the walk goes from a2 to u2 and stops there when no client id is
  // given; with an id it passes user messages that do not carry it.
  for (std::size_t step = 0; step < entries.size(); ++step) {
    if (!entry->is_object()) return nullptr;
    if (is_native_user_message(*entry) &&
        (!client_message_id || carries_client_message_id(*entry, *client_message_id))) {
      return entry;
    }
    const JsonValue* parent = member(*entry, "parentId");
    if (!parent || !parent->is_string()) return nullptr;
    auto found = by_id.find(parent->get_ref<const std::string&>());
    if (found == by_id.end()) return nullptr;
    entry = found->second;
  }
  return nullptr;
}

// Looks at the link itself, so a dangling symbolic link counts as existing. A missing file is an
// answer of false, while other errors, such as denied access, are passed on and not taken for
// absence.
Result<bool> path_exists(const fs::path& path) {
  std::error_code error;
  bool exists = fs::exists(fs::symlink_status(path, error));
  if (error && error != std::errc::no_such_file_or_directory) {
    return fail(Error::from_errno(error.value()));
  }
  return exists;
}

Result<void> copy_plain(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::copy_file(from, to, error);
  if (error) return fail(Error::from_errno(error.value()));
  return ok();
}

// The rename replaces the target in one step, so a reader sees the old file or the new one; both
// paths must be on one filesystem. The directory is synced afterwards because the rename is a
// change to the directory, not to the file.
Result<void> rename_over(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno(errno);
  return sync_parent_dir(to);
}

// The agent's own conversation, read as guardedly as the event log: only a
// regular file, and no longer than a log may be.
Result<std::string> read_text_file(const fs::path& path) {
  std::optional<std::string> bytes =
      QV_TRY(read_state_file_bytes(path, events::kSessionLogReadCap));
  if (!bytes) return fail_errno(ENOENT);
  // Failing here is early enough that neither the native file nor the log has been replaced yet.
  if (!text::is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return std::move(*bytes);
}

// What the first pass over a log finds: the last prompt and the newest number.
struct LogShape {
  std::size_t events = 0;
  std::optional<std::size_t> prompt_at;
  std::optional<AgentEvent> prompt;
  std::uint64_t newest_seq = 0;
};

Result<LogShape> shape_of_log(events::SessionLogs& logs, std::string_view session_id) {
  LogShape shape;
  QV_TRY_VOID(
      for_each_session_event(logs, session_id, [&](AgentEvent& event, const events::LogLine&) {
        shape.newest_seq = std::max(shape.newest_seq, event.seq);
        if (is_prompt(event)) {
          // Each prompt overwrites the one before, so the last remains. The position counts the
          // events this iteration delivers, and `write_kept_lines` must count the same way for the
          // two passes to agree. `seq` is read above, before the event is moved from.
          shape.prompt_at = shape.events;
          shape.prompt = std::move(event);
        }
        ++shape.events;
      }));
  return shape;
}

// Steps that replace the files, run while the log's own lock is held so that
// nothing is appended to a log that is being replaced. The log is read twice,
// line by line: once to find the last prompt, then to copy the kept lines.
struct LogRewrite {
  const RewindServices& services;
  std::string_view session_id;

  Result<void> operator()(const fs::path& log_path) const {
    LogShape shape = QV_TRY(shape_of_log(services.logs, session_id));
    std::optional<SessionIndexItem> row = QV_TRY(services.index.find_session_item(session_id));
    // A session without an index row is handled as not sandboxed, so its native conversation is
    // the one rewound.
    bool sandboxed = row && row->harness.is_pi_sandbox();

    fs::path data_dir = QV_TRY(services.data_dir ? services.data_dir() : app_data_dir());
    fs::path rewinds = data_dir / kContextFolder / std::string(session_id) / kRewindsFolder;
    QV_TRY_VOID(create_private_dirs(rewinds));
    if (QV_TRY(path_exists(log_path))) {
      // The backup comes before any replacement, and a failure here ends the rewind with both
      // files untouched. The fresh id in the name keeps backups of earlier rewinds from colliding
      // with it, as `copy_file` refuses an existing target.
      QV_TRY_VOID(copy_plain(log_path, rewinds / fmt::format("{}.events.jsonl", uuid_v7())));
    }
    fs::path new_log = rewinds / fmt::format("{}.new-events.jsonl", uuid_v7());
    // The new log is written in full before the native file is touched, so a write error leaves
    // both originals in place.
    QV_TRY_VOID(write_kept_lines(new_log, shape, sandboxed));

    fs::path native = QV_TRY(services.native_path ? services.native_path(session_id)
                                                  : events::pi_session_dir(session_id));
    if (!sandboxed && QV_TRY(path_exists(native))) {
      std::string conversation = QV_TRY(read_text_file(native));
      std::optional<std::string> client_message_id, request_id;
      if (shape.prompt) {
        client_message_id =
            std::get<events::payload::UserMessage>(shape.prompt->payload).client_message_id;
        request_id = rewind_request_id(session_id, shape.prompt->id);
      }
      std::string rewound = rewind_native_conversation(conversation, client_message_id, request_id);
      fs::path new_native = rewinds / fmt::format("{}.new-native.jsonl", uuid_v7());
      QV_TRY_VOID(write_all_and_sync(new_native, rewound));
      QV_TRY_VOID(rename_over(new_native, native));
    }
    // The log goes last. If an earlier step fails, it still holds the prompt, so the next attempt
    // derives the same request id and leaves an already rewound native file as it is.
    return rename_over(new_log, log_path);
  }

  // Kept lines go back byte for byte; only the sandbox's request is written anew.
  Result<void> write_kept_lines(const fs::path& new_log, const LogShape& shape,
                                bool sandboxed) const {
    LogFileWriter out = QV_TRY(LogFileWriter::create(new_log));
    const std::string* prompt_text =
        shape.prompt ? &std::get<events::payload::UserMessage>(shape.prompt->payload).text
                     : nullptr;
    std::uint64_t occurrence = 0;
    std::size_t at = 0;
    // The callback gives no result back, so the first write error is kept here; later lines are
    // then skipped and the error is returned after the pass.
    Result<void> written = ok();
    QV_TRY_VOID(for_each_session_event(
        services.logs, session_id, [&](AgentEvent& event, const events::LogLine& line) {
          const std::size_t position = at++;
          const auto* message = std::get_if<events::payload::UserMessage>(&event.payload);
          if (message && prompt_text && message->text == *prompt_text) ++occurrence;
          // The same rule as `positions_kept_at_last_prompt`, applied line by line so that the
          // whole log need not be held in memory. The two must be changed together.
          const bool kept = !shape.prompt_at || position < *shape.prompt_at ||
                            (position > *shape.prompt_at && is_rewind_request(event));
          if (kept && written) written = out.line(line.bytes);
        }));
    QV_TRY_VOID(written);
    // Without a prompt nothing was cut, so there is nothing to ask of the sandboxed agent.
    if (sandboxed && shape.prompt) {
      AgentEvent request =
          make_rewind_request(session_id, *shape.prompt, shape.newest_seq, occurrence);
      events::serialize_agent_event_into(out.next_line(), request);
      QV_TRY_VOID(out.end_line());
    }
    return out.finish();
  }
};

// Passed to `remove_live_session` as its check, so an error here keeps the live session in place.
// Queued prompts are not looked at, since `rewind_session_log` has refused them by then.
Result<void> check_live_work(const LiveSessionWork& work) {
  if (work.named_subagents == 0 && work.background_jobs == 0) return ok();
  return fail(live_work_refusal(work.named_subagents > 0, work.background_jobs > 0));
}

// The agent repeats a tool's output text for programmatic callers, as
// "structuredContent" itself (a file read) or as its "output" (a shell call):
// the view has the text already, and in a long session those copies are a
// large share of what is sent to it.
void drop_copy_of_text(JsonValue& structured, const std::string& text) {
  auto copy = structured.find("structuredContent");
  if (copy == structured.end()) return;
  if (copy->is_string()) {
    // Text that differs is kept, since it is then no copy. In the object form below, just "output"
    // goes and its other members stay.
    if (copy->get_ref<const std::string&>() == text) structured.erase(copy);
    return;
  }
  if (!copy->is_object()) return;
  auto output = copy->find("output");
  if (output != copy->end() && output->is_string() && output->get_ref<const std::string&>() == text)
    copy->erase(output);
}

}  // namespace

// At least one flag must be true: with both false the text would still name a background job.
std::string live_work_refusal(bool named_subagent, bool background_job) {
  std::string_view what = named_subagent && background_job ? "a named subagent and a background job"
                          : named_subagent                 ? "a named subagent"
                                                           : "a background job";
  return fmt::format(
      "Editing or retrying the last prompt restarts this session, which would end {} still "
      "running in it. Wait for that work to finish or stop it, then try again.",
      what);
}

std::vector<std::size_t> positions_kept_at_last_prompt(std::span<const AgentEvent> events) {
  std::optional<std::size_t> prompt_at = last_prompt_position(events);
  std::size_t end = prompt_at.value_or(events.size());
  std::vector<std::size_t> kept;
  kept.reserve(end);
  for (std::size_t at = 0; at < end; ++at) kept.push_back(at);
  if (!prompt_at) return kept;
  // Starts one past the prompt, which is itself dropped. For prompt, reply, prompt, reply, request
  // the last prompt is at 2, so positions 0, 1 and 4 are kept.
  for (std::size_t at = end + 1; at < events.size(); ++at) {
    if (is_rewind_request(events[at])) kept.push_back(at);
  }
  return kept;
}

std::vector<AgentEvent> cut_events_at_last_prompt(std::span<const AgentEvent> events) {
  std::vector<AgentEvent> kept;
  for (std::size_t at : positions_kept_at_last_prompt(events)) kept.push_back(events[at]);
  return kept;
}

// Nothing random or timed goes in, so the same prompt gives the same id on each attempt. The
// sandbox request and the native entry both use it.
std::string rewind_request_id(std::string_view session_id, std::string_view prompt_event_id) {
  return hash::sha256_hex(fmt::format("rewind:{}:{}", session_id, prompt_event_id));
}

std::string rewind_native_conversation(std::string_view content,
                                       const std::optional<std::string>& client_message_id,
                                       const std::optional<std::string>& request_id) {
  std::vector<JsonValue> entries = parse_native_entries(content);
  // All entries are searched, not just the current branch, so the earlier rewind is found even if
  // the conversation has since moved on. Without a request id this check is skipped.
  if (request_id) {
    bool applied = std::any_of(entries.begin(), entries.end(), [&](const JsonValue& entry) {
      const JsonValue* data = member(entry, "data");
      return member_is_text(entry, "customType", kRewindCustomType) && data &&
             member_is_text(*data, "requestId", *request_id);
    });
    if (applied) return std::string(content);
  }
  const JsonValue* rewound = find_rewound_message(entries, client_message_id);
  if (!rewound) return std::string(content);
  // Taking the rewound message's own parent makes the new entry its sibling. In u1, a1, u2, a2 the
  // entry hangs from a1, so a later walk from the end goes to a1 and u1 and bypasses u2 and a2. A
  // first message without a parent gives null.
  const JsonValue* parent = member(*rewound, "parentId");

  // Keys in sorted order, as the agent's own entries are written.
  JsonValue entry = JsonValue::object();
  entry["customType"] = kRewindCustomType;
  entry["data"] = JsonValue::object();
  entry["data"]["reason"] = kRewindReason;
  entry["data"]["requestId"] = request_id ? JsonValue(*request_id) : JsonValue(nullptr);
  entry["id"] = uuid_v7();
  entry["parentId"] = parent ? *parent : JsonValue(nullptr);
  entry["timestamp"] = now_iso8601();
  entry["type"] = "custom";

  std::string result(content);
  // An unfinished last line would otherwise run into the new entry and spoil both.
  if (!result.empty() && !result.ends_with('\n')) result.push_back('\n');
  result.append(entry.dump());
  result.push_back('\n');
  return result;
}

bool keep_event_for_view(AgentEvent& event) {
  if (const auto* trace = std::get_if<events::payload::ExecutionTrace>(&event.payload)) {
    const JsonValue* streaming = member(trace->data, "streaming");
    bool streaming_text = member_is_text(trace->data, "kind", "text") && streaming &&
                          streaming->is_boolean() && streaming->get<bool>();
    // Dropped when "kind" is "text" and "streaming" is the boolean true; a missing flag or one of
    // another type keeps the trace.
    return !streaming_text;
  }
  if (auto* completed = std::get_if<events::payload::ToolCallCompleted>(&event.payload)) {
    auto& structured = completed->result.structured;
    // The trimming changes the event passed in, so callers must hand over a copy of their own. The
    // event is kept even if nothing remains in its structured part.
    if (structured && structured->is_object()) {
      auto content = structured->find("content");
      if (content != structured->end() && content->is_array()) structured->erase(content);
      drop_copy_of_text(*structured, completed->result.text);
    }
  }
  return true;
}

void forget_session_log_state(events::SessionLogs& logs, std::string_view session_id) {
  logs.forget_session_log(session_id);
}

void forget_session_log_state(std::string_view session_id) {
  forget_session_log_state(events::session_logs(), session_id);
}

Result<RewoundSession> rewind_session_log(const RewindServices& services,
                                          std::string_view session_id,
                                          std::optional<std::string_view> message_id) {
  // Comes first because the id later becomes a folder name in the path of the backups.
  QV_TRY_VOID(check_session_id(session_id));
  // The shared pointer is declared before the guard, so it is destroyed after it and the mutex
  // outlives its unlocking.
  std::shared_ptr<std::mutex> session_lock = services.sessions.session_lock_handle(session_id);
  std::lock_guard hold(*session_lock);

  if (auto work = services.sessions.live_session_work(session_id); work && work->queued_prompts) {
    return fail(std::string(kQueuedPromptsRefusal));
  }
  // Checked before anything is stopped, so a request about an outdated prompt leaves the running
  // session alone.
  if (message_id) {
    LogShape shape = QV_TRY(shape_of_log(services.logs, session_id));
    if (!shape.prompt || shape.prompt->id != *message_id)
      return fail(std::string(kConversationChanged));
  }
  auto retire = QV_TRY(services.sessions.remove_live_session(session_id, check_live_work));
  // Both layers are tested: there may be no live session, or the action given for it may be empty,
  // and calling an empty `std::function` throws.
  if (retire && *retire) QV_TRY_VOID((*retire)());
  // The agent has to be down before the files are replaced, or it could go on writing to a
  // conversation that is being swapped. `LogRewrite` reads the log afresh after this, so events
  // written while stopping are covered too.
  QV_TRY_VOID(services.sessions.stop_session_agent(session_id));

  // The log is read, cut and replaced under its own lock, which also forgets
  // its cached state whatever the outcome.
  QV_TRY_VOID(services.logs.rewrite_session_log(session_id, LogRewrite{services, session_id}));
  // The prompt just removed may have been the session's first.
  forget_first_prompt(session_id);
  QV_TRY_VOID(set_session_status(services.index, session_id, SessionStatus::Idle));

  // Read again after the status change, so the caller gets the row as it is now and not as it was
  // before the rewind.
  std::optional<SessionIndexItem> row = QV_TRY(services.index.find_session_item(session_id));
  if (!row) return fail(std::string(kSessionNotFound));
  std::vector<AgentEvent> shown;
  QV_TRY_VOID(for_each_session_event(services.logs, session_id,
                                     [&](AgentEvent& event, const events::LogLine&) {
                                       if (keep_event_for_view(event))
                                         shown.push_back(std::move(event));
                                     }));
  return RewoundSession{std::move(*row), std::move(shown)};
}

}  // namespace quorvel::store
