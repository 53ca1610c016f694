// The page script that gives every page `window.__QV__` (invoke, listen,
// emit, Channel, assetUrl) and the dialog and opener page scripts, for one
// backend: "webkit" or "bridge". Plain functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::shell {

std::string shim_script(std::string_view backend);

}  // namespace quorvel::shell
