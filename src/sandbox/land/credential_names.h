// The one rule for files that never cross between the project and a
// sandbox: keys, logins and environment files, judged by a relative path's
// text alone (no file is read). Every copy into or out of a sandbox asks it;
// no caller keeps a list of its own. Pure, callable from any thread.
#pragma once

#include <string_view>

namespace quorvel::sandbox {

// True when the path must stay where it is: it fails `check_workspace_path`,
// or a component names a credential (".ssh", ".aws", ".azure", ".gnupg",
// ".env" or ".env.*" anywhere; a login file, a private key name, or a name
// ending ".pem" or ".key" as the last component). Letter case never counts.
bool names_a_credential(std::string_view path);

}  // namespace quorvel::sandbox
