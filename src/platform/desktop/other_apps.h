// Opening a path in another application: the well-known editors and
// terminals this machine has (their desktop entries, as GIO finds them on
// XDG_DATA_DIRS) and the desktop's file manager (the default handler of
// folders). Launching goes through GIO, which builds the argument vector
// from the entry's Exec line: the path is never part of a shell string.
//
// Threads: any; launching may wait on the desktop, so call it from a worker.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace quorvel::desktop {

// One application offered for opening paths; "path" is its desktop entry's
// id ("code.desktop"), which `open_in_other_app` takes back.
struct OpenApp {
  std::string path;
  std::string name;
  std::string kind;  // "editor", "terminal" or "files"
  std::optional<std::string> icon;
  friend bool operator==(const OpenApp&, const OpenApp&) = default;
};
constexpr auto json_schema(json::For<OpenApp>) {
  return json::record<OpenApp>(
      "OpenApp", json::required("path", &OpenApp::path), json::required("name", &OpenApp::name),
      json::required("kind", &OpenApp::kind), json::required("icon", &OpenApp::icon));
}

// The known applications that are installed, in the table's order, then the
// file manager.
std::vector<OpenApp> installed_other_apps();

// Opens `path` in the listed application `app_id`: an editor or the file
// manager gets the path as its file argument (a file shown in its folder
// by the file manager), a terminal starts in the folder. An unlisted
// application or a missing path is refused.
Result<void> open_in_other_app(std::string_view app_id, std::string_view path);

}  // namespace quorvel::desktop
