// A session index over a temporary sessions folder, driven by a manual clock
// through its own runtime, and rows to put in it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "platform/runtime/runtime.h"
#include "store/session_index.h"
#include "store/session_index_item.h"
#include "testing/temp_dir.h"

namespace quorvel::store::testing_support {

namespace fs = std::filesystem;

inline SessionIndexItem make_row(std::string id,
                                 std::string modified = "2024-05-01T10:00:00.000Z") {
  SessionIndexItem item;
  item.session_id = std::move(id);
  item.harness = HarnessKind::pi();
  item.cwd = "/work/project/.trees/" + item.session_id;
  item.project_path = "/work/project";
  item.worktree_name = item.session_id;
  item.title = "Session " + item.session_id;
  item.created = "2024-05-01T09:00:00.000Z";
  item.modified = std::move(modified);
  return item;
}

inline unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

class StoreTest : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_.path() / "sessions"; }
  fs::path index_file() const { return dir() / "index.json"; }

  std::shared_ptr<SessionIndexStore> make_store() {
    auto store = SessionIndexStore::create({.sessions_dir = [dir = dir()]() -> Result<fs::path> {
                                              QV_TRY_VOID(create_private_dirs(dir));
                                              return dir;
                                            },
                                            .clock = clock_});
    store->attach_runtime(&runtime_);
    return store;
  }

  // The rows of the index file as a fresh store reads them.
  SessionRows rows_on_disk() {
    auto rows = parse_session_index(testing::read_file(index_file()));
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : SessionRows();
  }

  // Returns once every timer due at the current manual time has been handed
  // to the pool (a marker due now has fired).
  void settle() {
    std::atomic<bool> fired = false;
    auto marker = runtime_.after(std::chrono::nanoseconds(0), [&] { fired = true; });
    ASSERT_TRUE(testing::wait_until([&] { return fired.load(); }));
  }

  testing::TempDir temp_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
      Clock::WallTime(std::chrono::milliseconds(1'767'225'600'000)),  // 2026-01-01
      Clock::MonotonicTime());
  runtime::Runtime runtime_{{.clock = clock_}};
  std::shared_ptr<SessionIndexStore> store_ = make_store();
};

}  // namespace quorvel::store::testing_support
