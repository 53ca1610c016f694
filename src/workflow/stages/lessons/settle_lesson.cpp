/*
 * Settles one lesson in the store, either as dismissed or, after its line is written to the guide
 * file, as added. An added line must pass the text check and find no active run on the checkout
 * before the file is touched, and the store record comes last. The lookup of the active run also
 * supplies the title used in the refusal.
 */
#include "workflow/stages/lessons/settle_lesson.h"

#include <fmt/format.h>

#include <array>

#include "base/text.h"
#include "workflow/records/workflow_run.h"
#include "workflow/stages/guide_file.h"
#include "workflow/store/run_rows.h"
#include "workflow/store/runs.h"
#include "workflow/store/settled_lessons.h"
#include "workflow/store/workflow_store.h"

namespace quorvel::workflow::stages {
namespace {

// Searched for word for word, so other text in angle brackets, such as "<T>", is accepted.
constexpr std::array<std::string_view, 4> kPlaceholders{
    "<what it needs to pass: setup, a service, an environment variable>",
    "<where credentials come from in this repository>", "<the alternative>", "<how>"};

// The limit counts characters, not bytes: 2000 pass and 2001 fail, however many bytes they take.
Result<void> check_line(std::string_view line) {
  if (text::count_chars(line) > kMaxGuideLineChars || line.find('\n') != std::string_view::npos) {
    return fail(std::string(kGuideLineShape));
  }
  for (std::string_view placeholder : kPlaceholders) {
    if (line.find(placeholder) != std::string_view::npos)
      return fail(std::string(kReplacePlaceholder));
  }
  return ok();
}

}  // namespace

Result<std::optional<std::string>> active_run_on_checkout(store::Connection& connection,
                                                          std::string_view workspace) {
  const auto found =
      QV_TRY(store::active_workspace_run(connection, workspace, store::WorkspaceRuns::kAny));
  if (!found) return std::optional<std::string>();
  const std::string& id = found->id;
  // Only the title is wanted; a quarantined record, or one that does not
  // read, gives its id.
  if (QV_TRY(store::run_is_quarantined(connection, id))) return std::optional<std::string>(id);
  if (auto run = decode_workflow_run_text(found->state))
    return std::optional<std::string>(run->title);
  // With exceptions turned off, a parse failure gives a discarded value; that is not an object, so
  // the id is returned below.
  const auto value = nlohmann::json::parse(found->state, nullptr, false);
  if (value.is_object() && value.contains("title") && value["title"].is_string()) {
    return std::optional<std::string>(value["title"].get<std::string>());
  }
  return std::optional<std::string>(id);
}

Result<std::optional<std::string>> settle_lesson(const std::filesystem::path& database_path,
                                                 const std::optional<std::string>& checkout_key,
                                                 std::string_view lesson_id,
                                                 const std::optional<std::string>& line) {
  auto store = QV_TRY(store::open_workflow_store(database_path, store::current_host_epoch()));
  // Comes before the dismissal branch, so a lesson without a local checkout can be neither added
  // nor dismissed.
  if (!checkout_key || checkout_key->starts_with("sandbox:"))
    return fail(std::string(kNoLocalProject));
  const std::string_view trimmed = line ? text::trim(*line) : std::string_view();
  // No line, an empty one and one of only whitespace all mean dismissal. The guide file is not
  // touched, so an active run does not matter here.
  if (trimmed.empty()) {
    QV_TRY_VOID(
        store::record_settled_lesson(store.connection, *checkout_key, lesson_id, "dismissed"));
    return std::optional<std::string>();
  }
  QV_TRY_VOID(check_line(trimmed));
  if (auto title = QV_TRY(active_run_on_checkout(store.connection, *checkout_key))) {
    return fail(fmt::format(fmt::runtime(kRunOnCheckout), *title));
  }
  const GuideFile guide = QV_TRY(choose_guide_file(*checkout_key));
  // Written before the record: if this fails, the lesson is not marked as added and the call can
  // be repeated.
  QV_TRY_VOID(add_guide_line(guide.path, trimmed));
  // A failure here leaves the line in the file; adding again finds it there.
  QV_TRY_VOID(store::record_settled_lesson(store.connection, *checkout_key, lesson_id, "added"));
  return std::optional<std::string>(guide.name);
}

}  // namespace quorvel::workflow::stages
