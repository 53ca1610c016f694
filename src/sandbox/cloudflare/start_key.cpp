/*
 * Hashes a vault and workspace key into a short identifier, taking them directly or looking them
 * up from a session's saved state.
 */
#include "sandbox/cloudflare/start_key.h"

#include <span>

#include "base/hash.h"
#include "sandbox/store/state_record.h"

namespace quorvel::sandbox {

std::string start_key_of(std::string_view vault, std::string_view workspace_key) {
  std::string text(vault);
  // The line feed keeps the two parts apart: without it, ab with c and a with bc would hash alike.
  text += '\n';
  text += workspace_key;
  const auto digest = hash::sha256(text);
  return hash::to_hex(std::span<const std::uint8_t>(digest.data(), 12));
}

Result<std::string> sandbox_cloud_project_key(std::string_view session_id, const CloudEnv& env) {
  const auto state = QV_TRY(load_sandbox_state(session_id));
  const auto key = QV_TRY(workspace_key_for_project(state.source, env));
  return start_key_of(key.vault.value_or(""), key.key);
}

}  // namespace quorvel::sandbox
