/*
 * Changes the stored workflow definitions and keeps the generated skill and agent files in step
 * with them. A change runs as a callback of `update_definitions_file`, which hands it the
 * `DefinitionsFile` to test and edit; a failure returned there is the command's failure. Conflict
 * tests look at the user's definitions merged with the shipped ones, while edits touch only the
 * user's list and the `off` names. Create, reset and switch then call `refresh_workflow_skills`,
 * which reads the file anew and so has to follow the save.
 */
#include "workflow/commands/definition_commands.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "workflow/engine/workflows_in_force.h"
#include "workflow/log_targets.h"

namespace quorvel::workflow::engine {
namespace {

std::string root_key(const Seat& seat) { return seat.provider + "/" + seat.model; }

// Entries are raw JSON, so the shape is tested before the name is read: `[]` on a const object
// needs the key to exist. Entries that are no object or have no name are kept, and a name that is
// not there changes nothing.
void drop_named(std::vector<OrderedJson>& workflows, std::string_view name) {
  std::erase_if(workflows, [&](const OrderedJson& value) {
    return value.is_object() && value.contains("name") && value["name"] == name;
  });
}

void drop_listed(std::vector<std::string>& names, std::string_view name) {
  std::erase_if(names, [&](const std::string& entry) { return entry == name; });
}

// Reads the file again, so the reply shows the workflow as the roster now has it and not as the
// caller passed it. This read is separate from the save, so the name may be gone by then;
// `missing` is the error text for that case.
Result<OrderedJson> roster_entry(const DefinitionPlaces& places, std::string_view name,
                                 std::string_view missing) {
  const DefinitionsFile file = QV_TRY(read_definitions_file(places.orchestration_dir));
  for (const auto& entry :
       build_workflow_roster(file, places.signed_in, places.skills.skills_dir)) {
    if (entry.spec.name == name) return roster_entry_json(entry);
  }
  return fail(std::string(missing));
}

// The skill and agent files of one definition, then the agent files of its
// name that it no longer has.
Result<void> place_workflow(const DefinitionPlaces& places, const WorkflowSpec& spec) {
  // Writing comes first because pruning needs its result: `placed.agents` names the files to keep.
  const auto placed = QV_TRY(skills::write_workflow_skill(places.skills, spec));
  return skills::prune_agent_files(places.skills, spec.name, placed.agents);
}

// The generated skill of `name` and its agent files, to the Trash; a skill
// folder of the user's own under that name stays.
Result<void> retire_workflow_files(const DefinitionPlaces& places, std::string_view name) {
  const auto dir = skills::workflow_skill_dir(places.skills, name);
  if (skills::is_generated_skill(dir)) QV_TRY_VOID(skills::retire_skill_path(places.skills, dir));
  // The agent names come from the workflow's name alone, so the definition need not be read. They
  // are retired whether or not the skill folder passed the test above.
  for (const auto& agent : workflow_agent_names(name)) {
    QV_TRY_VOID(
        skills::retire_skill_path(places.skills, places.skills.agents_dir / (agent + ".md")));
  }
  return ok();
}

}  // namespace

Result<OrderedJson> create_workflow(const DefinitionPlaces& places, const OrderedJson& argument,
                                    const std::vector<CatalogueModel>& catalogue) {
  const ReadDefinition definition = QV_TRY(read_workflow_definition(argument));
  const WorkflowSpec& spec = definition.spec;
  // These two checks need only the argument and the catalogue, so a bad definition is refused
  // before the definitions file is opened.
  QV_TRY_VOID(check_definition_limits(spec));
  QV_TRY_VOID(check_workflow_definition(spec, catalogue));
  QV_TRY(
      update_definitions_file(places.orchestration_dir, [&](DefinitionsFile& file) -> Result<void> {
        const auto names = definition_names(file);
        // Only a new name makes the list longer. With 3 stored definitions a new name is checked
        // as 4, while a name already stored replaces its entry and skips the limit.
        if (std::find(names.begin(), names.end(), spec.name) == names.end()) {
          QV_TRY_VOID(command::arg::check_limit(file.workflows.size() + 1, kWorkflowsLimit));
        }
        const auto in_force = merge_builtin_workflows(file);
        if (auto conflict =
                find_arming_conflict(spec, in_force, definition_names(file), file.off)) {
          return fail(
              fmt::format("{} already arms on {} \xE2\x80\x94 edit it instead of building another "
                          "on the same root",
                          *conflict, root_key(spec.root)));
        }
        // Comes after the limit and conflict tests, so a refused definition leaves no files
        // behind, and before the list is edited, so a failed write ends the change with the list
        // as it was.
        QV_TRY_VOID(place_workflow(places, spec));
        // Dropping and then appending keeps one entry per name; a replaced definition moves to the
        // end of the list. What is stored is `definition.stored`, not the parsed `spec`.
        drop_named(file.workflows, spec.name);
        file.workflows.push_back(definition.stored);
        return ok();
      }));
  refresh_workflow_skills(places);
  return roster_entry(places, spec.name, kSavedMissing);
}

Result<void> remove_workflow(const DefinitionPlaces& places, std::string_view name) {
  // Goes by the name alone, so it also refuses when the user has a copy of a shipped workflow;
  // `reset_workflow` is the way to drop that copy.
  if (is_builtin_name(name))
    return fail(fmt::format("{} ships with quorvel and cannot be removed here", name));
  QV_TRY(
      update_definitions_file(places.orchestration_dir, [&](DefinitionsFile& file) -> Result<void> {
        const auto names = definition_names(file);
        if (std::find(names.begin(), names.end(), name) == names.end()) {
          return fail(fmt::format("no workflow named {}", name));
        }
        // The files go first: if retiring one fails, the definition is still listed and the
        // removal can be asked for again.
        QV_TRY_VOID(retire_workflow_files(places, name));
        drop_named(file.workflows, name);
        return ok();
      }));
  return ok();
}

Result<void> reset_workflow(const DefinitionPlaces& places, std::string_view name) {
  // Stays empty for a name that is not shipped, which fails before the definitions file is
  // touched.
  std::optional<WorkflowSpec> builtin;
  for (auto& spec : builtin_workflows()) {
    if (spec.name == name) builtin = std::move(spec);
  }
  if (!builtin) return fail(fmt::format("{} is not a shipped workflow", name));
  QV_TRY(
      update_definitions_file(places.orchestration_dir, [&](DefinitionsFile& file) -> Result<void> {
        const auto in_force = merge_builtin_workflows(file);
        const auto names = definition_names(file);
        const bool off = std::find(file.off.begin(), file.off.end(), name) != file.off.end();
        // The user's copy may have had another root, so going back to the shipped one can collide
        // with a workflow that arms there now. A workflow that is off, or that
        // `displaced_workflows` lists, skips this test.
        if (!off && !displaced_workflows(in_force, names, file.off).contains(std::string(name))) {
          if (auto conflict = find_arming_conflict(*builtin, in_force, names, file.off)) {
            return fail(fmt::format(
                "{} already arms on {} \xE2\x80\x94 re-root or remove it before resetting {}",
                *conflict, root_key(builtin->root), name));
          }
        }
        drop_named(file.workflows, name);
        // Other shipped workflows keep their entry in `off`: one that was switched off stays off
        // after the reset.
        if (is_builtin_triage_workflow(*builtin)) drop_listed(file.off, name);
        return ok();
      }));
  // Places the files even when the workflow is off; the refresh that follows retires those of
  // workflows that are not armed, so the two calls must keep this order.
  QV_TRY_VOID(place_workflow(places, *builtin));
  refresh_workflow_skills(places);
  return ok();
}

Result<OrderedJson> set_workflow_enabled(const DefinitionPlaces& places, std::string_view name,
                                         bool enabled) {
  QV_TRY(
      update_definitions_file(places.orchestration_dir, [&](DefinitionsFile& file) -> Result<void> {
        const auto in_force = merge_builtin_workflows(file);
        // Searches the merged list, so a shipped workflow can be switched without a user's copy of
        // it. `remove_workflow` looks at the user's names only.
        if (std::none_of(in_force.begin(), in_force.end(), [&](const WorkflowInForce& workflow) {
              return workflow.spec.name == name;
            })) {
          return fail(fmt::format("No workflow is named {}", name));
        }
        // Switching off cannot take a root from another workflow, so only switching on is tested.
        if (enabled) {
          if (auto conflict =
                  find_turn_on_conflict(name, in_force, definition_names(file), file.off)) {
            return fail(
                fmt::format("{} already arms on that root \xE2\x80\x94 re-root or turn it off "
                            "before turning {} on",
                            *conflict, name));
          }
        }
        // Removing before adding makes repeats harmless. With `off` as [a, b], switching a off
        // gives [b, a], still one entry; switching it on gives [b].
        drop_listed(file.off, name);
        if (!enabled) file.off.emplace_back(name);
        return ok();
      }));
  refresh_workflow_skills(places);
  return roster_entry(places, name, kSwitchedMissing);
}

Result<OrderedJson> list_workflows(const DefinitionPlaces& places) {
  const DefinitionsFile file = QV_TRY(read_definitions_file(places.orchestration_dir));
  OrderedJson list = OrderedJson::array();
  for (const auto& entry :
       build_workflow_roster(file, places.signed_in, places.skills.skills_dir)) {
    list.push_back(roster_entry_json(entry));
  }
  return list;
}

void refresh_workflow_skills(const DefinitionPlaces& places) {
  const auto file = read_definitions_file(places.orchestration_dir);
  if (!file) {
    log::warn(kOrchestrationLogTarget, "[orchestration] the skills were left as they are: {}",
              file.error().chain());
    return;
  }
  std::vector<WorkflowSpec> armed;
  std::vector<std::string> names;
  for (auto& entry : build_workflow_roster(*file, places.signed_in, places.skills.skills_dir)) {
    // The name is copied before the next line may move `spec` away. `names` gets the whole roster
    // and `armed` only a part of it, which lets the sync tell a workflow that is not armed from an
    // unknown one.
    names.push_back(entry.spec.name);
    if (entry.armed) armed.push_back(std::move(entry.spec));
  }
  skills::sync_workflow_skills(places.skills, armed, names);
}

// Each command keeps its own copy of `sources`, since it runs after this function has returned.
// `places` is called anew on each run, so a command works with the folders and sign-ins of that
// moment.
void add_definition_commands(std::vector<command::Command>& commands, DefinitionSources sources) {
  using namespace command::arg;
  constexpr auto kTask = command::CommandKind::kAsynchronous;
  commands.push_back(command::make_command(
      "workflow_create", kTask,
      [sources](const command::Json& spec) -> Result<command::Json> {
        const DefinitionPlaces places = QV_TRY(sources.places());
        // Calling an empty `std::function` throws, so a source without a catalogue is replaced by
        // an empty list here.
        const auto catalogue =
            sources.catalogue ? sources.catalogue() : std::vector<CatalogueModel>{};
        return create_workflow(places, spec, catalogue);
      },
      record("spec")));
  commands.push_back(command::make_command(
      "workflow_remove", kTask,
      [sources](const std::string& name) -> Result<command::Json> {
        QV_TRY_VOID(remove_workflow(QV_TRY(sources.places()), name));
        return command::Json(nullptr);
      },
      text("name")));
  commands.push_back(command::make_command(
      "workflow_reset", kTask,
      [sources](const std::string& name) -> Result<command::Json> {
        QV_TRY_VOID(reset_workflow(QV_TRY(sources.places()), name));
        return command::Json(nullptr);
      },
      text("name")));
  commands.push_back(command::make_command(
      "workflow_set_enabled", kTask,
      [sources](const std::string& name, bool enabled) -> Result<command::Json> {
        return set_workflow_enabled(QV_TRY(sources.places()), name, enabled);
      },
      text("name"), yes_no("enabled")));
  commands.push_back(command::make_command(
      "workflows_list", kTask,
      [sources]() -> Result<command::Json> { return list_workflows(QV_TRY(sources.places())); }));
}

}  // namespace quorvel::workflow::engine
