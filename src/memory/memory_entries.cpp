/*
 * Lists, reads and writes hosted memory entries for a workspace. Reads, writes and scope listings
 * go through send_checked, which checks the arguments, sends the request and turns a refusal into
 * a failure with a sentence. memory_overview instead sends its status request directly, because it
 * needs the refusal's code to choose a state. It then adds one row per scope and the import
 * progress of the workspace's projects.
 */
#include "memory/memory_entries.h"

#include <array>

#include "base/ids.h"
#include "memory/legacy_import.h"
#include "memory/memory_arguments.h"
#include "projects/workspaces/workspace_lookups.h"

namespace quorvel::memory {
namespace {

using Json = nlohmann::json;

// The overview lists its rows in this order, and check_scope accepts exactly these names.
constexpr std::array<std::string_view, 2> kScopes = {"workspace", "personal"};

Json memory_request(std::string_view operation, std::string_view scope, Json arguments) {
  return Json{{"operation", std::string(operation)},
              {"scope", std::string(scope)},
              {"arguments", std::move(arguments)}};
}

// The pointer leads into the answer, which must outlive it. Only an object counts as a refusal, so
// "error": null reads as success.
const Json* refusal_of(const Json& answer) {
  if (!answer.is_object()) return nullptr;
  auto error = answer.find("error");
  return error != answer.end() && error->is_object() ? &*error : nullptr;
}

std::string member_text(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The answer of one request, a refusal turned into its sentence.
Result<Json> send_checked(HostedMemoryClient& client, std::string_view workspace_id,
                          const Json& request) {
  // Broken arguments end here, before anything is sent. Otherwise the checked copy, with its
  // source set to kSettingsSource, replaces the caller's arguments in the body.
  auto checked = check_memory_arguments(request, kSettingsSource);
  if (auto* sentence = std::get_if<std::string>(&checked)) return fail(*sentence);
  Json body = request;
  body["arguments"] = std::move(std::get<Json>(checked));
  auto answer = QV_TRY(client.hosted_memory_request(workspace_id, body));
  if (const Json* refusal = refusal_of(answer)) {
    // A conflict gets its own fixed sentence; other refusals pass on the message from the answer,
    // which is empty when there is none.
    if (member_text(*refusal, "code") == "memory_conflict")
      return fail(std::string(kMemoryChangedMeanwhile));
    return fail(member_text(*refusal, "message"));
  }
  // refusal_of returns null for an answer that is not an object, so that case still has to be
  // caught here.
  if (!answer.is_object()) return fail(std::string(kMemoryUnreadable));
  return answer;
}

Result<void> check_scope(std::string_view scope) {
  for (auto known : kScopes) {
    if (scope == known) return ok();
  }
  return fail(std::string(kUnknownMemoryScope));
}

// A failure goes into the row's "error" instead of being returned, so one scope that cannot be
// listed does not hide the other.
Json listed_scope(HostedMemoryClient& client, std::string_view workspace_id,
                  std::string_view scope) {
  Json row{{"scope", std::string(scope)},
           {"revision", nullptr},
           {"files", Json::array()},
           {"error", nullptr}};
  auto listed = send_checked(client, workspace_id, memory_request("list", scope, Json::object()));
  if (!listed) {
    row["error"] = listed.error().text();
    return row;
  }
  if (auto revision = listed->find("revision"); revision != listed->end())
    row["revision"] = *revision;
  auto files = listed->find("files");
  if (files == listed->end() || !files->is_array()) return row;
  for (const Json& file : *files) {
    // contains must come first: operator[] on a const object requires the key to exist. Entries
    // without a text path are left out, while one without a usable size stays with null bytes.
    if (!file.is_object() || !file.contains("path") || !file["path"].is_string()) continue;
    auto bytes = file.find("bytes");
    row["files"].push_back(
        {{"path", file["path"]},
         {"bytes", bytes != file.end() && bytes->is_number_unsigned() ? *bytes : Json(nullptr)}});
  }
  return row;
}

// The legacy-notes import of every project the workspace owns.
Json project_imports(HostedMemoryClient& client, std::string_view workspace_id,
                     const std::string& repository_id) {
  Json imports = Json::array();
  auto home = client.env().data_dir();
  auto projects = client.env().project_paths();
  // Without a data directory or project list the result is an empty array, not an error, so the
  // rest of the overview still appears.
  if (!home || !projects) return imports;
  for (const std::string& project : *projects) {
    auto owner = projects::workspace_id_of_project(client.env(), project);
    // A project whose owner cannot be looked up is left out, like one that belongs to another
    // workspace.
    if (!owner || *owner != workspace_id) continue;
    Json status = memory_import_status_json(*home, repository_id, project);
    // The legacyCopy sentence is the same for each project, so it is dropped from the rows.
    status.erase("legacyCopy");
    status["projectPath"] = project;
    imports.push_back(std::move(status));
  }
  return imports;
}

}  // namespace

// A failed workspace lookup is returned as a failure; connection, sign-in and service trouble come
// back as a state with a message. When the overview settles early, scopes and imports stay empty
// arrays.
Result<Json> memory_overview(HostedMemoryClient& client, std::string_view workspace_id) {
  const auto workspace = QV_TRY(projects::find_workspace(client.env(), workspace_id));
  Json out{{"state", "connected"},
           {"message", nullptr},
           {"scopes", Json::array()},
           {"imports", Json::array()}};
  // Changes out through the reference but returns a copy of it.
  const auto settle = [&out](std::string_view state, std::string message) {
    out["state"] = std::string(state);
    out["message"] = std::move(message);
    return out;
  };
  // Access is resolved before any request, so a missing connection and a missing token get their
  // own states without an exchange.
  const auto access = client.resolve_memory_access(workspace);
  if (!access) return settle("not_connected", std::string(kNoMemoryConnection));
  if (std::holds_alternative<MemoryNoToken>(*access))
    return settle("signed_out", std::string(kReconnectForMemory));
  auto status = client.hosted_memory_request(workspace_id,
                                             memory_request("status", "personal", Json::object()));
  if (!status) return settle("unreachable", status.error().text());
  if (const Json* refusal = refusal_of(*status)) {
    const std::string code = member_text(*refusal, "code");
    // For example, memory_503 gives "unreachable" and memory_403 gives "refused". A refusal
    // without a code also ends up as "refused".
    const std::string_view state = code == "memory_401"           ? "signed_out"
                                   : code.starts_with("memory_5") ? "unreachable"
                                                                  : "refused";
    return settle(state, member_text(*refusal, "message"));
  }
  if (!status->is_object()) return settle("unreachable", std::string(kMemoryUnreadable));
  // Each scope takes a request of its own. If one fails, the state stays "connected" and only that
  // row shows the error.
  for (auto scope : kScopes) out["scopes"].push_back(listed_scope(client, workspace_id, scope));
  const std::string repository = member_text(*status, "repositoryId");
  // Import progress is stored per repository, so without an id there is nothing to look up and the
  // list stays empty.
  if (!repository.empty()) out["imports"] = project_imports(client, workspace_id, repository);
  return out;
}

Result<Json> read_memory_entry(HostedMemoryClient& client, std::string_view workspace_id,
                               std::string_view scope, std::string_view path) {
  // check_memory_arguments does not look at the scope, so it is checked here first. The path is
  // checked later, in send_checked.
  QV_TRY_VOID(check_scope(scope));
  auto answer = QV_TRY(send_checked(client, workspace_id,
                                    memory_request("read", scope, {{"path", std::string(path)}})));
  auto content = answer.find("content");
  // Missing or non-text content is a failure, so a caller cannot mistake it for an empty entry. A
  // missing revision is passed on as null.
  if (content == answer.end() || !content->is_string()) return fail(std::string(kMemoryUnreadable));
  return Json{{"path", std::string(path)},
              {"content", *content},
              {"revision", answer.contains("revision") ? answer["revision"] : Json(nullptr)}};
}

Result<Json> write_memory_entry(HostedMemoryClient& client, std::string_view workspace_id,
                                std::string_view scope, std::string_view path,
                                std::string_view content, const Json& revision) {
  QV_TRY_VOID(check_scope(scope));
  // Each call makes a new random mutationId, so calling again is a separate write, unlike the
  // import's derived id. The revision is the caller's: one that is neither null nor text is
  // refused before sending, and a memory_conflict answer becomes kMemoryChangedMeanwhile.
  Json arguments{{"path", std::string(path)},
                 {"content", std::string(content)},
                 {"revision", revision},
                 {"mutationId", uuid_v4()}};
  auto answer = QV_TRY(
      send_checked(client, workspace_id, memory_request("write", scope, std::move(arguments))));
  // The revision from the answer is handed back so that the caller can base its next write on it.
  return Json{{"path", std::string(path)},
              {"revision", answer.contains("revision") ? answer["revision"] : Json(nullptr)}};
}

}  // namespace quorvel::memory
