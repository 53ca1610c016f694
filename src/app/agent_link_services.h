// What a cloud session's agent link asks of this machine. The link program
// holds the task's WebSocket but none of the application's state, so it asks
// the session's harness with signed requests ("link_service"), answered here
// with the compact JSON text of:
//
//   "lendable_sign_ins"            {"providers": [...]}
//   "provider_label" {provider}    {"label"}
//   "lend_sign_in" {provider}      {"lease": {...}} or {"error", "failure"}
//   "sign_in_change"               {"provider"} once the user completes a sign-in
//   "task_token"                   {"token", "stamp"}, or {} without a usable token
//   "mac_tool" {tool, arguments}   {"text", "isError"}: a tool that reads this
//                                  machine's files ("agent_definition",
//                                  "project_notes", read-only)
//   "route_model"                  {"routeModel"}, or {} when none is set
//   "instruction_check" {text}     {"instruction": boolean}
//
// A loan is never logged. Only the link signs with the session's key, so
// the cloud agent cannot ask any of this itself.
//
// Threads: the service returns at once; the work runs on the runtime.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "harness/control_envelope.h"
#include "harness/pi_connection.h"
#include "platform/shell/shell.h"

namespace quorvel::app {

using LinkService = std::function<void(harness::VerifiedPayload payload, std::string request_id,
                                       std::shared_ptr<harness::PiConnection> connection)>;

LinkService agent_link_service(shell::App& app, std::string session_id);

// The answer to one request that needs no waiting (all but
// "sign_in_change"); blocks on pi for a loan.
nlohmann::json answer_link_request(const std::string& session_id, const nlohmann::json& payload);

// A read of the project's shared notes ("list", "read" or "search"): the
// result object, or {"error": text}.
nlohmann::json run_project_notes_op(const std::filesystem::path& notes_dir,
                                    const nlohmann::json& arguments);

// Tells every waiting "sign_in_change" request of every link (the sign-in
// flow calls it through its listener; tests call it directly).
void announce_sign_in_change(const std::string& provider);

}  // namespace quorvel::app
