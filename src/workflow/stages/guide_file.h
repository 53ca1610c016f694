// The repository's agent guide file ("AGENTS.md" and its kin) and the notes
// section a settled lesson is added to. The file is written only when it is
// a regular file inside the checkout (a symbolic link leading elsewhere is
// refused), atomically, keeping its line endings and its permission bits.
//
// Threads: any; `choose_guide_file` and `add_guide_line` block on the file system.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::workflow::stages {

inline constexpr std::array<std::string_view, 5> kGuideFileCandidates{
    "AGENTS.override.md", "AGENTS.md", "AGENTS.MD", "CLAUDE.md", "CLAUDE.MD"};
inline constexpr std::string_view kDefaultGuideFile = "AGENTS.md";
inline constexpr std::string_view kNotesHeading = "## Notes from quorvel runs";
inline constexpr std::string_view kGuideOutsideCheckout =
    "The guide file {} leads outside this checkout; quorvel only adds lines to a guide file inside "
    "it";

struct GuideFile {
  std::string name;            // the candidate's name, as the user knows it
  std::filesystem::path path;  // where it is written (a link resolved)
};

// The guide file of a checkout: the first candidate that is a regular file
// (a link counts as what it points to); else "AGENTS.md" in the checkout,
// to be created. Refused when the candidate resolves to a file outside the
// checkout.
Result<GuideFile> choose_guide_file(const std::filesystem::path& checkout);

// The text with the entry "- {line}" in its notes section (the section made
// at the end when missing); unchanged when any line already is that entry.
// Kept lines keep their own endings; new ones take the file's (CR LF when
// its first line ends so).
std::string append_guide_line(std::string_view text, std::string_view line);

// Reads (a missing file is empty; text that is not UTF-8 is refused), places
// the line and writes the file back atomically with its mode kept.
Result<void> add_guide_line(const std::filesystem::path& guide, std::string_view line);

}  // namespace quorvel::workflow::stages
