// Workflow definitions as the definition commands check and store them: the
// checks a new definition must pass (name, independent judge, review panel,
// seats, the model catalogue's thinking levels), and the definitions file
// "workflows.json" ({"workflows": [...], "off": [...]}) read and saved under
// one process-wide lock, so that overlapping commands never lose each
// other's change and a file that cannot be parsed is never overwritten.
//
// The checks are pure. The file functions block on the disk; call them on
// the worker pool. `update_definitions_file` holds its lock for one
// read-change-save and takes no other lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/arguments/argument_values.h"
#include "workflow/records/contract.h"

namespace quorvel::workflow::engine {

inline constexpr std::string_view kDefinitionsFileName = "workflows.json";
inline constexpr std::string_view kBadWorkflowName =
    "the name must be lowercase letters, digits and hyphens";
inline constexpr std::string_view kBadReviewPanel =
    "a review panel is two to four reviewers, or none for the ordinary review";

using OrderedJson = nlohmann::ordered_json;

// The most a definition stores in "workflows.json": its name and title, each
// seat's provider and model (the settings' limits), and how many definitions
// the file holds; each refused with its own sentence.
inline constexpr command::arg::TextLimit kWorkflowNameLimit{"A workflow name", 200};
inline constexpr command::arg::TextLimit kWorkflowTitleLimit{"A workflow title", 256};
inline constexpr command::arg::ListLimit kWorkflowsLimit{"The list of workflows", 100};
Result<void> check_definition_limits(const WorkflowSpec& spec);

// A definition as `workflow_create` reads it: the record, and the JSON kept
// as given (with legacy providers renamed and the name trimmed).
struct ReadDefinition {
  WorkflowSpec spec;
  OrderedJson stored;
};
Result<ReadDefinition> read_workflow_definition(const OrderedJson& argument);

// Lowercase letters, digits and hyphens, not beginning with a hyphen; white
// space around the name is ignored.
Result<void> check_workflow_name(std::string_view name);

// The triage definition every seat of which runs on "zuf".
bool is_builtin_triage_workflow(const WorkflowSpec& spec);

// What the catalogue says a model can think with.
struct CatalogueModel {
  std::string id;  // "provider/model"
  std::vector<std::string> efforts;
};

// Steps 1 to 5 of a create: name, judge, panel, seats, catalogue.
Result<void> check_workflow_definition(const WorkflowSpec& spec,
                                       const std::vector<CatalogueModel>& catalogue);

struct DefinitionsFile {
  std::vector<OrderedJson> workflows;
  std::vector<std::string> off;
  // Positions in `workflows` of definitions that give a key twice: they do
  // not read (the others stay in force) and are kept as they stand.
  std::set<std::size_t> repeating;
};

// A missing file is empty; a file that exists but cannot be read or parsed
// is an error, so that nothing built from nothing replaces it. Each
// definition that reads comes back in its stored form (an array form as an
// object, keys it does not know dropped, the default workflow's old name
// "ruza-dori" upgraded); one that does not read comes back as it stands.
// "off" comes back sorted, without repeats.
Result<DefinitionsFile> read_definitions_file(const std::filesystem::path& orchestration_dir);
// Writes both lists, "workflows" and "off", each also when empty.
Result<void> save_definitions_file(const std::filesystem::path& orchestration_dir,
                                   const DefinitionsFile& file);

// Reads the file, lets `change` edit it, and saves it, all under the
// process-wide definitions lock; a failed change saves nothing. The change
// sees "off" in its file order, repeats kept, so that an edit of one name
// leaves the others where they stand.
Result<DefinitionsFile> update_definitions_file(
    const std::filesystem::path& orchestration_dir,
    const std::function<Result<void>(DefinitionsFile&)>& change);

// The names of the file's definitions, in file order.
std::vector<std::string> definition_names(const DefinitionsFile& file);

}  // namespace quorvel::workflow::engine
