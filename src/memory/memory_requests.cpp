#include "memory/memory_requests.h"

#include <fmt/format.h>

#include "base/app_data_dir.h"
#include "harness/desk.h"
#include "harness/pi/rpc.h"
#include "memory/memory_arguments.h"
#include "permissions/tool_checks.h"
#include "projects/workspaces/workspace_lookups.h"
#include "store/session_index.h"

namespace quorvel::memory {
namespace {

using Json = nlohmann::json;

Json unavailable(std::string_view sentence) {
  return Json{{"error", {{"code", "memory_unavailable"}, {"message", std::string(sentence)}}}};
}

std::string text_or(const Json& request, const char* key, std::string_view fallback) {
  auto found = request.find(key);
  if (found == request.end() || !found->is_string()) return std::string(fallback);
  return found->get<std::string>();
}

}  // namespace

Json memory_tool_answer(HostedMemoryClient& client, std::string_view session_id,
                        const Json& request) {
  auto row = store::session_index().find_session_item(session_id);
  if (!row) return unavailable(row.error().text());
  // The mode that rules writes is the session's own.
  const auto mode = *row ? (*row)->permission_mode : store::PermissionMode::kManual;
  if (auto refused = permissions::check_memory_operation(mode, nlohmann::ordered_json(request)))
    return unavailable(*refused);
  auto checked = check_memory_arguments(request, fmt::format("quorvel-session:{}", session_id));
  if (auto* sentence = std::get_if<std::string>(&checked)) return unavailable(*sentence);
  if (!*row) return unavailable(kMemorySessionGone);
  const std::string project_path = (*row)->project_path;
  auto workspace_id = projects::workspace_id_of_project(client.env(), project_path);
  if (!workspace_id) return unavailable(workspace_id.error().text());

  const std::string operation = text_or(request, "operation", "");
  const std::string scope = text_or(request, "scope", "personal");
  Json body{{"operation", operation},
            {"scope", scope},
            {"arguments", std::move(std::get<Json>(checked))}};
  auto answer = client.hosted_memory_request(*workspace_id, body);
  if (!answer) return unavailable(answer.error().text());
  if (operation == "status" && scope == "personal" && answer->is_object()) {
    auto repository = answer->find("repositoryId");
    if (repository != answer->end() && repository->is_string()) {
      if (auto home = app_data_dir()) {
        (*answer)["migration"] =
            client.import_status(*home, repository->get<std::string>(), project_path);
      }
    }
  }
  return std::move(*answer);
}

std::function<void(nlohmann::ordered_json, std::string, std::shared_ptr<harness::PiConnection>)>
workspace_memory_service(std::function<bool(std::function<void()>)> spawn, std::string session_id) {
  return [spawn = std::move(spawn), session_id = std::move(session_id)](
             nlohmann::ordered_json payload, std::string request_id,
             std::shared_ptr<harness::PiConnection> connection) {
    auto task = [session_id, payload = std::move(payload), request_id, connection] {
      auto client = installed_memory_client();
      Json answer = client ? memory_tool_answer(*client, session_id, Json(payload))
                           : unavailable(kMemoryServiceUnreachable);
      // An agent that has gone misses nothing.
      if (connection)
        (void)pi::send_pi_line(connection->rpc(),
                               harness::extension_ui_response_line(request_id, answer.dump()));
    };
    if (!spawn(task) && connection)
      (void)pi::send_pi_line(connection->rpc(),
                             harness::extension_ui_response_line(
                                 request_id, unavailable(kMemoryServiceUnreachable).dump()));
  };
}

}  // namespace quorvel::memory
