/*
 * Checks that a fork copies a session's events, native conversation, attachments and context
 * folder to a new session id, and moves the paths that point into the source's attachments. Each
 * fork test lays out the source files by hand, calls `fork`, and then looks at what exists under
 * the fork's id. The failure test runs all its cases in one directory, so each case removes what
 * would make the next one fail for another reason.
 */
#include "store/fork.h"

#include <gtest/gtest.h>

#include "base/json_codec.h"
#include "history_fixture.h"

namespace quorvel::store {
namespace {

using namespace history_testing;

class ForkTest : public HistoryTest {
 protected:
  // No index is passed here, so an id in use is noticed by its files alone. The test of an id
  // known only to the index calls `fork_session_data` itself.
  Result<std::vector<AgentEvent>> fork(std::string_view source = "S1",
                                       std::string_view target = "F1") {
    return fork_session_data({.logs = logs_, .data_dir = data_dir_fn(), .native_path = native_fn()},
                             source, target, "/work/project");
  }
  fs::path attachments(const std::string& id) const { return data() / "attachments" / id; }
  fs::path context(const std::string& id) const { return data() / "context" / id; }
};

TEST(MovePathBetween, ComparesWholeComponents) {
  EXPECT_EQ(move_path_between("/d/attachments/S/img/1.png", "/d/attachments/S", "/d/attachments/F"),
            "/d/attachments/F/img/1.png");
  // A trailing slash on the old root changes nothing: the rest is still "x".
  EXPECT_EQ(move_path_between("/d/attachments/S/x", "/d/attachments/S/", "/d/attachments/F"),
            "/d/attachments/F/x");
  // "SS" begins with the text "/d/attachments/S" but is another folder, so a plain prefix test
  // would wrongly move it.
  EXPECT_EQ(move_path_between("/d/attachments/SS/x", "/d/attachments/S", "/d/attachments/F"),
            std::nullopt);
  EXPECT_EQ(move_path_between("/elsewhere/x", "/d/attachments/S", "/d/attachments/F"),
            std::nullopt);
}

TEST_F(ForkTest, CopiesTheHistoryIntoTheFork) {
  AgentEvent first = prompt("p1", 1, "look");
  auto& message = std::get<payload::UserMessage>(first.payload);
  // One picture lies in the source's attachments, one elsewhere and one has no path. Only the
  // first path may change.
  message.images.resize(3);
  message.images[0].path = (attachments("S1") / "img" / "1.png").string();
  message.images[1].path = "/elsewhere/2.png";
  AgentEvent second = prompt("p2", 2, "again");
  // The first message has no working directory and the second has its own, which shows that the
  // fork's directory fills a gap but replaces nothing.
  std::get<payload::UserMessage>(second.payload).cwd = "/kept";
  payload::AssistantText text;
  text.text = "see";
  text.pictures =
      std::vector<events::ReplyPicture>{{"src", (attachments("S1") / "a.png").string()}};
  AgentEvent answer = make_event("a1", 3, text);
  payload::ToolCallCompleted tool;
  tool.result.images.resize(1);
  tool.result.images[0].path = (attachments("S1") / "t.png").string();
  AgentEvent tool_event = make_event("t1", 4, tool);
  // The keys stand in another order than the log writes them, and "turnId" and "subagent" are
  // absent, so the copied line shows which part is written anew and which is kept.
  std::string unknown =
      R"({"harness":"pi","id":"N","payload":{"type":"hologram","beam":[1,2]},"seq":5,"sessionId":"S1","ts":"t"})";
  // The unreadable line between the known events and the unknown one must not end the reading: "N"
  // is still expected after it.
  write_log("S1", log_of({first, second, answer, tool_event}) + "{broken\n" + unknown + "\n");
  write_native("S1", "native bytes\n");
  fs::create_directories(attachments("S1") / "img");
  testing::write_file(attachments("S1") / "img" / "1.png", "png");
  // A link inside the tree is left out and the copy goes on, unlike a link in place of the whole
  // attachments folder, which fails the fork.
  fs::create_symlink("/etc/passwd", attachments("S1") / "link");
  fs::create_directories(context("S1") / "notes");
  testing::write_file(context("S1") / "notes" / "n.md", "note");
  // Of the context folder, "notes" is copied but "rewinds" is not.
  fs::create_directories(context("S1") / "rewinds");

  auto forked = fork();
  ASSERT_TRUE(forked) << forked.error().chain();
  ASSERT_EQ(ids_of(*forked), (std::vector<std::string>{"p1", "p2", "a1", "t1", "N"}));
  for (const AgentEvent& event : *forked) EXPECT_EQ(event.session_id, "F1");

  const auto& images = std::get<payload::UserMessage>((*forked)[0].payload).images;
  EXPECT_EQ(images[0].path, (attachments("F1") / "img" / "1.png").string());
  EXPECT_EQ(images[1].path, "/elsewhere/2.png");
  EXPECT_EQ(images[2].path, std::nullopt);
  EXPECT_EQ(std::get<payload::UserMessage>((*forked)[0].payload).cwd, "/work/project");
  EXPECT_EQ(std::get<payload::UserMessage>((*forked)[1].payload).cwd, "/kept");
  EXPECT_EQ((*std::get<payload::AssistantText>((*forked)[2].payload).pictures)[0].path,
            (attachments("F1") / "a.png").string());
  EXPECT_EQ(std::get<payload::ToolCallCompleted>((*forked)[3].payload).result.images[0].path,
            (attachments("F1") / "t.png").string());
  // The order number and the time are carried over; the fork does not number its events afresh.
  EXPECT_EQ((*forked)[0].seq, 1u);
  EXPECT_EQ((*forked)[0].ts, first.ts);

  // The log holds exactly these events, each in the one line form; the
  // unknown kind keeps its payload as it was written.
  std::string log = testing::read_file(log_path("F1"));
  // Only the first four events are of known kinds. The fifth is compared with literal text, as its
  // payload must come out unchanged.
  std::vector<AgentEvent> known(forked->begin(), forked->begin() + 4);
  EXPECT_EQ(log, log_of(known) +
                     R"({"id":"N","sessionId":"F1","harness":"pi","seq":5,"ts":"t","turnId":null,)"
                     R"("subagent":null,"payload":{"type":"hologram","beam":[1,2]}})"
                     "\n");

  EXPECT_EQ(testing::read_file(native_path("F1")), "native bytes\n");
  EXPECT_EQ(testing::read_file(attachments("F1") / "img" / "1.png"), "png");
  EXPECT_FALSE(fs::exists(fs::symlink_status(attachments("F1") / "link")));
  EXPECT_EQ(testing::read_file(context("F1") / "notes" / "n.md"), "note");
  EXPECT_FALSE(fs::exists(context("F1") / "rewinds"));
  // The source has no "agents" folder, and the fork does not get an empty one.
  EXPECT_FALSE(fs::exists(context("F1") / "agents"));
  // The source is unchanged.
  EXPECT_EQ(std::get<payload::UserMessage>(first.payload).images[0].path,
            (attachments("S1") / "img" / "1.png").string());
}

TEST_F(ForkTest, ASourceWithoutEventsForksNothing) {
  write_native("S1", "native\n");
  // The empty string stands for a source with no log file at all, as `write_log` is then not
  // called. The other log exists but holds only a blank and a broken line. The native conversation
  // is there both times and must still not be copied.
  for (std::string log : {std::string(), std::string("\n{broken\n")}) {
    if (!log.empty()) write_log("S1", log);
    auto forked = fork();
    ASSERT_TRUE(forked) << forked.error().chain();
    EXPECT_TRUE(forked->empty());
    EXPECT_FALSE(fs::exists(native_path("F1")));
    EXPECT_FALSE(fs::exists(log_path("F1")));
  }
}

TEST_F(ForkTest, FailuresAndWhatTheyLeave) {
  write_log("S1", log_of({prompt("p1", 1, "hi")}));

  // A native conversation that is a link is refused before anything is copied.
  fs::create_directories(data() / "pi_sessions");
  fs::create_symlink("/etc/passwd", native_path("S1"));
  auto linked = fork();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "The native conversation must be a regular file");
  EXPECT_FALSE(fs::exists(log_path("F1")));
  // While the link stays, every later fork of S1 would stop at it.
  fs::remove(native_path("S1"));

