/*
 * Gets a batch of questions answered by the classifier and hands back one merged reply.
 * ask_in_groups spreads the groups over the calling thread and a pool, and each group runs
 * ask_classifier on its own. That call redacts the state, then goes through ask_through_cache when
 * the cache status yields a handle and straight to the primary route when it does not. Concurrent
 * asks share the cache status, its handle and the pool, and a per-key lock keeps equal asks in
 * line. A primary failure is answered by the chat fallback when one is configured, outside the
 * cache.
 */
#include "workflow/intake/ask.h"

#include <vector>

#include "base/hash.h"
#include "base/log.h"
#include "platform/runtime/bounded_pool.h"
#include "workflow/intake/cache_status.h"
#include "workflow/intake/chat_fallback.h"
#include "workflow/log_targets.h"

namespace quorvel::workflow::intake {
namespace {

// The requests of a batch's later groups. A pool of its own: a request may
// wait seconds for the service, and must not hold the threads of the short
// git fan-outs meanwhile. What cannot be queued is asked on the caller.
runtime::BoundedPool& classifier_pool() {
  // One pool serves every batch in the process; it is built on the first call, which the language
  // makes thread-safe for a local static.
  static runtime::BoundedPool pool(runtime::BoundedPoolOptions{4, 16, "quorvel-ask"});
  return pool;
}

// Decides whether a reply may be reused later. A field that is missing reads as null and so fails
// its comparison. The model must be a string because the caller reads it as one to set the pin,
// and an incomplete set of answers would otherwise be replayed on every later hit.
bool may_store(const Json& reply, const Json& group) {
  return reply.is_object() && reply.value("backend", Json()) == kBackendPrimary &&
         reply.value("calibrated", Json()) == true && reply.contains("model") &&
         reply["model"].is_string() && group.is_object() && answers_complete(reply, group);
}

// Steps 5.1 to 5.7: the key's lock is held across the request.
Result<Json> ask_through_cache(DecisionCacheStatus& status, DecisionCacheHandle& handle,
                               const ClassifierBackend& classifier, std::chrono::milliseconds limit,
                               const Json& state2, const Json& group) {
  // The key is made from the redacted state, the same value that is sent, so two states that
  // differ only in what redaction replaces alike share an entry.
  const std::string key =
      cache_key(handle, *classifier.cache_binding, *classifier.primary, group, state2);
  // A second ask with this key waits here and then finds the entry the first one appended. The
  // pointer is declared before the guard so that the mutex outlives the unlock.
  const auto key_lock = handle.key_lock(key);
  std::lock_guard held(*key_lock);
  if (auto entry = handle.find(key)) {
    if (auto body = open_entry(handle.secret(), key, *entry)) {
      // An entry counts only if the pinned model gave it; with no pin, any model will do. With the
      // pin at "m2", an entry whose model is "m1" falls through to a new request.
      const auto pin = handle.model_pin();
      const bool same_model =
          !pin || (body->is_object() && body->value("model", Json()) == Json(*pin));
      if (same_model && body->is_object()) {
        (*body)["backend"] = kBackendCache;
        status.count_hit();
        log::debug(kIntakeCacheLogTarget, "[decision-cache] hit {}", key);
        return *body;
      }
    }
  }
  // Reached when there is no entry, when it does not open under this secret and key, or when its
  // model is not the pinned one. It counts before the request, so a failed request is a miss too.
  status.count_miss();
  auto reply = ask_classifier_model(classifier, *classifier.primary, state2, group, limit);
  if (reply && may_store(*reply, group)) {
    handle.set_model_pin((*reply)["model"].get<std::string>());
    // A failed write costs only the reuse: the reply is still returned below.
    if (auto appended = handle.append(key, seal_entry(handle.secret(), key, *reply)); !appended) {
      log::debug(kIntakeCacheLogTarget, "[decision-cache] write failed: {}",
                 appended.error().chain());
    }
  }
  return reply;
}

}  // namespace

std::string cache_key(const DecisionCacheHandle& handle, const CacheBinding& binding,
                      const PrimaryRoute& route, const Json& group, const Json& redacted_state) {
  // Whatever may change the answer is part of the material, so another day, scope, route,
  // credential or model gives another key and old entries are simply not found. The bearer enters
  // only as input to the keyed MAC, not as readable text in the key.
  const Json material = Json::array({std::string(kCacheDomain), handle.day(), binding.scope,
                                     route.url, route.bearer, route.model, group, redacted_state});
  return hash::to_hex(cache_mac(handle.secret(), material));
}

Result<Json> ask_classifier(std::chrono::milliseconds limit, const Json& state, const Json& group,
                            const ClassifierBackend& classifier) {
  // Redaction comes first because the size, the cache key, the primary request and the fallback
  // prompt are all built from this copy.
  const Json state2 = redact_json_strings(state);
  if (!classifier.primary) {
    if (classifier.fallback)
      return ask_chat_fallback(classifier, *classifier.fallback, state2, group);
    return fail(std::string(kNoClassifier));
  }
  const Clock& clock = classifier_clock(classifier);
  const auto start = clock.monotonic_now();
  // Measured before the cache is consulted, so a hit is stamped with the size its request would
  // have had.
  const std::uint64_t request_bytes =
      compact(build_classifier_request(classifier.primary->model, state2, group)).size();
  // The handle stays null without a binding or a cache, and also when the status has none ready;
  // the ask then goes uncached instead of waiting for an open.
  std::shared_ptr<DecisionCacheHandle> handle;
  if (classifier.cache_binding && classifier.cache) {
    handle = classifier.cache->usable_handle(classifier.cache_binding->epoch);
  }
  Result<Json> result =
      handle ? ask_through_cache(*classifier.cache, *handle, classifier, limit, state2, group)
             : ask_classifier_model(classifier, *classifier.primary, state2, group, limit);
  result = stamp_measurements(std::move(result), start, request_bytes, clock.monotonic_now());
  // The fallback stamps its own reply, so its measurements start afresh and leave out the time the
  // failed primary took.
  if (!result && classifier.fallback) {
    log::warn(kIntakeLogTarget, "[intake] classifier failed, the chat model answers: {}",
              result.error().text());
    return ask_chat_fallback(classifier, *classifier.fallback, state2, group);
  }
  return result;
}

Result<Json> ask_in_groups(const Json& state, const Json& questions, std::string_view hook,
                           const ClassifierBackend& classifier) {
  const auto limit = hook_time_limit(hook);
  const auto groups = group_questions(questions);
  if (groups.size() == 1) return ask_classifier(limit, state, groups.front(), classifier);
  // The first group is asked here, the others beside it on the pool; the
  // futures wait for their requests even when this thread's throws.
  std::vector<runtime::JoinedFuture<Result<Json>>> asks;
  asks.reserve(groups.size() - 1);
  for (std::size_t i = 1; i < groups.size(); ++i) {
    // The index is captured by value because the loop moves on; the rest is captured by reference
    // and stays alive because the futures are waited for before this frame ends. With three
    // groups, 1 and 2 go to the pool and 0 is asked below.
    asks.push_back(classifier_pool().submit(
        [&, i] { return ask_classifier(limit, state, groups[i], classifier); }));
  }
  std::vector<Json> replies;
  std::optional<Error> first_error;
  const auto take = [&](Result<Json> reply) {
    // The error kept is the first in group order, not the first in time.
    if (!reply && !first_error) first_error = reply.error();
    if (reply) replies.push_back(std::move(*reply));
  };
  take(ask_classifier(limit, state, groups.front(), classifier));
  for (auto& ask : asks) take(ask.get());
  // One failed group fails the whole batch, and the replies of the others are discarded.
  if (first_error) return fail(*first_error);
  return merge_replies(replies);
}

}  // namespace quorvel::workflow::intake
