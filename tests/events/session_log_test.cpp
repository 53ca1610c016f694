/*
 * Exercises the per-session event logs: appending lines, numbering events, folding a file into a
 * summary, and rewriting it while others write. Tests go through one SessionLogs object and then
 * compare its answers with the bytes on disk, or with a second object that has nothing cached and
 * must read the file. An append may keep the file open and update the cached summary, so much of
 * the checking is about when those two must be dropped: after a rewrite, a failed write, a thrown
 * exception or a change of length. Each rewrite also raises the session's generation, which is how
 * a late writer is told that its log has been replaced.
 */
#include "events/session_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/log.h"
#include "testing/file_size_limit.h"
#include "testing/temp_dir.h"

namespace quorvel::events {
namespace {

namespace fs = std::filesystem;

// The number given here is stored as it is by append_agent_event. The numbering appends put their
// own in its place, so tests pass 0 to those and read the number from the returned event.
AgentEvent event_of(std::uint64_t seq, AgentEventPayload payload,
                    std::optional<Subagent> subagent = std::nullopt) {
  AgentEvent event;
  event.id = "e" + std::to_string(seq);
  event.session_id = "s1";
  event.seq = seq;
  event.ts = "2026-01-02T03:04:05.000Z";
  event.payload = std::move(payload);
  event.subagent = std::move(subagent);
  return event;
}

payload::UserMessage prompt(std::string text) {
  payload::UserMessage message;
  message.text = std::move(text);
  return message;
}

payload::ContextWindowStarted window(std::string id, std::optional<std::uint64_t> version) {
  payload::ContextWindowStarted started;
  started.window_id = std::move(id);
  started.context_version = version;
  started.trigger = "explicit";
  return started;
}

// These are the exact bytes an append adds, newline included, so sizes and offsets can be computed
// from them.
std::string line_of(const AgentEvent& event) { return serialize_agent_event(event) + "\n"; }

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

class SessionLogTest : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_.path() / "sessions"; }
  fs::path log_file(const std::string& id = "s1") const { return dir() / (id + ".jsonl"); }
  // Writes behind the back of logs_, which can notice the change only by looking at the file.
  void write_log(const std::string& content, const std::string& id = "s1") {
    fs::create_directories(dir());
    testing::write_file(log_file(id), content);
  }

  testing::TempDir temp_;
  // Declared after temp_ because its path is built from it; it is also destroyed first, before the
  // directory goes.
  SessionLogs logs_{temp_.path() / "sessions"};
};

TEST_F(SessionLogTest, IdentifiersAreCheckedBeforeAnyPathIsBuilt) {
  struct Case {
    std::string id;
    bool accepted;
  };
  // 128 characters is the longest accepted name. Dots and slashes are refused outright, so no name
  // can climb out of the folder, and so are bytes outside ASCII.
  const Case cases[] = {{std::string(128, 'a'), true},
                        {"A-z_09", true},
                        {std::string(129, 'a'), false},
                        {"", false},
                        {"a/b", false},
                        {"a.b", false},
                        {"..", false},
                        {"a b", false},
                        {"caf\xC3\xA9", false}};
  for (const auto& c : cases) {
    auto path = logs_.session_log_path(c.id);
    if (c.accepted) {
      ASSERT_TRUE(path) << c.id;
      EXPECT_EQ(*path, dir() / (c.id + ".jsonl"));
    } else {
      ASSERT_FALSE(path) << c.id;
      EXPECT_EQ(path.error().text(), "Invalid task identity");
      EXPECT_EQ(
          logs_.append_agent_event(c.id, event_of(0, payload::HostNotice{"x"})).error().text(),
          "Invalid task identity");
    }
  }
  // An iterator equal to the end one means an empty folder: neither the accepted paths nor the
  // refused appends created a file.
  EXPECT_EQ(fs::directory_iterator(dir()), fs::directory_iterator());
}

