/*
 * Checks the list of projects kept as JSON in a data directory: reading, sorting, saving and
 * recording a chosen folder. Each test works in its own temporary directory, puts raw text or a
 * saved list in the file, and then looks at both the returned value and the bytes on disk. Loading
 * and saving accept made-up paths such as "/a", while recording resolves its path on disk and so
 * needs real folders. Where a load or a record fails, the tests also compare the file, because a
 * failure must not rewrite it.
 */
#include "projects/project_registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace quorvel::projects {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::read_file;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;

class ProjectRegistryTest : public ::testing::Test {
 protected:
  fs::path file() const { return data_ / std::string(kProjectsFileName); }
  void store(const std::string& content) const { write_file(file(), content); }
  // Gives an empty text when the load succeeds against expectation, so the caller's comparison
  // fails as well instead of reading an error that does not exist.
  std::string load_error() const {
    auto list = load_projects_in(data_);
    EXPECT_FALSE(list.has_value());
    return list ? std::string() : list.error().text();
  }
  // A real folder inside the temporary directory.
  std::string folder(const std::string& name) const {
    // Calling this twice with one name is fine, as create_directories accepts an existing folder.
    // The result is canonical because recorded entries hold canonical paths; a temporary directory
    // reached through a link would otherwise not compare equal.
    fs::create_directories(root_ / name);
    return fs::canonical(root_ / name).string();
  }

  TempDir root_;
  // Must stay below root_: members are initialized in the order of their declaration, and this
  // initializer creates a folder inside root_.
  fs::path data_ = [this] {
    fs::create_directories(root_ / "data");
    return root_ / "data";
  }();
};

TEST_F(ProjectRegistryTest, MissingOrBlankFileIsAnEmptyRegistry) {
  auto missing = load_projects_in(data_);
  ASSERT_TRUE(missing) << missing.error().chain();
  EXPECT_TRUE(missing->empty());
  // Loading alone does not create the file.
  EXPECT_FALSE(fs::exists(file()));

  // Blank covers Unicode spaces too: the last text holds only U+00A0, a plain space and U+2003.
  for (const char* blank : {"", "  \n\t\n", "\u00a0 \u2003"}) {
    store(blank);
    auto list = load_projects_in(data_);
    ASSERT_TRUE(list) << list.error().chain();
    EXPECT_TRUE(list->empty());
  }
}

TEST_F(ProjectRegistryTest, MalformedFilesFailWithTheReadersMessage) {
  struct Case {
    const char* content;
    const char* message;
  };
  // Each text breaks one rule: the top level is an array, lastSelected is required, a key may not
  // repeat, and archived may be left out but must be a boolean when present. An entry may also be
  // an array of values in field order; two values are too few. Text after the closing bracket is
  // refused as well.
  const Case cases[] = {
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {R"([{"path":"/a","name":"a"}])", "missing field `lastSelected`"},
      {R"([{"path":"/a","path":"/b","name":"a","lastSelected":""}])", "duplicate field `path`"},
      {R"([{"path":"/a","name":"a","lastSelected":"","archived":"yes"}])", "expected a boolean"},
      {R"([{"path":1,"name":"a","lastSelected":""}])", "expected a string"},
      {R"([["/a","a"]])", "expected struct Project with 4 elements"},
      {R"([] x)", "line 1 column"},
      {R"("text")", "expected a sequence"},
  };
  for (const auto& c : cases) {
    store(c.content);
    const std::string error = load_error();
    EXPECT_NE(error.find(c.message), std::string::npos) << c.content << " -> " << error;
    // Whatever the fault, the message ends up with a position in the text, so the user can find
    // the place.
    EXPECT_NE(error.find(" at line "), std::string::npos) << error;
    EXPECT_EQ(read_file(file()), c.content) << "a damaged file is left as it was";
  }
}

TEST_F(ProjectRegistryTest, UnreadableFileIsNamedWithItsCause) {
  fs::create_directories(file());  // a folder in the file's place
  auto list = load_projects_in(data_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "could not open projects file");
  EXPECT_NE(list.error().cause(), nullptr);

  fs::remove_all(file());
  // The byte 0xff never occurs in UTF-8. The file opens, yet its content is no text, and this is
  // reported with the same sentence as a failed open rather than as a JSON error with a position.
  store("[\"\xff\"]");
  EXPECT_EQ(load_error(), "could not open projects file");
}

