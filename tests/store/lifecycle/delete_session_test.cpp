/*
 * Retires sessions in a temporary data directory and checks what is left on disk, in the index and
 * in the Trash. A retirement gathers the session's items into a bundle under "retirements", writes
 * a manifest beside them, hands the bundle to the move_to_trash service and then drops the index
 * row. The fixture supplies that service and lets a test make it fail, so the way back can be
 * checked as well: items return to their places and the row stays. The returned flag tells whether
 * a row was removed, not whether files were moved.
 */
#include "store/delete_session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../store_fixture.h"
#include "base/ids.h"
#include "base/log.h"
#include "platform/desktop/trash.h"
#include "store/session_index_updates.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;
using testing_support::make_row;

// The data directory is the test's folder (its "sessions" holds the index);
// the Trash is a folder beside it that takes bundles by renaming them.
class RetireSessionTest : public testing_support::StoreTest {
 protected:
  fs::path data() const { return temp_.path(); }
  fs::path trash() const { return temp_.path() / "Trash"; }

  // The lambdas hold the fixture, not copies of its settings, so a test may change trash_error_ or
  // the other switches between two retirements and the next call follows them.
  RetirementServices services() {
    return {
        .data_dir = [this]() -> Result<fs::path> { return data(); },
        .forget_session_log_state = [this](std::string_view id) { forgotten_.emplace_back(id); },
        .move_to_trash = [this](const fs::path& path) -> Result<void> {
          ++trash_calls_;
          // The hook runs before an error is returned, so a test can change the disk after the
          // items have gone into the bundle and before they are moved back.
          if (before_trash_) before_trash_(path);
          if (trash_error_) return fail(*trash_error_);
          if (trash_leaves_bundle_) return ok();
          fs::create_directories(trash());
          // The Trash folder lies in the same temporary directory as the bundle, so a plain rename
          // is enough.
          fs::rename(path, trash() / path.filename());
          return ok();
        }};
  }

  void put(const std::string& relative, const std::string& content = "x") {
    fs::create_directories((data() / relative).parent_path());
    testing::write_file(data() / relative, content);
  }
  // Every item of a session, files and folders.
  void put_all(const std::string& id) {
    put("sessions/" + id + ".jsonl", "{\"seq\":1}\n");
    put("pi_sessions/" + id + ".jsonl", "native");
    put("context/" + id + "/notes/a.md", "note");
    put("attachments/" + id + "/p.png", "png");
    put("sandboxes/" + id + "/work/f", "f");
    put("sandbox-lifecycle/" + id + ".json", "{}");
  }
  // A root that does not exist gives an empty list, since directory_iterator would throw on it.
  // The order of the entries is unspecified, so callers compare counts or search by name.
  std::vector<fs::path> bundles(const fs::path& root) {
    std::vector<fs::path> found;
    if (!fs::exists(root)) return found;
    for (const auto& entry : fs::directory_iterator(root)) found.push_back(entry.path());
    return found;
  }
  nlohmann::json manifest_in(const fs::path& bundle) {
    return nlohmann::json::parse(testing::read_file(bundle / "manifest.json"));
  }

  std::vector<std::string> forgotten_;
  int trash_calls_ = 0;
  std::optional<std::string> trash_error_;
  // Makes the service report success while the bundle stays where it is. It has an effect only
  // when trash_error_ is empty, because the error is returned first.
  bool trash_leaves_bundle_ = false;
  std::function<void(const fs::path&)> before_trash_;
};

