/*
 * Checks how a session row is read from JSON and written back, both alone and inside the index
 * array. Stored text goes through parse_session_index, then out again in two forms: the one shown
 * to the interface and the one kept in the index file. They differ when the effort is ultra, which
 * the index stores as max plus an effortAbove key. Further tests pin the error texts for
 * unreadable rows and the encoding of effort levels.
 */
#include "store/session_index_item.h"

#include <gtest/gtest.h>

#include <string>

#include "store/session_index.h"

namespace quorvel::store {
namespace {

// The keys before `effort` and after `stop`, in written form, around the
// keys a case is about.
constexpr std::string_view kHead =
    R"({"sessionId":"s1","harness":"pi","cwd":"/w/tree","projectPath":"/w","branch":"main",)"
    R"("worktreeName":"tree","worktreeRemoved":false,"title":"Fix it","model":"gpt")";
// Has no comma at either end; row() puts one before it, and keys added after it bring their own.
constexpr std::string_view kTail =
    R"("forkFrom":null,"threadId":null,"created":"2024-05-01T10:00:00.000Z",)"
    R"("modified":"2024-05-02T10:00:00.000Z","archived":false,"pinned":true)";

// `middle` must begin with a comma, because kHead ends right after the model's value, and must not
// end with one. `after` also begins with a comma when given, and lands behind "pinned", where
// unknown keys are written.
std::string row(std::string_view middle, std::string_view after = "") {
  return std::string(kHead) + std::string(middle) + "," + std::string(kTail) + std::string(after) +
         "}";
}

struct RoundTrip {
  const char* name;
  // Parsed as the sole element of an index array.
  std::string stored;
  // As the interface gets it (the row as loaded from the index file).
  std::string shown;
  // As it is written back to the index file; empty when the same as `shown`.
  std::string index_form;
};

TEST(SessionIndexItem, RowsReadFromTheIndexAreWrittenAsTheRecordSays) {
  // Has all the keys of "stop" in written order, with the null "failedTool" spelled out, so it can
  // come back unchanged byte for byte.
  const std::string full_stop =
      R"("stop":{"status":"error","stopReason":"tool","text":"boom",)"
      R"("openTool":{"label":"bash","toolType":"shell"},"failedTool":null})";
  // The effort cases follow one rule: effortAbove counts only beside max. Max with "ultra" loads
  // as ultra and is stored as the pair again; max with "low" loads as plain low, and the extra key
  // goes. A level not known here, such as "galactic", keeps both keys in both forms, while "high"
  // with "ultra" stays high and loses the extra key.
  const RoundTrip cases[] = {
      {"every field, byte for byte",
       row(R"(,"effort":"high","permissionMode":"plan","fast":true,"status":"failed",)" +
           full_stop),
       row(R"(,"effort":"high","permissionMode":"plan","fast":true,"status":"failed",)" +
           full_stop),
       ""},
      {"acceptEdits is auto",
       row(R"(,"effort":null,"permissionMode":"acceptEdits","status":"idle")"),
       row(R"(,"effort":null,"permissionMode":"auto","status":"idle")"), ""},
      {"defaults are written, fast is not",
       R"({"sessionId":"s1","harness":"pi","cwd":"/w","projectPath":"/w","title":"t",)"
       R"("created":"c","modified":"m","archived":true,"pinned":false})",
       R"({"sessionId":"s1","harness":"pi","cwd":"/w","projectPath":"/w","branch":null,)"
       R"("worktreeName":null,"worktreeRemoved":false,"title":"t","model":"","effort":null,)"
       R"("permissionMode":"auto","status":"idle","forkFrom":null,"threadId":null,)"
       R"("created":"c","modified":"m","archived":true,"pinned":false})",
       ""},
      {"another harness word is kept",
       R"({"sessionId":"s1","harness":"codex","cwd":"/w","projectPath":"/w","title":"t",)"
       R"("created":"c","modified":"m","archived":false,"pinned":false})",
       R"({"sessionId":"s1","harness":"codex","cwd":"/w","projectPath":"/w","branch":null,)"
       R"("worktreeName":null,"worktreeRemoved":false,"title":"t","model":"","effort":null,)"
       R"("permissionMode":"auto","status":"idle","forkFrom":null,"threadId":null,)"
       R"("created":"c","modified":"m","archived":false,"pinned":false})",
       ""},
      {"max above ultra is ultra, stored as max again",
       row(R"(,"effort":"max","effortAbove":"ultra","permissionMode":"auto","status":"idle")"),
       row(R"(,"effort":"ultra","permissionMode":"auto","status":"idle")"),
       row(R"(,"effort":"max","effortAbove":"ultra","permissionMode":"auto","status":"idle")")},
      {"a newer version's level passes through",
       row(R"(,"effort":"max","effortAbove":"galactic","permissionMode":"auto","status":"idle")"),
       row(R"(,"effort":"max","effortAbove":"galactic","permissionMode":"auto","status":"idle")"),
       ""},
      {"effortAbove beside anything but max is lost",
       row(R"(,"effort":"high","effortAbove":"ultra","permissionMode":"auto","status":"idle")"),
       row(R"(,"effort":"high","permissionMode":"auto","status":"idle")"), ""},
      {"max above a known lower level becomes that level",
       row(R"(,"effort":"max","effortAbove":"low","permissionMode":"auto","status":"idle")"),
       row(R"(,"effort":"low","permissionMode":"auto","status":"idle")"), ""},
      {"unknown keys follow pinned in byte order, any JSON",
       row(R"(,"effort":null,"permissionMode":"auto","status":"idle")",
           R"(,"zeta":{"b":[1,2.5,null],"a":true},"alpha":-7,"Beta":"x")"),
       row(R"(,"effort":null,"permissionMode":"auto","status":"idle")",
           R"(,"Beta":"x","alpha":-7,"zeta":{"a":true,"b":[1,2.5,null]})"),
       ""},
      {"unknown keys inside stop and its tools are dropped",
       row(R"(,"effort":null,"permissionMode":"auto","status":"idle",)"
           R"("stop":{"later":1,"status":"success","openTool":{"toolType":"web","label":"l","x":2}})"),
       row(R"(,"effort":null,"permissionMode":"auto","status":"idle",)"
           R"("stop":{"status":"success","stopReason":null,"text":null,)"
           R"("openTool":{"label":"l","toolType":"web"},"failedTool":null})"),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = parse_session_index("[" + c.stored + "]");
    // The assertions leave the test at the first failure, since the lines below use the parsed
    // rows; the expectations let the remaining cases run.
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    // This form names the level itself, so a row stored as max with effortAbove "ultra" reads
    // "ultra" here.
    EXPECT_EQ(serialize_session_index_item((*rows)[0]), c.shown);
    // The commands answer with the row's tree: it writes the same bytes.
    EXPECT_EQ(json::write_compact(json::to_tree((*rows)[0])), c.shown);
    // The index form, where ultra turns back into the pair.
    EXPECT_EQ(serialize_session_index(*rows),
              "[" + (c.index_form.empty() ? c.shown : c.index_form) + "]");
    // The written forms read back to the same row.
    auto again = parse_session_index(serialize_session_index(*rows));
    ASSERT_TRUE(again);
    // Comparing rows rather than text shows that nothing is lost on the way: the ultra row is
    // written as max with effortAbove and must load as ultra again.
    EXPECT_EQ(*again, *rows);
  }
}

TEST(SessionIndexItem, AnUnreadableRowNamesTheFaultAndItsPlace) {
  struct Unreadable {
    std::string text;
    std::string error;
  };
  // Leaves out harness, archived and pinned, so a case can drop one of them to get its "missing
  // field" error. The title is already present, which is why adding it again gives the duplicate
  // error.
  const std::string base = R"("sessionId":"s","cwd":"/w","projectPath":"/w","title":"t",)"
                           R"("created":"c","modified":"m")";
  const Unreadable cases[] = {
      {"{" + base + R"(,"archived":false,"pinned":false})", "missing field `harness`"},
      {"{" + base + R"(,"harness":"pi","pinned":false})", "missing field `archived`"},
      {"{" + base + R"(,"harness":"pi","archived":false})", "missing field `pinned`"},
      {"{" + base + R"(,"harness":"pi","archived":false,"pinned":false,"effort":"extreme"})",
       "unknown variant `extreme`, expected one of `low`, `medium`, `high`, `xhigh`, `max`, "
       "`ultra`"},
      {"{" + base + R"(,"harness":"pi","archived":false,"pinned":false,"status":"paused"})",
       "unknown variant `paused`"},
      {"{" + base + R"(,"harness":"pi","archived":false,"pinned":false,"permissionMode":"yolo"})",
       "unknown variant `yolo`"},
      {"{" + base + R"(,"harness":"pi","archived":false,"pinned":false,"title":"again"})",
       "duplicate field `title`"},
      {"{" + base + R"(,"harness":"pi","archived":"no","pinned":false})",
       "invalid type: string, expected a boolean"},
      {"{" + base + R"(,"harness":"pi","archived":false,"pinned":false,"model":null})",
       "invalid type: null, expected a string"},
      {"{" + base +
           R"(,"harness":"pi","archived":false,"pinned":false,)"
           R"("stop":{"status":"error","failedTool":{"label":"x","toolType":"robot"}}})",
       "unknown variant `robot`"},
      {R"(["s","pi"])", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_session_index_item(c.text);
    ASSERT_FALSE(read);
    // Looks for a part of the message, as the position follows the fault and some cases give only
    // the start of the text.
    EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
    // The texts hold no line feed, so the line is 1 in all cases; the column varies and is left
    // open.
    EXPECT_NE(read.error().text().find(" at line 1 column "), std::string::npos);
  }
}

TEST(SessionIndexItem, EffortWordsAndTheCompatibilityRule) {
  EXPECT_EQ(effort_from_word("xhigh"), Effort::kXhigh);
  EXPECT_EQ(effort_from_word("ultra"), Effort::kUltra);
  // Words are matched by exact case, and an unknown one gives no level instead of an error.
  EXPECT_EQ(effort_from_word("Ultra"), std::nullopt);
  // Levels compare by their order in the enum, with ultra above max.
  EXPECT_LT(Effort::kMax, Effort::kUltra);

  // Restoring undoes encoding for every level.
  for (std::size_t i = 0; i < kEffortNames.size(); ++i) {
    SessionIndexItem item;
    // The cast relies on kEffortNames listing the words in enum order from zero.
    item.effort = static_cast<Effort>(i);
    // Encoding and restoring change the item in place, so they work on a copy and the original
    // stays for comparison.
    SessionIndexItem stored = item;
    encode_effort_above(stored);
    // Only ultra is replaced, by max; the other levels stay as they are, max included.
    EXPECT_EQ(stored.effort, item.effort == Effort::kUltra ? Effort::kMax : item.effort);
    restore_effort_above(stored);
    // The whole item is compared, not just its effort. A plain max must stay max after restoring,
    // since no level above it was recorded, while the max that came from ultra must turn back into
    // ultra.
    EXPECT_EQ(stored, item) << kEffortNames[i];
  }
}

}  // namespace
}  // namespace quorvel::store