// The log's file is held open only while a writer uses it: a late writer
// of a generation opens it for its one line, and a writer's end closes it;
// numbering goes on from where it was.
TEST_F(SessionLogTest, TheFileIsHeldOpenOnlyWhileAWriterUsesIt) {
  ASSERT_TRUE(logs_.append_numbered_event("s1", event_of(0, prompt("p"))));
  EXPECT_EQ(testing::open_descriptors_of(log_file()), 1u);
  logs_.close_session_writer("s1");
  EXPECT_EQ(testing::open_descriptors_of(log_file()), 0u);
  const auto generation = logs_.session_log_generation("s1");
  auto late =
      logs_.append_to_generation("s1", generation, event_of(0, payload::HostNotice{"late"}));
  // Two layers are checked: the outer result says that nothing failed, the inner optional that the
  // line was written. Closing the writer did not change the generation, so this line is accepted.
  ASSERT_TRUE(late && *late);
  EXPECT_EQ((*late)->seq, 1u);
  // The late append opened the file for itself, as no writer had it open, and so closed it again.
  EXPECT_EQ(testing::open_descriptors_of(log_file()), 0u);
  // A writer that has the file open keeps it after a late line.
  auto next = logs_.append_numbered_event("s1", event_of(0, prompt("q")));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seq, 2u);
  ASSERT_TRUE(logs_.append_to_generation("s1", generation, event_of(0, prompt("r"))));
  EXPECT_EQ(testing::open_descriptors_of(log_file()), 1u);
  // Two numbered and two late lines, all in the one file.
  EXPECT_EQ(parse_session_lines("s1", testing::read_file(log_file())).size(), 4u);
  // A session never written has nothing to close.
  logs_.close_session_writer("s2");
  EXPECT_FALSE(fs::exists(log_file("s2")));
}

TEST_F(SessionLogTest, FirstAppendCreatesAPrivateFileHoldingTheLine) {
  AgentEvent event = event_of(0, payload::HostNotice{"hello"});
  ASSERT_TRUE(logs_.append_agent_event("s1", event));
  EXPECT_EQ(testing::read_file(log_file()), line_of(event));
  EXPECT_EQ(mode_of(log_file()), 0600u);
  // The folder did not exist either, so the append creates both, each for the owner only.
  EXPECT_EQ(mode_of(dir()), 0700u);
}

TEST_F(SessionLogTest, TornLastLineIsEndedBeforeTheNextLine) {
  AgentEvent event = event_of(5, payload::HostNotice{"next"});
  // A newline is put in only when the file ends in the middle of a line. The half line stays as a
  // line of its own, so the new event is not glued to it and lost with it.
  const std::pair<std::string, std::string> cases[] = {
      {"", line_of(event)},
      {"{\"seq\":1}\n", "{\"seq\":1}\n" + line_of(event)},
      {"{\"seq\":1,\"half", "{\"seq\":1,\"half\n" + line_of(event)},
  };
  int n = 0;
  for (const auto& [before, after] : cases) {
    std::string id = "torn" + std::to_string(n++);
    write_log(before, id);
    ASSERT_TRUE(logs_.append_agent_event(id, event));
    EXPECT_EQ(testing::read_file(log_file(id)), after) << before;
  }
}

TEST_F(SessionLogTest, NextSequenceNumberIsOnePastTheHighestReadableHead) {
  // The highest number counts, not the last: 3, 41, 7 gives 42. Lines without a usable number,
  // such as garbage, a negative number or an array, add nothing, so numbering starts at 0.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 0},
      {line_of(event_of(3, payload::HostNotice{"a"})) +
           line_of(event_of(41, payload::Reasoning{})) +
           line_of(event_of(7, payload::HostNotice{"b"})),
       42},
      // Heads read even when the event does not: an unknown field type here.
      {R"({"seq":12,"payload":{"type":"api_retry"}})"
       "\n",
       13},
      {"garbage\n{\"seq\":-1}\n[1]\n", 0},
  };
  int n = 0;
  for (const auto& [content, next] : cases) {
    std::string id = "seq" + std::to_string(n++);
    // The empty case runs with no file at all, which must read as an empty log and not as an
    // error.
    if (!content.empty()) write_log(content, id);
    auto seq = logs_.next_event_seq(id);
    ASSERT_TRUE(seq) << seq.error().text();
    EXPECT_EQ(*seq, next) << content;
  }
}