TEST_F(RetireSessionTest, RetiresEveryItemAsOneBundleThenDropsTheRow) {
  auto row = make_row("s1");
  row.effort = Effort::kUltra;
  ASSERT_TRUE(insert_session_item(*store_, row));
  ASSERT_TRUE(insert_session_item(*store_, make_row("other")));
  put_all("s1");
  auto writes = store_->index_writes();

  auto retired = retire_session_bundle(*store_, "s1", services());
  ASSERT_TRUE(retired) << retired.error().chain();
  EXPECT_TRUE(*retired);
  EXPECT_EQ(forgotten_, std::vector<std::string>{"s1"});
  EXPECT_EQ(trash_calls_, 1);

  // Walks the table of items instead of a list of paths, so an item added to the table is checked
  // here too.
  for (const auto& item : kSessionDataItems)
    EXPECT_FALSE(fs::exists(data() / fmt::format("{}s1{}", item.prefix, item.suffix)));
  auto trashed = bundles(trash());
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_TRUE(trashed[0].filename().string().starts_with("task-s1-"));
  EXPECT_EQ(trashed[0].filename().string().size(), std::string("task-s1-").size() + 36);
  // The folder context/s1 is stored as plain "context": the id is left out of names inside the
  // bundle, and the manifest's "original" tells where each item came from.
  EXPECT_EQ(testing::read_file(trashed[0] / "context/notes/a.md"), "note");
  EXPECT_EQ(testing::read_file(trashed[0] / "events.jsonl"), "{\"seq\":1}\n");

  auto manifest = manifest_in(trashed[0]);
  ASSERT_EQ(manifest["files"].size(), 6u);
  std::vector<std::string> stored;
  for (const auto& file : manifest["files"]) stored.push_back(file["storedAs"]);
  EXPECT_EQ(stored, (std::vector<std::string>{"events.jsonl", "native.jsonl", "context",
                                              "attachments", "sandbox", "sandbox-lifecycle.json"}));
  EXPECT_EQ(manifest["files"][2]["original"], (data() / "context/s1").string());
  EXPECT_EQ(manifest["index"]["sessionId"], "s1");
  // The row as it is in memory: no "max" with effortAbove.
  EXPECT_EQ(manifest["index"]["effort"], "ultra");
  EXPECT_EQ(manifest["sessionId"], "s1");
  EXPECT_EQ(testing_support::mode_of(trashed[0]), 0700u);
  EXPECT_EQ(testing_support::mode_of(trashed[0] / "manifest.json"), 0600u);

  // The count was taken after both inserts, so this allows exactly one index write for the whole
  // retirement.
  EXPECT_EQ(store_->index_writes(), writes + 1);
  auto rows = rows_on_disk();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_id, "other");
}

// The platform's own Trash: the bundle lands in the freedesktop Trash of the
// test's XDG_DATA_HOME with its info file, nothing of the session stays.
TEST_F(RetireSessionTest, TheRealTrashTakesTheBundleWithItsInfoFile) {
  // The test insists on this variable because without it the freedesktop rules fall back to the
  // Trash in the user's home folder.
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data_home, nullptr);
  const fs::path files = fs::path(data_home) / "Trash" / "files";
  // Tests running at the same time share this Trash: only bundles of this
  // test's own session count.
  const std::string id = uuid_v7();
  const std::string prefix = "task-" + id + "-";
  auto ours = [&] {
    std::vector<fs::path> found;
    for (const auto& bundle : bundles(files))
      if (bundle.filename().string().starts_with(prefix)) found.push_back(bundle);
    return found;
  };
  ASSERT_TRUE(ours().empty());
  ASSERT_TRUE(insert_session_item(*store_, make_row(id)));
  put_all(id);
  auto real = services();
  // The other services stay those of the fixture; the move itself is the platform's.
  real.move_to_trash = [](const fs::path& path) { return desktop::move_to_trash(path); };

  auto retired = retire_session_bundle(*store_, id, real);
  ASSERT_TRUE(retired) << retired.error().chain();
  const std::vector<fs::path> added = ours();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(testing::read_file(added[0] / "context/notes/a.md"), "note");
  // A freedesktop Trash keeps an entry in two halves: the thing itself in "files" and a note of
  // the same name plus ".trashinfo" in "info".
  const fs::path info =
      fs::path(data_home) / "Trash" / "info" / (added[0].filename().string() + ".trashinfo");
  EXPECT_NE(testing::read_file(info).find("Path="), std::string::npos);
  for (const auto& item : kSessionDataItems)
    EXPECT_FALSE(fs::exists(data() / fmt::format("{}{}{}", item.prefix, id, item.suffix)));
  EXPECT_TRUE(rows_on_disk().empty());
  // This Trash outlives the temporary folder, so both halves are taken out again by hand.
  fs::remove_all(added[0]);
  fs::remove(info);
}

// The first half compares raw text, because parsing the manifest would lose the indent and the key
// order that are being checked.
TEST_F(RetireSessionTest, ManifestTextKeepsKeysInByteOrderWithTwoSpaceIndent) {
  auto text = retirement_manifest_json(
      "s1", std::nullopt, {{.original = "/d/sessions/s1.jsonl", .stored_as = "events.jsonl"}});
  EXPECT_EQ(text,
            "{\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"original\": \"/d/sessions/s1.jsonl\",\n"
            "      \"storedAs\": \"events.jsonl\"\n"
            "    }\n"
            "  ],\n"
            "  \"index\": null,\n"
            "  \"sessionId\": \"s1\"\n"
            "}");
  auto row = make_row("s1");
  row.extra.emplace("aaa", events::JsonValue(1));
  auto with_row = nlohmann::json::parse(retirement_manifest_json("s1", row, {}));
  std::string previous;
  for (const auto& [key, value] : with_row["index"].items()) {
    EXPECT_LT(previous, key);
    previous = key;
  }
}

