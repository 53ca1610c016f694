/*
 * Puts the embedded script files on disk under a folder name taken from their content and returns
 * the path of the entry. The digest fixes both names: bundle_digest hashes the files in the order
 * bundle_digest_order gives, and the folder and entry names are cut from that hash, so a changed
 * hashed file leads to a new path. ExtensionInstaller holds its mutex through the whole install,
 * so concurrent callers wait and then get the remembered path.
 */
#include "harness/extension_bundle.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <system_error>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/hash.h"
#include "harness/agent_files.h"
#include "harness/private_folder.h"

namespace quorvel::harness {
namespace {

// The modules after the entry, in the order the digest takes them.
constexpr std::array<std::string_view, 15> kModuleOrder = {
    "context.mjs",          "context-storage.mjs",    "child-session.mjs",
    "workspace-corpus.mjs", "workspace-memory.mjs",   "pi-host.mjs",
    "agent-runtime.mjs",    "workflow-runtime.mjs",   "judge-runtime.mjs",
    "judge-tool.mjs",       "subagent-registry.mjs",  "bash-runtime.mjs",
    "fast-runtime.mjs",     "background-runtime.mjs", "guard-runtime.mjs"};

}  // namespace

std::vector<EmbeddedFile> bundle_digest_order(std::span<const EmbeddedFile> files) {
  std::vector<EmbeddedFile> ordered;
  auto take = [&](std::string_view name) {
    // Takes each file of that name; a name that is absent adds nothing, so a bundle without one of
    // the modules still gets a digest.
    for (const auto& file : files) {
      if (file.name == name) ordered.push_back(file);
    }
  };
  take(kExtensionEntryFile);
  for (auto name : kModuleOrder) take(name);
  std::vector<EmbeddedFile> others;
  for (const auto& file : files) {
    // The licence counts as known here but is never taken above, which is how it stays out of the
    // digest.
    bool known =
        file.name == kExtensionEntryFile || file.name == kExtensionLicenceFile ||
        std::find(kModuleOrder.begin(), kModuleOrder.end(), file.name) != kModuleOrder.end();
    if (!known) others.push_back(file);
  }
  // Sorted so that the order in which the caller lists unknown files can't change the digest.
  std::sort(others.begin(), others.end(),
            [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.name < b.name; });
  ordered.insert(ordered.end(), others.begin(), others.end());
  return ordered;
}

std::string bundle_digest(std::span<const EmbeddedFile> files) {
  hash::Sha256 digest;
  for (const auto& file : bundle_digest_order(files)) {
    // The length goes in before the content so that moving bytes between neighbouring files
    // changes the digest: "ab","c" and "a","bc" would otherwise hash alike. A size of 300 is
    // written as the bytes 2c 01, then six zeros.
    std::array<char, 8> length{};
    std::uint64_t size = file.content.size();
    for (std::size_t i = 0; i < length.size(); ++i)
      length[i] = static_cast<char>((size >> (8 * i)) & 0xff);
    digest.update(std::string_view(length.data(), length.size()));
    digest.update(file.content);
  }
  return hash::to_hex(digest.finish());
}

std::string bundle_folder_name(std::span<const EmbeddedFile> files) {
  return std::string(kBundlePrefix) + bundle_digest(files).substr(0, 12);
}

std::string extension_entry_name(std::span<const EmbeddedFile> files) {
  return bundle_folder_name(files) + ".mjs";
}

Result<std::filesystem::path> ExtensionInstaller::install(const std::filesystem::path& app_dir) {
  std::lock_guard lock(mutex_);
  if (installed_) {
    std::error_code error;
    // With an error code the check doesn't throw; a path that can't be examined counts as missing
    // and is installed again.
    if (std::filesystem::is_regular_file(*installed_, error)) return *installed_;
    installed_.reset();
  }
  auto entry_source = std::find_if(files_.begin(), files_.end(), [](const EmbeddedFile& file) {
    return file.name == kExtensionEntryFile;
  });
  if (entry_source == files_.end()) return fail("the extension bundle has no entry file");
  auto folder = app_dir / kExtensionFolder / bundle_folder_name(files_);
  QV_TRY_VOID(create_private_folder(folder));
  for (const auto& file : files_) {
    // The entry is left for last, so a failure among its siblings returns before the entry is
    // written.
    if (file.name == kExtensionEntryFile) continue;
    QV_TRY(write_if_changed(folder / std::string(file.name), file.content));
  }
  auto entry = folder / extension_entry_name(files_);
  QV_TRY(write_if_changed(entry, entry_source->content));
  // Remembered only after each write succeeded; a failed install is tried afresh on the next call.
  installed_ = entry;
  return entry;
}

Result<std::filesystem::path> install_pi_extension() {
  static ExtensionInstaller installer;
  auto app_dir = QV_TRY(app_data_dir());
  return installer.install(app_dir);
}

}  // namespace quorvel::harness
