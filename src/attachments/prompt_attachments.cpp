/*
 * Turns a message and its attached paths into a prompt with text, stored image copies and a list
 * of files. describe reads what a path is, and Preparation takes the paths in order, sending each
 * as an image, converting it first, or leaving a note. Lines that depend on the final image count
 * or on the elsewhere callback are held as parts until finish writes the text. With that callback
 * set the prompt is sandboxed: pictures share one byte budget, and what cannot be sent as an image
 * is handed over.
 */
#include "attachments/prompt_attachments.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <variant>

#include "attachments/picture_codec.h"
#include "attachments/picture_types.h"
#include "base/atomic_file.h"
#include "base/hash.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"

namespace quorvel::attachments {
namespace fs = std::filesystem;
namespace {

Result<std::string> read_whole(const fs::path& path, std::string_view failure) {
  std::error_code error;
  auto size = fs::file_size(path, error);
  // A cheap refusal before anything is read. If the size cannot be had, reading goes on and the
  // count in the loop enforces the limit.
  if (!error && size > kDecodeMaxBytes)
    return fail(fmt::format("{} bytes is over the {}-byte limit", size, kDecodeMaxBytes));
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return fail(Error::with_cause(std::string(failure), Error::from_errno(errno)));
  std::string bytes;
  char chunk[65536];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    bytes.append(chunk, got);
    // The file may have grown since its size was taken. Stopping here keeps at most one chunk
    // beyond the limit in memory.
    if (bytes.size() > kDecodeMaxBytes) break;
  }
  bool failed = std::ferror(file) != 0;
  // Saved before fclose, which may change errno.
  int cause = errno;
  std::fclose(file);
  if (failed) return fail(Error::with_cause(std::string(failure), Error::from_errno(cause)));
  if (bytes.size() > kDecodeMaxBytes)
    return fail(fmt::format("{} bytes is over the {}-byte limit", bytes.size(), kDecodeMaxBytes));
  return bytes;
}

// The description and, for an `is_image` file, the bytes it read.
struct Described {
  AttachmentInfo info;
  std::optional<std::string> bytes;
};

Result<Described> describe(const std::string& path) {
  std::error_code error;
  auto status = fs::status(path, error);
  // ENOENT stands in when the lookup finds nothing but reports no error code.
  if (error || !fs::exists(status))
    return fail(Error::with_cause("could not stat path",
                                  Error::from_errno(error ? error.value() : ENOENT)));
  Described described;
  auto& info = described.info;
  info.path = path;
  info.name = attachment_name(path);
  if (fs::is_directory(status)) {
    info.is_folder = true;
    return described;
  }
  info.size = fs::file_size(path, error);
  if (error)
    return fail(Error::with_cause("could not stat path", Error::from_errno(error.value())));
  if (auto mime = picture_mime_type(path)) info.mime_type = std::string(*mime);
  // A picture over the preview limit keeps its MIME type but gets no preview and no bytes, so
  // later steps must be ready to read the file themselves.
  info.is_image = info.mime_type && info.size <= kPreviewMaxBytes;
  if (info.is_image) {
    described.bytes = QV_TRY(read_whole(path, "could not read image"));
    info.preview =
        fmt::format("data:{};base64,{}", *info.mime_type, hash::base64_encode(*described.bytes));
  }
  return described;
}

// The fallback covers "image/png", the one other type that reaches it here.
std::string_view extension_for(std::string_view mime) {
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  if (mime == "image/gif") return "gif";
  return "png";
}

// Held back because "2 of 3" needs the final number of images. The position counts from 0 among
// all images, including those sent without conversion.
struct ConvertedNote {
  std::string name;
  std::string source_format;
  std::string target_format;
  std::size_t position = 0;
};

// A path whose lines come from where the agent reads it.
struct Elsewhere {
  // Index into the paths handed over, and so into the callback's answer.
  std::size_t index = 0;
};

// A ready line, a converted picture's note whose line needs the count, or a
// path handed to where the agent runs.
using Part = std::variant<std::string, ConvertedNote, Elsewhere>;

// What a picture's bytes cost the prompt: the decoded length of its base64.
std::uint64_t charged_bytes(std::size_t base64_length) { return (base64_length + 3) / 4 * 3; }

// Used in one order: construct, take each path, then finish once on an rvalue, which moves the
// collected parts out. The folder and elsewhere callbacks are held by reference and must outlive
// it.
class Preparation {
 public:
  Preparation(const std::vector<std::string>& attachments, const AttachmentsFolder& folder,
              const ElsewhereFiles& elsewhere)
      : folder_(folder), elsewhere_(elsewhere) {
    // Where the agent runs elsewhere, the prompt's pictures share one budget.
    if (sandboxed())
      pictures_to_come_ = static_cast<std::uint64_t>(std::ranges::count_if(
          attachments, [](const std::string& path) { return is_picture(path); }));
  }