TEST_F(RetireSessionTest, RefusesInvalidIdsBeforeTouchingAnything) {
  ASSERT_TRUE(insert_session_item(*store_, make_row("s1")));
  put_all("s1");
  // 129 letters is one more than the longest valid id. A dot is refused even in the harmless
  // "s.1", and a slash would lead into another folder.
  for (std::string id : {std::string(), std::string(129, 'a'), std::string("a/b"),
                         std::string(".."), std::string("s.1")}) {
    auto retired = retire_session_bundle(*store_, id, services());
    ASSERT_FALSE(retired) << id;
    EXPECT_EQ(retired.error().text(), "Invalid task identity");
  }
  // No service was called and the session's own files stand, so the id is judged before any work
  // starts.
  EXPECT_TRUE(forgotten_.empty());
  EXPECT_EQ(trash_calls_, 0);
  EXPECT_TRUE(fs::exists(data() / "sessions/s1.jsonl"));
  EXPECT_FALSE(fs::exists(data() / "retirements"));

  // 128 letters is a valid id: nothing to retire, no row.
  auto longest = retire_session_bundle(*store_, std::string(128, 'a'), services());
  ASSERT_TRUE(longest) << longest.error().chain();
  EXPECT_FALSE(*longest);
}

TEST_F(RetireSessionTest, RowWithoutFilesIsRemovedWithoutABundle) {
  ASSERT_TRUE(insert_session_item(*store_, make_row("s1")));
  auto writes = store_->index_writes();
  auto retired = retire_session_bundle(*store_, "s1", services());
  ASSERT_TRUE(retired) << retired.error().chain();
  // True although no file was moved, because the row was there and has been removed. The second
  // call finds neither and answers false.
  EXPECT_TRUE(*retired);
  EXPECT_FALSE(fs::exists(data() / "retirements"));
  EXPECT_EQ(trash_calls_, 0);
  EXPECT_EQ(store_->index_writes(), writes + 1);
  EXPECT_TRUE(rows_on_disk().empty());

  // Again: nothing found, nothing written.
  auto again = retire_session_bundle(*store_, "s1", services());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(store_->index_writes(), writes + 1);
}

TEST_F(RetireSessionTest, FilesWithoutRowAreRetiredWithANullIndex) {
  ASSERT_TRUE(insert_session_item(*store_, make_row("other")));
  put("sessions/s1.jsonl");
  auto writes = store_->index_writes();
  auto retired = retire_session_bundle(*store_, "s1", services());
  ASSERT_TRUE(retired) << retired.error().chain();
  // False although a file was moved: there was no row to remove. The index is therefore not
  // written, and the row of the other session is left alone.
  EXPECT_FALSE(*retired);
  EXPECT_EQ(store_->index_writes(), writes);
  auto trashed = bundles(trash());
  ASSERT_EQ(trashed.size(), 1u);
  auto manifest = manifest_in(trashed[0]);
  EXPECT_TRUE(manifest["index"].is_null());
  ASSERT_EQ(manifest["files"].size(), 1u);
  EXPECT_EQ(manifest["files"][0]["storedAs"], "events.jsonl");
  EXPECT_FALSE(fs::exists(data() / "sessions/s1.jsonl"));
}

TEST_F(RetireSessionTest, RefusesItemsThroughOrAtSymbolicLinks) {
  ASSERT_TRUE(insert_session_item(*store_, make_row("s1")));
  put("sessions/s1.jsonl");
  auto outside = temp_.path() / "outside";
  // The folder behind the links really exists and is named after the session, so following a link
  // would find something to move.
  fs::create_directories(outside / "s1");

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string refused_at;
  };
  std::vector<Case> cases = {
      {"folder is a link", [&] { fs::create_directory_symlink(outside, data() / "attachments"); },
       "attachments"},
      {"item is a link",
       [&] { fs::create_directory_symlink(outside / "s1", data() / "context/s1"); }, "context/s1"},
  };
  // The second case puts its link inside this folder, which must exist by then.
  fs::create_directories(data() / "context");
  for (const auto& c : cases) {
    c.arrange();
    auto retired = retire_session_bundle(*store_, "s1", services());
    ASSERT_FALSE(retired) << c.name;
    EXPECT_EQ(retired.error().text(), "refusing a link at " + (data() / c.refused_at).string())
        << c.name;
    // This is an ordinary item that could have been moved. Finding it in place, with no
    // "retirements" folder, shows that the links are looked for before the first move.
    EXPECT_TRUE(fs::exists(data() / "sessions/s1.jsonl")) << c.name;
    EXPECT_TRUE(fs::exists(outside / "s1")) << c.name;
    EXPECT_FALSE(fs::exists(data() / "retirements")) << c.name;
    // Removes the link and not its target, so the next case meets just its own link.
    fs::remove(data() / c.refused_at);
  }
  EXPECT_EQ(trash_calls_, 0);
}

