// The folder named by the agent's own conversation file. pi keeps a
// session's conversation in one file of JSON lines whose first entry, the
// session header, names the folder the session works in; started on that
// file, pi works in the folder the header names (not the one it is started
// in) and refuses to start when that folder is gone. A session's folder
// changes under it (its worktree removed or added again, a fork into a new
// worktree, a tree moved at start-up), so before each launch the header is
// brought in line with the launch's folder; every other byte of the file
// stays as it is.
//
// Threads: blocks on the file system. Call while no agent of the session
// runs (the session's own lock held), so nothing else writes the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::harness {

// The header line with its "cwd" replaced by `folder`, written compactly
// with its other keys in their order; none when `line` is not a session
// header (an object whose "type" is "session" with a text "id") naming a
// folder as text.
std::optional<std::string> header_naming(std::string_view line, std::string_view folder);

// Points the header of `conversation` at `working_dir` (in its canonical
// form, as pi writes it) when it names another folder, through the atomic
// writer (the file becomes 0600, as user content is kept). True when the
// file was rewritten. Nothing is done for a missing or empty file, a
// file whose first entry is not a header naming a folder (pi starts or
// refuses those itself), a header that names the same folder by another
// path, or a working directory that does not exist (the launch reports it).
Result<bool> align_conversation_folder(const std::filesystem::path& conversation,
                                       const std::filesystem::path& working_dir);

}  // namespace quorvel::harness