TEST_F(SessionLogTest, SummaryFoldsTheMarkedKindsAndTheHeadsOfTheRest) {
  Subagent helper{"call1", "helper"};
  const std::vector<AgentEvent> events = {
      event_of(0, payload::TurnStarted{}),
      event_of(1, prompt("first")),
      event_of(2, prompt("from a subagent"), helper),
      event_of(3, prompt("second")),
      event_of(4, window("w1", std::nullopt), helper),
      event_of(5, window("w2", 3)),
      event_of(6, payload::TurnCompleted{}, helper),
      event_of(7, payload::HostNotice{std::string(kCloudMcpNotePrefix) + " Details."}),
      event_of(8, payload::Reasoning{std::nullopt, "subagent thinking", false}, helper),
  };
  std::string content;
  std::uint64_t last_prompt = 0;
  for (const auto& event : events) {
    // Taken before the line is added, so it is the offset at which the last top-level prompt
    // begins.
    if (event.seq == 3) last_prompt = content.size();
    content += line_of(event);
  }
  write_log(content);

  auto summary = logs_.scan_session_log("s1");
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->newest_seq, 8u);
  EXPECT_EQ(summary->last_prompt_offset, last_prompt);
  // The subagent's reasoning that follows does not clear the notice; only a top-level line would.
  EXPECT_EQ(summary->trailing_notice, std::string(kCloudMcpNotePrefix) + " Details.");
  EXPECT_TRUE(summary->cloud_mcp_note);
  EXPECT_TRUE(summary->turn_open);  // only the subagent's turn ended
  // Windows are collected from subagents too. The one without a version adds its name but leaves
  // the newest version to the other.
  EXPECT_EQ(summary->context_window_ids, (std::set<std::string>{"w1", "w2"}));
  EXPECT_EQ(summary->newest_context_version, 3u);
  EXPECT_EQ(summary->bytes, content.size());

  // A later top-level line that is read only as its head clears the notice;
  // a top-level end of turn closes the turn.
  SessionLogs fresh(dir());
  write_log(content + R"({"seq":9,"subagent":null,"payload":{"type":"api_retry"}})"
                      "\n");
  EXPECT_EQ(fresh.scan_session_log("s1")->trailing_notice, std::nullopt);
  write_log(content + line_of(event_of(9, payload::TurnCompleted{})));
  // A new object has no summary to fall back on, so this answer comes from the rewritten file.
  EXPECT_FALSE(SessionLogs(dir()).scan_session_log("s1")->turn_open);
}

TEST_F(SessionLogTest, AppendsKeepTheCachedSummaryEqualToAFreshScan) {
  ASSERT_TRUE(logs_.scan_session_log("s1"));  // caches the empty log
  Subagent helper{"call1", std::nullopt};
  const std::vector<AgentEvent> events = {
      event_of(0, payload::TurnStarted{}),       event_of(1, prompt("go")),
      event_of(2, window("w1", std::nullopt)),   event_of(3, payload::HostNotice{"heads up"}),
      event_of(4, payload::Reasoning{}, helper),
  };
  // Each append has to fold its event into the cached summary just as a scan would fold the line.
  for (const auto& event : events) ASSERT_TRUE(logs_.append_agent_event("s1", event));
  auto cached = logs_.scan_session_log("s1");
  // A separate object reads the file from the start, so equality compares the two ways of reaching
  // a summary.
  auto scanned = SessionLogs(dir()).scan_session_log("s1");
  ASSERT_TRUE(cached && scanned);
  EXPECT_EQ(*cached, *scanned);
  EXPECT_EQ(cached->trailing_notice, "heads up");
}

TEST_F(SessionLogTest, CachedSummaryIsUsedOnlyWhileTheLengthMatches) {
  ASSERT_TRUE(logs_.append_agent_event("s1", event_of(4, payload::HostNotice{"a"})));
  ASSERT_EQ(logs_.scan_session_log("s1")->newest_seq, 4u);
  ASSERT_TRUE(logs_.append_agent_event("s1", event_of(5, payload::HostNotice{"b"})));

  // Same length, other content: the cache still answers.
  std::string content = testing::read_file(log_file());
  std::string same_length = content;
  // Seven characters replace seven, so the length stays the same while the highest number on disk
  // becomes 9.
  same_length.replace(same_length.find("\"seq\":5"), 7, "\"seq\":9");
  write_log(same_length);
  EXPECT_EQ(logs_.scan_session_log("s1")->newest_seq, 5u);

  // Another length: the file is read again.
  write_log(same_length + "{\"seq\":7}");
  // Now the whole file is read, and 9 is the highest of 4, 9 and 7. The added line has no newline,
  // which sets up the repair below.
  EXPECT_EQ(logs_.scan_session_log("s1")->newest_seq, 9u);

  // The repair's newline is not counted, so the next scan reads again.
  SessionLogs fresh(dir());
  // Caches the length of a file that ends in the middle of a line. The append then writes a
  // newline as well as its own line, so the cached length falls one byte short and the next scan
  // cannot use it.
  ASSERT_TRUE(fresh.scan_session_log("s1"));
  ASSERT_TRUE(fresh.append_agent_event("s1", event_of(10, payload::Reasoning{})));
  auto summary = fresh.scan_session_log("s1");
  EXPECT_EQ(summary->bytes, testing::read_file(log_file()).size());
  EXPECT_EQ(summary->newest_seq, 10u);
}