TEST_F(ProjectRegistryTest, LoadingSortsNewestFirstAndKeepsTiesInFileOrder) {
  // Stamps share one fixed-width format, so comparing them as text puts them in time order: March,
  // the two equal ones of February, January, and last the empty stamp, which is less than any
  // other text. The tied entries stay as the file has them, tie1 before tie2. One entry is written
  // as an array and one carries an unknown key.
  store(
      R"([{"path":"/jan","name":"jan","lastSelected":"2026-01-10T08:00:00.000Z"},)"
      R"({"path":"/none","name":"none","lastSelected":""},)"
      R"({"path":"/tie1","name":"t1","lastSelected":"2026-02-01T00:00:00.000Z","extra":1},)"
      R"(["/mar","mar","2026-03-02T09:30:00.000Z"],)"
      R"({"path":"/tie2","name":"t2","lastSelected":"2026-02-01T00:00:00.000Z","archived":true}])");
  auto list = load_projects_in(data_);
  ASSERT_TRUE(list) << list.error().chain();
  std::vector<std::string> order;
  for (const auto& p : *list) order.push_back(p.path);
  EXPECT_EQ(order, (std::vector<std::string>{"/mar", "/tie1", "/tie2", "/jan", "/none"}));
  // The array entry for "/mar" has three values, so its archived flag falls back to false.
  EXPECT_FALSE((*list)[0].archived);
  EXPECT_TRUE((*list)[2].archived);

  // Saving writes the loaded order, drops unknown keys and always writes archived.
  ASSERT_TRUE(save_projects_in(data_, *list));
  auto again = load_projects_in(data_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *list);
  EXPECT_EQ(read_file(file()).find("extra"), std::string::npos);
}

TEST_F(ProjectRegistryTest, SavedFileIsOneCompactLine) {
  ASSERT_TRUE(save_projects_in(data_, {}));
  // An empty list is written as an empty array, not as an empty file, although both load as no
  // projects.
  EXPECT_EQ(read_file(file()), "[]");
  ASSERT_TRUE(
      save_projects_in(data_, {Project{"/w/a \"q\"", "a", "2026-01-01T00:00:00.000Z", false}}));
  // The whole file is compared, which fixes the order of the keys, the escaped quotes in the path
  // and the absence of a final line break.
  EXPECT_EQ(read_file(file()),
            R"([{"path":"/w/a \"q\"","name":"a","lastSelected":"2026-01-01T00:00:00.000Z",)"
            R"("archived":false}])");
}

TEST_F(ProjectRegistryTest, SaveIntoAMissingDirectoryFailsWithItsSentence) {
  // Saving does not create the data directory; it has to exist beforehand.
  auto saved = save_projects_in(root_ / "absent", {});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "failed to write projects");
  EXPECT_NE(saved.error().cause(), nullptr);
}

TEST_F(ProjectRegistryTest, NamesComeFromTheLastComponent) {
  EXPECT_EQ(project_name_for("/Users/me/code/app"), "app");
  EXPECT_EQ(project_name_for("/Users/me/code/app//"), "app");
  // The root has no last component, so the whole path serves as the name. Elsewhere trailing
  // slashes are ignored.
  EXPECT_EQ(project_name_for("/"), "/");
  EXPECT_EQ(project_name_for("/a b/c.d"), "c.d");
}

