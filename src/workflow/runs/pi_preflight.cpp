/*
 * Answers the model preflight by handing each question on: RPC calls to the agent's connection,
 * sign-ins and labels to the login and provider code, thinking levels to a model listing. The
 * listing's source is one function shared by the whole process behind a mutex. It is looked up on
 * every call, so a newly installed one also serves objects made earlier.
 */
#include "workflow/runs/pi_preflight.h"

#include <mutex>

#include "harness/model_catalogue.h"
#include "harness/pi/rpc.h"
#include "harness/pi/sign_in.h"
#include "login/lend.h"
#include "login/provider_auth.h"

namespace quorvel::workflow {
namespace {

std::mutex& catalogue_mutex() {
  static std::mutex mutex;
  return mutex;
}

PreflightCatalogue& installed_catalogue() {
  static PreflightCatalogue catalogue;
  return catalogue;
}

std::vector<settings::Model> catalogue_rows() {
  PreflightCatalogue catalogue;
  {
    // Only the copy is made under the lock. The function itself runs after it is released, so a
    // slow one holds up nobody and one that installs another catalogue cannot deadlock.
    std::lock_guard lock(catalogue_mutex());
    catalogue = installed_catalogue();
  }
  return catalogue ? catalogue() : harness::process_model_catalogue()->cached();
}

class PiPreflight final : public stages::PreflightServices {
 public:
  explicit PiPreflight(std::shared_ptr<harness::PiConnection> connection)
      : connection_(std::move(connection)) {}

  Result<nlohmann::json> rpc_call(std::string_view method, const nlohmann::json& params) override {
    // A null connection is accepted at construction and refused here, so the calls that do not
    // need the agent still work without one.
    if (!connection_) return fail(std::string(stages::kNoExecutor));
    const pi::JsonValue payload = params.is_null() ? pi::JsonValue() : pi::JsonValue(params);
    auto answer = QV_TRY(pi::pi_rpc_call(connection_->rpc(), method, payload));
    return nlohmann::json(answer);
  }
  Result<nlohmann::json> lend_sign_in(std::string_view provider) override {
    return login::serialize_lease(QV_TRY(login::lend_sign_in(provider)));
  }
  stages::SignInFailureKind sign_in_failure_kind(const Error& error) override {
    switch (login::is_sign_in_failure(error)) {
      case login::SignInFailure::kMissing:
        return stages::SignInFailureKind::missing;
      case login::SignInFailure::kExpired:
        return stages::SignInFailureKind::expired;
      case login::SignInFailure::kUnreachable:
        break;
    }
    // Every kind other than missing and expired ends here as unreachable.
    return stages::SignInFailureKind::unreachable;
  }
  std::string refreshed_provider_label(std::string_view provider) override {
    return login::refreshed_provider_label(provider);
  }
  std::string provider_display_name(std::string_view provider) override {
    return pi::provider_display_name(provider);
  }
  std::vector<stages::CatalogueRow> model_catalogue() override {
    std::vector<stages::CatalogueRow> rows;
    for (const auto& model : catalogue_rows()) {
      // A model without efforts still gets a row, with an empty list of levels.
      stages::CatalogueRow row{model.id, {}};
      // The two effort scales list the same levels in the same order.
      for (const auto effort : model.efforts) row.levels.push_back(static_cast<Effort>(effort));
      rows.push_back(std::move(row));
    }
    return rows;
  }

 private:
  std::shared_ptr<harness::PiConnection> connection_;
};

}  // namespace

// Replaces the earlier function; installing an empty one brings back the cached listing.
void install_preflight_catalogue(PreflightCatalogue catalogue) {
  std::lock_guard lock(catalogue_mutex());
  installed_catalogue() = std::move(catalogue);
}

std::shared_ptr<stages::PreflightServices> pi_preflight_services(
    std::shared_ptr<harness::PiConnection> connection) {
  return std::make_shared<PiPreflight>(std::move(connection));
}

}  // namespace quorvel::workflow
