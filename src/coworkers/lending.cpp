#include "coworkers/lending.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/atomic_file.h"
#include "base/time.h"
#include "coworkers/coworker_files.h"
#include "coworkers/coworker_service.h"
#include "sandbox/cloudflare/cloud_request.h"

namespace quorvel::coworkers {
namespace {

struct Lent {
  std::string provider;
  std::int64_t expires = 0;
};

struct LendState {
  std::mutex mutex;
  std::map<std::string, Lent, std::less<>> leases_by_coworker;
  std::map<std::string, std::int64_t, std::less<>> backoff;
};

LendState& lend_state() {
  static LendState state;
  return state;
}

std::int64_t clock_ms() { return std::max<std::int64_t>(0, now_unix_millis()); }

bool nothing_due(const Coworker& coworker, std::int64_t now) {
  if (!coworker.model || coworker.model->provider == kIncludedModel) return true;
  const std::string& provider = coworker.model->provider;
  auto& state = lend_state();
  std::lock_guard lock(state.mutex);
  if (auto held = state.backoff.find(provider); held != state.backoff.end() && held->second > now)
    return true;
  auto lent = state.leases_by_coworker.find(coworker.id);
  return lent != state.leases_by_coworker.end() && lent->second.provider == provider &&
         lent->second.expires > now + kLeaseRenewMarginMs;
}

// The lease's end, when the lender's answer is a lease at all.
std::optional<std::int64_t> lease_expiry(const nlohmann::ordered_json& lease) {
  if (!lease.is_object() || !lease.contains("provider") || !lease["provider"].is_string() ||
      !lease.contains("credential") || !lease.contains("expires") ||
      !lease["expires"].is_number_integer())
    return std::nullopt;
  return lease["expires"].get<std::int64_t>();
}

std::mutex& consents_lock() {
  static std::mutex lock;
  return lock;
}

Result<std::filesystem::path> consents_path() {
  return QV_TRY(coworkers_folder()) / "lending.json";
}

std::set<std::string> read_consents(const std::filesystem::path& path) {
  std::set<std::string> ids;
  const auto parsed = read_coworker_file(path);
  if (!parsed || !parsed->is_array()) return ids;
  for (const auto& id : *parsed)
    if (id.is_string()) ids.insert(id.get<std::string>());
  return ids;
}

}  // namespace

Result<void> lend_model_to_coworker(const sandbox::CloudSandboxClient& client,
                                    const Coworker& coworker, const SignInLender& lender) {
  if (nothing_due(coworker, clock_ms())) return ok();
  const std::string provider = coworker.model->provider;
  if (!lender.lend) return fail(fmt::format("{} could not be lent to the cloud task", provider));
  auto lease = lender.lend(provider);
  if (!lease) {
    const auto kind =
        lender.failure_kind ? lender.failure_kind(lease.error()) : SignInFailure::kMissing;
    if (kind != SignInFailure::kUnreachable) {
      auto& state = lend_state();
      std::lock_guard lock(state.mutex);
      state.backoff[provider] = clock_ms() + kSignInBackoffMs;
    }
    return fail(lease.error());
  }
  const auto expires = lease_expiry(*lease);
  if (!expires) return fail("pi's loan was not the shape expected");
  QV_TRY_VOID(check_coworker_id(coworker.id));
  nlohmann::ordered_json body;
  body["lease"] = {{"provider", (*lease)["provider"]},
                   {"credential", (*lease)["credential"]},
                   {"expires", *expires}};
  (void)QV_TRY(sandbox::send_cloud_request(
      client, "POST", fmt::format("/v1/coworkers/{}/lend", coworker.id), body));
  auto& state = lend_state();
  std::lock_guard lock(state.mutex);
  state.leases_by_coworker[coworker.id] = Lent{provider, *expires};
  return ok();
}

void forget_coworker_leases() {
  auto& state = lend_state();
  std::lock_guard lock(state.mutex);
  state.leases_by_coworker.clear();
  state.backoff.clear();
}

std::set<std::string> load_lend_consents() {
  auto path = consents_path();
  if (!path) return {};
  std::lock_guard lock(consents_lock());
  return read_consents(*path);
}

Result<void> set_lend_consent(std::string_view coworker_id, bool lend) {
  QV_TRY_VOID(check_coworker_id(coworker_id));
  const auto path = QV_TRY(consents_path());
  std::lock_guard lock(consents_lock());
  auto ids = read_consents(path);
  const bool changed =
      lend ? ids.insert(std::string(coworker_id)).second : ids.erase(std::string(coworker_id)) > 0;
  if (!changed) return ok();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& id : ids) list.push_back(id);
  return write_file_atomic(path, list.dump());
}

}  // namespace quorvel::coworkers
