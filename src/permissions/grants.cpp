/*
 * Picks the store for a granted rule by its scope: session grants stay in the registry, and every
 * other scope goes to the rules file.
 */
#include "permissions/grants.h"

namespace quorvel::permissions {

Result<void> record_grant(const PermissionContext& context, const Grant& grant,
                          SessionRules& sessions) {
  if (grant.scope == GrantScope::kSession) {
    sessions.grant_session_rule(context.session_id, grant.rule);
    return ok();
  }
  return grant_project_rule(context.rules_file, context.project_path, grant.rule);
}

}  // namespace quorvel::permissions