TEST_F(SessionLogTest, ReaderSkipsUnreadableLinesWithOneWarningAndKeepsThem) {
  ASSERT_TRUE(log::init_logging(temp_.path() / "logs"));
  std::string good1 = serialize_agent_event(event_of(1, payload::HostNotice{"a"}));
  std::string good2 = serialize_agent_event(event_of(2, payload::HostNotice{"b"}));
  std::string bytes = good1 + "\n\n \t\r\n{\"seq\":3,\"payload\":{}}\n" + good2;
  auto events = parse_session_lines("s1", bytes);
  // Logging was started by this test and not by the fixture, so it is stopped before the first
  // assertion that could end the test early. This also has the log written out before it is read.
  log::shutdown();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].seq, 1u);
  EXPECT_EQ(events[1].seq, 2u);
  std::string logged = testing::read_file(temp_.path() / "logs" / "quorvel.log");
  EXPECT_NE(logged.find("[qib_lib::store][WARN] session s1: retained unreadable event line 4: "
                        "missing field `type` at line 1 column 20"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("retained unreadable"), logged.rfind("retained unreadable"));
}

TEST_F(SessionLogTest, HookSeesEachAppendedLineWithItsLength) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;  // seq, bytes
  logs_.set_live_event_hook([&](std::string_view id, const AgentEvent& event, std::uint64_t n) {
    EXPECT_EQ(id, "s1");
    seen.emplace_back(event.seq, n);
  });
  AgentEvent event = event_of(3, payload::HostNotice{"x"});
  ASSERT_TRUE(logs_.append_agent_event("s1", event));
  ASSERT_EQ(seen.size(), 1u);
  // The length reported to the hook includes the newline.
  EXPECT_EQ(seen[0], std::make_pair(std::uint64_t{3}, std::uint64_t{line_of(event).size()}));
}

TEST_F(SessionLogTest, ConcurrentProducersNeverShareASequenceNumber) {
  // The existing line makes the first free number 100, so the count has to start from the file and
  // not from 0.
  write_log(line_of(event_of(99, payload::HostNotice{"old"})));
  constexpr int kThreads = 8, kEach = 100;
  std::vector<std::thread> threads;
  std::mutex reserved_mutex;
  std::vector<std::uint64_t> reserved;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread reserves 10 of its 100 numbers without storing an event: 80 reserved and 720
        // stored over all threads. Both ways must draw from the same counter.
        if (i % 10 == t % 10) {  // a live-only event: numbered, not stored
          auto seq = logs_.allocate_event_seq("s1");
          // A fatal assertion returns from the lambda only, so it ends this thread's work and not
          // the test.
          ASSERT_TRUE(seq);
          std::lock_guard lock(reserved_mutex);
          reserved.push_back(*seq);
          continue;
        }
        auto stored = logs_.append_numbered_event(
            "s1", event_of(0, payload::Reasoning{std::nullopt, "r", false}));
        ASSERT_TRUE(stored) << stored.error().text();
      }
    });
  }
  for (auto& thread : threads) thread.join();

  auto events = parse_session_lines("s1", testing::read_file(log_file()));
  ASSERT_EQ(events.size() + reserved.size(), 1u + kThreads * kEach);
  std::set<std::uint64_t> seqs(reserved.begin(), reserved.end());
  for (const auto& event : events) seqs.insert(event.seq);
  // The set drops duplicates, so 801 distinct numbers for 801 events means none was shared. With
  // the lowest at 99 and the highest at 899, none was skipped either.
  ASSERT_EQ(seqs.size(), 1u + kThreads * kEach);
  EXPECT_EQ(*seqs.begin(), 100u - 1);
  EXPECT_EQ(*seqs.rbegin(), 99u + kThreads * kEach);
  EXPECT_EQ(logs_.next_event_seq("s1"), 100u + kThreads * kEach);
}

