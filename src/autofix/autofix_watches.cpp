/*
 * Keeps a set of pull request watches, each checked in timed rounds, and sends a session what is
 * new on its pull request. set_pr_autofix and restore both go through start, which registers a
 * task and schedules its first round; a round then decides, records what was said, and schedules
 * the next one or ends the watch. Each task works on its own copy of the watch, while the
 * registry's copy under mutex_ is what gets saved and reported. Where locks nest, emit_mutex_
 * comes before save_mutex_ and save_mutex_ before mutex_.
 */
#include "autofix/autofix_watches.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/app_data_dir.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "projects/github/github_account.h"
#include "projects/workspaces/workspace_registry.h"
#include "store/session_index.h"

namespace quorvel::autofix {

using Json = nlohmann::ordered_json;

// One watch's task: its own copy of what it watches and has said, and the
// timer of its next round. A round holds the task; the registry holds it
// between rounds, so dropping it from the registry cancels the next round.
struct AutofixWatches::Task {
  std::string session_id;
  // Touched by the task's rounds without a lock, which works because a round schedules the next
  // one only after its last use of it.
  Stored stored;
  std::chrono::seconds interval = kFirstInterval;
  // Set once and never cleared. Rounds look at it before sending, before recording and before
  // scheduling, so a dropped task winds down by itself.
  std::atomic<bool> aborted = false;
  // Guards `timer`, which schedule sets and stop_all moves out from another thread.
  std::mutex timer_mutex;
  runtime::Timer timer;
};

namespace {

bool same_seen(const std::optional<Seen>& a, const std::optional<Seen>& b) { return a == b; }

Json strings_json(const std::set<std::string>& values) {
  Json out = Json::array();
  for (const auto& value : values) out.push_back(value);
  return out;
}

Result<void> fault(std::string_view what) { return fail(fmt::format("autofix.json: {}", what)); }

// The members of `object` this reader knows, each at most once.
Result<std::map<std::string_view, json::Value>> known_members(
    json::Value object, std::initializer_list<std::string_view> keys) {
  // Unknown members are skipped and a repeated known one is a failure. The map's keys view the
  // text behind the caller's `keys`, which are literals here.
  std::map<std::string_view, json::Value> found;
  for (std::size_t i = 0; i < object.size(); ++i) {
    for (std::string_view key : keys) {
      if (object.key(i) != key) continue;
      if (!found.emplace(key, object.member_value(i)).second)
        return fail(fmt::format("{} given twice", key));
    }
  }
  return found;
}

Result<std::set<std::string>> read_strings(const std::map<std::string_view, json::Value>& members,
                                           std::string_view key) {
  auto found = members.find(key);
  if (found == members.end() || !found->second.is_array())
    return fail(fmt::format("{} is not a list", key));
  std::set<std::string> out;
  for (std::size_t i = 0; i < found->second.size(); ++i) {
    const json::Value element = found->second.element(i);
    if (!element.is_string()) return fail(fmt::format("{} holds a value that is not text", key));
    out.emplace(element.string());
  }
  return out;
}

Result<Stored> read_stored(json::Value value) {
  if (!value.is_object()) return fail("a watch is not an object");
  const auto members = QV_TRY(known_members(value, {"number", "cwd", "branch", "seen"}));
  Stored stored;
  auto number = members.find("number");
  if (number == members.end() || !number->second.is_number() ||
      number->second.number_class() != json::NumberClass::kUnsigned)
    return fail("number is not a non-negative integer");
  stored.number = number->second.unsigned_value();
  for (auto [key, field] : {std::pair{"cwd", &stored.cwd}, std::pair{"branch", &stored.branch}}) {
    auto found = members.find(key);
    if (found == members.end() || !found->second.is_string())
      return fail(fmt::format("{} is not text", key));
    *field = std::string(found->second.string());
  }
  // A missing or null `seen` means the watch never finished a look, so comments that exist then
  // are recorded without being told. Once it is there, all three lists are required.
  if (auto seen = members.find("seen"); seen != members.end() && !seen->second.is_null()) {
    if (!seen->second.is_object()) return fail("seen is not an object");
    const auto sets = QV_TRY(known_members(seen->second, {"failing", "comments", "conflicted"}));
    stored.seen =
        Seen{QV_TRY(read_strings(sets, "failing")), QV_TRY(read_strings(sets, "comments")),
             QV_TRY(read_strings(sets, "conflicted"))};
  }
  return stored;
}

// Readers see either the old file or the whole new one: the text goes to a sibling such as
// autofix.json.partial, is flushed to disk, and is then renamed over the old name. The sibling's
// name is fixed, so two writers must not run at once; save_mutex_ sees to it.
Result<void> write_replacing(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path partial =
      std::filesystem::path(path).replace_extension("json.partial");
  {
    UniqueFd fd(
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return fail(Error::from_errno(errno));
    QV_TRY_VOID(fd.write_all(text));
    if (::fsync(fd.get()) != 0) return fail(Error::from_errno(errno));
  }
  if (::rename(partial.c_str(), path.c_str()) != 0) return fail(Error::from_errno(errno));
  return ok();
}

}  // namespace

Json autofix_status_json(const AutofixStatus& status) {
  Json out;
  out["sessionId"] = status.session_id;
  out["number"] = status.number;
  out["enabled"] = status.enabled;
  out["note"] = status.note ? Json(*status.note) : Json(nullptr);
  return out;
}

// The counterpart of read_autofix_file: an absent record is written as null, which reads back as
// absent. Ordered maps and sets give the same text for the same watches.
std::string write_autofix_file(const std::map<std::string, Stored>& watches) {
  Json out = Json::object();
  for (const auto& [session_id, stored] : watches) {
    Json entry;
    entry["number"] = stored.number;
    entry["cwd"] = stored.cwd;
    entry["branch"] = stored.branch;
    if (stored.seen) {
      Json seen;
      seen["failing"] = strings_json(stored.seen->failing);
      seen["comments"] = strings_json(stored.seen->comments);
      seen["conflicted"] = strings_json(stored.seen->conflicted);
      entry["seen"] = std::move(seen);
    } else {
      entry["seen"] = nullptr;
    }
    out[session_id] = std::move(entry);
  }
  return out.dump(2);
}

// One bad watch fails the whole file, so restore starts either all of them or none.
Result<std::map<std::string, Stored>> read_autofix_file(std::string_view text) {
  auto document = json::parse_document(text);
  if (!document) return fail(document.error().text());
  const json::Value root = document->root();
  if (!root.is_object()) return fail(fault("not an object").error());
  std::map<std::string, Stored> out;
  for (std::size_t i = 0; i < root.size(); ++i) {
    auto stored = read_stored(root.member_value(i));
    if (!stored) return fail(fault(stored.error().text()).error());
    out[std::string(root.key(i))] = std::move(*stored);
  }
  return out;
}

AutofixWatches::AutofixWatches(runtime::Runtime& runtime, AutofixServices services)
    : runtime_(runtime), services_(std::move(services)) {}

AutofixWatches::~AutofixWatches() { stop_all(); }

void AutofixWatches::stop_all() {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    // The tasks are taken out under mutex_ but cancelled without it, since a running round may
    // need mutex_ to finish. The records stay and nothing is saved, so the file still lists the
    // watches for the next restore.
    std::lock_guard lock(mutex_);
    for (auto& [id, record] : records_) {
      if (!record.task) continue;
      record.task->aborted = true;
      tasks.push_back(std::move(record.task));
    }
  }
  // Cancelling waits for a round that runs, which takes the timer's lock
  // to schedule the next one (and finds the task aborted).
  for (auto& task : tasks) {
    runtime::Timer timer;
    {
      // `aborted` is already set, so a round in schedule has either stored its timer, which is
      // moved out here, or will see the flag and store none.
      std::lock_guard hold(task->timer_mutex);
      timer = std::move(task->timer);
    }
    timer.cancel();
  }
}

Result<AutofixStatus> AutofixWatches::set_pr_autofix(const std::string& session_id,
                                                     const std::string& cwd,
                                                     const std::string& branch,
                                                     std::uint64_t number, bool enabled) {
  // Only turning on needs a session that exists; turning off works for a deleted session too, and
  // still saves and reports when nothing was watched.
  if (enabled) {
    const auto row = QV_TRY(services_.find_session(session_id));
    if (!row) return fail(std::string(kNotInIndex));
    if (row->harness != events::HarnessKind::pi()) return fail(std::string(kLocalSessionsOnly));
    if (row->permission_mode == store::PermissionMode::kBypassPermissions)
      return fail(std::string(kBypassRefused));
    // Without a `Seen` the watch starts afresh, also when it was on before.
    start(session_id, Stored{number, cwd, branch, std::nullopt});
    QV_TRY_VOID(save());
    // The first round may have told its note, or its stop, already.
    std::lock_guard told(emit_mutex_);
    // Read and emitted under emit_mutex_, so a round's own report cannot slip between the two and
    // be followed by an older state. A watch that a round has already stopped is reported by that
    // round.
    auto status = watch_state(session_id);
    if (!status) return AutofixStatus{session_id, number, false, std::nullopt};
    services_.emit(*status);
    return *status;
  }
  std::shared_ptr<Task> ended;
  {
    std::lock_guard lock(mutex_);
    if (auto found = records_.find(session_id); found != records_.end()) {
      ended = std::move(found->second.task);
      records_.erase(found);
    }
  }
  if (ended) ended->aborted = true;
  ended.reset();
  QV_TRY_VOID(save());
  std::lock_guard told(emit_mutex_);
  AutofixStatus status{session_id, number, false, std::nullopt};
  services_.emit(status);
  return status;
}

std::optional<AutofixStatus> AutofixWatches::watch_state(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto found = records_.find(session_id);
  if (found == records_.end()) return std::nullopt;
  return AutofixStatus{session_id, found->second.stored.number, true, found->second.note};
}

// No path or no file simply means no watches. Each restored watch keeps its `seen`, so news
// already told is not told again.
void AutofixWatches::restore() {
  auto path = services_.file_path();
  if (!path) return;
  std::ifstream file(*path, std::ios::binary);
  if (!file) return;
  std::ostringstream text;
  text << file.rdbuf();
  auto watches = read_autofix_file(text.str());
  if (!watches) {
    log::warn(kAutofixLogTarget, "[autofix] stored watches not restored: {}",
              watches.error().chain());
    return;
  }
  for (auto& [session_id, stored] : *watches) start(session_id, std::move(stored));
}

void AutofixWatches::start(const std::string& session_id, Stored stored) {
  auto task = std::make_shared<Task>();
  task->session_id = session_id;
  task->stored = stored;
  std::shared_ptr<Task> replaced;
  {
    // In the registry before its first round can reach the registry.
    std::lock_guard lock(mutex_);
    Record& record = records_[session_id];
    replaced = std::move(record.task);
    record = Record{std::move(stored), std::nullopt, task};
  }
  // A round of the replaced task may still run; the flag and the task comparison in round keep it
  // from touching the new record.
  if (replaced) replaced->aborted = true;
  replaced.reset();
  schedule(task, std::chrono::seconds(0));
}

void AutofixWatches::schedule(const std::shared_ptr<Task>& task, std::chrono::seconds delay) {
  // Weak pointers, because a timer holding its own task would keep it alive. weak_from_this needs
  // the object to be owned by a shared_ptr; otherwise the callback finds nothing and no round
  // runs.
  std::weak_ptr<AutofixWatches> self = weak_from_this();
  std::weak_ptr<Task> weak = task;
  std::lock_guard hold(task->timer_mutex);
  if (task->aborted) return;
  task->timer = runtime_.after(delay, [self, weak] {
    auto watches = self.lock();
    auto running = weak.lock();
    if (watches && running && !running->aborted) watches->round(running);
  });
}

void AutofixWatches::set_note(const std::string& session_id, std::string note) {
  std::lock_guard told(emit_mutex_);
  std::optional<AutofixStatus> status;
  {
    std::lock_guard lock(mutex_);
    // A watch that ended meanwhile gets no note, so no report calls it enabled again.
    if (auto found = records_.find(session_id); found != records_.end()) {
      found->second.note = std::move(note);
      status = AutofixStatus{session_id, found->second.stored.number, true, found->second.note};
    }
  }
  if (status) services_.emit(*status);
}

Result<void> AutofixWatches::save() {
  // Held from copying to renaming, so an older copy cannot replace a newer file. mutex_ is held
  // for the copying alone, not for the disk work.
  std::lock_guard serial(save_mutex_);
  std::map<std::string, Stored> copies;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, record] : records_) copies.emplace(id, record.stored);
  }
  const auto path = QV_TRY(services_.file_path());
  return write_replacing(path, write_autofix_file(copies));
}

