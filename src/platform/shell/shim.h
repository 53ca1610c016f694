// The page script that gives every page `window.__QV__` (invoke, listen,
// emit, Channel, assetUrl) and the dialog and opener page scripts, for one
// backend: "webkit" or "bridge", with the page's kept values (the text of a
// JSON object of texts) that the bridge's page puts back into its local
// storage. Plain functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::shell {

std::string shim_script(std::string_view backend, std::string_view kept_json = "{}");

}  // namespace quorvel::shell
