// Files the user drops onto the page from outside: the drop makes them
// readable to the page, as the file chooser does with the files it opened,
// so that the composer can describe and attach them.
//
// The web view asks for a drag's data while it is only dragged over the
// window, so the data is held (`offered`) and its local files are let in
// only when the user drops it (`dropped`); a drag that leaves is never let
// in. Only "file:" addresses of this computer count, as absolute paths with
// no "." or ".." parts.
//
// Threads: called on the window shell's thread; one drag at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/asset_scope.h"

namespace quorvel::shell {

// The local path a "file:" address names; none for any other address.
std::optional<std::filesystem::path> local_file_path(std::string_view uri);

class DroppedFiles {
 public:
  explicit DroppedFiles(AssetScope& scope) : scope_(scope) {}

  // The data of the drag `drag` arrived: its addresses, in the order given.
  void offered(const void* drag, const std::vector<std::string>& uris);
  // The user dropped the drag `drag` onto the page.
  void dropped(const void* drag);

 private:
  void let_in(const std::vector<std::filesystem::path>& paths);

  AssetScope& scope_;
  const void* drag_ = nullptr;
  std::vector<std::filesystem::path> held_;
  // Dropped before its data arrived: the data is let in when it comes.
  bool dropped_ = false;
};

}  // namespace quorvel::shell
