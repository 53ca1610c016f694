// The coworker commands of the interface: availability, the project's
// coworkers (list, create, update, delete, message), their tasks and the
// start of one here, the model and the consent to lend this user's sign-in,
// hand-offs, the webhook address and the outside-text mark, secrets,
// approvals, open items, routines and activity. Each checks what it can
// before it asks the service, sends one request on the project's client
// and answers the record read back, or the error with its causes.
//
// Threads: every body runs as a task and blocks on the service.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "coworkers/coworker_service.h"
#include "coworkers/lending.h"
#include "coworkers/task_start.h"
#include "platform/command/command.h"

namespace quorvel::coworkers {

inline constexpr std::string_view kNoRepository =
    "A coworker works on a GitHub repository, and gh names none for this project.";
inline constexpr std::string_view kChooseModelFirst = "Choose the coworker's model first.";
inline constexpr std::string_view kNotThisCoworkersTask =
    "That task is not one this coworker asked for.";
inline constexpr std::string_view kChooseModel = "Choose a model.";
inline constexpr std::string_view kIncludedModelRefused =
    "zuf's included model is not offered to coworkers yet. Choose a model you are signed in to on "
    "this computer.";
inline constexpr std::string_view kNoWebhookAddress = "zuf made no webhook address";

struct CoworkerServices {
  // The service's address and the workspaces, at each call.
  std::function<CoworkerEnv()> environment = [] { return CoworkerEnv{}; };
  // `gh repo view`'s "owner/name" output for the project, untrimmed.
  std::function<Result<std::string>(const std::string& project)> repository;
  // What a local start of a task needs of the application.
  std::function<LocalStartServices(shell::App& app)> local_start;
  // The account sign-in's loans.
  SignInLender lender;
};

void add_coworker_commands(std::vector<command::Command>& commands, CoworkerServices services);

}  // namespace quorvel::coworkers
