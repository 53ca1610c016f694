// The first prompt of a session, cut to a short line for its row in the
// session list. Only the head of the log is read (`kFirstPromptScanBytes`),
// and a prompt once found is kept in a bounded table by session id, so
// listing many sessions reads each log's head once, not each log whole.
//
// Threads: any; blocks on one bounded file read on a miss.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::store {

inline constexpr std::uint64_t kFirstPromptScanBytes = 64 * 1024;
inline constexpr std::size_t kFirstPromptChars = 140;

// The text of the first "user_message" among the whole lines of the log's
// head, its runs of white space made one space and cut to
// `kFirstPromptChars` characters with "…"; nothing when the head holds
// none, or the log cannot be read.
std::optional<std::string> read_first_prompt(const std::filesystem::path& log);

// `read_first_prompt` through the table; a session without a prompt yet is
// read again the next time.
std::optional<std::string> first_prompt(std::string_view session_id,
                                        const std::filesystem::path& log);

// A rewind or a deletion may take the first prompt away.
void forget_first_prompt(std::string_view session_id);

}  // namespace quorvel::store