  Result<void> take(const std::string& path) {
    // Comes before describe, so that a picture that turns out missing or to be a folder still
    // gives up its place in the count and later pictures divide the budget correctly.
    const PictureLimits limits = limits_for(path);
    auto described = describe(path);
    if (sandboxed() && (!described || described->info.is_folder)) {
      hand_over(path);
      return ok();
    }
    // Without a sandbox, a folder or a path that cannot be described is left out silently and the
    // prompt goes on.
    if (!described || described->info.is_folder) return ok();
    if (takes_conversion(path, *described, limits)) {
      // A failed conversion does not fail the prompt. convert adds its note and image only after
      // its last step that can fail, so the file note here is the path's single entry.
      if (auto converted = convert(path, limits); !converted) {
        log::warn(kAttachmentsLogTarget, "attachment not converted: {}: {}", path,
                  converted.error().chain());
        file_note(path);
      }
      return ok();
    }
    return send_direct(path, std::move(*described), limits);
  }

  PreparedPrompt finish(const std::string& message) && {
    std::vector<std::vector<std::string>> handed;
    // One call for all paths. Only a sandboxed prompt fills the list, so an empty callback is not
    // invoked.
    if (!handed_over_.empty()) handed = elsewhere_(handed_over_);
    std::vector<std::string> lines;
    for (auto& part : parts_) {
      if (auto* line = std::get_if<std::string>(&part)) {
        lines.push_back(std::move(*line));
        continue;
      }
      if (auto* away = std::get_if<Elsewhere>(&part)) {
        // An answer shorter than the list leaves the paths at its end without lines.
        if (away->index < handed.size())
          for (auto& line : handed[away->index]) lines.push_back(std::move(line));
        continue;
      }
      auto& note = std::get<ConvertedNote>(part);
      std::string ordinal;
      // A lone image gets no number; with three images, position 1 reads "2 of 3".
      if (images_.size() >= 2)
        ordinal = fmt::format(" {} of {}", note.position + 1, images_.size());
      // The format is already upper-case here, giving "an AVIF" but "a TIFF".
      bool vowel = !note.source_format.empty() &&
                   std::string_view("AEIOU").find(note.source_format[0]) != std::string_view::npos;
      lines.push_back(
          fmt::format("Attached image{}: {}, {} {} converted to {} so it can be seen{}.", ordinal,
                      note.name, vowel ? "an" : "a", note.source_format, note.target_format,
                      sandboxed() ? "; the original is not in the workspace" : ""));
    }
    PreparedPrompt prepared;
    prepared.images = std::move(images_);
    prepared.files = std::move(files_);
    if (lines.empty()) {
      prepared.text = message;
      return prepared;
    }
    std::string joined;
    for (auto& line : lines) {
      if (!joined.empty()) joined += '\n';
      joined += line;
    }
    // A blank message is dropped so the text does not start with empty lines; any other is kept
    // untrimmed.
    prepared.text = text::trim(message).empty() ? joined : message + "\n" + joined;
    return prepared;
  }

 private:
  bool sandboxed() const { return static_cast<bool>(elsewhere_); }

  static bool is_picture(const std::string& path) {
    return picture_mime_type(path) || needs_sips_conversion(path);
  }

