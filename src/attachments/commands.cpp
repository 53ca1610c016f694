/*
 * Registers two commands that store pasted pictures and describe attached paths. A paste goes
 * through check_clipboard_image, which yields a lower-cased extension, and then
 * save_clipboard_picture, which writes the bytes under a fresh name and answers the path. A read
 * builds one path check from the asset scope, the attachments folder and the caller's
 * inside_project, and read_attachment_list applies it to a path before describing it. Both
 * commands start from app_data_dir, so a picture the first has saved passes the check of the
 * second.
 */
#include "attachments/commands.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <array>
#include <system_error>

#include "attachments/prompt_attachments.h"
#include "base/app_data_dir.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/unique_fd.h"

namespace quorvel::attachments {
namespace {

namespace fs = std::filesystem;
using command::Json;

constexpr std::array<std::string_view, 5> kPasteExtensions = {"jpeg", "webp", "png", "jpg", "gif"};

// Spaces, tabs and an empty text pass as well, so this tells a readable header from an unreadable
// one and does not prove that an extension is there. An empty header gets through here and fails
// later against kPasteExtensions.
bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != ' ' && c != '\t' && (c < 0x21 || c > 0x7E)) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Json info_json(const AttachmentInfo& info) {
  Json out = Json::object();
  out["path"] = info.path;
  out["name"] = info.name;
  out["mimeType"] = info.mime_type ? Json(*info.mime_type) : Json(nullptr);
  out["size"] = info.size;
  out["isImage"] = info.is_image;
  out["isFolder"] = info.is_folder;
  out["preview"] = info.preview ? Json(*info.preview) : Json(nullptr);
  return out;
}

// Inside `root` by whole components, after resolving every link of both.
bool inside(const fs::path& path, const fs::path& root) {
  std::error_code error;
  // The weak form accepts a path whose last parts do not exist yet. Resolving comes before
  // comparing, so "attachments/../keys" is judged as "keys". A path or root that cannot be
  // resolved counts as outside.
  const fs::path real = fs::weakly_canonical(path, error);
  if (error) return false;
  const fs::path real_root = fs::weakly_canonical(root, error);
  if (error) return false;
  return paths::is_within(real_root.string(), real.string());
}

}  // namespace

Result<std::string> check_clipboard_image(const std::optional<std::string>& extension_header,
                                          std::uint64_t size) {
  if (!extension_header || !visible_ascii(*extension_header))
    return fail(std::string(kMissingExtensionHeader));
  // The limit itself is allowed: 33,554,432 bytes pass. 35,000,000 bytes are refused with "33.4
  // MB" against a limit of 32 MB.
  if (size > kClipboardPictureMaxBytes) {
    return fail(fmt::format("This image is {:.1f} MB; pasted images are limited to {} MB.",
                            static_cast<double>(size) / 1'048'576.0,
                            kClipboardPictureMaxBytes / 1'048'576));
  }
  // Case is folded but nothing is trimmed: "PNG" gives "png", while " png" is unsupported. The
  // result is one of the listed extensions, which is what lets save_clipboard_picture put it into
  // a file name.
  std::string extension = ascii_lower(*extension_header);
  for (std::string_view allowed : kPasteExtensions) {
    if (extension == allowed) return extension;
  }
  return fail(fmt::format("unsupported image extension: {}", *extension_header));
}

Result<fs::path> save_clipboard_picture(const fs::path& clipboard_dir, std::string_view extension,
                                        std::string_view bytes) {
  std::error_code error;
  fs::create_directories(clipboard_dir, error);
  if (error) return fail(Error::from_errno(error.value()));
  // Pasted pictures are the user's content: the folder is the owner's alone.
  fs::permissions(clipboard_dir, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return fail(Error::from_errno(error.value()));
  const fs::path file = clipboard_dir / fmt::format("{}.{}", uuid_v4(), extension);
  // O_EXCL makes the call fail if the name is already taken, so an existing picture is not
  // overwritten, and O_NOFOLLOW refuses a link as the last component. Mode 0600 keeps the file to
  // its owner.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid())
    return fail(Error::with_cause(std::string(kClipboardWriteFailed), Error::from_errno(errno)));
  if (auto written = fd.write_all(bytes); !written) {
    // A partly written picture is taken away again. The outcome of the removal is ignored, because
    // the write error is the one to report.
    fs::remove(file, error);
    return fail(Error::with_cause(std::string(kClipboardWriteFailed), written.error()));
  }
  return file;
}

Json read_attachment_list(const std::vector<std::string>& paths, const PathCheck& handed_over) {
  Json out = Json::array();
  for (const std::string& path : paths) {
    // The check runs before describe_attachment, so a refused path is not opened and its content
    // does not reach the answer. Both kinds of failure end in the same warning and skip, and the
    // rest of the list goes on.
    auto described = handed_over(path)
                         ? describe_attachment(path)
                         : Result<AttachmentInfo>(fail(std::string(kPathNotHandedOver)));
    if (!described) {
      log::warn(kAttachmentsLogTarget, "attachment skipped: {}: {}", path,
                described.error().chain());
      continue;
    }
    out.push_back(info_json(*described));
  }
  return out;
}

void add_attachment_commands(std::vector<command::Command>& commands, PathCheck inside_project) {
  namespace arg = command::arg;
  constexpr command::CommandStyle kTask{command::CommandKind::kAsynchronous,
                                        command::ErrorText::kWithCauses};
  commands.push_back(command::make_command(
      "save_clipboard_image", kTask,
      [](const std::optional<std::string>& header,
         std::optional<shell::RawBody> body) -> Result<Json> {
        // The header is looked at first, whichever form the call took.
        if (!header || !visible_ascii(*header)) return fail(std::string(kMissingExtensionHeader));
        if (!body) return fail(std::string(kExpectedImageBody));
        // The size check happens here, before the data directory is looked up or created, so a
        // refused paste leaves nothing on disk.
        const std::string extension = QV_TRY(check_clipboard_image(header, body->bytes.size()));
        const fs::path home = QV_TRY(app_data_dir());
        return Json(QV_TRY(save_clipboard_picture(home / "attachments" / "clipboard", extension,
                                                  body->bytes))
                        .string());
      },
      arg::header(kImageExtensionHeader), arg::raw_body()));
  commands.push_back(command::make_command(
      "read_attachments", kTask,
      [inside_project = std::move(inside_project)](
          shell::App* app, const std::vector<std::string>& paths) -> Result<Json> {
        // Kept as a result and not unwrapped: without a data directory the attachments rule drops
        // out, while the asset scope and the projects can still admit a path.
        const auto home = app_data_dir();
        // Captures by reference, which holds because read_attachment_list uses it within this
        // call. The first rule that admits the path ends the check, and an empty inside_project
        // admits nothing.
        const PathCheck handed_over = [&](const fs::path& path) {
          if (!path.is_absolute()) return false;
          if (app->asset_scope().is_allowed(path)) return true;
          if (home && inside(path, *home / "attachments")) return true;
          return inside_project && inside_project(path);
        };
        return read_attachment_list(paths, handed_over);
      },
      arg::app(), arg::texts("paths")));
}

bool path_inside_folder(const fs::path& path, const fs::path& folder) {
  return inside(path, folder);
}

}  // namespace quorvel::attachments
