/*
 * Keeps the short-lived tokens of cloud tasks fresh, from a background thread and on demand.
 * install_task_credential turns a start's answer into a cached entry and starts its refresher,
 * which holds the entry only weakly while it sleeps. Refresher and callers alike obtain tokens
 * through request_task_token and store_task_token, and each stored token gets a new generation
 * number, so a late caller can tell that the one it used was already replaced. Voiding an entry
 * drops its token and tells its refresher to stop; a thread still busy then goes to a retired list
 * and is joined later.
 */
#include "sandbox/cloudflare/task_credential.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "sandbox/cloudflare/cloud_request.h"
#include "sandbox/cloudflare/cloud_waits.h"

namespace quorvel::sandbox {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kTokenRequestLimit{10'000};
// Failed attempts wait 500 ms, 1 s, 2 s and so on up to 16 s, then 30 s each time, until a success
// resets the wait.
constexpr milliseconds kFirstBackOff{500};
constexpr milliseconds kLongestBackOff{30'000};
// A distant renewal is waited for in slices of at most this length, and each round reads the
// entry's state and the wall clock afresh.
constexpr milliseconds kLongestPause{30'000};
// A lifetime beyond this is taken as this (a wall-clock time stays representable).
constexpr milliseconds kLongestLifetime{std::chrono::hours(24 * 3650)};

struct Cache {
  std::mutex mutex;
  std::unordered_map<std::string, CredentialEntry> entries;
};

// Never destroyed, like the refreshers that may still use it at exit.
Cache& cache() {
  static Cache* const instance = new Cache();
  return *instance;
}

// Refreshers taken out of their entries and still to be joined.
struct Retired {
  std::mutex mutex;
  // Each thread is paired with its done flag, which is shared so that it can still be read after
  // the entry is gone.
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> threads;
};

Retired& retired() {
  static Retired* const instance = new Retired();
  return *instance;
}

// Ends the entry's refresher: it is told to stop and, unless it is the
// caller, kept to be joined once it has finished (finished ones are joined
// now, so the list never outgrows the refreshers still in a request).
void end_refresher(CloudTaskCredential& entry) {
  std::thread thread;
  {
    // Moving the thread out under the lock lets only one of several callers get it; the others
    // find nothing joinable and return below.
    std::lock_guard lock(entry.refresher_mutex);
    thread = std::move(entry.refresher);
  }
  // The flag is set before the wake, so a refresher woken from its pause finds it set.
  entry.refresher_abandoned->store(true);
  wake_cloud_waits();
  if (!thread.joinable()) return;
  // The refresher can be the caller: if it drops the last reference to the entry, the destructor
  // runs on its own thread, and a thread cannot join itself.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // it is ending on its own
    return;
  }
  std::vector<std::thread> finished;
  {
    auto& r = retired();
    std::lock_guard lock(r.mutex);
    r.threads.emplace_back(std::move(thread), entry.refresher_done);
    for (auto it = r.threads.begin(); it != r.threads.end();) {
      if (it->second->load()) {
        finished.push_back(std::move(it->first));
        it = r.threads.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the list lock. These threads have already set their done flag, which is their
  // last step, so the joins are short.
  for (auto& done : finished) done.join();
}

// The caller holds the entry's state lock, since both the state and the refused text are read
// here.
Error state_error(const CloudTaskCredential& entry) {
  if (entry.state == TaskCredentialState::kRefused) return Error::message(entry.refused_text);
  return Error::message(std::string(kTaskStopped));
}

struct Times {
  WallTime renew_at;
  WallTime expires_at;
  std::uint64_t generation = 0;
};

// Starts the lifetime at the present moment: 60,000 ms gives a renewal after 30 s and expiry after
// 60 s. The cap keeps the additions from overflowing. Generations count from 1, so the default 0
// never belongs to an issued token.
Times credential_times(CloudTaskCredential& entry, milliseconds lifetime) {
  lifetime = std::min(lifetime, kLongestLifetime);
  const auto now = entry.client.clock->wall_now();
  return Times{now + lifetime / 2, now + lifetime, ++entry.generations};
}

std::optional<std::string> error_string(const nlohmann::ordered_json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto found = body.find("error");
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

milliseconds doubled(milliseconds back_off) { return std::min(back_off * 2, kLongestBackOff); }

// Each round picks one of three cases by the clock: sleep until half-life, renew with the token
// itself while it is still valid, or renew with the workspace key once it has expired. The clock
// and both flags are passed separately because the entry may be destroyed during a pause.
void refresh_task_credential(std::weak_ptr<CloudTaskCredential> weak, std::shared_ptr<Clock> clock,
                             std::shared_ptr<std::atomic<bool>> abandoned,
                             std::shared_ptr<std::atomic<bool>> done) {
  milliseconds back_off = kFirstBackOff;
  while (!abandoned->load() && !cloud_waits_stopped()) {
    milliseconds pause{0};
    {
      auto entry = weak.lock();
      if (!entry) break;
      const auto snapshot = snapshot_task_credential(entry);
      // No snapshot means the entry was voided or refused. Neither state returns to issued, since
      // a new start then builds a new entry with its own refresher.
      if (!snapshot) break;
      const auto now = clock->wall_now();
      auto renew_on_demand = [&] {
        // Passing the generation seen lets this return at once if a caller has renewed meanwhile.
        // After a refusal the next round finds no snapshot and the loop ends.
        if (renew_task_credential(entry, snapshot->generation)) {
          back_off = kFirstBackOff;
          pause = kFirstBackOff;
        } else {
          pause = back_off;
          back_off = doubled(back_off);
        }
      };
      if (now < snapshot->renew_at) {
        // Rounding up matters: 0.4 ms left becomes 1 ms, where rounding down would give a pause of
        // zero and a busy loop.
        pause = std::min(std::chrono::ceil<milliseconds>(snapshot->renew_at - now), kLongestPause);
      } else if (now < snapshot->expires_at) {
        auto answer = request_task_token(entry, snapshot->token);
        if (answer.kind == TokenAnswer::Kind::kIssued) {
          // Storing fails when the entry stopped being issued during the request; the new token is
          // then dropped and the thread ends.
          if (!store_task_token(entry, std::move(answer.issued.token), answer.issued.lifetime))
            break;
          back_off = kFirstBackOff;
          pause = kFirstBackOff;
        } else if (answer.kind == TokenAnswer::Kind::kRefused) {
          // A refusal of the task token does not lapse the entry by itself; the workspace key gets
          // a try first.
          renew_on_demand();
        } else {
          const auto left =
              std::chrono::ceil<milliseconds>(snapshot->expires_at - clock->wall_now());
          // The pause does not run past expiry, so the switch to the workspace key is not delayed:
          // with a back-off of 8 s and 3 s left it is 3 s. The floor of zero covers a token that
          // expired during the request.
          pause = std::max(milliseconds{0}, std::min(back_off, left));
          back_off = doubled(back_off);
        }
      } else {
        renew_on_demand();
      }
    }  // the entry is not held while pausing
    if (!pause_cloud_wait(pause, abandoned.get(), *clock)) break;
  }
  // Must stay the last step, because end_refresher joins a thread at once when it sees this flag.
  done->store(true);
}

}  // namespace

CloudTaskCredential::CloudTaskCredential(std::string task_id_in, CloudSandboxClient client_in,
                                         LapseHook hook)
    : task_id(std::move(task_id_in)),
      client([&] {
        client_in.credential = nullptr;
        return std::move(client_in);
      }()),
      lapse_hook(std::move(hook)) {}

// Destroying a std::thread that is still joinable terminates the program, so the refresher is
// moved out first.
CloudTaskCredential::~CloudTaskCredential() { end_refresher(*this); }

CredentialEntry find_task_credential(std::string_view task_id) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  const auto found = c.entries.find(std::string(task_id));
  return found == c.entries.end() ? nullptr : found->second;
}

void forget_task_credential(std::string_view task_id) {
  // This reference keeps the entry alive past its removal, so that it can be voided after the
  // cache lock is released.
  CredentialEntry entry;
  {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    const auto found = c.entries.find(std::string(task_id));
    if (found == c.entries.end()) return;
    entry = std::move(found->second);
    c.entries.erase(found);
  }
  void_task_credential(entry);
}

void void_task_credential(const CredentialEntry& entry) {
  if (!entry) return;
  {
    std::lock_guard lock(entry->state_mutex);
    // Set before the refresher is ended, so a token that arrives from a request in flight is
    // turned away by store_task_token. A refused entry also becomes voided, and its later calls
    // report a stop instead of the lapse.
    entry->state = TaskCredentialState::kVoided;
    entry->issued = {};
  }
  end_refresher(*entry);
}

std::optional<IssuedCredential> snapshot_task_credential(const CredentialEntry& entry) {
  if (!entry) return std::nullopt;
  std::lock_guard lock(entry->state_mutex);
  if (entry->state != TaskCredentialState::kIssued) return std::nullopt;
  // Returned as a copy, so the caller can make a request with the token without holding the lock.
  return entry->issued;
}

std::optional<ParsedToken> parse_task_token(const nlohmann::ordered_json& value,
                                            const Clock& clock) {
  if (!value.is_object()) return std::nullopt;
  const auto token = value.find("token");
  if (token == value.end() || !token->is_string() || token->get_ref<const std::string&>().empty())
    return std::nullopt;
  double ms = 0;
  // The relative lifetime wins when both are given, and one that is not a number falls through to
  // expiresAt. An expiresAt of 1,000,000 read at 940,000 gives 60,000 ms.
  if (const auto in = value.find("expiresInMs"); in != value.end() && in->is_number()) {
    ms = in->get<double>();
  } else if (const auto at = value.find("expiresAt"); at != value.end() && at->is_number()) {
    const auto since_epoch =
        std::chrono::duration_cast<milliseconds>(clock.wall_now().time_since_epoch());
    const double now_ms = static_cast<double>(std::max<std::int64_t>(0, since_epoch.count()));
    ms = at->get<double>() - now_ms;
  } else {
    return std::nullopt;
  }
  // Written as a negation so that NaN is rejected too.
  if (!(ms >= 1)) return std::nullopt;
  const double longest = static_cast<double>(kLongestLifetime.count());
  // The cap comes before the cast, since converting a double beyond the integer's range is
  // undefined. 1500.7 becomes 1500.
  const auto whole = static_cast<std::int64_t>(std::floor(std::min(ms, longest)));
  return ParsedToken{token->get<std::string>(), milliseconds(whole)};
}

// Only an issued entry takes a token, so a voided or refused one cannot be revived here.
Result<TaskToken> store_task_token(const CredentialEntry& entry, std::string token,
                                   milliseconds lifetime) {
  const auto times = credential_times(*entry, lifetime);
  std::lock_guard lock(entry->state_mutex);
  if (entry->state != TaskCredentialState::kIssued) return fail(state_error(*entry));
  entry->issued =
      IssuedCredential{std::move(token), times.renew_at, times.expires_at, times.generation};
  return TaskToken{entry->issued.token, entry->issued.generation};
}

CredentialEntry install_task_credential(std::string_view task_id,
                                        const nlohmann::ordered_json& start_answer,
                                        const CloudSandboxClient& client, LapseHook lapse_hook) {
  CredentialEntry kept = find_task_credential(task_id);
  if (kept) {
    std::lock_guard lock(kept->state_mutex);
    // An entry is reused only while issued and under the same key and vault. A reused entry keeps
    // its own lapse hook and refresher.
    if (kept->state != TaskCredentialState::kIssued ||
        kept->client.workspace_key != client.workspace_key || kept->client.vault != client.vault)
      kept = nullptr;
  }
  std::optional<ParsedToken> parsed;
  if (start_answer.is_object())
    if (const auto found = start_answer.find("taskToken"); found != start_answer.end())
      parsed = parse_task_token(*found, *client.clock);
  // If the kept entry was voided since the check above, storing fails and a new entry is built
  // below.
  if (kept && parsed && store_task_token(kept, parsed->token, parsed->lifetime)) return kept;
  forget_task_credential(task_id);
  if (!parsed) {
    std::string reason = "the cloud sandbox issued none";
    if (start_answer.is_object())
      if (const auto found = start_answer.find("taskTokenError");
          found != start_answer.end() && found->is_string())
        reason = found->get<std::string>();
    log::info(kCloudflareLogTarget,
              "sandbox {}: no task token, so its calls carry the workspace key: {}", task_id,
              reason);
    return nullptr;
  }
  auto entry =
      std::make_shared<CloudTaskCredential>(std::string(task_id), client, std::move(lapse_hook));
  // No state lock is needed yet, as no other thread can reach the entry. The state must be issued
  // before the refresher starts, or its first snapshot would be empty and it would end.
  const auto times = credential_times(*entry, parsed->lifetime);
  entry->state = TaskCredentialState::kIssued;
  entry->issued =
      IssuedCredential{parsed->token, times.renew_at, times.expires_at, times.generation};
  {
    std::lock_guard lock(entry->refresher_mutex);
    entry->refresher =
        std::thread(refresh_task_credential, std::weak_ptr(entry), entry->client.clock,
                    entry->refresher_abandoned, entry->refresher_done);
  }
  {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    // Published last, so a lookup finds only a fully set up entry.
    c.entries[std::string(task_id)] = entry;
  }
  return entry;
}

Result<CurrentToken> current_task_token(const CredentialEntry& entry) {
  std::lock_guard lock(entry->state_mutex);
  if (entry->state != TaskCredentialState::kIssued) return fail(state_error(*entry));
  CurrentToken current;
  current.generation = entry->issued.generation;
  // A token at its exact expiry time already counts as expired. The generation is reported either
  // way, for the renewal that follows.
  if (entry->client.clock->wall_now() < entry->issued.expires_at)
    current.token = TaskToken{entry->issued.token, entry->issued.generation};
  return current;
}

Result<TaskToken> task_token_for_request(const CredentialEntry& entry) {
  const auto current = QV_TRY(current_task_token(entry));
  if (current.token) return *current.token;
  // Callers that found the same expired generation share one renewal, because the later ones find
  // it replaced.
  return renew_task_credential(entry, current.generation);
}

// Sorts the outcome by whether another try may help. Transport errors, 429, 5xx and a success
// without a usable token are failures, which leave the entry issued; other statuses outside 2xx,
// such as 401 or 404, are refusals.
TokenAnswer request_task_token(const CredentialEntry& entry,
                               const std::optional<std::string>& current_token) {
  const std::string path = "/v1/tasks/" + entry->task_id + "/token";
  const nlohmann::ordered_json body = nlohmann::ordered_json::object();
  auto request = current_token ? task_token_request(entry->client, "POST", path, *current_token)
                               : workspace_key_request(entry->client, "POST", path);
  prepare_cloud_request(request, kTokenRequestLimit, &body);
  // Starts as kFailed, which the early returns with a failure text rely on.
  TokenAnswer answer;
  auto response = exchange_with_cloud(entry->client, request);
  if (!response) {
    answer.failure = response.error();
    return answer;
  }
  const auto value = parse_cloud_body(response->body);
  const auto status = response->status;
  if (status < 200 || status > 299) {
    const auto text = error_string(value);
    if (status == 429 || (status >= 500 && status <= 599)) {
      answer.failure =
          Error::message(text ? *text : fmt::format("The cloud sandbox answered HTTP {}", status));
      return answer;
    }
    answer.kind = TokenAnswer::Kind::kRefused;
    // A bare "unauthorized" adds nothing to the lapse text, so it is left out.
    if (text && *text != "unauthorized") answer.refused_detail = *text;
    return answer;
  }
  std::optional<ParsedToken> parsed;
  if (value.is_object())
    if (const auto found = value.find("taskToken"); found != value.end())
      parsed = parse_task_token(*found, *entry->client.clock);
  if (!parsed) {
    answer.failure = Error::message(std::string(kNoTokenRenewed));
    return answer;
  }
  answer.kind = TokenAnswer::Kind::kIssued;
  answer.issued = std::move(*parsed);
  return answer;
}

Result<TaskToken> renew_task_credential(const CredentialEntry& entry,
                                        std::uint64_t seen_generation) {
  std::lock_guard renewal(entry->renewal_mutex);
  {
    std::lock_guard lock(entry->state_mutex);
    if (entry->state != TaskCredentialState::kIssued) return fail(state_error(*entry));
    // If two calls both saw generation 4 refused, the first renews it to 5; the second, having
    // waited on the renewal lock, sees 5 and returns that token without a request.
    if (entry->issued.generation != seen_generation &&
        entry->client.clock->wall_now() < entry->issued.expires_at)
      return TaskToken{entry->issued.token, entry->issued.generation};
  }
  auto answer = request_task_token(entry, std::nullopt);
  if (answer.kind == TokenAnswer::Kind::kIssued)
    return store_task_token(entry, std::move(answer.issued.token), answer.issued.lifetime);
  // A failure leaves the state issued, so a later call can try again.
  if (answer.kind == TokenAnswer::Kind::kFailed) return fail(*answer.failure);
  std::string text(kCredentialLapsed);
  if (answer.refused_detail) text += " The cloud sandbox said: " + *answer.refused_detail;
  bool lapsed = false;
  {
    std::lock_guard lock(entry->state_mutex);
    // Checked again because the entry may have been voided during the request. Only the call that
    // makes this change runs the hook.
    if (entry->state == TaskCredentialState::kIssued) {
      entry->state = TaskCredentialState::kRefused;
      entry->issued = {};
      entry->refused_text = text;
      lapsed = true;
    }
  }
  if (lapsed) {
    log::warn(kCloudflareLogTarget, "sandbox {}: the task's credential lapsed; pausing it",
              entry->task_id);
    // Runs without the state lock but with the renewal lock still held, possibly on the
    // refresher's thread, so the hook must not renew this same entry.
    if (entry->lapse_hook) entry->lapse_hook(text);
  }
  return fail(text);
}

bool void_stopped_task_credential(const CredentialEntry& entry,
                                  std::optional<std::uint64_t> seen_generation) {
  if (!entry) return false;
  {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    const auto found = c.entries.find(entry->task_id);
    // A new start may have put another entry under this id, and a stop read for the old one must
    // not touch it.
    if (found == c.entries.end() || found->second != entry) return false;
    bool stale = false;
    {
      std::lock_guard state(entry->state_mutex);
      switch (entry->state) {
        case TaskCredentialState::kIssued:
          // A different generation means the token was renewed after the reading began, so the
          // entry is kept; it is also kept when no generation was seen.
          stale = seen_generation && entry->issued.generation == *seen_generation;
          break;
        case TaskCredentialState::kVoided:
          break;
        case TaskCredentialState::kRefused:
          stale = true;
          break;
      }
    }
    if (!stale) return false;
    // The state lock was released above because voiding takes it again. The cache lock stays held,
    // so no other entry can take this place before the erase.
    void_task_credential(entry);
    c.entries.erase(found);
  }
  log::info(kCloudflareLogTarget, "sandbox {}: the task is stopped on zuf, so its token is voided",
            entry->task_id);
  return true;
}

void join_task_credential_refreshers() {
  std::vector<CredentialEntry> live;
  {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    for (const auto& [id, entry] : c.entries) live.push_back(entry);
  }
  // Done on copies, outside the cache lock. Threads still running land in the retired list, which
  // is why that list is emptied afterwards.
  for (const auto& entry : live) end_refresher(*entry);
  std::vector<std::thread> threads;
  {
    auto& r = retired();
    std::lock_guard lock(r.mutex);
    for (auto& [thread, done] : r.threads) threads.push_back(std::move(thread));
    r.threads.clear();
  }
  // A join can last as long as a request in flight, so the list lock is not held here.
  for (auto& thread : threads) thread.join();
}

}  // namespace quorvel::sandbox