  // A sandboxed prompt's picture gets an equal share of what is left of the
  // budget and may shrink to meet it; everything else the fixed limits.
  PictureLimits limits_for(const std::string& path) {
    if (!sandboxed() || !is_picture(path))
      return {kPromptPictureMaxBytes, kPromptPictureMaxSide, false};
    // What one picture leaves unspent goes to those after it. With 900 bytes and three pictures
    // the first may use 300; if it costs 100, the next gets 800 / 2 = 400. The lower bound of 1
    // avoids dividing by zero.
    const std::uint64_t share = budget_ / std::max<std::uint64_t>(pictures_to_come_, 1);
    if (pictures_to_come_ > 0) --pictures_to_come_;
    return {share, kPromptPictureMaxSide, true};
  }

  // Stops at zero, since an unsigned budget would otherwise wrap to a huge one.
  void charge(std::uint64_t bytes) { budget_ -= std::min(budget_, bytes); }

  // Formats the agent cannot look at always; in a sandbox also a GIF or WebP
  // over its share, too large a side, or one whose size cannot be read.
  bool takes_conversion(const std::string& path, const Described& described,
                        const PictureLimits& limits) const {
    if (needs_sips_conversion(path)) return true;
    const auto& info = described.info;
    // PNG and JPEG need no conversion, as send_direct fits them itself. GIF and WebP are not
    // fitted there, so an oversized one has to become a PNG first.
    if (!sandboxed() || (info.mime_type != "image/webp" && info.mime_type != "image/gif"))
      return false;
    if (info.size > limits.max_bytes) return true;
    std::error_code error;
    const auto canonical = fs::canonical(path, error);
    if (error) return true;
    std::optional<std::string> read;
    // Missing when the file was over the preview limit. Any failure to resolve or read it answers
    // true, leaving convert to report the error and take to fall back to a note.
    if (!described.bytes) {
      auto whole = read_whole(canonical, "could not read picture");
      if (!whole) return true;
      read = std::move(*whole);
    }
    auto size = probe_picture_size(described.bytes ? *described.bytes : *read);
    return !size || std::max(size->width, size->height) > limits.max_side;
  }

  void file_note(const std::string& path) {
    if (sandboxed()) return hand_over(path);
    files_.push_back(path);
    parts_.emplace_back(fmt::format("Attached file: {}", path));
  }

  void hand_over(const std::string& path) {
    // The index is taken before the path is added, so it names the slot filled on the next line.
    parts_.emplace_back(Elsewhere{handed_over_.size()});
    handed_over_.emplace_back(path);
    files_.push_back(path);
  }

  Result<fs::path> save(std::string_view bytes, std::string_view extension) {
    auto dir = QV_TRY(folder_());
    auto target = dir / fmt::format("{}.{}", uuid_v4(), extension);
    QV_TRY_VOID(write_file_atomic(target, bytes));
    return target;
  }

  void add_image(const fs::path& copy, std::string mime, std::string_view bytes) {
    images_.push_back(
        {text::to_valid_utf8(copy.string()), std::move(mime), hash::base64_encode(bytes)});
  }

  Result<void> send_direct(const std::string& path, Described described,
                           const PictureLimits& limits) {
    const auto& info = described.info;
    // PNG and JPEG may exceed the preview limit as long as they can be decoded, because they are
    // fitted afterwards. A GIF or WebP without a preview becomes a file note.
    bool decoded_here = info.size <= kDecodeMaxBytes &&
                        (info.mime_type == "image/png" || info.mime_type == "image/jpeg");
    if (!info.is_image && !decoded_here) {
      file_note(path);
      return ok();
    }
    std::string bytes;
    if (described.bytes) {
      bytes = std::move(*described.bytes);
    } else if (auto read = read_whole(path, "could not read image")) {
      bytes = std::move(*read);
    } else if (sandboxed()) {
      file_note(path);
      return ok();
    } else {
      // Outside a sandbox this ends the whole prompt, unlike a picture that was read but cannot be
      // fitted, which becomes a file note below.
      return fail(read.error());
    }
    std::string mime = info.mime_type.value_or("image/png");
    if (decoded_here) {
      auto prepared = prepare_attached_picture(bytes, limits);
      if (!prepared) {
        log::warn(kAttachmentsLogTarget, "attachment not sent as an image: {}: {}", path,
                  prepared.error().chain());
        file_note(path);
        return ok();
      }
      // An empty value means the picture already meets the limits, and the original bytes are
      // sent.
      if (*prepared) {
        mime = std::move((*prepared)->mime_type);
        bytes = std::move((*prepared)->bytes);
      }
    }
    charge(bytes.size());
    // The file extension follows the MIME type after fitting, so a PNG re-encoded as JPEG is
    // stored as "jpg". It is worked out before the next line moves the type away.
    auto copy = QV_TRY(save(bytes, extension_for(mime)));
    add_image(copy, std::move(mime), bytes);
    return ok();
  }

