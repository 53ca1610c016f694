// `PermissionMode`: how a session's agent is let act, one of the words
// "plan", "manual", "auto", "dontAsk", "bypassPermissions". The session index
// stores it and the permission layer decides tool calls by it. A plain value:
// use it from any thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "base/json_codec.h"
#include "base/result.h"

namespace quorvel::store {

enum class PermissionMode { kPlan, kManual, kAuto, kDontAsk, kBypassPermissions };
inline constexpr std::array<std::string_view, 5> kPermissionModeNames = {
    "plan", "manual", "auto", "dontAsk", "bypassPermissions"};
// Read as `kAuto`: earlier versions wrote it.
inline constexpr std::string_view kLegacyAcceptEdits = "acceptEdits";

std::string_view permission_mode_name(PermissionMode mode);
// The mode a word names, or none when it is not one of the five.
std::optional<PermissionMode> permission_mode_from_word(std::string_view word);
// As `permission_mode_from_word`, and "acceptEdits" names `kAuto`.
std::optional<PermissionMode> stored_permission_mode(std::string_view word);

Result<void> json_read(json::Value value, PermissionMode& out);
void json_write(json::Writer& writer, PermissionMode value);

}  // namespace quorvel::store
