/*
 * Checks workflow definitions and keeps them in a JSON file. The checks look at a `WorkflowSpec`
 * and return the first problem as a sentence; the limits check is a separate call that
 * `check_workflow_definition` does not make. `read_definitions_file` and `update_definitions_file`
 * both go through `read_in_file_order`, which parses the bytes twice: once into the tree that is
 * kept, once with a reader that still shows repeated keys. Edits belong in
 * `update_definitions_file`, because a separate read and save take no lock and can lose a change
 * made in between.
 */
#include "workflow/engine/definitions.h"

#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <set>

#include "base/atomic_file.h"
#include "base/json_reader.h"
#include "base/state_file_read.h"
#include "base/text.h"
#include "settings/limits.h"

namespace quorvel::workflow::engine {

using text::count_chars;
using text::take_chars;
using text::trim;
namespace {

// Guards threads of this process only. Being local to the function, it is constructed on first
// use, so static initialisation order does not matter.
std::mutex& definitions_lock() {
  static std::mutex lock;
  return lock;
}

std::string root_key(const Seat& seat) { return seat.provider + "/" + seat.model; }

constexpr std::string_view kLegacyDefaultName = "ruza-dori";
constexpr std::string_view kLegacyDefaultTitle = "Ruza Dori Orchestrator";

// The form a readable definition is stored in: the record written back (an
// array becomes an object, unknown keys go, old provider names are the new
// ones), with the default workflow's old name upgraded.
std::optional<OrderedJson> upgraded_definition(const OrderedJson& entry) {
  // Reading through the record is what drops unknown keys and settles the shape; an entry that
  // fails gives nothing, and the caller stores the original instead.
  auto spec = json::read<WorkflowSpec>(entry.dump());
  if (!spec) return std::nullopt;
  if (spec->name == kLegacyDefaultName) {
    spec->name = "default";
    // The title changes only if it is still the old default, so one the user wrote survives the
    // rename.
    if (spec->title == kLegacyDefaultTitle) spec->title = "Default workflow";
  }
  return json::to_tree(*spec);
}

// A seat as the workflow editor labels it ("plan" is its Architect field).
std::string editor_label(std::string_view seat) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"root", "Root"},
      {"plan", "Architect"},
      {"critic", "Critic"},
      {"adjudicator", "Adjudicator"},
      {"escalate", "Escalation"},
      {"worker", "Worker"},
      {"worker (ui)", "UI worker"},
      {"worker (terminal)", "Terminal worker"},
      {"retry", "Retry"},
      {"judge", "Judge"},
  };
  for (const auto& [key, label] : kLabels) {
    if (key == seat) return std::string(label);
  }
  // "reviewer 2" is the editor's "Reviewer 2".
  std::string label(seat);
  // `toupper` is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  if (!label.empty())
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
  return label;
}

// Compares provider and model only, so the same model at another thinking level still counts as
// the writer. The critic, reviewers and escalation seats are not compared, and the built-in triage
// workflow is exempt.
Result<void> judge_is_independent(const WorkflowSpec& spec) {
  if (is_builtin_triage_workflow(spec)) return ok();
  const std::string judge = root_key(spec.judge);
  const std::pair<const Seat*, const char*> writers[] = {
      {&spec.plan, "plan"},
      {&spec.worker, "worker"},
      {spec.worker_ui ? &*spec.worker_ui : nullptr, "worker (ui)"},
      {spec.worker_terminal ? &*spec.worker_terminal : nullptr, "worker (terminal)"},
      {&spec.retry, "retry"}};
  for (const auto& [seat, label] : writers) {
    if (seat && root_key(*seat) == judge) {
      return fail(fmt::format(
          "The Judge must be a different model from the {}, so that the review that accepts the "
          "work is independent of what wrote it. Pick another model for the Judge.",
          editor_label(label)));
    }
  }
  return ok();
}

Result<void> seats_are_usable(const WorkflowSpec& spec) {
  for (const auto& [label, seat] : list_workflow_seats(spec)) {
    if (trim(seat->provider).empty() || trim(seat->model).empty()) {
      return fail(fmt::format("Choose a model for the {} seat.", editor_label(label)));
    }
    // A seat without a thinking level passes, as an empty optional equals no level.
    if (seat->thinking == Effort::kUltra) {
      return fail(fmt::format(
          "The {} seat names a thinking level pi does not support. Choose another level or "
          "Default.",
          editor_label(label)));
    }
  }
  return ok();
}