TEST_F(RetireSessionTest, TrashFailureMovesEverythingBackAndKeepsTheRow) {
  ASSERT_TRUE(insert_session_item(*store_, make_row("s1")));
  put_all("s1");
  auto writes = store_->index_writes();

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string cause;
  };
  // The second case clears trash_error_ before setting its flag; otherwise the service would still
  // return the old error and the flag would not be reached.
  std::vector<Case> cases = {
      {"trash refuses", [&] { trash_error_ = "could not move it to desktop Trash"; },
       "could not move it to desktop Trash"},
      {"bundle stays", [&] { trash_error_.reset(), trash_leaves_bundle_ = true; },
       "Retirement did not move the task bundle"},
  };
  // A failed attempt leaves its bundle folder behind with just the manifest in it, so the count
  // goes from 0 to 1 after the first case and to 2 after the second.
  std::size_t bundles_before = 0;
  for (const auto& c : cases) {
    c.arrange();
    auto retired = retire_session_bundle(*store_, "s1", services());
    ASSERT_FALSE(retired) << c.name;
    auto left = bundles(data() / "retirements");
    ASSERT_EQ(left.size(), bundles_before + 1) << c.name;
    bundles_before = left.size();
    fs::path bundle;
    // Folder order does not tell which bundle is the new one, so it is found by the message, which
    // depends on the bundle's path.
    for (const auto& b : left)
      if (retired.error().text() == retirement_failed_message(b)) bundle = b;
    ASSERT_FALSE(bundle.empty()) << c.name << ": " << retired.error().text();
    EXPECT_EQ(bundles(bundle), std::vector<fs::path>{bundle / "manifest.json"}) << c.name;
    // The outer message names the bundle; the reason from the Trash step is kept one level below,
    // as the cause.
    ASSERT_NE(retired.error().cause(), nullptr);
    EXPECT_EQ(retired.error().cause()->text(), c.cause) << c.name;
    for (const auto& item : kSessionDataItems)
      EXPECT_TRUE(fs::exists(data() / fmt::format("{}s1{}", item.prefix, item.suffix)))
          << c.name << " " << item.stored_as;
    EXPECT_EQ(testing::read_file(data() / "context/s1/notes/a.md"), "note");
  }
  EXPECT_EQ(store_->index_writes(), writes);
  EXPECT_EQ(rows_on_disk().size(), 1u);
}

TEST_F(RetireSessionTest, RollbackNeverOverwritesARecreatedFile) {
  testing::TempDir logs;
  ASSERT_TRUE(log::init_logging(logs.path()));
  ASSERT_TRUE(insert_session_item(*store_, make_row("s1")));
  put("sessions/s1.jsonl", "old");
  put("pi_sessions/s1.jsonl", "native");
  trash_error_ = "Trash timed out";
  // By now the "old" log is in the bundle and its place is free. Writing there stands in for a
  // program that creates the log again while the Trash is busy.
  before_trash_ = [&](const fs::path&) {
    testing::write_file(data() / "sessions/s1.jsonl", "new");
  };

  auto retired = retire_session_bundle(*store_, "s1", services());
  ASSERT_FALSE(retired);
  auto bundle = bundles(data() / "retirements").at(0);
  EXPECT_EQ(testing::read_file(data() / "sessions/s1.jsonl"), "new");
  // Both versions survive: the new file keeps the place, the old one stays in the bundle. The
  // native file, whose place was still free, goes back as usual.
  EXPECT_EQ(testing::read_file(bundle / "events.jsonl"), "old");
  EXPECT_EQ(testing::read_file(data() / "pi_sessions/s1.jsonl"), "native");
  // Flushed first so that the warning is in the file when it is read.
  log::flush();
  auto text = testing::read_file(log::log_file_path());
  log::shutdown();
  EXPECT_NE(text.find(fmt::format("[qib_lib::store][WARN] retirement rollback kept {} because {} "
                                  "was recreated",
                                  (bundle / "events.jsonl").string(),
                                  (data() / "sessions/s1.jsonl").string())),
            std::string::npos)
      << text;
}

TEST(ResolveInsideRootTest, RefusesUnsafeRelativePaths) {
  testing::TempDir root;
  // "a/../../b" goes down one folder and up two, so it ends beside the root although it begins
  // inside it.
  for (std::string relative : {"", "/etc/passwd", "a/../../b", ".."}) {
    auto resolved = resolve_inside_root(root.path(), relative);
    ASSERT_FALSE(resolved) << relative;
    EXPECT_EQ(resolved.error().text(), "unsafe workspace path: " + relative);
  }
  // A path need not exist to be resolved, so a caller can ask for a place it is about to create.
  auto missing = resolve_inside_root(root.path(), "not/yet/there");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, root.path() / "not/yet/there");
}

}  // namespace
}  // namespace quorvel::store
