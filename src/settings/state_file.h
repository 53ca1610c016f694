// Helpers shared by the readers and writers of the small JSON state files of
// the application data directory ("settings.json", "providers.json"): reading
// a whole file as UTF-8 text, and the sentence with which a change refuses to
// overwrite a file it could not read. Blocking file reads; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace quorvel::settings {

// The whole file as text; nullopt when it does not exist. Any other failure
// (no permission, a folder in its place, bytes that are not UTF-8) is an
// error whose message names the failure.
Result<std::optional<std::string>> read_state_file(const std::filesystem::path& path);

// True when the text holds nothing but Unicode white space.
bool is_blank(const std::string& text);

// "{path} was left as it is, because it could not be read ({error and its
// causes}). Fix or move the file, then try again." as one plain message: the
// causes are already inside it.
Error unreadable_file_refusal(const std::filesystem::path& path, const Error& read_error);

}  // namespace quorvel::settings