// A model the catalogue does not list passes, as does a seat with no thinking level. A listed one
// must offer the level: a row with only "low" refuses a seat set to "high".
Result<void> catalogue_allows(const WorkflowSpec& spec,
                              const std::vector<CatalogueModel>& catalogue) {
  for (const auto& [label, seat] : list_workflow_seats(spec)) {
    if (!seat->thinking) continue;
    const std::string key = root_key(*seat);
    const std::string level(effort_word(*seat->thinking));
    for (const auto& row : catalogue) {
      if (row.id != key) continue;
      bool supported = false;
      for (const auto& effort : row.efforts) supported = supported || effort == level;
      if (!supported) {
        return fail(fmt::format(
            "The {} seat's model, {}, does not support thinking {}. Choose a supported level or "
            "Default.",
            editor_label(label), row.id, level));
      }
      break;
    }
  }
  return ok();
}

}  // namespace

Result<ReadDefinition> read_workflow_definition(const OrderedJson& argument) {
  auto spec = json::read<WorkflowSpec>(argument.dump());
  if (!spec) return fail(spec.error());
  // Stored names become skill and file names: white space around one is dropped.
  spec->name = std::string(trim(spec->name));
  // Built after the trim and before the move, so both halves carry the same name and `spec` is
  // still whole.
  OrderedJson stored = json::to_tree(*spec);
  return ReadDefinition{std::move(*spec), std::move(stored)};
}

Result<void> check_workflow_name(std::string_view name) {
  const std::string_view trimmed = trim(name);
  // The tests run on the trimmed text: " fix-2 " passes, while "-fix", "Fix" and a blank name
  // fail.
  bool valid = !trimmed.empty() && trimmed.front() != '-';
  for (char c : trimmed)
    valid = valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (!valid) return fail(std::string(kBadWorkflowName));
  return ok();
}

bool is_builtin_triage_workflow(const WorkflowSpec& spec) {
  if (spec.name != "triage") return false;
  for (const auto& labelled : list_workflow_seats(spec)) {
    if (labelled.seat->provider != "zuf") return false;
  }
  return true;
}

Result<void> check_definition_limits(const WorkflowSpec& spec) {
  using command::arg::check_limit;
  QV_TRY_VOID(check_limit(spec.name, kWorkflowNameLimit));
  QV_TRY_VOID(check_limit(spec.title, kWorkflowTitleLimit));
  std::vector<const Seat*> seats = {&spec.root, &spec.plan, &spec.worker, &spec.retry, &spec.judge};
  for (const auto* optional : {&spec.critic, &spec.adjudicator, &spec.escalate, &spec.worker_ui,
                               &spec.worker_terminal, &spec.second_judge}) {
    if (*optional) seats.push_back(&**optional);
  }
  // Taken by reference, so that the pointer leads into `spec` and not to a copy that ends with the
  // loop pass.
  for (const Seat& reviewer : spec.reviewers) seats.push_back(&reviewer);
  for (const Seat* seat : seats) {
    QV_TRY_VOID(check_limit(seat->provider, settings::kProviderNameLimit));
    QV_TRY_VOID(check_limit(seat->model, settings::kModelIdLimit));
  }
  return ok();
}

// Stops at the first failure, so the order decides which message the user sees when several things
// are wrong.
Result<void> check_workflow_definition(const WorkflowSpec& spec,
                                       const std::vector<CatalogueModel>& catalogue) {
  QV_TRY_VOID(check_workflow_name(spec.name));
  QV_TRY_VOID(judge_is_independent(spec));
  if (spec.reviewers.size() == 1 || spec.reviewers.size() > 4) {
    return fail(std::string(kBadReviewPanel));
  }
  QV_TRY_VOID(seats_are_usable(spec));
  return catalogue_allows(spec, catalogue);
}

namespace {

// Whether an object anywhere in `value` gives a key twice.
bool repeats_a_key(json::Value value) {
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      if (repeats_a_key(value.element(i))) return true;
    return false;
  }
  if (!value.is_object()) return false;
  std::set<std::string_view> keys;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Keys are compared within one object: {"a": {"x": 1}, "b": {"x": 2}} has no repeat, while
    // {"a": {"x": 1, "x": 2}} has one, found by the recursion.
    if (!keys.insert(value.key(i)).second || repeats_a_key(value.member_value(i))) return true;
  }
  return false;
}

// The top level's own repeated key, if any.
std::optional<std::string> repeated_top_key(json::Value root) {
  std::set<std::string_view> keys;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (!keys.insert(root.key(i)).second) return std::string(root.key(i));
  }
  return std::nullopt;
}

