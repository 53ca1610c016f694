/*
 * Stores triage runs as one JSON file each and keeps finished or late work from rewriting a run
 * that is being deleted. Paths are built only from ids that pass `check_id`, and records are
 * replaced whole by an atomic write under the store lock. A run's end passes through
 * `update_triage_phase`, which reads the record, changes it, writes it and then sends the event. A
 * delete marks the id in memory under that same lock, and from then on record writes for it answer
 * `kTriageCancelled`.
 */
#include "issue_tasks/triage_store.h"

#include <set>
#include <system_error>

#include "base/app_data_dir.h"
#include "base/json_codec.h"
#include "base/time.h"
#include "issue_tasks/store_files.h"
#include "platform/desktop/trash.h"
#include "sandbox/cloud/task_branch_fetch.h"
#include "sandbox/store/atomic_write.h"
#include "sandbox/store/uuid_text.h"

namespace quorvel::issue_tasks {
namespace fs = std::filesystem;
namespace {

std::mutex& deleting_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<std::string>& deleting_runs() {
  static std::set<std::string> ids;
  return ids;
}

// The id becomes a file name, so anything that does not parse as a UUID is turned away before a
// path is made from it.
Result<void> check_id(std::string_view id) {
  if (!sandbox::parse_uuid(id)) return fail(std::string(kNotATriageRun));
  return ok();
}

std::optional<std::string> string_member(const nlohmann::ordered_json& value, const char* key) {
  // `contains` must come before the subscript: on a const JSON object, `[]` with an absent key is
  // undefined behaviour. A member of another type reads as absent.
  if (value.is_object() && value.contains(key) && value[key].is_string())
    return value[key].get<std::string>();
  return std::nullopt;
}

}  // namespace

bool is_triage_cancelled(const Error& error) {
  // Walks the causes as well, so the refusal is still recognised inside another error. Kind and
  // text must both match, since other refusals share the kind.
  for (const Error* e = &error; e; e = e->cause())
    if (e->kind() == ErrorKind::kRefused && e->text() == kTriageCancelled) return true;
  return false;
}

std::mutex& triage_store_lock() {
  static std::mutex mutex;
  return mutex;
}

Result<fs::path> triage_dir() {
  const auto dir = QV_TRY(app_data_dir()) / "triage";
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return fail(Error::from_errno(error.value()));
  return dir;
}

Result<fs::path> triage_run_record_path(std::string_view id) {
  QV_TRY_VOID(check_id(id));
  return QV_TRY(triage_dir()) / (std::string(id) + ".json");
}

Result<fs::path> triage_cancelling_dir() { return QV_TRY(triage_dir()) / "cancelling"; }

// Checks the form of the id only; neither a run nor a marker has to exist.
Result<fs::path> check_triage_run_kind(std::string_view id) {
  QV_TRY_VOID(check_id(id));
  return QV_TRY(triage_cancelling_dir()) / (std::string(id) + ".json");
}

Result<TriageRun> parse_triage_run_record(std::string_view text) {
  return json::read<TriageRun>(text);
}

Result<TriageRun> find_triage_run(std::string_view id) {
  const auto path = QV_TRY(triage_run_record_path(id));
  const auto text = read_store_file(path);
  // A file that cannot be read is reported as no such run, while one that reads but does not parse
  // gives the parse error.
  if (!text) return fail(std::string(kNoSuchTriageRun));
  return parse_triage_run_record(*text);
}

Result<std::vector<TriageRun>> list_triage_runs() {
  const auto dir = QV_TRY(triage_dir());
  std::error_code error;
  fs::directory_iterator entries(dir, error);
  if (error) return fail(Error::from_errno(error.value()));
  std::vector<TriageRun> runs;
  for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
    if (error) break;
    if (!is_record_file_name(it->path())) continue;
    const auto text = read_store_file(it->path());
    if (!text) continue;
    if (auto run = parse_triage_run_record(*text)) runs.push_back(std::move(*run));
  }
  if (error) return fail(Error::from_errno(error.value()));
  return runs;
}

