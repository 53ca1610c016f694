// `export_transcript`: saves a conversation that the interface rendered as
// Markdown to the file the user chose. The path must be absolute, name a
// ".md" or ".markdown" file and lie in an existing folder. The text goes to
// a hidden sibling first, is synchronised and then renamed over the target,
// so a failed save never leaves a half-written file in place of the user's
// old one; a target that is a symbolic link is refused rather than followed.
//
// Threads: blocks on the file system; call from a worker.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::session {

inline constexpr std::string_view kChooseTranscriptPlace = "Choose where to save the transcript.";
inline constexpr std::string_view kTranscriptNotMarkdown =
    "A transcript is saved as a Markdown file (.md).";
inline constexpr std::string_view kTranscriptFolderMissing =
    "The folder to save the transcript in does not exist.";
// "The transcript could not be saved: {}" with the system's reason.
inline constexpr std::string_view kTranscriptNotSaved = "The transcript could not be saved: {}";
inline constexpr std::string_view kTranscriptTargetIsLink = "the chosen file is a symbolic link";

Result<void> export_transcript(std::string_view path, std::string_view markdown);

}  // namespace quorvel::session
