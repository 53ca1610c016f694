#include "harness/workflow_hooks.h"

#include "base/poisonable.h"

namespace quorvel::harness {
namespace {

Poisonable<std::shared_ptr<const WorkflowHooks>>& installed() {
  static Poisonable<std::shared_ptr<const WorkflowHooks>> hooks(
      std::make_shared<const WorkflowHooks>());
  return hooks;
}

}  // namespace

void install_workflow_hooks(WorkflowHooks hooks) {
  // Replacing the pointer whole cannot stop half-way, so poisoning tells nothing.
  *installed().lock() = std::make_shared<const WorkflowHooks>(std::move(hooks));
}

std::shared_ptr<const WorkflowHooks> workflow_hooks() { return *installed().lock(); }

}  // namespace quorvel::harness
