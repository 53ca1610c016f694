// Which classifier may answer a reading for a project: at most one primary
// route (the user's own Workers AI token, else the workspace's classifier
// endpoint), the cache binding, and the fallback chat model when the caller
// allows one. Turning the classifier off turns off the primary route only:
// the fallback model still answers where the caller allows it. Chosen
// afresh for every reading.
//
// Threads: any; `load_intake_classifier` blocks on the file system.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "projects/team/service_connection.h"
#include "settings/app_settings.h"
#include "settings/providers.h"
#include "workflow/intake/classifier_route.h"

namespace quorvel::workflow::intake {

struct ClassifierInputs {
  std::optional<settings::IntakeSettings> intake;  // none: the section is absent
  settings::ProvidersMap providers;
  std::optional<projects::ServiceConnection> connection;  // the project's workspace
};

// The shared intake client: 8 s unless a request sets its own limit.
std::shared_ptr<const http::Client> intake_http_client();

std::optional<ClassifierBackend> choose_intake_classifier(
    const ClassifierInputs& inputs, std::string_view project_path, bool allow_fallback,
    const std::shared_ptr<DecisionCacheStatus>& cache);

// Reads the settings, the providers and the project's workspace connection.
std::optional<ClassifierBackend> load_intake_classifier(
    const projects::WorkspaceEnv& env, std::string_view project_path, bool allow_fallback,
    const std::shared_ptr<DecisionCacheStatus>& cache);

}  // namespace quorvel::workflow::intake
