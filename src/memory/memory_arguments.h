// The rules every "arguments" object of a hosted memory request passes
// before it leaves this machine: only the seven known keys, relative paths
// without traversal, a bounded result limit, and for writes the content,
// the revision and a UUID mutationId, with the writer named by the host.
//
// Threads: any; pure.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::memory {

inline constexpr std::size_t kMemoryPathUnits = 400;
inline constexpr std::size_t kMemoryFileBytes = 65'536;
inline constexpr std::size_t kMemoryIndexBytes = 8'192;
inline constexpr std::size_t kMemoryArgumentsBytes = 524'288;

// Relative, at most 400 UTF-16 units, no "\", "[", "]" or control
// characters, every "/"-separated piece non-empty, under 256 bytes and not
// starting with ".".
bool is_safe_memory_path(std::string_view path);

// The arguments to send (with "source" set to `source_label` for a write or
// an append), or the sentence of the first rule they break.
std::variant<nlohmann::json, std::string> check_memory_arguments(const nlohmann::json& request,
                                                                 std::string_view source_label);

}  // namespace quorvel::memory