TEST_F(SessionLogTest, AppendDuringRewriteIsNeverLost) {
  std::atomic<bool> done{false};
  // Filled by the producer alone and read after join, so it needs no lock.
  std::vector<std::string> appended;
  std::thread producer([&] {
    for (int i = 0; i < 400; ++i) {
      AgentEvent event = event_of(0, payload::HostNotice{"n"});
      event.id = "a" + std::to_string(i);
      auto stored = logs_.append_numbered_event("s1", event);
      ASSERT_TRUE(stored) << stored.error().text();
      appended.push_back(event.id);
    }
    done = true;
  });
  // Rewrites that keep every event, as a fork of the whole log would.
  int rewrites = 0;
  // At least 20 rewrites run, even if the producer finishes early.
  while (!done || rewrites < 20) {
    // The callback reads the file and then replaces it. An append landing between the two steps
    // would vanish with the old file, so appends have to wait until the rewrite is over.
    auto rewritten = logs_.rewrite_session_log("s1", [&](const fs::path& path) -> Result<void> {
      std::string content = testing::read_file(path);
      std::string kept;
      for (const auto& event : parse_session_lines("s1", content)) kept += line_of(event);
      return write_file_atomic(path, kept);
    });
    ASSERT_TRUE(rewritten) << rewritten.error().text();
    ++rewrites;
  }
  producer.join();

  std::set<std::string> ids;
  for (const auto& event : parse_session_lines("s1", testing::read_file(log_file()))) {
    // The insertion fails for an identifier already seen, so this catches a line written twice as
    // well.
    EXPECT_TRUE(ids.insert(event.id).second) << event.id;
  }
  for (const auto& id : appended) EXPECT_TRUE(ids.contains(id)) << id << " was lost";
  // The generation starts at 0 and rises by one with each rewrite.
  EXPECT_EQ(logs_.session_log_generation("s1"), static_cast<std::uint64_t>(rewrites));
}

TEST_F(SessionLogTest, ReplacingTheEventsForgetsTheOpenFileAndTheSummary) {
  for (std::uint64_t seq = 0; seq < 3; ++seq) {
    ASSERT_TRUE(logs_.append_agent_event("s1", event_of(seq, prompt("p"))));
  }
  // Makes sure that numbering stood at 3, so that the 1 expected below can come only from the new
  // content.
  ASSERT_EQ(logs_.next_event_seq("s1"), 3u);
  std::vector<AgentEvent> kept = {event_of(0, prompt("p"))};
  ASSERT_TRUE(logs_.replace_session_events("s1", kept));
  EXPECT_EQ(mode_of(log_file()), 0600u);
  EXPECT_EQ(logs_.session_log_generation("s1"), 1u);
  EXPECT_EQ(logs_.next_event_seq("s1"), 1u);
  // The line must follow the kept event in the file now at the path. A descriptor still held on a
  // replaced file would send it where no reader looks.
  auto stored = logs_.append_numbered_event("s1", event_of(0, payload::HostNotice{"after"}));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->seq, 1u);
  EXPECT_EQ(testing::read_file(log_file()), line_of(kept[0]) + line_of(*stored));
}