void AutofixWatches::round(const std::shared_ptr<Task>& task) {
  enum class Outcome { kNothingNew, kSent, kNote, kStop };
  const std::optional<Seen> snapshot = task->stored.seen;
  // Problems that may pass, such as a failed query, keep this outcome: the text becomes the note
  // and the watch goes on.
  Outcome outcome = Outcome::kNote;
  std::string text;
  const auto decide = [&]() {
    auto row = services_.find_session(task->session_id);
    if (!row) return void(text = fmt::format("Could not read the session: {}", row.error().text()));
    // A failed lookup is only a note; a lookup that works and finds nothing ends the watch.
    if (!*row) return void((outcome = Outcome::kStop, text = "The session was deleted."));
    const store::SessionIndexItem& session = **row;
    if (session.archived)
      return void((outcome = Outcome::kStop, text = "The session was archived."));
    if (session.worktree_removed)
      return void((outcome = Outcome::kStop, text = "The session's worktree was removed."));
    // Not a stop: rounds go on, so the watch resumes when the permission mode changes back.
    if (session.permission_mode == store::PermissionMode::kBypassPermissions)
      return void(text = kBypassRefused);
    auto rows = services_.pull_requests(task->stored.cwd, task->stored.branch);
    if (!rows)
      return void(text = fmt::format("Could not read the pull request: {}", rows.error().text()));
    const projects::PullRequestDetail* pull = nullptr;
    for (const auto& candidate : *rows) {
      // The query goes by branch, which may have had several pull requests, so the number decides.
      if (candidate.number == task->stored.number) {
        pull = &candidate;
        break;
      }
    }
    if (!pull)
      return void(text = fmt::format("Pull request #{} was not found on {}.", task->stored.number,
                                     task->stored.branch));
    if (pull->state != "OPEN") {
      outcome = Outcome::kStop;
      text = fmt::format("Stopped: the pull request was {}.",
                         pull->state == "MERGED" ? "merged" : "closed");
      return;
    }
    DetectedNews found = detect_autofix_news(*pull, task->stored.seen);
    if (found.items.empty()) {
      // Recorded even without news, because comments may have been seen and passed over.
      task->stored.seen = std::move(found.seen);
      outcome = Outcome::kNothingNew;
      text = fmt::format("Watching #{}: nothing new.", pull->number);
      return;
    }
    if (task->aborted) return void((outcome = Outcome::kNothingNew, text.clear()));
    session::SendRequest request;
    request.session_id = task->session_id;
    request.prompt = compose_autofix_message(*pull, found.items);
    request.harness = session.harness;
    request.cwd = session.cwd;
    request.model = session.model;
    request.branch = session.branch;
    request.fast = session.fast;
    request.permission_mode = session.permission_mode;
    request.effort = session.effort;
    // A failed send returns before `seen` is updated, so the next round finds the same news and
    // tries again.
    if (auto sent = services_.send(request); !sent)
      return void(text =
                      fmt::format("Could not send the session the news: {}", sent.error().text()));
    task->stored.seen = std::move(found.seen);
    outcome = Outcome::kSent;
    text = fmt::format("Sent the session {}.", summarize_autofix_news(found.items));
  };
  decide();
  if (task->aborted) return;

  if (!same_seen(task->stored.seen, snapshot)) {
    bool kept = false;
    {
      std::lock_guard lock(mutex_);
      // Comparing the task keeps a replaced watch's round from writing over the record of the one
      // that took its place.
      if (auto found = records_.find(task->session_id);
          found != records_.end() && found->second.task == task) {
        found->second.stored.seen = task->stored.seen;
        kept = true;
      }
    }
    if (kept) {
      if (auto saved = save(); !saved)
        log::warn(kAutofixLogTarget, "auto-fix: could not save what was said: {}",
                  saved.error().text());
    }
  }
  if (outcome == Outcome::kStop) {
    // Held from removal to report, so a set_pr_autofix call at the same time cannot report a state
    // in between.
    std::lock_guard told(emit_mutex_);
    bool removed = false;
    {
      std::lock_guard lock(mutex_);
      if (auto found = records_.find(task->session_id);
          found != records_.end() && found->second.task == task) {
        records_.erase(found);
        removed = true;
      }
    }
    if (removed) {
      if (auto saved = save(); !saved)
        log::warn(kAutofixLogTarget, "auto-fix: could not save the watches: {}",
                  saved.error().text());
    }
    services_.emit(AutofixStatus{task->session_id, task->stored.number, false, text});
    return;
  }
  // The next round is due before the note is told, so whoever sees the note
  // sees a watch that has its next round set.
  task->interval =
      outcome == Outcome::kSent ? kFirstInterval : std::min(task->interval * 2, kLongestInterval);
  schedule(task, task->interval);
  set_note(task->session_id, text);
}

AutofixServices application_autofix_services(std::function<void(const AutofixStatus&)> emit) {
  AutofixServices services;
  services.find_session = [](const std::string& session_id) {
    return store::session_index().find_session_item(session_id);
  };
  services.pull_requests = [](const std::string& cwd, const std::string& branch) {
    return projects::query_pr_for_branch(projects::default_workspace_env(),
                                         projects::default_github_tools(), cwd, branch);
  };
  // The manager is looked up for each send; while none runs, sending fails and a later round tries
  // the same news again.
  services.send = [](const session::SendRequest& request) -> Result<void> {
    auto manager = session::application_manager();
    if (!manager) return fail("the sessions are not running");
    QV_TRY(manager->send_msg(request));
    return ok();
  };
  services.emit = std::move(emit);
  services.file_path = []() -> Result<std::filesystem::path> {
    return QV_TRY(app_data_dir()) / kAutofixFileName;
  };
  return services;
}

}  // namespace quorvel::autofix
