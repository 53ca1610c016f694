/*
 * Copies a project's legacy notes from local disk into hosted memory in short, resumable passes.
 * run_legacy_import claims the workspace and project, then an ImportPass settles the repository
 * id, resends a pending write if one waits, lists one page of local notes and writes those whose
 * hosted path is still free. A local progress note carries the cursor, counters, last error and
 * pending write from one run to the next. Progress must be saved with the pending write before
 * that write is sent. memory_import_status_json reads the same note to report the state.
 */
#include "memory/legacy_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/hash.h"
#include "base/log.h"
#include "harness/context_storage.h"
#include "harness/memory_config.h"
#include "harness/task_notes.h"
#include "memory/hosted_memory.h"
#include "memory/memory_arguments.h"

namespace quorvel::memory {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kMemoryLogTarget = "qib_lib::memory";
constexpr std::string_view kLegacyCopy =
    "Use personal list/read/search with localFallback=true to read the preserved private local "
    "notes.";
constexpr std::string_view kNoIdentity = "Memory import needs its private repository identity.";
constexpr std::string_view kResentRefused =
    "Legacy import remains incomplete. Read preserved private originals with workspace_memory "
    "localFallback=true; retry after resolving the hosted limit or conflict.";
constexpr std::string_view kUnreadableNotes =
    "Some legacy notes could not be read safely. They remain on this computer; read the rest with "
    "personal localFallback=true.";
constexpr std::string_view kOverLimits =
    "Some legacy notes exceed hosted path or file limits. They remain intact and readable with "
    "personal localFallback=true.";
constexpr std::string_view kNotImported =
    "Some legacy notes could not be imported. The hosted file/size limit, content policy or a "
    "concurrent edit may prevent import. Use workspace_memory with localFallback=true to read the "
    "intact private originals.";
constexpr std::string_view kSizeLimit =
    "Hosted memory reached a size limit, such as 256 files or 2 MiB per repository, so some legacy "
    "notes stay on this computer. They remain intact; read them with personal localFallback=true.";
constexpr std::string_view kPartialScan =
    "Some local legacy records could not be imported safely; originals remain intact.";
constexpr std::string_view kImportTimedOut = "The legacy import ran out of time.";

enum class PassEnd { kDone, kRestart };

// Only a number stored as unsigned counts. A 0 set from an int literal is held as signed, so it
// reads as nullopt until it has been saved and parsed again; callers fall back to 0, which gives
// the same value.
std::optional<std::uint64_t> counter(const Json& progress, const char* key) {
  auto found = progress.find(key);
  if (found == progress.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

void raise(Json& progress, const char* key) {
  progress[key] = counter(progress, key).value_or(0) + 1;
}

bool retained_any(const Json& progress) { return counter(progress, "retained").value_or(0) > 0; }

std::optional<std::string> text_member(const Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find(key);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// nullopt means there is no "error" member. A member of any other shape still counts as a refusal
// and gives an empty code, which matches none of the codes the pass compares with.
std::optional<std::string> error_code(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto error = answer.find("error");
  if (error == answer.end()) return std::nullopt;
  return error->is_object() ? text_member(*error, "code").value_or("") : std::string();
}

Json status_request() {
  return Json{{"operation", "status"}, {"scope", "personal"}, {"arguments", Json::object()}};
}

Result<void> save_import_progress(const fs::path& home, std::string_view repository_id,
                                  std::string_view project_path, const Json& progress) {
  const fs::path scope = import_progress_dir(home, repository_id);
  // Hashing turns any project path into one flat note name. read_import_progress looks the note up
  // by the same hash, so the two must change together.
  const std::string name = hash::sha256_hex(project_path);
  if (!harness::ensure_storage_dir(scope)) return fail("Could not read memory import progress.");
  auto latest = harness::find_note_revisions(scope, name, std::nullopt);
  if (!latest) return fail("Could not read memory import progress.");
  auto written =
      harness::write_note(scope, name, progress.dump(),
                          *latest ? std::optional<std::string>((*latest)->revision) : std::nullopt);
  if (!written) return fail("Could not save memory import progress.");
  return ok();
}

class ImportPass {
 public:
  ImportPass(HostedMemoryClient& client, const fs::path& home, std::string_view workspace_id,
             std::string_view project_path, Clock::MonotonicTime deadline)
      : client_(client),
        home_(home),
        workspace_(workspace_id),
        project_(project_path),
        deadline_(deadline) {}

  Result<PassEnd> run(const std::optional<std::string>& given) {
    const fs::path legacy = harness::project_notes_dir(home_, project_);
    std::error_code error;
    (void)fs::symlink_status(legacy, error);
    if (error || !fs::is_directory(legacy, error)) return PassEnd::kDone;

    bool pending_waits = false;
    // operator[] adds a null member when "pending" is absent, which works because the returned
    // object is a non-const temporary.
    if (given) pending_waits = read_import_progress(home_, *given, project_)["pending"].is_object();
    // A given id is taken as it is unless a write is pending. Then status is asked first: if the
    // repository is now another one, that repository's progress is loaded below and the old
    // pending write is not sent to it.
    if (given && !pending_waits) {
      repository_ = *given;
    } else {
      auto status = QV_TRY(request(status_request()));
      auto id = text_member(status, "repositoryId");
      if (!id) return fail(std::string(kNoIdentity));
      repository_ = *id;
      latest_ = std::move(status);
    }

    progress_ = read_import_progress(home_, repository_, project_);
    if (auto pending = progress_.find("pending");
        pending != progress_.end() && pending->is_object()) {
      // The stored body goes out unchanged, mutationId included, so both sends name the same
      // mutation. If the exchange itself fails, the early return leaves the pending write on disk
      // for the next run.
      auto answer = QV_TRY(request(*pending));
      progress_["pending"] = nullptr;
      // A refused resend drops the pending write but leaves the cursor on its note, so the next
      // run meets that note again and builds a new write against the revision current then.
      if (error_code(answer)) {
        progress_["lastError"] = std::string(kResentRefused);
        QV_TRY(save());
        return PassEnd::kDone;
      }
      latest_ = std::move(answer);
      raise(progress_, "imported");
      // The cursor was saved pointing at the pending note, not past it. With 5 stored, an accepted
      // resend makes it 6, and the listing below starts after that note.
      raise(progress_, "cursor");
      QV_TRY(save());
    }

    const std::uint64_t start = counter(progress_, "cursor").value_or(0);
    // Cursor 0 starts a new sweep over all notes, so those kept back are counted afresh.
    // "imported" is not reset and adds up over sweeps.
    if (start == 0) progress_["retained"] = 0;
    auto page = harness::list_notes(legacy, static_cast<std::size_t>(start), false);
    if (!page) return fail("Legacy memory could not be read.");
    const bool partial = page->skipped > 0;

    const std::string prefix = legacy_memory_prefix_of(project_);
    Json listing{{"operation", "list"},
                 {"scope", "personal"},
                 {"arguments", {{"path", prefix.substr(0, prefix.size() - 1)}}}};
    auto listed = QV_TRY(request(listing));
    // Without the listing the pass cannot tell which notes are already hosted, so it ends before
    // writing.
    if (error_code(listed)) return PassEnd::kDone;
    // Notes are matched by hosted path alone. One that is already there is passed over whatever
    // its content, so an edit made on the hosted side is not overwritten.
    std::set<std::string> existing;
    if (auto files = listed.find("files"); files != listed.end() && files->is_array()) {
      for (const auto& file : *files)
        if (auto path = text_member(file, "path")) existing.insert(*path);
    }

    std::uint64_t taken = 0;
    for (const auto& record : page->entries) {
      const std::string hosted = prefix + record.path;
      // The cursor is the page's start plus the notes settled so far: from start 5, the third
      // settled note makes it 8. Each note must be moved past exactly once.
      auto move_on = [&] {
        ++taken;
        progress_["cursor"] = start + taken;
      };
      if (existing.contains(hosted)) {
        move_on();
        // An earlier error is cleared only while this sweep has kept no note back; otherwise its
        // sentence still applies.
        if (!retained_any(progress_)) progress_["lastError"] = nullptr;
        // Before the first write of a pass, skipping a hosted note is not saved by itself. If the
        // pass is cut short, the next run just skips it again.
        if (written_ > 0) QV_TRY(save());
        if (answered_ == kImportAnswersPerPass) return PassEnd::kDone;
        continue;
      }
      // Asking for the listed revision keeps the content in step with the revision that goes into
      // the mutationId and source below.
      auto note = harness::find_note_revisions(legacy, record.path, record.revision);
      if (!note || !*note) {
        keep_back(kUnreadableNotes);
        move_on();
        QV_TRY(save());
        continue;
      }
      // latest_ is empty only when a given id was taken without asking status. The first note to
      // be written then confirms the id; a different or missing one restarts the pass before
      // anything is written.
      if (!latest_) {
        auto status = QV_TRY(request(status_request()));
        if (text_member(status, "repositoryId") != repository_) return PassEnd::kRestart;
        latest_ = std::move(status);
      }
      // The base revision comes from the last status or write answer, so each write builds on the
      // one before. It stays null when that answer has no revision.
      Json against = nullptr;
      if (auto found = latest_->find("revision"); latest_->is_object() && found != latest_->end())
        against = *found;
      Json write{
          {"operation", "write"},
          {"scope", "personal"},
          {"arguments",
           {{"path", hosted},
            {"content", (*note)->content},
            {"revision", against},
            {"mutationId", legacy_mutation_id(project_, record.path, record.revision, against)},
            {"source", fmt::format("quorvel-legacy-import; legacy-project:{}; legacy-revision:{}",
                                   hash::sha256_hex(project_), record.revision)}}}};
      // Only the verdict is used. The checked arguments, whose source would be "legacy-import",
      // are dropped, and the request keeps the fuller source built above.
      if (std::holds_alternative<std::string>(check_memory_arguments(write, "legacy-import"))) {
        keep_back(kOverLimits);
        move_on();
        QV_TRY(save());
        continue;
      }
      progress_["pending"] = write;
      progress_["complete"] = false;
      // The cursor stays on this note while its write is pending, because a successful resend adds
      // the one step itself. Saving it already moved would make the next run skip a note.
      progress_["cursor"] = start + taken;
      // This save must come before the request. If the process stops in between, the next run
      // finds the write and sends it again with the same mutationId.
      QV_TRY(save());
      auto answer = QV_TRY(request(write));
      ++answered_;
      progress_["pending"] = nullptr;
      if (auto code = error_code(answer)) {
        progress_["lastError"] = std::string(kNotImported);
        progress_["complete"] = false;
        // These three codes are taken as being about the note itself: it is counted as retained
        // and passed. After any other code the pass ends with the cursor still on the note, so a
        // later run retries it with a newly fetched revision.
        if (*code != "memory_400" && *code != "memory_413" && *code != "memory_422") {
          QV_TRY(save());
          return PassEnd::kDone;
        }
        raise(progress_, "retained");
        move_on();
        if (*code == "memory_413") progress_["lastError"] = std::string(kSizeLimit);
        QV_TRY(save());
        // memory_413 also ends the pass, though the cursor has already moved on. A note refused at
        // cursor 5 with memory_422 leaves cursor 6, and the loop goes on unless this was the
        // eighth answer.
        if (*code == "memory_413" || answered_ == kImportAnswersPerPass) return PassEnd::kDone;
        continue;
      }
      latest_ = std::move(answer);
      raise(progress_, "imported");
      ++written_;
      move_on();
      if (!retained_any(progress_)) progress_["lastError"] = nullptr;
      if (written_ > 0) QV_TRY(save());
      // "complete" is still false here, even if this was the last note. A later run that gets
      // through the final page sets it.
      if (answered_ == kImportAnswersPerPass) return PassEnd::kDone;
    }

    const auto next = page->next_offset;
    // After the last page the cursor returns to 0, so the next run sweeps from the start and picks
    // up notes added since. When all are hosted and the id is given, a page costs a single list
    // request.
    progress_["cursor"] = next ? static_cast<std::uint64_t>(*next) : 0;
    // Complete needs the last page, nothing skipped while listing it and nothing kept back in this
    // sweep.
    progress_["complete"] = !next && !partial && !retained_any(progress_);
    if (partial && !next) progress_["lastError"] = std::string(kPartialScan);
    QV_TRY(save());
    return PassEnd::kDone;
  }

 private:
  static std::string legacy_memory_prefix_of(std::string_view project) {
    return harness::legacy_memory_prefix(project);
  }
  // A run past its time stops before its next exchange, and no exchange
  // runs past the run's time; what it saved stays (a write cut short stays
  // pending, and the next run sends it again).
  Result<Json> request(const Json& body) {
    // The cast rounds down to whole milliseconds, so less than 1 ms left counts as none. With 4 s
    // left, a 10 s query limit is cut to 4 s, while a 2 s limit stays.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - client_.clock().monotonic_now());
    if (left <= std::chrono::milliseconds::zero()) return fail(std::string(kImportTimedOut));
    MemoryTimeLimits limits = client_.limits();
    limits.query = std::min(limits.query, left);
    limits.write = std::min(limits.write, left);
    return client_.hosted_memory_request(workspace_, body, limits);
  }
  Result<void> save() { return save_import_progress(home_, repository_, project_, progress_); }
  // Records why a note stays local but neither moves the cursor nor saves; the caller must do
  // both, or the note would be counted again.
  void keep_back(std::string_view sentence) {
    raise(progress_, "retained");
    progress_["lastError"] = std::string(sentence);
    progress_["complete"] = false;
  }

  HostedMemoryClient& client_;
  fs::path home_;
  std::string workspace_;
  std::string project_;
  Clock::MonotonicTime deadline_;  // on the client's clock
  std::string repository_;
  // The last status or accepted write answer, kept for its "revision". Empty means the repository
  // id has not been confirmed in this pass.
  std::optional<Json> latest_;
  Json progress_;
  // Counts refused writes as well as accepted ones, since both use up the pass's allowance;
  // written_ counts only accepted ones. A resent pending write is in neither.
  std::size_t answered_ = 0;
  std::size_t written_ = 0;
};

// Guards the map only and is not held during a pass, so imports of different projects can run side
// by side. Entries stay for the life of the process.
std::mutex claims_mutex;
std::map<std::string, std::shared_ptr<std::mutex>> claims;

}  // namespace

fs::path import_progress_dir(const fs::path& home, std::string_view repository_id) {
  return home / "context" / "memory-imports" / hash::sha256_hex(repository_id) / "notes";
}

Json read_import_progress(const fs::path& home, std::string_view repository_id,
                          std::string_view project_path) {
  const Json fresh{{"cursor", 0}, {"imported", 0}, {"retained", 0}, {"complete", false}};
  const fs::path scope = import_progress_dir(home, repository_id);
  std::error_code error;
  if (!fs::is_directory(scope, error)) return fresh;
  auto latest = harness::find_note_revisions(scope, hash::sha256_hex(project_path), std::nullopt);
  if (!latest || !*latest) return fresh;
  // With exceptions turned off, broken JSON gives a discarded value, which is not an object and so
  // falls back to fresh. The sweep then restarts at 0 and passes over hosted notes by path.
  auto parsed = Json::parse((*latest)->content, nullptr, false);
  return parsed.is_object() ? parsed : fresh;
}

Json memory_import_status_json(const fs::path& home, std::string_view repository_id,
                               std::string_view project_path) {
  const Json progress = read_import_progress(home, repository_id, project_path);
  auto copied = [&](const char* key) {
    auto found = progress.find(key);
    return found == progress.end() ? Json(nullptr) : *found;
  };
  auto pending = progress.find("pending");
  // The pending write holds a note's full content, so only whether one exists is reported. Keys
  // missing from the progress, such as lastError at first, come out as null.
  return Json{{"imported", copied("imported")},
              {"retained", copied("retained")},
              {"complete", copied("complete")},
              {"lastError", copied("lastError")},
              {"pending", pending != progress.end() && pending->is_object()},
              {"legacyCopy", std::string(kLegacyCopy)}};
}

std::string legacy_mutation_id(std::string_view project_path, std::string_view note_path,
                               std::string_view note_revision, const Json& against) {
  // The base revision is hashed in its JSON form, so null and the text "null" differ. The same
  // note revision on the same base gives the same id; a new base gives a new one.
  auto digest = hash::sha256(fmt::format("quorvel-memory-v1\n{}\n{}\n{}:{}", project_path,
                                         note_path, note_revision, against.dump()));
  // The first 16 digest bytes become the UUID, with version 5 and the variant bits forced in: 0xA7
  // in byte 6 becomes 0x57, and 0xFF in byte 8 becomes 0xBF.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", digest[i]);
  }
  return out;
}

void run_legacy_import(HostedMemoryClient& client, const fs::path& home,
                       std::string_view workspace_id, std::string_view project_path,
                       const std::optional<std::string>& repository_id) {
  // Set once for both passes, so a restarted pass gets only the time that is left.
  const auto deadline = client.clock().monotonic_now() + kImportRunTime;
  std::shared_ptr<std::mutex> claim;
  {
    std::lock_guard lock(claims_mutex);
    // The newline keeps the two parts apart: "ab" with "c" and "a" with "bc" give different keys.
    auto& held = claims[hash::sha256_hex(fmt::format("{}\n{}", workspace_id, project_path))];
    if (!held) held = std::make_shared<std::mutex>();
    claim = held;
  }
  // A second run for the same pair returns at once instead of waiting. permit is declared after
  // claim, so the mutex is unlocked before its shared pointer is let go.
  std::unique_lock permit(*claim, std::try_to_lock);
  if (!permit.owns_lock()) return;
  auto ended = ImportPass(client, home, workspace_id, project_path, deadline).run(repository_id);
  // One restart is enough: a pass without an id asks status first, which fills latest_, so it
  // cannot ask for another.
  if (ended && *ended == PassEnd::kRestart)
    ended = ImportPass(client, home, workspace_id, project_path, deadline).run(std::nullopt);
  if (!ended)
    log::info(kMemoryLogTarget, "[memory] legacy import stopped: {}", ended.error().chain());
}

}  // namespace quorvel::memory