TEST_F(ProjectRegistryTest, CanonicalPathResolvesLinksAndDotsOrFails) {
  const std::string target = folder("real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  // The link leads to "real", the two dots go back to its parent, and the link is followed once
  // more, so one path without links or dots remains.
  auto through_link = canonical_project_path((root_ / "link/../link/./").string());
  ASSERT_TRUE(through_link) << through_link.error().chain();
  EXPECT_EQ(*through_link, target);

  auto missing = canonical_project_path("/no/such/place");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no such directory: /no/such/place");
  // The system's error number is kept beside the sentence, so a caller can tell a missing folder
  // from other failures.
  EXPECT_EQ(missing.error().os_error(), ENOENT);
}

TEST_F(ProjectRegistryTest, RecordAddsThenStampsTheSameEntry) {
  const std::string app = folder("code/app");
  fs::create_directory_symlink(root_ / "code/app", root_ / "alias");

  auto first = record_project_in(data_, (root_ / "code/app/").string());
  ASSERT_TRUE(first) << first.error().chain();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].path, app);
  EXPECT_EQ((*first)[0].name, "app");
  EXPECT_FALSE((*first)[0].archived);
  // The length of a stamp such as "2000-01-01T00:00:00.000Z". The fixed width is what lets stamps
  // be compared as text.
  EXPECT_EQ((*first)[0].last_selected.size(), 24u);

  const std::string other = folder("other");
  auto second = record_project_in(data_, other);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0].path, other) << "the new project comes first";

  // Through the link: the same entry, stamped, archived flag and name kept.
  auto list = *load_projects_in(data_);
  for (auto& p : list) {
    if (p.path == app) {
      p.archived = true;
      p.name = "kept";
      // A date long past lets the new stamp be greater without waiting for the clock, and it puts
      // this entry behind the other one until it is recorded again.
      p.last_selected = "2000-01-01T00:00:00.000Z";
    }
  }
  ASSERT_TRUE(save_projects_in(data_, list));
  auto third = record_project_in(data_, (root_ / "alias").string());
  ASSERT_TRUE(third);
  // The alias is resolved before the list is searched. Without that, a third entry for the same
  // folder would appear.
  ASSERT_EQ(third->size(), 2u);
  EXPECT_EQ((*third)[0].path, app);
  EXPECT_EQ((*third)[0].name, "kept");
  EXPECT_TRUE((*third)[0].archived);
  EXPECT_GT((*third)[0].last_selected, "2000-01-01T00:00:00.000Z");
}

TEST_F(ProjectRegistryTest, RecordLeavesTheFileAloneOnFailure) {
  auto missing = record_project_in(data_, "/no/such/place");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no such directory: /no/such/place");
  EXPECT_FALSE(fs::exists(file()));

  // This time the folder is real, so the failure comes from the damaged list, which must not be
  // replaced by a fresh one holding only the new project.
  store(R"([{"path":"/a","name":"a"}])");
  auto damaged = record_project_in(data_, folder("x"));
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().text().find("missing field `lastSelected`"), std::string::npos);
  EXPECT_EQ(read_file(file()), R"([{"path":"/a","name":"a"}])");
}

// The list stops at its limit: a new project past it is refused with its
// sentence and the file keeps its bytes; a known one is still stamped.
TEST_F(ProjectRegistryTest, ANewProjectPastTheLimitIsRefused) {
  std::vector<Project> list;
  // Fills the list exactly to its limit. The paths need not exist, since saving does not look them
  // up.
  for (int i = 0; i < 1000; ++i) {
    list.push_back(Project{"/p/" + std::to_string(i), std::to_string(i), "", false});
  }
  ASSERT_TRUE(save_projects_in(data_, list));
  const std::string before = read_file(file());
  auto refused = record_project_in(data_, folder("one-more"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "The list of projects can hold at most 1000 entries.");
  EXPECT_EQ(read_file(file()), before);

  // Takes the place of the last entry, so the count stays at 1000 and recording that folder adds
  // nothing. All other stamps are empty, so the stamped entry moves from the end to the front.
  list.back().path = folder("known");
  ASSERT_TRUE(save_projects_in(data_, list));
  auto stamped = record_project_in(data_, folder("known"));
  ASSERT_TRUE(stamped) << stamped.error().chain();
  EXPECT_EQ(stamped->front().path, folder("known"));
}

// Each record reads the list, changes it and writes it back. If two of them overlapped, both could
// start from the same list and the later write would drop the other's project; all eight must be
// there at the end.
TEST_F(ProjectRegistryTest, RecordsAtTheSameTimeLoseNoProject) {
  constexpr int kWriters = 8;
  std::vector<std::string> folders;
  // The folders are made before any thread starts, so the threads compete only for the list.
  for (int i = 0; i < kWriters; ++i) folders.push_back(folder("p" + std::to_string(i)));
  std::vector<std::thread> writers;
  for (const auto& f : folders) {
    writers.emplace_back([this, f] { EXPECT_TRUE(record_project_in(data_, f)); });
  }
  for (auto& w : writers) w.join();
  auto list = load_projects_in(data_);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), folders.size());
}

}  // namespace
}  // namespace quorvel::projects