Result<void> write_triage_run_record(const TriageRun& run) {
  const auto path = QV_TRY(triage_run_record_path(run.id));
  std::lock_guard hold(triage_store_lock());
  // Checked with the store lock held, because `write_triage_delete_marker` sets the mark under the
  // same lock. A write therefore ends before that mark or is refused; a check made before locking
  // could let a late write through.
  if (triage_run_is_deleting(run.id)) return fail(Error::refused(std::string(kTriageCancelled)));
  return sandbox::write_file_atomically(path, json::write(run));
}

Result<void> update_triage_phase(std::string_view id, const TriageOutcome& outcome,
                                 const TriageEventSink& sink) {
  auto run = QV_TRY(find_triage_run(id));
  const auto now = now_unix_millis();
  run.finished_at = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  TriageEvent event{run.id, "done", std::nullopt, std::nullopt};
  if (const auto* sentence = std::get_if<std::string>(&outcome)) {
    run.phase = TriagePhase::error;
    run.error = *sentence;
    event.kind = "error";
    event.error = *sentence;
  } else {
    const auto& answer = std::get<nlohmann::ordered_json>(outcome);
    // Only the exact string "error" makes the run fail; a missing or different phase counts as
    // done. An absent answer or diff clears the stored one.
    run.phase = string_member(answer, "phase") == "error" ? TriagePhase::error : TriagePhase::done;
    run.answer = string_member(answer, "answer");
    run.diff = string_member(answer, "diff");
    // The branch is later handed to git: a name it cannot take keeps the old one.
    if (auto branch = string_member(answer, "branch");
        branch && sandbox::cloud::is_fetchable_branch(*branch))
      run.branch = std::move(*branch);
  }
  // Written before the event goes out, so a listener that reads the record finds the end in it. If
  // the write fails or is refused, no event is sent.
  QV_TRY_VOID(write_triage_run_record(run));
  if (sink) sink(event);
  return ok();
}

// Marking an id twice changes nothing, and no code takes an id out again, so the mark lasts as
// long as the process.
void mark_triage_run_deleting(std::string_view id) {
  std::lock_guard hold(deleting_mutex());
  deleting_runs().emplace(id);
}

bool triage_run_is_deleting(std::string_view id) {
  std::lock_guard hold(deleting_mutex());
  return deleting_runs().contains(std::string(id));
}

Result<void> write_triage_delete_marker(const Cancelling& marker) {
  const auto path = QV_TRY(check_triage_run_kind(marker.id));
  std::lock_guard hold(triage_store_lock());
  // If the write below fails, the id stays marked and its record can no longer be written by this
  // process.
  mark_triage_run_deleting(marker.id);
  return sandbox::write_file_atomically(path, json::write(marker));
}

Result<void> trash_triage_run(const fs::path& path) {
  std::lock_guard hold(triage_store_lock());
  std::error_code error;
  // `symlink_status` looks at the link itself, so a dangling link still counts as present. A
  // missing file is success, which lets a delete be repeated.
  const bool present = fs::exists(fs::symlink_status(path, error));
  if (error && error != std::errc::no_such_file_or_directory)
    return fail(Error::from_errno(error.value()));
  if (!present) return ok();
  return desktop::move_to_trash(path);
}

Result<void> remove_triage_run_files(std::string_view id) {
  return trash_triage_run(QV_TRY(triage_run_record_path(id)));
}

nlohmann::ordered_json triage_run_view_json(const TriageRun& run) {
  auto tree = json::to_tree(run);
  // Erasing an absent key does nothing, which matters for "previous", a member left out when it
  // has no value.
  tree.erase("startCommit");
  tree.erase("previous");
  return tree;
}

}  // namespace quorvel::issue_tasks