  // An existing native conversation of the fork is left as it is, and nothing
  // else is made for the fork.
  write_native("S1", "source\n");
  write_native("F1", "theirs\n");
  // With this folder in the source, a copy started before the check would leave a folder under F1.
  fs::create_directories(attachments("S1"));
  auto taken = fork();
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), kForkIdInUse);
  EXPECT_EQ(testing::read_file(native_path("F1")), "theirs\n");
  EXPECT_FALSE(fs::exists(attachments("F1")));
  EXPECT_FALSE(fs::exists(log_path("F1")));
  fs::remove(native_path("F1"));
  fs::remove(attachments("S1"));

  // An attachments folder that is a link fails after the native copy.
  fs::create_directories(data() / "attachments");
  fs::create_directory_symlink("/etc", attachments("S1"));
  auto through_link = fork();
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().text(), "Refusing to copy app data through a symlink");
  EXPECT_EQ(testing::read_file(native_path("F1")), "source\n");
  fs::remove(attachments("S1"));
  // The native copy outlives the failed fork. Left in place, it would make F1 count as in use in
  // the next case, whatever its log says.
  fs::remove(native_path("F1"));

  // A fork id whose log exists names a session already: nothing of it is overwritten.
  write_log("F1", "their log\n");
  auto existing = fork();
  ASSERT_FALSE(existing);
  EXPECT_EQ(existing.error().text(), kForkIdInUse);
  EXPECT_EQ(testing::read_file(log_path("F1")), "their log\n");
  EXPECT_FALSE(fs::exists(native_path("F1")));
  // S1 has a log, so as a target it names an existing session like any other.
  auto onto_itself = fork("S1", "S1");
  ASSERT_FALSE(onto_itself);
  EXPECT_EQ(onto_itself.error().text(), kForkIdInUse);

  // An id with an index row is in use even when none of its files exist.
  auto index = make_index();
  SessionIndexItem row;
  row.session_id = "F3";
  ASSERT_TRUE(insert_session_item(*index, row));
  // The index is lent as a plain pointer; `index` owns it and must outlive the call.
  auto indexed = fork_session_data(
      {.logs = logs_, .data_dir = data_dir_fn(), .native_path = native_fn(), .index = index.get()},
      "S1", "F3", "/work/project");
  ASSERT_FALSE(indexed);
  EXPECT_EQ(indexed.error().text(), kForkIdInUse);
  EXPECT_FALSE(fs::exists(native_path("F3")));
  EXPECT_FALSE(fs::exists(log_path("F3")));

  // Both ids are checked. The source is made of plain letters, so only its length can be at fault,
  // and the target would climb out of the folder its file belongs in.
  for (auto [source, target] : {std::pair{std::string(129, 'a'), std::string("F2")},
                                std::pair{std::string("S1"), std::string("../F2")}}) {
    auto invalid = fork(source, target);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().text(), "Invalid task identity");
  }
}

