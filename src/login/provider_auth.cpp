#include "login/provider_auth.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/json_codec.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/state_file_read.h"
#include "harness/pi/sign_in.h"
#include "login/expired_sign_ins.h"
#include "login/log_targets.h"
#include "login/login_run.h"

namespace quorvel::login {
namespace {

constexpr std::chrono::seconds kRefreshInterval{90};

bool is_excluded(const ProviderAuthView& view) {
  return view.id == "google-antigravity" || view.id == "openai-codex";
}

ProviderAuthList without_excluded(ProviderAuthList list) {
  std::erase_if(list, is_excluded);
  return list;
}

struct ProviderAuthState {
  std::mutex copy_mutex;
  std::optional<ProviderAuthList> copy;
  std::mutex refreshed_mutex;
  std::shared_ptr<const Clock> clock = SystemClock::instance();  // guarded by refreshed_mutex
  std::optional<Clock::MonotonicTime> refreshed_at;
  std::atomic<bool> stale{false};
  std::atomic<bool> refreshing{false};
};

// Never destroyed: a refresh on a thread of its own may still run at exit.
ProviderAuthState& state() {
  static auto* instance = new ProviderAuthState;
  return *instance;
}

void start_refresh(const RefreshHooks& hooks) {
  bool expected = false;
  if (!state().refreshing.compare_exchange_strong(expected, true)) return;
  if (hooks.spawn) {
    hooks.spawn([hooks] { refresh_provider_auth(hooks); });
  } else {
    // A caller without the runtime (the agent link) still gets its list
    // refreshed; pi's run ends within its own time limit.
    std::thread([hooks] { refresh_provider_auth(hooks); }).detach();
  }
}

bool refresh_due() {
  auto& s = state();
  std::lock_guard lock(s.refreshed_mutex);
  if (!s.refreshed_at) return true;
  return s.clock->monotonic_now() - *s.refreshed_at >= kRefreshInterval;
}

// pi's answer to "list": the list under "providers", the notification's
// own keys skipped.
struct ProviderListAnswer {
  ProviderAuthList providers;
};
constexpr auto json_schema(json::For<ProviderListAnswer>) {
  return json::record<ProviderListAnswer>(
             "ProviderListAnswer", json::required("providers", &ProviderListAnswer::providers))
      .without_array_form();
}

}  // namespace

std::string provider_auth_text(const ProviderAuthList& list) { return json::write(list); }

Result<ProviderAuthList> read_provider_auth_text(std::string_view text) {
  return without_excluded(QV_TRY(json::read<ProviderAuthList>(text)));
}

Result<ProviderAuthList> list_provider_auth() {
  auto outcome =
      QV_TRY(run_login_helper({"list", std::nullopt, std::nullopt}, "list its providers"));
  if (!outcome.data.is_object() || !outcome.data.contains("providers")) {
    return fail("pi's provider list carried no providers");
  }
  // Read from pi's own text, so a key given twice makes the list unreadable.
  auto read = json::read<ProviderListAnswer>(outcome.text);
  if (!read) return fail(read.error().context("pi's provider list was not the shape expected"));
  return without_excluded(std::move(read->providers));
}

Result<std::filesystem::path> provider_auth_path() {
  return QV_TRY(app_data_dir()) / kProviderAuthFile;
}

std::optional<ProviderAuthList> load_provider_auth() {
  auto& s = state();
  {
    std::lock_guard lock(s.copy_mutex);
    if (s.copy) return s.copy;
  }
  const auto path = provider_auth_path();
  if (!path) return std::nullopt;
  auto bytes = read_state_file_bytes(*path);
  if (!bytes || !*bytes) return std::nullopt;
  auto list = read_provider_auth_text(**bytes);
  if (!list) return std::nullopt;
  record_provider_labels(*list);
  std::lock_guard lock(s.copy_mutex);
  s.copy = *list;
  return std::move(*list);
}

void store_provider_auth(const ProviderAuthList& list) {
  record_provider_labels(list);
  auto& s = state();
  {
    std::lock_guard lock(s.copy_mutex);
    s.copy = list;
  }
  {
    std::lock_guard lock(s.refreshed_mutex);
    s.refreshed_at = s.clock->monotonic_now();
  }
  s.stale = false;
  const auto path = provider_auth_path();
  if (!path) return;
  if (auto written = write_file_atomic(*path, provider_auth_text(list)); !written) {
    log::warn(kLoginLogTarget, "[pi login] could not write {}: {}", kProviderAuthFile,
              written.error().chain());
  }
}

void record_provider_labels(const ProviderAuthList& list) {
  std::vector<std::pair<std::string, std::string>> labels;
  labels.reserve(list.size());
  for (const auto& view : list) labels.emplace_back(view.id, view.name);
  pi::record_provider_labels(labels);
}

void mark_provider_auth_stale() { state().stale = true; }

void set_provider_auth_clock(std::shared_ptr<const Clock> clock) {
  auto& s = state();
  std::lock_guard lock(s.refreshed_mutex);
  s.clock = std::move(clock);
  s.refreshed_at.reset();
}

void start_provider_auth_refresh(const RefreshHooks& hooks) { start_refresh(hooks); }

Result<ProviderAuthList> cached_provider_auth(const RefreshHooks& hooks) {
  if (!state().stale) {
    if (auto stored = load_provider_auth()) {
      if (refresh_due()) start_refresh(hooks);
      return apply_expired_sign_ins(std::move(*stored));
    }
  }
  auto fresh = QV_TRY(list_provider_auth());
  store_provider_auth(fresh);
  return apply_expired_sign_ins(std::move(fresh));
}

void refresh_provider_auth(const RefreshHooks& hooks) {
  const auto before = load_provider_auth();
  if (auto fresh = list_provider_auth(); !fresh) {
    log::warn(kLoginLogTarget, "[pi login] the vendor list could not be re-read: {}",
              fresh.error().chain());
  } else {
    const bool changed = !before || provider_auth_text(*before) != provider_auth_text(*fresh);
    store_provider_auth(*fresh);
    if (changed && hooks.changed) hooks.changed();
  }
  state().refreshing = false;
}

ProviderAuthList apply_expired_sign_ins(ProviderAuthList list) {
  const auto marked = expired_sign_ins().providers();
  for (auto& view : list) view.expired = view.credential == "oauth" && marked.contains(view.id);
  return list;
}

std::string refreshed_provider_label(std::string_view provider) {
  (void)load_provider_auth();
  return pi::provider_label(provider);
}

void reset_provider_auth_for_tests() {
  auto& s = state();
  {
    std::lock_guard lock(s.copy_mutex);
    s.copy.reset();
  }
  {
    std::lock_guard lock(s.refreshed_mutex);
    s.clock = SystemClock::instance();
    s.refreshed_at.reset();
  }
  s.stale = false;
  s.refreshing = false;
}

}  // namespace quorvel::login