Result<DefinitionsFile> read_in_file_order(const std::filesystem::path& orchestration_dir) {
  const auto path = orchestration_dir / kDefinitionsFileName;
  auto bytes = read_state_file_bytes(path);
  if (!bytes) {
    return fail(fmt::format("{} cannot be read ({}); it is left as it is", path.string(),
                            bytes.error().text()));
  }
  DefinitionsFile file;
  if (!*bytes) return file;
  const auto value = OrderedJson::parse(**bytes, nullptr, false);
  const auto unreadable = [&](std::string_view why) {
    return fail(fmt::format(
        "{} is not a readable definitions file ({}); fix or move it away, nothing was changed",
        path.string(), why));
  };
  if (value.is_discarded() || !value.is_object()) return unreadable("not a JSON object");
  // The strict reader sees the keys a parsed value has already merged.
  auto document = json::parse_document(**bytes);
  if (!document) return unreadable(document.error().text());
  const json::Value root = document->root();
  if (auto repeated = repeated_top_key(root)) {
    return unreadable(fmt::format("duplicate field `{}`", *repeated));
  }
  if (value.contains("workflows")) {
    if (!value["workflows"].is_array()) return unreadable("\"workflows\" is not a list");
    json::Value listed = root;
    root.find("workflows", listed);
    // One that does not read is kept as it is, never lost by a save.
    for (const auto& entry : value["workflows"]) {
      // Each entry is pushed exactly once, so this position is also its index in the file; both
      // the strict reader's lookup and `repeating` depend on that.
      const std::size_t position = file.workflows.size();
      if (repeats_a_key(listed.element(position))) {
        file.repeating.insert(position);
        file.workflows.push_back(entry);
        continue;
      }
      file.workflows.push_back(upgraded_definition(entry).value_or(entry));
    }
  }
  if (value.contains("off")) {
    if (!value["off"].is_array()) return unreadable("\"off\" is not a list");
    for (const auto& name : value["off"]) {
      // Unlike a workflow entry that does not read, a bad name here refuses the whole file.
      if (!name.is_string()) return unreadable("\"off\" holds a name that is not text");
      // Renamed together with the definition itself, so a default workflow switched off under its
      // old name stays off.
      file.off.push_back(name == kLegacyDefaultName ? std::string("default")
                                                    : name.get<std::string>());
    }
  }
  return file;
}

}  // namespace

// Takes no lock and only tidies `off`: ["b", "a", "b"] comes back as ["a", "b"]. Saving this copy
// would lose the file's own order.
Result<DefinitionsFile> read_definitions_file(const std::filesystem::path& orchestration_dir) {
  DefinitionsFile file = QV_TRY(read_in_file_order(orchestration_dir));
  const std::set<std::string> off(file.off.begin(), file.off.end());
  file.off.assign(off.begin(), off.end());
  return file;
}

// Takes no lock itself; `update_definitions_file` holds it around the call. Only the two lists go
// out, `repeating` is not written.
Result<void> save_definitions_file(const std::filesystem::path& orchestration_dir,
                                   const DefinitionsFile& file) {
  QV_TRY_VOID(create_private_dirs(orchestration_dir));
  OrderedJson value;
  value["workflows"] = OrderedJson::array();
  for (const auto& workflow : file.workflows) value["workflows"].push_back(workflow);
  value["off"] = OrderedJson::array();
  for (const auto& name : file.off) value["off"].push_back(name);
  const std::string text = value.dump(2);
  // Checked before writing, so an oversized list is refused while the old file still stands.
  QV_TRY_VOID(check_state_file_size(orchestration_dir / kDefinitionsFileName, text.size()));
  return write_file_atomic(orchestration_dir / kDefinitionsFileName, text);
}

Result<DefinitionsFile> update_definitions_file(
    const std::filesystem::path& orchestration_dir,
    const std::function<Result<void>(DefinitionsFile&)>& change) {
  // Held from the read to the end of the save. The mutex is not recursive, so `change` must not
  // call this function again, or it would deadlock.
  std::lock_guard guard(definitions_lock());
  DefinitionsFile file = QV_TRY(read_in_file_order(orchestration_dir));
  QV_TRY_VOID(change(file));
  QV_TRY_VOID(save_definitions_file(orchestration_dir, file));
  return file;
}

// Entries without a text name are skipped, so the result can be shorter than `workflows` and its
// indexes must not be used there.
std::vector<std::string> definition_names(const DefinitionsFile& file) {
  std::vector<std::string> names;
  for (const auto& workflow : file.workflows) {
    if (workflow.is_object() && workflow.contains("name") && workflow["name"].is_string()) {
      names.push_back(workflow["name"].get<std::string>());
    }
  }
  return names;
}

}  // namespace quorvel::workflow::engine