TEST_F(ForkTest, CopyAppDataTreeCopiesFilesWithTheirPermissions) {
  fs::path source = temp_.path() / "src";
  fs::create_directories(source / "deep");
  testing::write_file(source / "deep" / "run.sh", "#!/bin/sh\n");
  fs::permissions(source / "deep" / "run.sh", fs::perms::owner_all);
  // The target exists with other content, so the copy has to replace a file and not only create
  // one.
  testing::write_file(temp_.path() / "dst" / "deep" / "run.sh", "old");
  ASSERT_TRUE(copy_app_data_tree(source, temp_.path() / "dst"));
  EXPECT_EQ(testing::read_file(temp_.path() / "dst" / "deep" / "run.sh"), "#!/bin/sh\n");
  // The mask leaves the read, write and execute bits, so the check is that 0700 arrives unchanged
  // on a file that was there before.
  EXPECT_EQ(fs::status(temp_.path() / "dst" / "deep" / "run.sh").permissions() & fs::perms::all,
            fs::perms::owner_all);
  // A missing source is a success with nothing to do, so a session without attachments can be
  // copied by the same call.
  EXPECT_TRUE(copy_app_data_tree(temp_.path() / "missing", temp_.path() / "none"));
  EXPECT_FALSE(fs::exists(temp_.path() / "none"));
  // The source must be a folder: a single file is an error and is not copied.
  auto file_source = copy_app_data_tree(source / "deep" / "run.sh", temp_.path() / "f");
  ASSERT_FALSE(file_source);
  EXPECT_EQ(file_source.error().text(), "failed to read app data");
}

}  // namespace
}  // namespace quorvel::store
