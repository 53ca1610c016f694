// The review of a cloud agent's tool result before the agent reads it
// ("review_result"): a picture the read tool could not decode is replaced by
// an explanation; a result that reads like instructions may be marked by
// the judge; a very long search or shell output may have the chunks the
// judge finds unrelated to the agent's goal left out, with a marker saying
// how much went and how to get it back. These are the pure steps; the link
// asks the judge.
//
// Lengths count UTF-16 code units; first characters are Unicode scalar values.
//
// Threads: any; pure functions.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sandbox {

inline constexpr std::size_t kFilterMinUnits = 12'000;
inline constexpr std::size_t kFilterChunkUnits = 1'500;
inline constexpr std::size_t kFilterMaxChunks = 24;
inline constexpr std::size_t kFilterMinimumCut = 2'000;

bool is_guarded_tool(std::string_view tool);
bool is_filtered_tool(std::string_view tool);

// The "text" strings of the text elements, joined with line feeds.
std::string result_text(const nlohmann::json& content);
// The explanation in place of an undecodable TIFF, HEIC or AVIF picture.
std::optional<nlohmann::json> review_undecodable_image(const nlohmann::json& input,
                                                       const nlohmann::json& content);
// The warning line first, then every element.
nlohmann::json marked_content(const nlohmann::json& content, std::string_view line);

// 3 to 24 chunks of whole lines, or none for a short text or one that does
// not split so.
std::optional<std::vector<std::string>> chunk_result(std::string_view text);
std::string elision_marker(std::span<const std::string> run);
// The text with the chunks the judge named (never the first or last) left
// out; none when nothing or too little would go.
std::optional<std::string> elide_chunks(const std::vector<std::string>& chunks,
                                        const nlohmann::json& elide);
// The new text first, then the elements that are not text.
nlohmann::json filtered_content(const nlohmann::json& content, std::string_view text);

}  // namespace quorvel::sandbox
