/*
 * Registers the `image_thumbnail` command, which passes the attachments directory and the given
 * path to `make_thumbnail` and returns the resulting path as a string.
 */
#include "thumbnails/commands.h"

#include "thumbnails/thumbnails.h"

namespace quorvel::thumbnails {

void add_thumbnail_commands(std::vector<command::Command>& commands,
                            std::function<Result<std::filesystem::path>()> attachments_dir) {
  namespace arg = command::arg;
  constexpr command::CommandStyle kTask{command::CommandKind::kAsynchronous,
                                        command::ErrorText::kWithCauses};
  commands.push_back(command::make_command(
      "image_thumbnail", kTask,
      [attachments_dir =
           std::move(attachments_dir)](const std::string& path) -> Result<std::string> {
        // Looked up on each call; a failure here ends the command before any picture is touched.
        auto attachments = QV_TRY(attachments_dir());
        return QV_TRY(make_thumbnail(attachments, path)).string();
      },
      arg::text("path")));
}

}  // namespace quorvel::thumbnails
