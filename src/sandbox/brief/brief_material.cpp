/*
 * Reads each attached path into a Material, choosing the reader by the file name's extension
 * alone, never by the content. Text files are read directly, PDF files go through an external
 * program, and images are encoded as data URLs. The helpers return a Result, and read_one turns a
 * failure into the record's refused sentence, so one bad file leaves the others unaffected.
 */
#include "sandbox/brief/brief_material.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>

#include "base/hash.h"
#include "base/result.h"
#include "base/state_file_read.h"
#include "base/text.h"
#include "platform/process/run.h"

namespace quorvel::sandbox::brief {
namespace {

namespace fs = std::filesystem;

// The character passes through unsigned char because std::tolower is undefined for negative
// values, which bytes above 127 may have as plain char.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The part after the name's last ".", a leading "." not counting.
std::optional<std::string> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // ".pdf" has no extension, while "notes." has an empty one; read_one refuses both.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return lower(name.substr(dot + 1));
}

std::string name_of(const std::string& path) {
  const fs::path name = fs::path(path).filename();
  // A path ending in a slash has an empty file name, so the path itself serves as the name to
  // show.
  if (name.empty() || name == "." || name == "..") return path;
  return text::to_valid_utf8(name.string());
}

// The whole file. A folder is refused with the system's "Is a directory",
// as reading it fails, not read as an empty text.
Result<std::string> read_whole(const fs::path& path) {
  auto bytes = read_state_file_bytes(path, std::numeric_limits<std::uint64_t>::max());
  if (!bytes) return fail(bytes.error());
  // A successful read can still hold no bytes object; that becomes ENOENT, so callers see one kind
  // of failure. An existing empty file passes as an empty string.
  if (!*bytes) return fail(Error::from_errno(ENOENT));
  return std::move(**bytes);
}

// Invalid UTF-8 is refused here, not repaired as the PDF reader's output is.
Result<std::string> read_text(const fs::path& path) {
  auto bytes = QV_TRY(read_whole(path));
  if (!text::is_valid_utf8(bytes)) return fail(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

std::optional<std::string> image_mime(std::string_view extension) {
  if (extension == "png") return "image/png";
  if (extension == "gif") return "image/gif";
  if (extension == "webp") return "image/webp";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  return std::nullopt;
}

bool is_text_extension(std::string_view extension) {
  for (std::string_view known : {"md", "markdown", "txt", "rst", "org", "adoc"}) {
    if (extension == known) return true;
  }
  return false;
}

Result<std::string> pdf_text(const std::string& path, const MaterialReader& reader) {
  // An absolute path, so a name beginning with "-" is never read as an option.
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  process::Command command(reader.pdf_program);
  // The last "-" makes pdftotext write to standard output, which is piped back, so no temporary
  // file is needed.
  command.args({"-q", "-enc", "UTF-8", absolute.string(), "-"})
      .standard_output(process::Stdio::pipe)
      .standard_error(process::Stdio::pipe);
  auto output = process::run(std::move(command), {.time_limit = reader.pdf_limit});
  if (!output) return fail(Error::with_cause(std::string(kCouldNotRunPdfReader), output.error()));
  // Tested before the exit status, so that a reader stopped at the limit is reported as too slow
  // and not as a failed read.
  if (output->timed_out) return fail(std::string(kPdfTookTooLong));
  if (!output->status.success()) {
    return fail(fmt::format("PDFKit could not read the file: {}",
                            text::trim(text::to_valid_utf8(output->standard_error))));
  }
  std::string out = text::to_valid_utf8(output->standard_output);
  // A scan can be read successfully and still yield nothing; refusing blank output tells the user
  // why, where an empty text would not.
  if (text::trim(out).empty()) return fail(std::string(kPdfHasNoText));
  return out;
}

Result<std::string> image_data_url(const std::string& path, std::string_view mime) {
  std::error_code error;
  // The size is checked before the file is read, so an oversized image is never loaded. Exactly
  // 4,194,304 bytes still passes; as base64 that grows by a third, to 5,592,408 characters.
  const std::uintmax_t size = fs::file_size(path, error);
  if (error)
    return fail(
        Error::with_cause(std::string(kCouldNotReadFile), Error::from_errno(error.value())));
  if (size > kMaxImageBytes) {
    return fail(
        fmt::format("the image is {} MB; the intake reads images up to 4 MB", size / 1048576));
  }
  auto bytes = read_whole(path);
  if (!bytes) return fail(Error::with_cause(std::string(kCouldNotReadFile), bytes.error()));
  return fmt::format("data:{};base64,{}", mime, hash::base64_encode(*bytes));
}

Material read_one(const std::string& path, const MaterialReader& reader) {
  Material material{path, name_of(path), "", std::nullopt, std::nullopt, std::nullopt};
  const std::optional<std::string> extension = extension_of(material.name);
  // Starts as the refusal for an unsupported type and is overwritten by whichever branch matches,
  // so a file that matches none keeps this sentence.
  Result<std::string> read = fail(fmt::format(
      "the intake reads Markdown, text, PDF and images; a .{} file is none of those. Paste its "
      "content into the fields, or export it as one of those.",
      extension.value_or("(no extension)")));
  bool image = false;
  if (extension && is_text_extension(*extension)) {
    // The kind is set before reading, so a file that fails to read still shows what it was taken
    // for.
    material.kind = "text";
    read = read_text(path);
    // Only this branch adds the "could not read" context, as pdf_text and image_data_url word
    // their own errors.
    if (!read) read = fail(Error::with_cause(std::string(kCouldNotReadFile), read.error()));
  } else if (extension == "pdf") {
    material.kind = "pdf";
    read = pdf_text(path, reader);
  } else if (auto mime = extension ? image_mime(*extension) : std::nullopt) {
    material.kind = "image";
    image = true;
    read = image_data_url(path, *mime);
  }
  // Exactly one of refused, image and text is set on every record.
  if (!read) {
    material.refused = read.error().chain();
  } else if (image) {
    material.image = std::move(*read);
  } else {
    material.text = clip_material_text(*read);
  }
  return material;
}

}  // namespace

// Counts characters, not bytes, so the cut does not split a multi-byte one. The note comes on top
// of the limit: 40,005 characters give the first 40,000 and a note that 5 more were not read.
std::string clip_material_text(std::string_view text) {
  const std::size_t count = text::count_chars(text);
  if (count <= kMaxMaterialChars) return std::string(text);
  return fmt::format("{}\n[\u2026 {} more characters were not read]",
                     text::take_chars(text, kMaxMaterialChars), count - kMaxMaterialChars);
}

std::vector<Material> read_brief_material(const std::vector<std::string>& paths,
                                          const MaterialReader& reader) {
  std::vector<Material> materials;
  // The cap applies to paths, not to successful reads, so a refused file uses up one of the twelve
  // places.
  const std::size_t count = std::min(paths.size(), kMaxMaterialFiles);
  for (std::size_t i = 0; i < count; ++i) materials.push_back(read_one(paths[i], reader));
  return materials;
}

}  // namespace quorvel::sandbox::brief
