// The native context schema a `pi` history needs: the per-line step, the
// resumable file scan and the bounded per-path cache.
#include "harness/context_scan.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace quorvel::harness {
namespace {

using testing::TempDir;

void append(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::app | std::ios::binary) << bytes;
}

const std::string kFreshRequest =
    R"({"type":"message","message":{"role":"toolResult","toolName":"new_context","content":[{"type":"text","text":"Requested a fresh Pi context after this complete tool batch succeeds. Soon."}]}})";

TEST(ContextScanLine, RecordsRaiseTheVersionAndPendingRequestsClear) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    ContextScanState expected;
  };
  const Case cases[] = {
      {"nothing relevant", {R"({"type":"message","message":{"role":"user"}})"}, {0, false}},
      {"window without version", {R"({"type":"context_window"})"}, {1, false}},
      {"window with retained entries",
       {R"({"type":"context_window","retainedEntryIds":[]})"},
       {2, false}},
      {"explicit version wins over retained entries",
       {R"({"type":"context_window","contextVersion":4,"retainedEntryIds":[]})"},
       {4, false}},
      {"a lower record never lowers the version",
       {R"({"type":"context_window","contextVersion":3})", R"({"type":"context_window"})"},
       {3, false}},
      {"a tool result that opened a new context",
       {R"({"type":"message","message":{"role":"toolResult","newContext":{"id":1}}})"},
       {2, false}},
      {"a fresh request stays pending", {kFreshRequest}, {0, true}},
      {"an assistant message takes it up",
       {kFreshRequest, R"({"type":"message","message":{"role":"assistant"}})"},
       {0, false}},
      {"a cancellation clears it",
       {kFreshRequest, R"({"type":"custom","customType":"quorvel-context-cancelled"})"},
       {0, false}},
      {"a failed request is not pending",
       {R"({"type":"message","message":{"role":"toolResult","toolName":"new_context","isError":true,"content":[{"type":"text","text":"Requested a fresh Pi context after this complete tool batch succeeds."}]}})"},
       {0, false}},
      {"another tool's confirmation text is not a request",
       {R"({"type":"message","message":{"role":"toolResult","toolName":"bash","content":[{"type":"text","text":"Requested a fresh Pi context after this complete tool batch succeeds. new_context"}]}})"},
       {0, false}},
      {"lines that do not parse are ignored",
       {"context_window {", "\xff context_window"},
       {0, false}},
  };
  for (const auto& c : cases) {
    ContextScanState state;
    for (const auto& line : c.lines) track_context_window_line(state, line);
    EXPECT_EQ(state, c.expected) << c.name;
  }
}

TEST(ContextScanFile, ResumesAfterTheLastCompleteLineAndStartsOverOnARewrite) {
  TempDir dir;
  auto path = dir / "s.jsonl";
  auto missing = scan_context_window_log(path, std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->context_version, 0u);
  EXPECT_FALSE(missing->checkpoint);

  append(path, "");
  auto empty = scan_context_window_log(path, std::nullopt);
  ASSERT_TRUE(empty && empty->checkpoint);
  EXPECT_EQ(empty->checkpoint->offset, 0u);
  EXPECT_EQ(empty->checkpoint->tail, "");

  std::string first = R"({"type":"context_window","contextVersion":3})"
                      "\n";
  // A last line still being written counts, but is read again next time.
  append(path, first + kFreshRequest);
  auto partial = scan_context_window_log(path, empty->checkpoint);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->context_version, 3u);
  EXPECT_EQ(partial->checkpoint->offset, first.size());
  EXPECT_FALSE(partial->checkpoint->state.fresh);

  append(path, "\n");
  auto resumed = scan_context_window_log(path, partial->checkpoint);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->context_version, 3u);
  EXPECT_TRUE(resumed->checkpoint->state.fresh);
  EXPECT_EQ(resumed->checkpoint->tail.size(), kContextScanTail);

  // Same size and inode, other bytes: the stale checkpoint is not trusted.
  std::string rewritten(std::filesystem::file_size(path), ' ');
  rewritten.back() = '\n';
  { std::ofstream(path, std::ios::in | std::ios::out | std::ios::binary) << rewritten; }
  auto fresh_start = scan_context_window_log(path, resumed->checkpoint);
  ASSERT_TRUE(fresh_start);
  EXPECT_EQ(fresh_start->context_version, 0u);
  EXPECT_EQ(fresh_start->checkpoint->offset, rewritten.size());

  // A pending fresh request alone reads as version 2.
  auto only_fresh = dir / "fresh.jsonl";
  append(only_fresh, kFreshRequest + "\n");
  EXPECT_EQ(scan_context_window_log(only_fresh, std::nullopt)->context_version, 2u);
}

