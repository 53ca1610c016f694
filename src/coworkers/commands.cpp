/*
 * Registers the commands through which the interface manages coworkers held by a cloud service. A
 * typical handler checks its arguments, builds a client for the project, sends one request under
 * /v1/coworkers and turns the JSON reply into a typed record or list. The first step that fails
 * ends the handler with its error, so the order of the checks decides which error the user sees
 * and whether a request goes out at all. Starting a task and lending a model also involve state
 * kept on this side, such as started tasks and lend consents.
 */
#include "coworkers/commands.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/text.h"
#include "coworkers/coworker_checks.h"
#include "coworkers/started_tasks.h"
#include "platform/arguments/argument_values.h"
#include "sandbox/cloudflare/cloud_request.h"

namespace quorvel::coworkers {
namespace {

namespace arg = command::arg;
using command::make_command;
using sandbox::CloudSandboxClient;
using sandbox::send_cloud_request;

// Shared by every command registered below, so a change here alters how all of them run and report
// errors.
constexpr command::CommandStyle kTask{command::CommandKind::kAsynchronous,
                                      command::ErrorText::kWithCauses};

// Joins the parts without escaping: "c1" and "/tasks" give "/v1/coworkers/c1/tasks". Ids and
// secret names must therefore pass their checks before they are put into a path.
std::string coworker_path(std::string_view id, std::string_view rest = {}) {
  return fmt::format("/v1/coworkers/{}{}", id, rest);
}

// The client, then the id: a service that offers no coworkers is reported
// before a bad id.
Result<CloudSandboxClient> client_then_id(const CoworkerServices& services,
                                          std::string_view project, std::string_view id) {
  auto client = QV_TRY(coworker_client(project, services.environment()));
  QV_TRY_VOID(check_coworker_id(id));
  return client;
}

// The ids, then the client: nothing is asked for a bad id.
Result<CloudSandboxClient> ids_then_client(const CoworkerServices& services,
                                           std::string_view project,
                                           std::initializer_list<std::string_view> ids) {
  // Ids of nested records, such as an approval or a routine, go through the same check as the
  // coworker's own id, because they too become path segments. The first bad one ends the call.
  for (const auto id : ids) QV_TRY_VOID(check_coworker_id(id));
  return coworker_client(project, services.environment());
}

Result<Coworker> fetch_coworker(const CloudSandboxClient& client, std::string_view id) {
  return read_service_answer<Coworker>(QV_TRY(send_cloud_request(client, "GET", coworker_path(id))),
                                       "coworker");
}

// Returns the tasks as the service reports them. The listing command annotates them afterwards,
// while coworker_start_task judges the unannotated status.
Result<std::vector<CoworkerTask>> fetch_tasks(const CloudSandboxClient& client,
                                              std::string_view id) {
  const auto reply = QV_TRY(send_cloud_request(client, "GET", coworker_path(id, "/tasks")));
  return read_record_list<CoworkerTask>(reply, "tasks", "list of tasks");
}

// The cursor of an activity read: a whole number from 0 up.
Result<std::uint64_t> activity_cursor(const Json& after) {
  // A null cursor reads from the beginning, the same as 0.
  if (after.is_null()) return std::uint64_t{0};
  if (!after.is_number())
    return fail(command::invalid_argument_error(
        "after", "coworker_activity",
        fmt::format("invalid type: {}, expected a number", after.type_name())));
  const double value = after.get<double>();
  // Zero and negative numbers also read from the beginning. Written as a negation so that a NaN,
  // which fails every comparison, would end here too and not reach the cast.
  if (!(value > 0)) return std::uint64_t{0};
  // The literal rounds to 2^64 as a double, one more than the largest cursor. Casting a double
  // that large to uint64_t is undefined, so such values are capped first.
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  // Reads the integer directly because a double is exact only up to 2^53: 9007199254740993 would
  // come back as 9007199254740992.
  if (after.is_number_unsigned()) return after.get<std::uint64_t>();
  // What is left has a fraction or a signed type and lies between 0 and 2^64; 12.9 becomes 12 and
  // 0.5 becomes 0.
  return static_cast<std::uint64_t>(std::trunc(value));
}

// Each handler that needs services captures its own copy. The reference parameter refers to an
// object that is gone once add_coworker_commands returns, while the handlers run later, so
// capturing by reference would leave them dangling.
void add_coworker_record_commands(std::vector<command::Command>& commands,
                                  const CoworkerServices& services) {
  // Only asks whether the service can be used for the project; it takes no coworker id and reads
  // no records.
  commands.push_back(make_command(
      "coworkers_available", kTask,
      [services](const std::string& project) {
        return check_coworker_service(project, services.environment());
      },
      arg::text("project")));
  commands.push_back(make_command(
      "coworker_list", kTask,
      [services](const std::string& project) -> Result<std::vector<Coworker>> {
        const auto client = QV_TRY(coworker_client(project, services.environment()));
        // The project key is derived with the client's help, so the client has to exist before the
        // path can be built.
        const auto path = fmt::format("/v1/coworkers?project={}", project_key_for(client, project));
        return read_record_list<Coworker>(QV_TRY(send_cloud_request(client, "GET", path)),
                                          "coworkers", "list of coworkers");
      },
      arg::text("project")));
  commands.push_back(make_command(
      "coworker_create", kTask,
      [services](const std::string& project, const std::string& name,
                 const std::string& job) -> Result<Coworker> {
        // Name and job pass through the same validation as an update. The request body below takes
        // both from the validated result, not from the raw arguments.
        const auto patch = QV_TRY(validate_coworker_patch(Json{{"name", name}, {"job", job}}));
        const std::string repository(text::trim(QV_TRY(services.repository(project))));
        // The repository must have a slash in it, as in "owner/name". Empty or slashless text is
        // refused before a client is built, so no coworker is created without a usable repository.
        if (repository.find('/') == std::string::npos) return fail(std::string(kNoRepository));
        const auto client = QV_TRY(coworker_client(project, services.environment()));
        Json body{{"project", project_key_for(client, project)},
                  {"name", patch["name"]},
                  {"job", patch["job"]},
                  {"repo", repository}};
        return read_service_answer<Coworker>(
            QV_TRY(send_cloud_request(client, "POST", "/v1/coworkers", body)), "coworker");
      },
      arg::text("project"), arg::text("name"), arg::text("job")));
  commands.push_back(make_command(
      "coworker_update", kTask,
      [services](const std::string& project, const std::string& id,
                 const Json& patch) -> Result<Coworker> {
        // The patch is checked first, so a bad patch is reported ahead of an unavailable service
        // or a bad id. What is sent is the validated body, not the caller's JSON.
        auto body = QV_TRY(validate_coworker_patch(patch));
        const auto client = QV_TRY(client_then_id(services, project, id));
        return read_service_answer<Coworker>(
            QV_TRY(send_cloud_request(client, "PATCH", coworker_path(id), body)), "coworker");
      },
      arg::text("project"), arg::text("id"), arg::any("patch")));
  commands.push_back(make_command(
      "coworker_delete", kTask,
      [services](const std::string& project, const std::string& id) -> Result<void> {
        // The reply to the DELETE is dropped, but a failed request still returns its error through
        // QV_TRY.
        const auto client = QV_TRY(client_then_id(services, project, id));
        (void)QV_TRY(send_cloud_request(client, "DELETE", coworker_path(id)));
        return ok();
      },
      arg::text("project"), arg::text("id")));
  commands.push_back(make_command(
      "coworker_send", kTask,
      [services](const std::string& project, const std::string& id,
                 const std::string& message) -> Result<Json> {
        // The trimmed text is what gets sent. Callers pass it under the argument name "text",
        // although the parameter is called message.
        const auto trimmed = QV_TRY(validate_coworker_message(message));
        const auto client = QV_TRY(client_then_id(services, project, id));
        // The service's reply goes back as plain JSON, without being read into a record type.
        return send_cloud_request(client, "POST", coworker_path(id, "/messages"),
                                  Json{{"text", trimmed}});
      },
      arg::text("project"), arg::text("id"), arg::text("text")));
}

void add_coworker_task_commands(std::vector<command::Command>& commands,
                                const CoworkerServices& services) {
  commands.push_back(make_command(
      "coworker_tasks", kTask,
      [services](const std::string& project,
                 const std::string& id) -> Result<std::vector<CoworkerTask>> {
        const auto client = QV_TRY(client_then_id(services, project, id));
        auto tasks = QV_TRY(fetch_tasks(client, id));
        // Changes the list in place, so it must run before the return.
        annotate_unstarted_tasks(tasks);
        return tasks;
      },
      arg::text("project"), arg::text("id")));
  commands.push_back(make_command(
      "coworker_start_task", kTask,
      [services](shell::App* app, const std::string& project, const std::string& id,
                 const std::string& task_id) -> Result<void> {
        // The checks run from general to specific: service and id, the coworker and its model, the
        // task, and last whether it may still start. Nothing is started until all of them pass.
        const auto client = QV_TRY(client_then_id(services, project, id));
        const auto coworker = QV_TRY(fetch_coworker(client, id));
        // The model is optional in the record and is dereferenced in the start call below, so this
        // test must stay ahead of it.
        if (!coworker.model) return fail(std::string(kChooseModelFirst));
        const auto tasks = QV_TRY(fetch_tasks(client, id));
        // The task id is searched for in this coworker's own list and never put into a path, which
        // is why it needs no id check. An id belonging to another coworker is simply not found.
        const auto task = std::find_if(tasks.begin(), tasks.end(),
                                       [&](const auto& t) { return t.id == task_id; });
        if (task == tasks.end()) return fail(std::string(kNotThisCoworkersTask));
        // Two sources must agree that the task is new: the service's status and the record of
        // started tasks loaded here. The second stops a repeated start while the service still
        // answers "requested".
        if (task->status != "requested" || load_started_tasks().contains(task->id))
          return fail(std::string(kAlreadyStarted));
        return start_coworker_task_locally(services.local_start(*app), project, coworker,
                                           *coworker.model, *task);
      },
      arg::app(), arg::text("project"), arg::text("id"), arg::text("taskId")));
}

void add_coworker_model_commands(std::vector<command::Command>& commands,
                                 const CoworkerServices& services) {
  commands.push_back(make_command(
      "coworker_set_model", kTask,
      [services](const std::string& project, const std::string& id, const std::string& provider,
                 const std::string& model_id) -> Result<Coworker> {
        // Text made only of spaces counts as no choice. This test and the next need no service, so
        // they come before the client is built.
        if (text::trim(provider).empty() || text::trim(model_id).empty())
          return fail(std::string(kChooseModel));
        if (provider == kIncludedModel) return fail(std::string(kIncludedModelRefused));
        const auto client = QV_TRY(client_then_id(services, project, id));
        // Sends provider and model together as one nested object, {"model": {"provider": ...,
        // "modelId": ...}}, through the same PATCH address that coworker_update uses.
        Json body{{"model", {{"provider", provider}, {"modelId", model_id}}}};
        auto coworker = QV_TRY(read_service_answer<Coworker>(
            QV_TRY(send_cloud_request(client, "PATCH", coworker_path(id), body)), "coworker"));
        // Choosing the model here is this user's consent to lend it.
        QV_TRY_VOID(set_lend_consent(coworker.id, true));
        // Lending comes last: by now the service has accepted the model and the consent is stored
        // under the id the service returned. An error here is reported to the caller, though both
        // earlier steps have already taken effect.
        QV_TRY_VOID(lend_model_to_coworker(client, coworker, services.lender));
        return coworker;
      },
      arg::text("project"), arg::text("id"), arg::text("provider"), arg::text("modelId")));
  commands.push_back(
      make_command("coworker_lend_consents", kTask, []() -> Result<std::vector<std::string>> {
        // Reads the stored consents with no project or client, so the list is available without
        // the cloud service.
        const auto ids = load_lend_consents();
        return std::vector<std::string>(ids.begin(), ids.end());
      }));
  // Records the choice and nothing more. Unlike coworker_set_model, it does not lend the model
  // itself, and it needs neither a project nor services.
  commands.push_back(make_command(
      "coworker_set_lend_consent", kTask,
      [](const std::string& id, bool lend) { return set_lend_consent(id, lend); }, arg::text("id"),
      arg::yes_no("lend")));
}

void add_coworker_handoff_commands(std::vector<command::Command>& commands,
                                   const CoworkerServices& services) {
  commands.push_back(make_command(
      "coworker_handoff", kTask,
      [services](const std::string& project,
                 const std::string& id) -> Result<std::optional<CoworkerHandoff>> {
        const auto client = QV_TRY(client_then_id(services, project, id));
        const auto reply = QV_TRY(send_cloud_request(client, "GET", coworker_path(id, "/handoff")));
        // Having no hand-off is a normal answer, not an error: a reply that is no object, lacks
        // the key or holds null gives an empty optional. The key is tested before it is indexed,
        // since indexing a constant object with a missing key is not allowed.
        if (!reply.is_object() || !reply.contains("handoff") || reply["handoff"].is_null())
          return std::optional<CoworkerHandoff>();
        return read_service_answer<CoworkerHandoff>(reply["handoff"], "hand-off");
      },
      arg::text("project"), arg::text("id")));
  commands.push_back(make_command(
      "coworker_handoff_done", kTask,
      [services](const std::string& project, const std::string& id, bool teach,
                 bool keep_sign_in) -> Result<void> {
        // As an action and not a read, this uses the order that rejects a bad id before the client
        // is built.
        const auto client = QV_TRY(ids_then_client(services, project, {id}));
        Json body{{"teach", teach}, {"keepSignIn", keep_sign_in}};
        (void)QV_TRY(send_cloud_request(client, "POST", coworker_path(id, "/handoff/done"), body));
        return ok();
      },
      arg::text("project"), arg::text("id"), arg::yes_no("teach"), arg::yes_no("keepSignIn")));
  commands.push_back(make_command(
      "coworker_webhook_token", kTask,
      [services](const std::string& project, const std::string& id) -> Result<std::string> {
        const auto client = QV_TRY(ids_then_client(services, project, {id}));
        // A POST with an empty object as its body, since the path already says everything the
        // service needs to know.
        const auto reply = QV_TRY(send_cloud_request(
            client, "POST", coworker_path(id, "/webhook-token"), Json::object()));
        // The address must be present and be a string before it is extracted; otherwise the caller
        // gets the fixed message and not a JSON type error.
        if (!reply.is_object() || !reply.contains("url") || !reply["url"].is_string())
          return fail(std::string(kNoWebhookAddress));
        return reply["url"].get<std::string>();
      },
      arg::text("project"), arg::text("id")));
  commands.push_back(make_command(
      "coworker_clear_outside", kTask,
      [services](const std::string& project, const std::string& id) -> Result<void> {
        // The same shape as the hand-off completion: id check, client, POST, and a reply that
        // matters only if the request failed.
        const auto client = QV_TRY(ids_then_client(services, project, {id}));
        (void)QV_TRY(send_cloud_request(client, "POST", coworker_path(id, "/clear-outside"),
                                        Json::object()));
        return ok();
      },
      arg::text("project"), arg::text("id")));
}

void add_coworker_secret_commands(std::vector<command::Command>& commands,
                                  const CoworkerServices& services) {
  commands.push_back(make_command(
      "coworker_secrets", kTask,
      [services](const std::string& project,
                 const std::string& id) -> Result<std::vector<CoworkerSecret>> {
        const auto client = QV_TRY(client_then_id(services, project, id));
        const auto reply = QV_TRY(send_cloud_request(client, "GET", coworker_path(id, "/secrets")));
        // Yields descriptions of the secrets in the record type that coworker_secret_put also
        // returns.
        return read_record_list<CoworkerSecret>(reply, "secrets", "list of secrets");
      },
      arg::text("project"), arg::text("id")));
  commands.push_back(make_command(
      "coworker_secret_put", kTask,
      [services](const std::string& project, const std::string& id, const std::string& name,
                 const std::string& origin, const std::string& scheme,
                 const std::optional<std::string>& header,
                 std::string value) -> Result<CoworkerSecret> {
        // The value is taken by copy and then moved from step to step, so the handler does not
        // keep extra copies of it. Afterwards only the validated fields in put are used.
        auto put = QV_TRY(validate_secret_put(name, origin, scheme, header, std::move(value)));
        QV_TRY_VOID(check_coworker_id(id));
        // The name is part of the address, not of the body, so it must come from the validated
        // put. A name "TOKEN" for coworker "c1" gives "/v1/coworkers/c1/secrets/TOKEN".
        const auto path = coworker_path(id, "/secrets/" + put.name);
        // The header key is always sent, as null when none was given, so the body has the same
        // four keys for every scheme.
        Json body{{"origin", put.origin},
                  {"scheme", put.scheme},
                  {"header", put.header ? Json(*put.header) : Json(nullptr)},
                  {"value", std::move(put.value)}};
        // Built only after all arguments have passed, so a bad secret is reported even where the
        // service is unavailable.
        const auto client = QV_TRY(coworker_client(project, services.environment()));
        // The value goes out once and is never read back: the reply is the
        // secret's description.
        return read_service_answer<CoworkerSecret>(
            QV_TRY(send_cloud_request(client, "PUT", path, std::move(body))), "secret");
      },
      arg::text("project"), arg::text("id"), arg::text("name"), arg::text("origin"),
      arg::text("scheme"), arg::optional_text("header"), arg::text("value")));
  commands.push_back(make_command(
      "coworker_secret_delete", kTask,
      [services](const std::string& project, const std::string& id,
                 const std::string& name) -> Result<void> {
        QV_TRY_VOID(check_coworker_id(id));
        // The checked name is used in the path, under the same rule as when a secret is stored.
        // The id is tested before it, so with both wrong the id is reported.
        const auto checked = QV_TRY(validate_secret_name(name));
        const auto client = QV_TRY(coworker_client(project, services.environment()));
        (void)QV_TRY(
            send_cloud_request(client, "DELETE", coworker_path(id, "/secrets/" + checked)));
        return ok();
      },
      arg::text("project"), arg::text("id"), arg::text("name")));
}

void add_coworker_decision_commands(std::vector<command::Command>& commands,
                                    const CoworkerServices& services) {
  commands.push_back(make_command(
      "coworker_approvals", kTask,
      [services](const std::string& project,
                 const std::string& id) -> Result<std::vector<CoworkerApproval>> {
        const auto client = QV_TRY(client_then_id(services, project, id));
        const auto reply =
            QV_TRY(send_cloud_request(client, "GET", coworker_path(id, "/approvals")));
        return read_record_list<CoworkerApproval>(reply, "approvals", "list of approvals");
      },
      arg::text("project"), arg::text("id")));
  commands.push_back(make_command(
      "coworker_approve", kTask,
      [services](const std::string& project, const std::string& id, const std::string& approval_id,
                 bool allow) -> Result<CoworkerApproval> {
        // Both ids become path segments, so both are checked before the client is built.
        const auto client = QV_TRY(ids_then_client(services, project, {id, approval_id}));
        // The yes/no argument turns into the word the service expects: true sends "allow" and
        // false sends "deny".
        Json body{{"decision", allow ? "allow" : "deny"}};
        const auto reply = QV_TRY(send_cloud_request(
            client, "POST", coworker_path(id, "/approvals/" + approval_id), body));
        return read_service_answer<CoworkerApproval>(reply, "approval");
      },
      arg::text("project"), arg::text("id"), arg::text("approvalId"), arg::yes_no("allow")));
  commands.push_back(make_command(
      "coworker_open_items", kTask,
      [services](const std::string& project,
                 const std::string& id) -> Result<std::vector<CoworkerOpenItem>> {
        const auto client = QV_TRY(client_then_id(services, project, id));
        const auto reply =
            QV_TRY(send_cloud_request(client, "GET", coworker_path(id, "/open-items")));
        // The service lists these under "items", while the path says "open-items".
        return read_record_list<CoworkerOpenItem>(reply, "items", "list of open items");
      },
      arg::text("project"), arg::text("id")));
  commands.push_back(make_command(
      "coworker_open_item_set", kTask,
      [services](const std::string& project, const std::string& id, const std::string& item_id,
                 bool resolved) -> Result<CoworkerOpenItem> {
        const auto client = QV_TRY(ids_then_client(services, project, {id, item_id}));
        // Works in both directions: true closes the item and false opens it again.
        Json body{{"status", resolved ? "resolved" : "open"}};
        const auto reply = QV_TRY(
            send_cloud_request(client, "PATCH", coworker_path(id, "/open-items/" + item_id), body));
        return read_service_answer<CoworkerOpenItem>(reply, "open item");
      },
      arg::text("project"), arg::text("id"), arg::text("itemId"), arg::yes_no("resolved")));
}

void add_coworker_routine_commands(std::vector<command::Command>& commands,
                                   const CoworkerServices& services) {
  commands.push_back(make_command(
      "coworker_routines", kTask,
      [services](const std::string& project,
                 const std::string& id) -> Result<std::vector<CoworkerRoutine>> {
        const auto client = QV_TRY(client_then_id(services, project, id));
        const auto reply =
            QV_TRY(send_cloud_request(client, "GET", coworker_path(id, "/routines")));
        return read_record_list<CoworkerRoutine>(reply, "routines", "list of routines");
      },
      arg::text("project"), arg::text("id")));
  commands.push_back(make_command(
      "coworker_routine_create", kTask,
      [services](const std::string& project, const std::string& id,
                 const Json& routine) -> Result<CoworkerRoutine> {
        // The flag tells a new routine from a patch: false here, true in coworker_routine_update.
        // Both send the validated body and not the caller's JSON.
        auto body = QV_TRY(validate_coworker_routine(routine, false));
        const auto client = QV_TRY(client_then_id(services, project, id));
        const auto reply = QV_TRY(
            send_cloud_request(client, "POST", coworker_path(id, "/routines"), std::move(body)));
        return read_service_answer<CoworkerRoutine>(reply, "routine");
      },
      arg::text("project"), arg::text("id"), arg::any("routine")));
  commands.push_back(make_command(
      "coworker_routine_update", kTask,
      [services](const std::string& project, const std::string& id, const std::string& routine_id,
                 const Json& patch) -> Result<CoworkerRoutine> {
        // The patch is checked before the ids, so when both are wrong the patch is the one
        // reported.
        auto body = QV_TRY(validate_coworker_routine(patch, true));
        const auto client = QV_TRY(ids_then_client(services, project, {id, routine_id}));
        const auto reply = QV_TRY(send_cloud_request(
            client, "PATCH", coworker_path(id, "/routines/" + routine_id), std::move(body)));
        return read_service_answer<CoworkerRoutine>(reply, "routine");
      },
      arg::text("project"), arg::text("id"), arg::text("routineId"), arg::any("patch")));
  commands.push_back(make_command(
      "coworker_routine_delete", kTask,
      [services](const std::string& project, const std::string& id,
                 const std::string& routine_id) -> Result<void> {
        // Checks the routine id as well as the coworker's, since the DELETE address is built from
        // both.
        const auto client = QV_TRY(ids_then_client(services, project, {id, routine_id}));
        (void)QV_TRY(
            send_cloud_request(client, "DELETE", coworker_path(id, "/routines/" + routine_id)));
        return ok();
      },
      arg::text("project"), arg::text("id"), arg::text("routineId")));
  commands.push_back(make_command(
      "coworker_routine_run", kTask,
      [services](const std::string& project, const std::string& id,
                 const std::string& routine_id) -> Result<void> {
        // Asks the service to run the routine; success means that the request was accepted without
        // error, and nothing from the reply is passed on.
        const auto client = QV_TRY(ids_then_client(services, project, {id, routine_id}));
        (void)QV_TRY(send_cloud_request(
            client, "POST", coworker_path(id, "/routines/" + routine_id + "/run"), Json::object()));
        return ok();
      },
      arg::text("project"), arg::text("id"), arg::text("routineId")));
  commands.push_back(make_command(
      "coworker_activity", kTask,
      [services](const std::string& project, const std::string& id,
                 const Json& after) -> Result<CoworkerActivityPage> {
        // The cursor is resolved before the client, so a value of the wrong type is reported
        // without contacting the service. It arrives as raw JSON so that null, whole numbers and
        // fractions can each be handled.
        const auto cursor = QV_TRY(activity_cursor(after));
        const auto client = QV_TRY(client_then_id(services, project, id));
        // The cursor is by now a plain unsigned number and can go into the query unescaped: 42
        // gives "/activity?after=42".
        const auto reply = QV_TRY(send_cloud_request(
            client, "GET", coworker_path(id, fmt::format("/activity?after={}", cursor))));
        return read_service_answer<CoworkerActivityPage>(reply, "page of activity");
      },
      arg::text("project"), arg::text("id"), arg::any("after")));
}

}  // namespace

// Appends to the caller's list and leaves existing entries alone. The groups do not depend on each
// other, so their order affects only the order of the commands in the list.
void add_coworker_commands(std::vector<command::Command>& commands, CoworkerServices services) {
  add_coworker_record_commands(commands, services);
  add_coworker_task_commands(commands, services);
  add_coworker_model_commands(commands, services);
  add_coworker_handoff_commands(commands, services);
  add_coworker_secret_commands(commands, services);
  add_coworker_decision_commands(commands, services);
  add_coworker_routine_commands(commands, services);
}

}  // namespace quorvel::coworkers
