// A message's attachments into its cloud task's workspace, against a fake
// task file interface on a manual clock: what is written where, the names
// chosen, every refusal's line, the limits, and failures of the task.
#include "sandbox/workspace/attachments.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "sandbox/store/state_record.h"
#include "testing/temp_dir.h"

namespace quorvel::sandbox {
namespace {
namespace fs = std::filesystem;
using Json = nlohmann::json;
using quorvel::testing::TempDir;
using quorvel::testing::write_file;
using Lines = std::vector<std::vector<std::string>>;

// Doubles as the name of the task's own folder below .quorvel/attachments, which is why the
// expected paths contain S.
constexpr std::string_view kTask = "S";

// The task's side: which workspace paths exist, what was written, and
// questions that fail or take long.
class FakeTask {
 public:
  // One request as it arrived. It is logged before any delay or failure applies, so refused
  // requests appear in the log too.
  struct Call {
    std::string operation;
    std::string path;  // below /workspace/
    // An absolute time on the manual clock. Subtract a start time taken from the same clock to get
    // the limit.
    Clock::MonotonicTime deadline;
  };

  explicit FakeTask(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

  // The returned function refers to this object, so the fake has to outlive it. Each request is
  // logged, delayed if a delay is set, and then failed, answered as a stat or stored as a write.
  // The lock is needed because writes of one folder arrive from several threads.
  TaskFileCall call() {
    return [this](std::string_view operation, const Json& body,
                  Clock::MonotonicTime deadline) -> Result<Json> {
      std::string path = body.at("path").get<std::string>();
      EXPECT_TRUE(path.starts_with("/workspace/")) << path;
      // Everything the fake stores or looks up is keyed by the path without this prefix.
      path = path.substr(std::string("/workspace/").size());
      std::unique_lock lock(mutex_);
      calls_.push_back({std::string(operation), path, deadline});
      // Delays are keyed by operation and path, so a write can be slow while the name question for
      // the same path is answered at once.
      if (auto slow = slow_.find(std::string(operation) + " " + path); slow != slow_.end()) {
        // No real time passes. The fake still answers and does not look at the deadline, so the
        // caller has to notice from the clock that the answer came too late.
        clock_->advance(slow->second);
      }
      // Failures are keyed by path alone. For a single file the name question already fails, but
      // for a file inside a folder the question concerns the folder's path, so the failure first
      // shows at the write.
      if (auto failing = failing_.find(path); failing != failing_.end())
        return fail(failing->second);
      if (operation == "stat") return Json{{"exists", existing_.contains(path)}};
      ++in_flight_;
      most_in_flight_ = std::max(most_in_flight_, in_flight_);
      // The pause runs without the lock so that writes can overlap. Holding it would let one write
      // through at a time, and most_in_flight_ would never pass 1. The counters themselves change
      // only under the lock.
      lock.unlock();
      if (write_pause_.count() > 0) std::this_thread::sleep_for(write_pause_);
      auto bytes = hash::base64_decode(body.at("content").get<std::string>());
      lock.lock();
      --in_flight_;
      // Content that does not decode fails the test, and an empty value is stored so that the
      // request can still be answered.
      EXPECT_TRUE(bytes.has_value());
      written_[path] = bytes.value_or("");
      // A written path counts as existing from now on, so a later stat in the same test finds its
      // name taken.
      existing_.insert(path);
      return Json::object();
    };
  }

  // This and the three setters below take no lock. Call them before attach(), while no other
  // thread uses the fake.
  void exists(const std::string& path) { existing_.insert(path); }
  void fails(const std::string& path, const std::string& text) { failing_[path] = text; }
  void takes(const std::string& operation, const std::string& path, std::chrono::seconds time) {
    slow_[operation + " " + path] = time;
  }
  void pause_writes(std::chrono::milliseconds pause) { write_pause_ = pause; }

  // Returns a copy made under the lock, so callers can walk it without holding anything.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The lock is taken inside calls(). Taking it here as well would deadlock, as the mutex is not
  // recursive.
  std::vector<std::string> asked() const {
    std::vector<std::string> paths;
    for (const auto& c : calls()) {
      if (c.operation == "stat") paths.push_back(c.path);
    }
    return paths;
  }
  std::map<std::string, std::string> written() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  int most_in_flight() const { return most_in_flight_; }

 private:
  std::shared_ptr<ManualClock> clock_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::set<std::string> existing_;
  std::map<std::string, std::string> failing_;
  std::map<std::string, std::chrono::seconds> slow_;
  std::map<std::string, std::string> written_;
  std::chrono::milliseconds write_pause_{0};
  int in_flight_ = 0;
  int most_in_flight_ = 0;
};

// The service hooks look at the members when they are called, not when they are set. A test can
// therefore change record_ or open_refusal_ between two calls of attach() and reach another
// outcome.
class Attachments : public ::testing::Test {
 protected:
  // task_ receives clock_, so clock_ has to stay declared before it: members are built in the
  // order of their declaration. Sharing one clock lets a slow request move the time that the code
  // under test reads.
  Attachments() : clock_(std::make_shared<ManualClock>()), task_(clock_) {
    services_.clock = clock_;
    services_.load_record = [this](std::string_view id) -> Result<Metadata> {
      // An empty record_ stands for a record that cannot be loaded. Only successful loads are
      // noted in loaded_.
      if (!record_) return fail("No such file or directory (os error 2)");
      loaded_.emplace_back(id);
      return *record_;
    };
    services_.open_task_files = [this](const std::string& project, const std::string& task_id,
                                       Clock::MonotonicTime) -> Result<TaskFileCall> {
      // Noted before the refusal, so opened_ also counts attempts that were turned down.
      opened_.push_back(project + " " + task_id);
      if (open_refusal_) return fail(*open_refusal_);
      return task_.call();
    };
    // The starting record is one that is accepted: its id matches the task and its backend is the
    // cloud. The source is what the service passes on as the project when it opens the task's
    // files.
    record_ = Metadata{};
    record_->id = std::string(kTask);
    record_->name = "quorvel-S";
    record_->source = "/home/me/project";
    record_->backend = SandboxBackend::kCloud;
  }