// What a resumed scan trusts: its checkpoint's state stands for the lines
// before the offset, which are not read again; a file replaced under the
// same path, or cut shorter, is read from the start.
TEST(ContextScanFile, ResumesOnlyPastTheCheckpointAndStartsOverOnReplacementOrTruncation) {
  TempDir dir;
  auto path = dir / "s.jsonl";
  const std::string window = R"({"type":"context_window"})"
                             "\n";
  append(path, window);
  auto first = scan_context_window_log(path, std::nullopt);
  ASSERT_TRUE(first && first->checkpoint);
  EXPECT_EQ(first->context_version, 1u);

  // A checkpoint claiming a higher version for the same bytes is believed:
  // the lines before its offset are not read again.
  auto claimed = *first->checkpoint;
  claimed.state.version = 7;
  append(path, R"({"type":"message","message":{"role":"assistant"}})"
               "\n");
  auto resumed = scan_context_window_log(path, claimed);
  ASSERT_TRUE(resumed && resumed->checkpoint);
  EXPECT_EQ(resumed->context_version, 7u);
  EXPECT_GT(resumed->checkpoint->offset, claimed.offset);
  EXPECT_EQ(resumed->checkpoint->state.version, 7u);

  // The same path now names another file (a new inode): read from the start.
  auto replacement = dir / "replacement.jsonl";
  append(replacement, R"({"type":"context_window","retainedEntryIds":[]})"
                      "\n");
  std::filesystem::rename(replacement, path);
  auto replaced = scan_context_window_log(path, resumed->checkpoint);
  ASSERT_TRUE(replaced && replaced->checkpoint);
  EXPECT_EQ(replaced->context_version, 2u);
  EXPECT_NE(replaced->checkpoint->inode, resumed->checkpoint->inode);

  // Cut shorter than the checkpoint's offset: read from the start too.
  auto before_cut = *replaced->checkpoint;
  before_cut.state.version = 9;
  std::filesystem::resize_file(path, 0);
  append(path, window.substr(0, window.size() - 1));
  auto truncated = scan_context_window_log(path, before_cut);
  ASSERT_TRUE(truncated && truncated->checkpoint);
  EXPECT_EQ(truncated->context_version, 1u);
  EXPECT_EQ(truncated->checkpoint->offset, 0u);
}

TEST(ContextScanCache, KeepsOneBoundedEntryPerPathAndOnlyWhatScansLeft) {
  TempDir dir;
  auto path = dir / "a.jsonl";
  append(path, R"({"type":"context_window"})"
               "\n");
  ContextScanCache cache(2);
  ASSERT_EQ(*cache.scan(path), 1u);
  auto kept = cache.checkpoint(path);
  ASSERT_TRUE(kept);
  // Spelled with a doubled and a trailing "/", the path is the same entry.
  auto spelled = std::filesystem::path(dir.path().string() + "//a.jsonl/");
  EXPECT_EQ(cache.checkpoint(spelled), kept);

  // A failing scan leaves the previous entry for the next one.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  auto failed = cache.scan(path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), kContextScanFailed);
  EXPECT_EQ(cache.checkpoint(path), kept);

  // A file that is gone loses its entry and still gives a number.
  std::filesystem::remove(path);
  EXPECT_EQ(*cache.scan(path), 0u);
  EXPECT_FALSE(cache.checkpoint(path));

  for (const char* name : {"b", "c", "d"}) {
    append(dir / name, "\n");
    ASSERT_TRUE(cache.scan(dir / name));
  }
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.checkpoint(dir / "b"));
  EXPECT_TRUE(cache.checkpoint(dir / "d"));
}

}  // namespace
}  // namespace quorvel::harness
