// What the gate finds in a step's change besides its checks' exit codes:
// project sensors whose scripts the change rewrote, and whether the new
// script checks less (a weakened check); added tests that pin nothing down
// (weak tests); secrets the change added; project checks whose run changed
// the checkout; and the complaints about project checks that the failing
// test's own output explains. Each finding is one sentence the gate keeps
// as a fact and the failure report lists.
//
// Pure; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workflow/records/workflow_run.h"

namespace quorvel::workflow::engine {

inline constexpr std::string_view kRemovedBody = "<removed>";
inline constexpr std::string_view kAllowSecretMarker = "quorvel:allow-secret";

struct SensorChange {
  std::string command;
  std::string before;
  std::string after;  // "<removed>" when the sensor is gone
  friend bool operator==(const SensorChange&, const SensorChange&) = default;
};

// The bodies a step's sensors are compared against: the route baseline's at
// a route's verify, the run's recorded ones at integration (or without a
// route baseline that records them).
std::map<std::string, std::string> strip_sensor_bodies(const WorkflowRun& run);
// The sensors whose body differs, trimmed, in command order.
std::vector<SensorChange> collect_project_sensor_readings(
    const std::map<std::string, std::string>& reference, const AnyJson& final_inventory);

std::string describe_script_change(std::string_view command, std::string_view before,
                                   std::string_view after);
// Trimmed non-empty lines of `text` that `other` lacks, at most six, each
// at most 160 characters and written as a code span.
std::vector<std::string> lines_only_in(std::string_view text, std::string_view other);
std::vector<std::string_view> assertion_lines(std::string_view code);

std::vector<std::string> weakened_check_facts(const std::vector<SensorChange>& changes,
                                              const std::optional<SensorReadings>& readings);
std::vector<std::string> weak_test_facts(const std::vector<TextPair>& tests_added,
                                         const std::optional<SensorReadings>& readings);

struct CheckComplaint {
  std::string command;
  std::string text;
  friend bool operator==(const CheckComplaint&, const CheckComplaint&) = default;
};
// On an issue's failing-test route, drops the complaints whose check output
// names an allowed path (or its file name); otherwise leaves them.
void drop_explained_test_complaints(std::vector<CheckComplaint>& complaints,
                                    bool failing_test_route, const AnyJson& step_result,
                                    const std::vector<std::string>& allowed_paths);
std::vector<std::string> gate_problem_texts(const std::vector<std::string>& manifest_messages,
                                            const std::vector<std::string>& secret_texts,
                                            const std::vector<CheckComplaint>& complaints,
                                            const std::vector<std::string>& weakened_texts,
                                            const std::vector<std::string>& weak_test_texts);

struct AddedSecret {
  std::string path;
  std::uint64_t line = 0;
  std::string kind;
};
// The final inventory's secrets at changed paths that the baseline's count
// of (path, kind) at those paths does not cover, in array order.
std::vector<AddedSecret> added_secrets(const AnyJson& final_inventory,
                                       const AnyJson& baseline_inventory,
                                       const std::vector<std::string>& changed_paths);
std::string added_secret_text(const AddedSecret& secret);

// The commands of the check results whose "movedTree" is true.
std::vector<std::string> moved_tree_commands(const AnyJson& results);

}  // namespace quorvel::workflow::engine