  Lines attach(const std::vector<fs::path>& paths, std::string_view id = kTask) {
    return attach_files_to_sandbox(id, paths, services_);
  }

  // Creates the parent folders as needed and returns the full path, so the call can stand directly
  // in the list given to attach().
  fs::path file(const std::string& relative, std::uint64_t size, char fill = 'x') {
    const fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    write_file(path, std::string(size, fill));
    return path;
  }
  // A file of `size` bytes that takes no disk space.
  fs::path sparse(const std::string& relative, std::uint64_t size) {
    // Starts empty and is then stretched. The added range reads as zeros, and the size limits see
    // the full length.
    const fs::path path = file(relative, 0);
    fs::resize_file(path, size);
    return path;
  }

  TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  FakeTask task_;
  AttachmentServices services_;
  std::optional<Metadata> record_;
  std::optional<std::string> open_refusal_;
  std::vector<std::string> opened_;
  std::vector<std::string> loaded_;
};

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST_F(Attachments, AFileGoesBelowTheIgnoredFolderAfterTheIgnoreFileAndOneQuestion) {
  // Only takes() makes the manual clock move, and this test sets none, so deadlines can be
  // compared exactly.
  const auto start = clock_->monotonic_now();
  auto lines = attach({file("in/report.pdf", 3 * kMiB)});
  EXPECT_EQ(lines, (Lines{{"Attached file: .quorvel/attachments/S/report.pdf"}}));
  EXPECT_EQ(loaded_, (std::vector<std::string>{"S"}));
  EXPECT_EQ(opened_, (std::vector<std::string>{"/home/me/project S"}));

  const auto calls = task_.calls();
  ASSERT_EQ(calls.size(), 3U);
  // The ignore file goes first, before the name question and the content. Its one pattern matches
  // everything in the folder, itself included.
  EXPECT_EQ(calls[0].operation, "write");
  EXPECT_EQ(calls[0].path, ".quorvel/attachments/.gitignore");
  EXPECT_EQ(calls[1].operation, "stat");
  EXPECT_EQ(calls[1].path, ".quorvel/attachments/S/report.pdf");
  EXPECT_EQ(calls[2].operation, "write");
  // A write gets 60 seconds plus 40 for each started MiB, so 3 MiB give 60 + 120 = 180.
  EXPECT_EQ(calls[2].deadline - start, std::chrono::seconds(180));
  const auto written = task_.written();
  EXPECT_EQ(written.at(".quorvel/attachments/.gitignore"), "*\n");
  EXPECT_EQ(written.at(".quorvel/attachments/S/report.pdf"), std::string(3 * kMiB, 'x'));
}

TEST_F(Attachments, NamesTakenByThisMessageOrTheTaskMoveToTheNextFreeCandidate) {
  // With docs and docs-2 taken in the task, the folder has to end up as docs-3.
  task_.exists(".quorvel/attachments/S/docs");
  task_.exists(".quorvel/attachments/S/docs-2");
  file("docs/guide.md", 5);
  // The order of the paths matters: the first report.pdf gets the plain name and the second has to
  // move on.
  auto lines = attach({file("a/report.pdf", 1), file("b/report.pdf", 2), dir_ / "docs"});
  EXPECT_EQ(lines, (Lines{{"Attached file: .quorvel/attachments/S/report.pdf"},
                          {"Attached file: .quorvel/attachments/S/report-2.pdf"},
                          {"Attached folder: .quorvel/attachments/S/docs-3 (1 file)"}}));
  // The second report.pdf skips the first candidate without asking.
  EXPECT_EQ(task_.asked(), (std::vector<std::string>{
                               ".quorvel/attachments/S/report.pdf",
                               ".quorvel/attachments/S/report-2.pdf", ".quorvel/attachments/S/docs",
                               ".quorvel/attachments/S/docs-2", ".quorvel/attachments/S/docs-3"}));
  // Only the folder's own name gets the number. Paths inside it stay as they were.
  EXPECT_EQ(task_.written().at(".quorvel/attachments/S/docs-3/guide.md"), std::string(5, 'x'));
}

TEST_F(Attachments, NameCandidatesTimeLimitsAndSizesAreWordedAsTheTaskExpects) {
  struct Name {
    std::string name;
    bool folder;
    std::string second;
  };
  // The number goes before the last extension of a file, so archive.tar.gz becomes
  // archive.tar-2.gz. A leading dot does not start an extension, and a folder name is never split,
  // so .bashrc and v1.2 get the number at the end.
  for (const auto& c : std::vector<Name>{{"report.pdf", false, "report-2.pdf"},
                                         {"archive.tar.gz", false, "archive.tar-2.gz"},
                                         {".bashrc", false, ".bashrc-2"},
                                         {"Makefile", false, "Makefile-2"},
                                         {"v1.2", true, "v1.2-2"}}) {
    EXPECT_EQ(attachment_name_candidate(c.name, c.folder, 2), c.second) << c.name;
  }
  // The limit steps up with each started MiB: 0 bytes give 60 seconds, a single byte already gives
  // 100, one byte past 1 MiB gives 140, and 8 MiB give 60 + 8 * 40 = 380.
  for (const auto& [size, seconds] : std::vector<std::pair<std::uint64_t, int>>{
           {0, 60}, {1, 100}, {kMiB, 100}, {kMiB + 1, 140}, {8 * kMiB, 380}}) {
    EXPECT_EQ(attachment_write_time_limit(size), std::chrono::seconds(seconds)) << size;
  }
  // Whole MiB print without a decimal and other sizes with one, so a file one byte over 8 MiB
  // reads 8.0 MiB and can be told from one of exactly 8 MiB.
  EXPECT_EQ(mebibytes_text(12 * kMiB), "12 MiB");
  EXPECT_EQ(mebibytes_text(8 * kMiB + 1), "8.0 MiB");
  EXPECT_EQ(mebibytes_text(kMiB * 3 / 2), "1.5 MiB");
  EXPECT_EQ(no_answer_text(std::chrono::seconds(30)), "no answer in 30 s");
  EXPECT_EQ(no_answer_text(std::chrono::milliseconds(250)), "no answer in 250 ms");
}

TEST_F(Attachments, AFolderListsWhatItLeftOutInWalkOrderAndNeverTouchesGit) {
  file("docs/a.txt", 1);
  file("docs/.env", 1);
  file("docs/sub/id_rsa", 1);
  file("docs/.git/config", 1);
  fs::create_symlink(dir_ / "docs/a.txt", dir_ / "docs/link");
  sparse("docs/video.mp4", 10 * kMiB);
  auto lines = attach({dir_ / "docs"});
  // Entries of the folder itself come before those of its subfolders, which puts sub/id_rsa last.
  // The .git folder is skipped without a mention, and only a.txt is left to attach.
  EXPECT_EQ(
      lines,
      (Lines{
          {"Attached folder: .quorvel/attachments/S/docs (1 file)",
           "Left out of docs: .env (a credential's name), link (a link), video.mp4 (over 8 MiB), "
           "sub/id_rsa (a credential's name)."}}));
  for (const auto& call : task_.calls())
    EXPECT_EQ(call.path.find(".git/"), std::string::npos) << call.path;
}

TEST_F(Attachments, RefusedFilesAndFoldersGetTheirReasonAndTheLongLeftOutLineCounts) {
  const fs::path big = sparse("big.bin", 9 * kMiB);
  // One byte over is already refused, so the limit itself is the largest size taken.
  const fs::path just_over = sparse("over.bin", 8 * kMiB + 1);
  // The target is over the size limit as well, yet the reason given is the link, since the link
  // itself is judged and not what it points to.
  fs::create_symlink(dir_ / "big.bin", dir_ / "shortcut");
  // Nothing in this folder may be sent, so the folder is refused as a whole and gets no line about
  // what was left out.
  file("keys/id_ed25519", 1);
  file("keys/.ssh/known_hosts", 1);
  file("many/keep.txt", 1);
  // Seven refused names against a list that shows five: the line ends with a count of the other 2,
  // here credentials.json and id_rsa.
  for (const char* name :
       {".env", ".env.local", "a.pem", "b.key", "credentials.json", ".netrc", "id_rsa"}) {
    file(std::string("many/") + name, 1);
  }
  // Results come back in the order of the paths, one group of lines for each, so lines[i] belongs
  // to the i-th path.
  auto lines = attach(
      {big, just_over, dir_ / "shortcut", dir_ / "keys", dir_ / "many", dir_ / "missing.txt"});
  ASSERT_EQ(lines.size(), 6U);
  EXPECT_EQ(
      lines[0],
      (std::vector<std::string>{
          "Not attached: big.bin: it is 9 MiB, and a sandboxed task takes files up to 8 MiB."}));
  EXPECT_EQ(
      lines[1],
      (std::vector<std::string>{
          "Not attached: over.bin: it is 8.0 MiB, and a sandboxed task takes files up to 8 MiB."}));
  EXPECT_EQ(
      lines[2],
      (std::vector<std::string>{
          "Not attached: shortcut: it is a link, and links are not followed into the sandbox."}));
  EXPECT_EQ(lines[3], (std::vector<std::string>{
                          "Not attached: keys: it holds no file a sandboxed task can take."}));
  EXPECT_EQ(
      lines[4],
      (std::vector<std::string>{
          "Attached folder: .quorvel/attachments/S/many (1 file)",
          "Left out of many: .env (a credential's name), .env.local (a credential's name), "
          ".netrc (a credential's name), a.pem (a credential's name), b.key (a credential's name) "
          "and 2 more."}));
  ASSERT_EQ(lines[5].size(), 1U);
  // Only the beginning is compared, since the rest is the system's own error text.
  EXPECT_TRUE(
      lines[5][0].starts_with("Not attached: missing.txt: it could not be read (No such file"))
      << lines[5][0];
}

TEST_F(Attachments, NamesThatWouldNotStayOneNameBelowTheTasksFolderAreRefused) {
  file("docs/a.txt", 1);
  // Such a path has no last name to use in the sandbox, so the refusal shows the path in full.
  const fs::path upward = dir_ / "docs" / "..";
  // The name is refused in any mix of upper and lower case, as .GIT shows.
  const fs::path git_file = file("odd/.GIT", 1);
  const fs::path colon = file("odd/a:b.txt", 1);
  const fs::path backslash = file("odd/a\\b.txt", 1);
  auto lines = attach({upward, git_file, colon, backslash});
  EXPECT_EQ(
      lines,
      (Lines{{"Not attached: " + upward.string() + ": it holds no file a sandboxed task can take."},
             {"Not attached: .GIT: its name cannot be written in the sandbox."},
             {"Not attached: a:b.txt: its name cannot be written in the sandbox."},
             {"Not attached: a\\b.txt: its name cannot be written in the sandbox."}}));
  // With nothing left to write, not even the ignore file is sent.
  EXPECT_TRUE(task_.calls().empty());
}

TEST_F(Attachments, TheMessageBudgetRefusesAWholeFolderThatWouldCrossIt) {
  // Each file is exactly at the limit of 8 MiB, so a folder holds 40 MiB. The first fits into 64
  // MiB, and the second would bring the total to 80.
  for (int i = 0; i < 5; ++i) {
    sparse("first/" + std::to_string(i), 8 * kMiB);
    sparse("second/" + std::to_string(i), 8 * kMiB);
  }
  // The files are empty, so they add nothing to the byte total and only the limit on the number of
  // files can refuse them.
  for (int i = 0; i < 10'001; ++i) file("crowd/" + std::to_string(i), 0);
  auto lines = attach({dir_ / "first", dir_ / "second", dir_ / "crowd"});
  EXPECT_EQ(
      lines,
      (Lines{
          {"Attached folder: .quorvel/attachments/S/first (5 files)"},
          {"Not attached: second: it would take this message's attachments past 64 MiB."},
          {"Not attached: crowd: it would take this message's attachments past 10,000 files."}}));
  // A folder over the budget is turned down before its first write, so no part of it may reach the
  // task.
  for (const auto& [path, bytes] : task_.written()) {
    EXPECT_FALSE(path.starts_with(".quorvel/attachments/S/second")) << path;
    EXPECT_FALSE(path.starts_with(".quorvel/attachments/S/crowd")) << path;
  }
}

TEST_F(Attachments, AFailingOrSilentNameQuestionRefusesOnlyItsAttachment) {
  task_.fails(".quorvel/attachments/S/a.txt", "task busy");
  // One second past the 30 allowed for a name question. The clock stays advanced, and c.txt still
  // succeeds because its own question gets a new deadline.
  task_.takes("stat", ".quorvel/attachments/S/b.txt", std::chrono::seconds(31));
  auto lines = attach({file("a.txt", 1), file("b.txt", 1), file("c.txt", 1)});
  EXPECT_EQ(lines,
            (Lines{{"Not attached: a.txt: the cloud sandbox did not take it (task busy)."},
                   {"Not attached: b.txt: the cloud sandbox did not take it (no answer in 30 s)."},
                   {"Attached file: .quorvel/attachments/S/c.txt"}}));
}

TEST_F(Attachments, FailedWritesOfAFolderAreLeftOutSortedByPathWithTheirCutError) {
  const std::string long_error(200, 'e');
  file("docs/b.txt", 1);
  file("docs/c.txt", 1);
  file("docs/z-link-target", 1);
  // The link points to a file in the same folder and is left out all the same, while its target is
  // attached as a normal file.
  fs::create_symlink("z-link-target", dir_ / "docs/a-link");
  file("docs/sub/d.txt", 1);
  task_.fails(".quorvel/attachments/S/docs/sub/d.txt", "disk full");
  task_.fails(".quorvel/attachments/S/docs/c.txt", long_error);
  task_.fails(".quorvel/attachments/S/all/x.txt", "refused");
  file("all/x.txt", 1);
  auto lines = attach({dir_ / "docs", dir_ / "all"});
  ASSERT_EQ(lines.size(), 2U);
  // The link is found while walking the folder and the other two fail only when written, yet all
  // three appear in one list sorted by path. The 2 files attached are b.txt and z-link-target.
  EXPECT_EQ(lines[0],
            (std::vector<std::string>{"Attached folder: .quorvel/attachments/S/docs (2 files)",
                                      "Left out of docs: a-link (a link), c.txt (not taken by the "
                                      "sandbox), sub/d.txt (not taken by the sandbox)."}));
  // When every write fails the folder counts as not attached, but the second line still names the
  // files.
  EXPECT_EQ(lines[1], (std::vector<std::string>{
                          "Not attached: all: none of its files was taken by the cloud sandbox.",
                          "Left out of all: x.txt (not taken by the sandbox)."}));

  // A single file's not-taken reason cuts the task's error at 160 characters.
  task_.fails(".quorvel/attachments/S/long.txt", long_error);
  auto cut = attach({file("long.txt", 1)});
  EXPECT_EQ(cut, (Lines{{"Not attached: long.txt: the cloud sandbox did not take it (" +
                         std::string(160, 'e') + "…)."}}));
}

TEST_F(Attachments, WithoutAUsableTaskEveryFileToWriteIsRefusedAndEarlierReasonsStay) {
  const fs::path big = sparse("big.bin", 9 * kMiB);
  const fs::path small = file("small.txt", 1);
  file("docs/a.txt", 1);
  // The size is judged without the task, so this line has to stay the same in every case below.
  const std::string big_line =
      "Not attached: big.bin: it is 9 MiB, and a sandboxed task takes files up to 8 MiB.";
  // One failure of the task is repeated for each attachment that had something to write, here a
  // file and a folder.
  const auto refused_by = [&](const std::string& text) {
    return Lines{{big_line},
                 {"Not attached: small.txt: the cloud sandbox did not take it (" + text + ")."},
                 {"Not attached: docs: the cloud sandbox did not take it (" + text + ")."}};
  };

  // The cases fail one step after another: loading the record, its backend, opening the task's
  // files, and writing the ignore file. What an earlier case broke is repaired first, so that the
  // next step is reached.
  record_.reset();
  EXPECT_EQ(attach({big, small, dir_ / "docs"}), refused_by(std::string(kRecordUnreadable)));
  record_ = Metadata{};
  record_->id = "S";
  record_->backend = SandboxBackend::kRetired;
  EXPECT_EQ(attach({big, small, dir_ / "docs"}), refused_by(std::string(kSandboxNotRunning)));
  record_->backend = SandboxBackend::kCloud;
  open_refusal_ = "Connect a workspace first";
  EXPECT_EQ(attach({big, small, dir_ / "docs"}), refused_by("Connect a workspace first"));
  open_refusal_.reset();
  task_.fails(".quorvel/attachments/.gitignore", "read-only workspace");
  EXPECT_EQ(attach({big, small, dir_ / "docs"}), refused_by("read-only workspace"));
  // The ignore file is still set to fail here. Getting the identity text instead shows that the id
  // is checked before anything is written.
  EXPECT_EQ(attach({big, small, dir_ / "docs"}, "S/../x"),
            refused_by(std::string(kInvalidTaskIdentity)));
  // None of the five attempts got as far as a name question.
  EXPECT_TRUE(task_.asked().empty());

  // Nothing to write asks for nothing.
  opened_.clear();
  EXPECT_EQ(attach({big}), (Lines{{big_line}}));
  EXPECT_TRUE(opened_.empty());
}

TEST_F(Attachments, ASlowWriteIsNotTakenAndWritesRunAtMostEightAtOnce) {
  // A file of one byte has 100 seconds to be written, so 101 is just too late. The name question
  // before it is not slowed.
  task_.takes("write", ".quorvel/attachments/S/slow.txt", std::chrono::seconds(101));
  EXPECT_EQ(
      attach({file("slow.txt", 1)}),
      (Lines{{"Not attached: slow.txt: the cloud sandbox did not take it (no answer in 100 s)."}}));

  for (int i = 0; i < 40; ++i) file("crowd/" + std::to_string(i), 1);
  // A real pause, unlike the manual clock, keeps writes open long enough to overlap.
  task_.pause_writes(std::chrono::milliseconds(5));
  EXPECT_EQ(attach({dir_ / "crowd"}),
            (Lines{{"Attached folder: .quorvel/attachments/S/crowd (40 files)"}}));
  EXPECT_LE(task_.most_in_flight(), 8);
  // The lower bound only asks for some overlap, because the scheduler decides how many threads
  // really meet.
  EXPECT_GE(task_.most_in_flight(), 2);
}

TEST(AttachmentsRecord, AMissingSandboxRecordOnDiskRefusesWhatWouldBeWritten) {
  TempDir home;
  ::setenv("QUORVEL_HOME", (home / "data").c_str(), 1);
  write_file(home / "note.txt", "x");
  // Only the opening of task files is replaced. The record is looked up by the default loader,
  // below the data folder set above.
  AttachmentServices services;
  services.open_task_files = [](const std::string&, const std::string&,
                                Clock::MonotonicTime) -> Result<TaskFileCall> {
    // Reaching this fails the test: the missing record has to stop the work before a client is
    // opened.
    ADD_FAILURE() << "no client without a record";
    return fail("unexpected");
  };
  auto lines = attach_files_to_sandbox("0192a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", {home / "note.txt"},
                                       services);
  EXPECT_EQ(lines, (Lines{{"Not attached: note.txt: the cloud sandbox did not take it "
                           "(this task's sandbox record could not be read)."}}));
}

}  // namespace
}  // namespace quorvel::sandbox
