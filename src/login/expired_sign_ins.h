// The providers whose OAuth sign-in is known to have expired while pi still
// holds it, kept in "expired-sign-ins.json" of the application data
// directory: a compact JSON array of provider ids in ascending byte order.
// A missing or unreadable file, or anything but an array of strings, reads
// as the empty set. The file is read once per store, on first use; each
// change rewrites it whole through the atomic writer, and a failed write
// leaves the set changed in memory (answers stay right while the file lags).
//
// Threads: any. One lock covers the load, the change and its write, so
// changes reach the file one at a time and in order. Blocking file work:
// call from a worker.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/result.h"

namespace quorvel::login {

inline constexpr std::string_view kExpiredSignInsFile = "expired-sign-ins.json";

// "<data dir>/expired-sign-ins.json", or the data directory's error.
Result<std::filesystem::path> expired_sign_ins_path();

class ExpiredSignIns {
 public:
  // `path` is resolved anew for every read and write.
  explicit ExpiredSignIns(std::function<Result<std::filesystem::path>()> path);

  // Whether the set changed (and so the file was written).
  bool mark_sign_in_expired(const std::string& provider);
  bool clear_sign_in_expired(const std::string& provider);
  std::set<std::string> providers();

 private:
  void load();  // with `mutex_` held
  void save();  // with `mutex_` held

  std::function<Result<std::filesystem::path>()> path_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::set<std::string> providers_;
};

// The process's store, on `expired_sign_ins_path`.
ExpiredSignIns& expired_sign_ins();

}  // namespace quorvel::login