// A fault under a session's lock (a rewrite or the hook throwing) leaves the
// log usable: later appends number from the file and land in it, and a late
// writer of the generation before a rewrite writes nothing.
TEST_F(SessionLogTest, AFaultUnderTheSessionsLockLeavesTheLogUsable) {
  for (std::uint64_t seq = 0; seq < 5; ++seq) {
    ASSERT_TRUE(logs_.append_agent_event("s1", event_of(seq, prompt("p"))));
  }
  ASSERT_EQ(logs_.next_event_seq("s1"), 5u);
  const std::uint64_t before = logs_.session_log_generation("s1");
  const std::vector<AgentEvent> kept = {event_of(0, prompt("p")), event_of(1, prompt("p"))};
  // Replaces the file and then throws, the worst moment: the disk has changed, but the rewrite
  // never reports success.
  auto throwing_rewrite = [&](const fs::path& path) -> Result<void> {
    std::string content;
    for (const auto& event : kept) content += line_of(event);
    EXPECT_TRUE(write_file_atomic(path, content));
    throw std::runtime_error("stopped after the file was replaced");
  };
  EXPECT_THROW((void)logs_.rewrite_session_log("s1", throwing_rewrite), std::runtime_error);

  auto late = logs_.append_to_generation("s1", before, event_of(0, payload::HostNotice{"late"}));
  ASSERT_TRUE(late);
  // An empty optional inside a successful result means "not written, and no fault". The generation
  // must therefore have moved on although the rewrite threw.
  EXPECT_FALSE(late->has_value());
  auto stored = logs_.append_numbered_event("s1", event_of(0, payload::HostNotice{"after"}));
  ASSERT_TRUE(stored) << stored.error().text();
  // Two events were kept, numbered 0 and 1. The 5 cached before the rewrite must not be used.
  EXPECT_EQ(stored->seq, 2u);
  EXPECT_EQ(testing::read_file(log_file()), line_of(kept[0]) + line_of(kept[1]) + line_of(*stored));

  // The hook faults after its line was written: the line stays, the next
  // one follows it with the next number, and the summary is the file's.
  bool fault = true;
  logs_.set_live_event_hook([&](std::string_view, const AgentEvent&, std::uint64_t) {
    // The flag is cleared as it is read, so only the first call throws.
    if (std::exchange(fault, false)) throw std::runtime_error("hook fault");
  });
  EXPECT_THROW((void)logs_.append_numbered_event("s1", event_of(0, prompt("q"))),
               std::runtime_error);
  auto next = logs_.append_numbered_event("s1", event_of(0, payload::HostNotice{"next"}));
  ASSERT_TRUE(next) << next.error().text();
  // The line whose hook threw is already in the file as number 3, so reusing 3 would give two
  // events the same number.
  EXPECT_EQ(next->seq, 4u);
  auto events = parse_session_lines("s1", testing::read_file(log_file()));
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[3].seq, 3u);
  EXPECT_EQ(events[4], *next);
  auto cached = logs_.scan_session_log("s1");
  SessionLogs fresh(dir());
  // Compares with an object that reads the file, so a summary that missed the line of the throwing
  // hook would show.
  EXPECT_EQ(cached.value(), fresh.scan_session_log("s1").value());
}

using testing::FileSizeLimit;

TEST_F(SessionLogTest, AFailedWriteIsCutBackToTheLastWholeLine) {
  AgentEvent first = event_of(0, payload::HostNotice{"first"});
  AgentEvent big = event_of(1, payload::HostNotice{std::string(200, 'x')});
  AgentEvent last = event_of(2, payload::HostNotice{"last"});
  ASSERT_TRUE(logs_.append_agent_event("s1", first));
  std::size_t size = line_of(first).size();
  {
    // Leaves room for 10 bytes of the big line, so the write can start but not finish. The limit
    // ends with this block, before the later append.
    FileSizeLimit limit(size + 10);
    auto failed = logs_.append_agent_event("s1", big);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "failed to write session file");
    // The text names the step that failed; the system's own reason is further down the chain.
    EXPECT_NE(failed.error().chain().find("os error"), std::string::npos);
  }
  // Nothing of the line that did not fit stays, and the summary is the file's.
  EXPECT_EQ(testing::read_file(log_file()), line_of(first));
  EXPECT_EQ(logs_.scan_session_log("s1").value(),
            SessionLogs(dir()).scan_session_log("s1").value());
  ASSERT_TRUE(logs_.append_agent_event("s1", last));
  std::string content = testing::read_file(log_file());
  // No newline is added between the two lines: after the cut the file ends in a whole line, so
  // there is no torn one to repair.
  EXPECT_EQ(content, line_of(first) + line_of(last));
  auto events = parse_session_lines("s1", content);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], last);
}

TEST_F(SessionLogTest, TheAppendAfterAFailedWriteOpensTheFileAgain) {
  AgentEvent first = event_of(0, payload::HostNotice{"first"});
  ASSERT_TRUE(logs_.append_agent_event("s1", first));
  {
    FileSizeLimit limit(line_of(first).size() + 10);
    ASSERT_FALSE(
        logs_.append_agent_event("s1", event_of(1, payload::HostNotice{std::string(200, 'x')})));
  }
  // The file that failed is not the one written next: what stands at the
  // path now gets the line.
  fs::rename(log_file(), dir() / "aside.jsonl");
  AgentEvent last = event_of(1, payload::HostNotice{"last"});
  // Renaming does not disturb an open descriptor, so one kept after the failure would put this
  // line into aside.jsonl. Opening by path creates a new file instead.
  ASSERT_TRUE(logs_.append_agent_event("s1", last));
  EXPECT_EQ(testing::read_file(log_file()), line_of(last));
  // The file set aside holds just its first line: the partial write was cut off and nothing was
  // added later.
  EXPECT_EQ(testing::read_file(dir() / "aside.jsonl"), line_of(first));
}

}  // namespace
}  // namespace quorvel::events
