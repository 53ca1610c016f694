// The extension every local `pi` loads: the script files the executable
// carries, installed into one folder "pi/quorvel-<12 hex>" of the application
// data directory, the hex being the start of the bundle's digest, so each
// build's bundle lies in a folder of its own. The build writes the bundle as
// plain JavaScript modules, which `pi` imports without transpiling them. The
// entry "extension.mjs" is written there under the folder's name plus ".mjs";
// its siblings keep their names. Installing writes only files that are missing or differ, the entry
// included, and happens once per process unless the installed entry has
// gone from disk since.
//
// Threads: every function may be called from any thread; `install` blocks
// on the file system.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::harness {

inline constexpr std::string_view kExtensionEntryFile = "extension.mjs";
inline constexpr std::string_view kExtensionLicenceFile = "context-LICENSE";
inline constexpr std::string_view kExtensionFolder = "pi";
inline constexpr std::string_view kBundlePrefix = "quorvel-";

struct EmbeddedFile {
  std::string_view name;
  std::string_view content;
};

// The files built into the executable, sorted by name.
std::span<const EmbeddedFile> embedded_extension_files();

// The order the digest takes: the entry, then the known modules in their
// fixed order, then any other file by name; the licence is never hashed.
std::vector<EmbeddedFile> bundle_digest_order(std::span<const EmbeddedFile> files);

// SHA-256 over each hashed file's length (u64, little-endian) then content;
// 64 lower-case hex digits.
std::string bundle_digest(std::span<const EmbeddedFile> files);
// "quorvel-" + 12 digits (the folder) and the same + ".mjs" (the entry).
std::string bundle_folder_name(std::span<const EmbeddedFile> files);
std::string extension_entry_name(std::span<const EmbeddedFile> files);

class ExtensionInstaller {
 public:
  explicit ExtensionInstaller(std::span<const EmbeddedFile> files = embedded_extension_files())
      : files_(files) {}

  // The entry's path under `app_dir`, installing first when this installer
  // has not, or when the entry it installed is missing now.
  Result<std::filesystem::path> install(const std::filesystem::path& app_dir);

 private:
  std::span<const EmbeddedFile> files_;
  std::mutex mutex_;
  std::optional<std::filesystem::path> installed_;  // guarded by mutex_
};

// The process's installer of the embedded bundle into the app data directory.
Result<std::filesystem::path> install_pi_extension();

}  // namespace quorvel::harness
