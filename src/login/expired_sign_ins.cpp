/*
 * Remembers which providers have an expired sign-in, as a set in memory backed by a JSON file.
 * Each public method takes the lock, loads the file if that has not been tried yet, and then works
 * on the set; `save` runs only when the set really changed.
 */
#include "login/expired_sign_ins.h"

#include <nlohmann/json.hpp>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/state_file_read.h"
#include "login/log_targets.h"

namespace quorvel::login {

Result<std::filesystem::path> expired_sign_ins_path() {
  return QV_TRY(app_data_dir()) / kExpiredSignInsFile;
}

ExpiredSignIns::ExpiredSignIns(std::function<Result<std::filesystem::path>()> path)
    : path_(std::move(path)) {}

void ExpiredSignIns::load() {
  if (loaded_) return;
  // Set before the read, so a failed read is not tried again and the set simply starts empty.
  loaded_ = true;
  auto path = path_();
  if (!path) return;
  auto text = read_state_file_bytes(*path);
  if (!text || !*text) return;
  // With exceptions off, malformed text gives a discarded value, which is not an array.
  auto parsed = nlohmann::json::parse(**text, nullptr, false);
  if (!parsed.is_array()) return;
  // Collected aside so that one bad item rejects the whole file: ["a", 3] leaves the set empty,
  // not holding "a".
  std::set<std::string> read;
  for (const auto& item : parsed) {
    if (!item.is_string()) return;
    read.insert(item.get<std::string>());
  }
  providers_ = std::move(read);
}

void ExpiredSignIns::save() {
  auto path = path_();
  if (!path) return;
  // std::set keeps byte order, so the array is sorted without duplicates.
  auto text = nlohmann::json(providers_).dump();
  if (auto written = write_file_atomic(*path, text); !written)
    log::warn(kLoginLogTarget, "[sign-in] could not write {}: {}", kExpiredSignInsFile,
              written.error().chain());
}

bool ExpiredSignIns::mark_sign_in_expired(const std::string& provider) {
  std::lock_guard lock(mutex_);
  load();
  if (!providers_.insert(provider).second) return false;
  save();
  return true;
}

bool ExpiredSignIns::clear_sign_in_expired(const std::string& provider) {
  std::lock_guard lock(mutex_);
  load();
  if (providers_.erase(provider) == 0) return false;
  save();
  return true;
}

std::set<std::string> ExpiredSignIns::providers() {
  std::lock_guard lock(mutex_);
  load();
  return providers_;
}

ExpiredSignIns& expired_sign_ins() {
  static ExpiredSignIns store(expired_sign_ins_path);
  return store;
}

}  // namespace quorvel::login
