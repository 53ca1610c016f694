// Fast mode and a session's model.
//
// `fast_tier` looks a provider and model up in the fixed table of fast
// service tiers (exact, byte-for-byte matches). The fast refusal list holds
// the pairs whose provider refused its tier during this run of the program:
// it starts empty, only grows, and is never written to disk, so a refused
// tier is offered again after a restart.
//
// `resolve_session_model` finds the model row a session's stored reference
// ("provider/model") names, among the usable custom providers (with the
// workspace gateway) and the agent's catalogue.
//
// Threads: every function may be called from any thread. The refusal list is
// guarded by one mutex held only for one scan and at most one append;
// `resolve_session_model` blocks on files, so call it from a worker.
#pragma once

#include <optional>
#include <string_view>

#include "settings/agent_providers.h"
#include "settings/model_lists.h"

namespace quorvel::settings {

// A new record each call; `unavailable` is always false here.
std::optional<FastTier> fast_tier(std::string_view provider, std::string_view model);

// Records a refusal of a pair that has a tier; true only for the call that
// recorded it. A pair without a tier is ignored (false).
bool note_fast_refusal(std::string_view provider, std::string_view model);
bool is_fast_refused(std::string_view provider, std::string_view model);

// The row whose id equals `reference` byte for byte, or none; the empty
// reference is none without reading anything. Never fails: an unreadable
// providers file, a workspace without a gateway or a missing catalogue only
// leave out the rows that depend on them.
std::optional<Model> resolve_session_model(std::string_view reference, const ModelSources& sources);

}  // namespace quorvel::settings
