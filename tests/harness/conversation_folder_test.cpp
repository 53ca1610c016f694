// The agent's conversation file brought in line with the launch's folder:
// which first lines count as pi's session header, and what a rewrite keeps
// (every other byte; the file private to its user) on small files made here.
#include "harness/conversation_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The lines are compared as text, so every byte outside the cwd value must survive. The second
// case has its keys in the order cwd, parentSession, type, id: parsing it and dumping it through
// nlohmann::json, which sorts keys, would put id before parentSession and fail. A nullopt means
// the line is to be left alone.
TEST(ConversationHeader, OnlyASessionHeaderNamingAFolderIsRewritten) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> rewritten;
  } cases[] = {
      {"header", R"({"type":"session","version":3,"id":"s1","timestamp":"t","cwd":"/old"})",
       R"({"type":"session","version":3,"id":"s1","timestamp":"t","cwd":"/new"})"},
      {"header with a parent",
       R"({"cwd":"/old","parentSession":"/p.jsonl","type":"session","id":"s"})",
       R"({"cwd":"/new","parentSession":"/p.jsonl","type":"session","id":"s"})"},
      {"no folder", R"({"type":"session","id":"s1"})", std::nullopt},
      {"folder not text", R"({"type":"session","id":"s1","cwd":7})", std::nullopt},
      {"id not text", R"({"type":"session","id":1,"cwd":"/old"})", std::nullopt},
      {"a message", R"({"type":"message","id":"m1","cwd":"/old"})", std::nullopt},
      {"not an object", R"(["session"])", std::nullopt},
      {"malformed", R"({"type":"session",)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(header_naming(c.line, "/new"), c.rewritten) << c.name;
}

// SetUp makes both folders but not the conversation file, so each case writes, or leaves out, its
// own.
class ConversationFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(old_dir);
    fs::create_directories(new_dir);
  }
  // nlohmann::json sorts its keys, so the text always runs cwd, id, type, version. Two headers
  // from here differ only in the folder, which lets a rewritten file be compared byte for byte.
  std::string header(const fs::path& folder) const {
    return nlohmann::json{
        {"type", "session"}, {"version", 3}, {"id", "pi-1"}, {"cwd", folder.string()}}
        .dump();
  }
  // A rewrite is expected to name the canonical path, which differs from new_dir when the
  // temporary folder itself is reached through a symbolic link.
  std::string new_header() const { return header(fs::canonical(new_dir)); }
  // Looks only at the top level of dir, because that is where the conversation file lies; a staged
  // copy left beside it would show up here.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
    return names;
  }

  // Must stay the first member: the three paths below are built from it as they are initialised.
  testing::TempDir dir;
  fs::path old_dir = dir / "worktrees/feature";
  fs::path new_dir = dir / "project";
  fs::path file = dir / "task.jsonl";
};

TEST_F(ConversationFolder, AHeaderNamingAnotherFolderIsPointedAtTheLaunchFolderAndTheRestKept) {
  const std::string rest =
      R"({"type":"message","id":"m1","parentId":null,"message":{"role":"user","content":"Hi ü"}})"
      "\n"
      R"({"type":"message","id":"m2","parentId":"m1"})"
      "\n";
  struct Case {
    const char* name;
    std::string before;  // lines pi skips before the header
    fs::path named;      // the folder the header names
    std::string after;
  } cases[] = {
      {"folder gone", "", dir / "removed", rest},
      {"another folder that exists", "", old_dir, rest},
      {"blank and torn lines first", "\n  \n{\"type\":\n", dir / "removed", rest},
      {"header alone without a line feed", "", dir / "removed", ""},
      {"a long conversation", "", dir / "removed", rest + std::string(300 * 1024, 'x') + "\n"},
  };
  for (const auto& c : cases) {
    // With nothing after the header, the file is written without a line feed, and the expected
    // text has none either, so a rewrite that adds one fails.
    const bool feed = !c.after.empty();
    write_file(file, c.before + header(c.named) + (feed ? "\n" : "") + c.after);
    ::chmod(file.c_str(), 0640);
    auto aligned = align_conversation_folder(file, new_dir);
    ASSERT_TRUE(aligned) << c.name << ": " << aligned.error().chain();
    EXPECT_TRUE(*aligned) << c.name;
    EXPECT_EQ(read_file(file), c.before + new_header() + (feed ? "\n" : "") + c.after) << c.name;
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask drops the file type and keeps the permission bits. The file was set to 0640 just
    // before, so 0600 shows that the rewrite narrows the mode and does not carry the old one over.
    EXPECT_EQ(status.st_mode & 07777, 0600u) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
    // Once in line, a second launch leaves the file alone.
    EXPECT_EQ(align_conversation_folder(file, new_dir).value_or(true), false) << c.name;
  }
}

TEST_F(ConversationFolder, FilesPiStartsOrRefusesItselfAndTheSameFolderAreLeftAlone) {
  // Used from both sides: once as the folder the header names, once as the launch folder. Both
  // must count as new_dir although the path texts differ.
  fs::create_symlink(new_dir, dir / "link");
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    fs::path working_dir;
  } cases[] = {
      {"no conversation yet", std::nullopt, new_dir},
      {"empty", "", new_dir},
      {"the same folder", header(fs::canonical(new_dir)) + "\n", new_dir},
      {"the same folder by a link", header(dir / "link") + "\n", new_dir},
      {"the launch through a link", header(fs::canonical(new_dir)) + "\n", dir / "link"},
      {"first entry not a header",
       R"({"type":"message","id":"m1"})"
       "\n" +
           header(old_dir) + "\n",
       new_dir},
      {"header without a folder",
       R"({"type":"session","id":"pi-1"})"
       "\n",
       new_dir},
      {"launch folder gone", header(old_dir) + "\n", dir / "gone"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case wrote, so that the case without content really has no file.
    // Removing a missing file is no error.
    fs::remove(file);
    if (c.content) write_file(file, *c.content);
    auto aligned = align_conversation_folder(file, c.working_dir);
    ASSERT_TRUE(aligned) << c.name << ": " << aligned.error().chain();
    // False within a success means nothing needed rewriting. The launch folder that does not exist
    // gives this too, not an error.
    EXPECT_FALSE(*aligned) << c.name;
    if (c.content)
      EXPECT_EQ(read_file(file), *c.content) << c.name;
    else
      EXPECT_FALSE(fs::exists(file)) << c.name;
  }
  // A folder in the file's place is no conversation either.
  fs::remove(file);
  fs::create_directories(file);
  // value_or(true) turns an error into true, so this line fails on an error as well as on a
  // claimed rewrite.
  EXPECT_EQ(align_conversation_folder(file, new_dir).value_or(true), false);
}

}  // namespace
}  // namespace quorvel::harness