  Result<void> convert(const std::string& path, const PictureLimits& limits) {
    std::error_code error;
    auto size = fs::file_size(path, error);
    if (error)
      return fail(Error::with_cause("could not stat picture", Error::from_errno(error.value())));
    if (size > kDecodeMaxBytes)
      return fail(fmt::format("{} bytes is over the {}-byte limit", size, kDecodeMaxBytes));
    auto canonical = fs::canonical(path, error);
    if (error)
      return fail(Error::with_cause("could not resolve picture", Error::from_errno(error.value())));
    auto source = QV_TRY(read_whole(canonical, "could not read picture"));
    // This step bounds the sides only; the byte limit is met by prepare_attached_picture below.
    auto png = QV_TRY(convert_to_png(source, limits.max_side));
    auto dir = QV_TRY(folder_());
    // One id serves both possible names, so a result that ends as JPEG keeps its stem.
    auto id = uuid_v4();
    auto output = dir / fmt::format("{}.png", id);
    QV_TRY_VOID(write_file_atomic(output, png));
    std::string mime = "image/png";
    auto fitted = QV_TRY(prepare_attached_picture(png, limits));
    if (fitted) {
      mime = fitted->mime_type;
      png = std::move(fitted->bytes);
      QV_TRY_VOID(write_file_atomic(output, png));
      if (mime == "image/jpeg") {
        auto jpeg = dir / fmt::format("{}.jpg", id);
        // The JPEG bytes were written under the ".png" name; renaming makes the name match the
        // content before the path goes into the prompt.
        fs::rename(output, jpeg, error);
        if (error) return fail(Error::from_errno(error.value()));
        output = jpeg;
      }
    }
    auto extension = path_extension(path).value_or("");
    for (char& c : extension)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The image count is read before add_image, so it is the index this picture is about to get.
    parts_.emplace_back(ConvertedNote{attachment_name(path), extension,
                                      mime == "image/jpeg" ? "JPEG" : "PNG", images_.size()});
    add_image(output, std::move(mime), png);
    // Uses the base64 text just added, so it must follow add_image.
    charge(charged_bytes(images_.back().data.size()));
    return ok();
  }

  const AttachmentsFolder& folder_;
  const ElsewhereFiles& elsewhere_;
  std::uint64_t budget_ = kSandboxPicturesBudget;
  std::uint64_t pictures_to_come_ = 0;
  std::vector<std::filesystem::path> handed_over_;
  // In the order the attachments were taken, which finish keeps for the lines.
  std::vector<Part> parts_;
  std::vector<PromptImage> images_;
  std::vector<std::string> files_;
};

}  // namespace

Result<AttachmentInfo> describe_attachment(const std::string& path) {
  // The bytes read for the preview are dropped; the preview itself stays in the info.
  return QV_TRY(describe(path)).info;
}

Result<PreparedPrompt> prepare_prompt_attachments(const std::string& message,
                                                  const std::vector<std::string>& attachments,
                                                  const AttachmentsFolder& folder,
                                                  const ElsewhereFiles& elsewhere) {
  if (attachments.empty()) return PreparedPrompt{message, {}, {}};
  Preparation preparation(attachments, folder, elsewhere);
  // The first error returned by take abandons the prompt, and later paths are not looked at.
  for (const auto& path : attachments) QV_TRY_VOID(preparation.take(path));
  return std::move(preparation).finish(message);
}

}  // namespace quorvel::attachments
