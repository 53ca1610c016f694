// The workflows in force and their roster: the two built-in definitions,
// the user's definitions merged over them (a user's copy of a built-in
// replaces it in place), which workflow holds ("arms on") each root model,
// the two conflict tests of the definition commands, and one roster entry
// per workflow in force as the interface lists it.
//
// Pure functions of the definitions file they are given; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "workflow/engine/definitions.h"
#include "workflow/records/contract.h"

namespace quorvel::workflow::engine {

struct WorkflowInForce {
  WorkflowSpec spec;
  bool shipped = false;  // the name is a built-in's, redefined or not
};

// "default" then "triage", a new list on every call.
std::vector<WorkflowSpec> builtin_workflows();
bool is_builtin_name(std::string_view name);

// The built-ins (each replaced by the file's last definition of its name),
// then the file's other definitions in file order; a definition that does
// not read is left out. A panel of one reviewer is emptied, one of more than
// four keeps four.
std::vector<WorkflowInForce> merge_builtin_workflows(const DefinitionsFile& file);

// The names of the switched-on workflows that do not hold their root key.
std::set<std::string> displaced_workflows(const std::vector<WorkflowInForce>& in_force,
                                          const std::vector<std::string>& defined_names,
                                          const std::vector<std::string>& off);

// The title of the workflow already arming on the candidate's root, if any.
std::optional<std::string> find_arming_conflict(const WorkflowSpec& candidate,
                                                const std::vector<WorkflowInForce>& in_force,
                                                const std::vector<std::string>& defined_names,
                                                const std::vector<std::string>& off);
// The title of a workflow that arms now and would stop arming once `name`
// is switched on.
std::optional<std::string> find_turn_on_conflict(std::string_view name,
                                                 const std::vector<WorkflowInForce>& in_force,
                                                 const std::vector<std::string>& defined_names,
                                                 const std::vector<std::string>& off);

struct WorkflowRosterEntry {
  WorkflowSpec spec;
  bool shipped = false;
  std::string skill_path;
  std::vector<std::string> agents;
  bool enabled = true;
  std::vector<std::string> unready;
  std::vector<std::string> stand_in;
  bool armed = false;
  bool fact_gated = false;
  bool displaced = false;
};

// `signed_in`: the providers with a sign-in, or none when that is unknown
// (then no provider counts as missing).
std::vector<WorkflowRosterEntry> build_workflow_roster(
    const DefinitionsFile& file, const std::optional<std::set<std::string>>& signed_in,
    const std::filesystem::path& skills_dir);
OrderedJson roster_entry_json(const WorkflowRosterEntry& entry);

// "{name}-plan" ... "{name}-judge".
std::vector<std::string> workflow_agent_names(std::string_view name);

}  // namespace quorvel::workflow::engine
