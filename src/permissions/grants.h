// Storing the rule that a card's chosen option grants: a session grant goes
// into the session-rule registry, an "always" grant into the project's entry
// of "permissions.json" under `rules_file_lock`. The card answer calls this
// before it sends the answer line to the agent, so the very next call of the
// session (or of any session of the project) sees the rule.
//
// Threads: any worker thread; an "always" grant blocks on the file system.
#pragma once

#include "base/result.h"
#include "permissions/card.h"
#include "permissions/rules_file.h"
#include "permissions/session_rules.h"

namespace quorvel::permissions {

// Errors are those of `grant_project_rule` ("couldn't read {}", "{} is not a
// rules file this build can read; it was left as it is", "couldn't write
// {}", ...); a session grant cannot fail.
Result<void> record_grant(const PermissionContext& context, const Grant& grant,
                          SessionRules& sessions = session_rules());

}  // namespace quorvel::permissions
