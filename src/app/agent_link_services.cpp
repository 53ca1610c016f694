#include "app/agent_link_services.h"

#include <deque>
#include <mutex>

#include "base/app_data_dir.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "base/text_fold.h"
#include "harness/agent_files.h"
#include "harness/context_storage.h"
#include "harness/desk.h"
#include "harness/instruction_marks.h"
#include "harness/note_revisions.h"
#include "harness/pi/rpc.h"
#include "harness/task_notes.h"
#include "login/interactive_sign_in.h"
#include "login/lend.h"
#include "login/provider_auth.h"
#include "sandbox/agent/agent_definition.h"
#include "sandbox/agent/agent_link.h"
#include "sandbox/cloudflare/task_credential.h"
#include "settings/app_settings.h"
#include "store/session_index.h"

namespace quorvel::app {
namespace {

using nlohmann::json;

constexpr std::string_view kUnknownService = "This machine offers no such link service.";
// Links waiting for a sign-in at once, over every session; the oldest waiter
// is told it lagged when more come.
constexpr std::size_t kMostSignInWaiters = 256;

void send_answer(const std::shared_ptr<harness::PiConnection>& connection,
                 const std::string& request_id, const json& answer) {
  // A link that is gone has nobody to read the answer.
  (void)pi::send_pi_line(connection->rpc(),
                         harness::extension_ui_response_line(request_id, answer.dump()));
}

std::string text_at(const json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto found = payload.find(key);
  return found != payload.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string_view failure_word(login::SignInFailure failure) {
  switch (failure) {
    case login::SignInFailure::kMissing:
      return "Missing";
    case login::SignInFailure::kExpired:
      return "Expired";
    case login::SignInFailure::kUnreachable:
      break;
  }
  return "Unreachable";
}

struct SignInWaiter {
  std::weak_ptr<harness::PiConnection> connection;
  std::string request_id;
};

struct SignInWaiters {
  std::mutex mutex;
  std::deque<SignInWaiter> waiting;
};

SignInWaiters& sign_in_waiters() {
  static SignInWaiters waiters;
  return waiters;
}

void wait_for_sign_in(std::shared_ptr<harness::PiConnection> connection, std::string request_id) {
  static std::once_flag listening;
  std::call_once(listening, [] { login::on_sign_in_completed(announce_sign_in_change); });
  std::optional<SignInWaiter> lagging;
  {
    auto& waiters = sign_in_waiters();
    std::lock_guard lock(waiters.mutex);
    std::erase_if(waiters.waiting, [](const SignInWaiter& w) { return w.connection.expired(); });
    if (waiters.waiting.size() >= kMostSignInWaiters) {
      lagging = std::move(waiters.waiting.front());
      waiters.waiting.pop_front();
    }
    waiters.waiting.push_back({connection, std::move(request_id)});
  }
  if (lagging)
    if (auto held = lagging->connection.lock())
      send_answer(held, lagging->request_id, json{{"lagged", true}});
}

json lend_answer(const std::string& provider) {
  auto lease = login::lend_sign_in(provider);
  if (lease) return json{{"lease", login::serialize_lease(*lease)}};
  return json{{"error", lease.error().chain()},
              {"failure", std::string(failure_word(login::is_sign_in_failure(lease.error())))}};
}

// With `refresh` (a link waiting for a provider to become known) the
// sign-in list is read through pi first when it is stale.
json lendable_answer(bool refresh) {
  if (refresh)
    if (auto list = login::cached_provider_auth({}); !list)
      log::warn(sandbox::kAgentLinkLogTarget, "[agent] the vendor list could not be read: {}",
                list.error().chain());
  json providers = json::array();
  for (const auto& provider : login::lendable_provider_sign_ins()) providers.push_back(provider);
  return json{{"providers", std::move(providers)}};
}

json task_token_answer(const std::string& session_id) {
  auto entry = sandbox::find_task_credential(session_id);
  if (!entry) return json::object();
  auto current = sandbox::current_task_token(entry);
  if (!current || !current->token) return json::object();
  return json{{"token", current->token->token}, {"stamp", current->token->generation}};
}

sandbox::MacToolOutcome project_notes_outcome(const std::string& session_id, const json& arguments);

json mac_tool_answer(const std::string& session_id, const json& payload) {
  const std::string tool = text_at(payload, "tool");
  const json arguments = payload.value("arguments", json());
  sandbox::MacToolOutcome outcome;
  if (tool == "agent_definition") {
    Result<std::filesystem::path> agents = fail("no data directory");
    if (auto data = app_data_dir())
      agents = harness::orchestration_dir(*data) / "agents";
    else
      agents = fail(data.error());
    outcome = sandbox::read_agent_definition(agents, arguments);
  } else if (tool == "project_notes") {
    outcome = project_notes_outcome(session_id, arguments);
  } else {
    outcome = sandbox::refused_tool(tool);
  }
  return json{{"isError", outcome.is_error}, {"text", outcome.text}};
}

std::uint64_t cursor_of(const json& arguments) {
  if (!arguments.is_object() || !arguments.contains("cursor")) return 0;
  const auto& cursor = arguments["cursor"];
  if (cursor.is_number_unsigned()) return cursor.get<std::uint64_t>();
  if (cursor.is_number_integer() && cursor.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(cursor.get<std::int64_t>());
  return 0;
}

void add_page_fields(json& result, const harness::NotesPage& page) {
  result["partial"] = page.incomplete;
  result["skipped"] = page.skipped;
  result["nextCursor"] = page.next_offset ? json(*page.next_offset) : json();
}

// The stored text around a match: 80 characters before it, 400 in all,
// white space collapsed, "…" where text was cut.
std::string notes_excerpt(std::string_view content, std::size_t before) {
  const std::size_t start = before >= 80 ? before - 80 : 0;
  const std::size_t total = text::count_chars(content);
  const auto head = text::take_chars(content, start).size();
  const auto window = text::take_chars(content.substr(head), 400);
  std::string joined;
  std::string word;
  for (std::size_t at = 0; at < window.size();) {
    char32_t c = 0;
    const auto length = text::decode(window, at, c);
    if (text::is_whitespace(c)) {
      if (!word.empty()) joined += (joined.empty() ? "" : " ") + word;
      word.clear();
    } else {
      word.append(window.substr(at, length));
    }
    at += length;
  }
  if (!word.empty()) joined += (joined.empty() ? "" : " ") + word;
  return (before >= 81 ? "\u2026" : "") + joined + (start + 400 < total ? "\u2026" : "");
}

json list_notes_op(const std::filesystem::path& dir, std::uint64_t cursor) {
  const auto page = harness::list_notes(dir, cursor, false);
  if (!page) return json{{"error", page.error().chain()}};
  json records = json::array();
  for (const auto& entry : page->entries) {
    json record{{"path", entry.path},
                {"revision", entry.revision},
                {"sequence", entry.sequence},
                {"bytes", entry.bytes}};
    if (entry.modified) record["modified"] = *entry.modified;
    records.push_back(std::move(record));
  }
  json result{{"records", std::move(records)}};
  add_page_fields(result, *page);
  return result;
}

json search_notes_op(const std::filesystem::path& dir, std::uint64_t cursor,
                     const std::string& query) {
  const std::string lowered_query = text::lower_case(query);
  if (lowered_query.empty()) return json{{"error", "query is required for search"}};
  const auto page = harness::list_notes(dir, cursor, true);
  if (!page) return json{{"error", page.error().chain()}};
  json matches = json::array();
  for (const auto& entry : page->entries) {
    if (!entry.content) continue;
    const std::string lowered = text::lower_case(*entry.content);
    const auto found = lowered.find(lowered_query);
    if (found == std::string::npos) continue;
    const auto before = text::count_chars(std::string_view(lowered).substr(0, found));
    matches.push_back({{"path", entry.path}, {"excerpt", notes_excerpt(*entry.content, before)}});
  }
  json result{{"matches", std::move(matches)}};
  add_page_fields(result, *page);
  return result;
}

json read_note_op(const std::filesystem::path& dir, const json& arguments) {
  const std::string path = text_at(arguments, "path");
  if (!arguments.is_object() || !arguments.contains("path") || !arguments["path"].is_string())
    return json{{"error", "path is required"}};
  std::optional<std::string> revision;
  if (arguments.contains("revision") && arguments["revision"].is_string())
    revision = arguments["revision"].get<std::string>();
  const auto found = harness::find_note_revisions(dir, path, revision);
  if (!found) return json{{"error", found.error().chain()}};
  if (!*found) return json{{"error", "No note at that path; use notes list"}};
  return json{
      {"path", (*found)->path}, {"revision", (*found)->revision}, {"content", (*found)->content}};
}

sandbox::MacToolOutcome project_notes_outcome(const std::string& session_id,
                                              const json& arguments) {
  auto error = [](const std::string& message) {
    return sandbox::MacToolOutcome{json{{"error", message}}.dump(), true};
  };
  auto row = store::session_index().find_session_item(session_id);
  if (!row) return error(row.error().chain());
  if (!*row) return error("the session is gone");
  auto data = app_data_dir();
  if (!data) return error(data.error().chain());
  const json result =
      run_project_notes_op(harness::project_notes_dir(*data, (*row)->project_path), arguments);
  if (result.contains("error")) return error(result["error"].get<std::string>());
  return {result.dump(), false};
}

json route_model_answer() {
  const auto settings = settings::read_app_settings();
  if (!settings.intake || !settings.intake->route_model) return json::object();
  return json{{"routeModel", *settings.intake->route_model}};
}

}  // namespace

json run_project_notes_op(const std::filesystem::path& notes_dir, const json& arguments) {
  const std::string op = text_at(arguments, "op");
  const auto cursor = cursor_of(arguments);
  if (op == "list") return list_notes_op(notes_dir, cursor);
  if (op == "read") return read_note_op(notes_dir, arguments);
  if (op == "search") {
    if (!arguments.contains("query") || !arguments["query"].is_string())
      return json{{"error", "query is required"}};
    return search_notes_op(notes_dir, cursor, arguments["query"].get<std::string>());
  }
  return json{{"error", std::string(sandbox::kProjectNotesReadOnly)}};
}

json answer_link_request(const std::string& session_id, const json& payload) {
  const std::string service = text_at(payload, "service");
  if (service == "lendable_sign_ins")
    return lendable_answer(payload.is_object() && payload.value("refresh", false));
  if (service == "provider_label")
    return json{{"label", login::refreshed_provider_label(text_at(payload, "provider"))}};
  if (service == "lend_sign_in") return lend_answer(text_at(payload, "provider"));
  if (service == "task_token") return task_token_answer(session_id);
  if (service == "mac_tool") return mac_tool_answer(session_id, payload);
  if (service == "route_model") return route_model_answer();
  if (service == "instruction_check")
    return json{{"instruction", harness::looks_like_instruction(text_at(payload, "text"))}};
  return json{{"error", std::string(kUnknownService)}};
}

void announce_sign_in_change(const std::string& provider) {
  std::deque<SignInWaiter> told;
  {
    auto& waiters = sign_in_waiters();
    std::lock_guard lock(waiters.mutex);
    told.swap(waiters.waiting);
  }
  for (const auto& waiter : told)
    if (auto connection = waiter.connection.lock())
      send_answer(connection, waiter.request_id, json{{"provider", provider}});
}

LinkService agent_link_service(shell::App& app, std::string session_id) {
  return [&app, session_id = std::move(session_id)](
             harness::VerifiedPayload payload, std::string request_id,
             std::shared_ptr<harness::PiConnection> connection) {
    json request = json::parse(payload.value().dump());
    if (text_at(request, "service") == "sign_in_change")
      return wait_for_sign_in(std::move(connection), std::move(request_id));
    app.spawn([session_id, request = std::move(request), request_id = std::move(request_id),
               connection = std::move(connection)] {
      send_answer(connection, request_id, answer_link_request(session_id, request));
    });
  };
}

}  // namespace quorvel::app
