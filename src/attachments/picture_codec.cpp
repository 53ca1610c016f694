// The picture functions as calls into the picture module, loaded on the
// first of them and kept for the life of the process.
#include "attachments/picture_codec.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "attachments/picture_codec_module.h"

namespace quorvel::attachments {
namespace {

std::filesystem::path module_path() {
  // An empty variable counts as unset. A set one is used as it stands, with no check that the file
  // exists; that shows when load_module opens it.
  if (const char* named = std::getenv(kPictureModuleVariable.data()); named && *named) return named;
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  // If the link cannot be read, the module is looked for in the working directory. The joined path
  // contains a slash, so dlopen opens that file and does not search the library path.
  return (error ? std::filesystem::path(".") : executable.parent_path()) / kPictureModuleName;
}

Result<const PictureCodecTable*> load_module() {
  const auto path = module_path();
  // RTLD_NOW resolves every symbol here, so a missing dependency becomes an error result instead
  // of ending the process at a later call. RTLD_LOCAL keeps the module's symbols from serving
  // libraries loaded afterwards.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    // Read at once, since a later dl call would replace the text; it may be null.
    const char* why = dlerror();
    return fail(Error::with_cause(
        "pictures cannot be read in this installation",
        Error::message(fmt::format("the picture module {} could not be loaded: {}", path.string(),
                                   why ? why : "unknown error"))));
  }
  auto entry = reinterpret_cast<PictureModuleEntry>(dlsym(module, kPictureModuleEntry));
  const PictureCodecTable* table = entry ? entry() : nullptr;
  if (!table) {
    dlclose(module);
    return fail(Error::with_cause(
        "pictures cannot be read in this installation",
        Error::message(fmt::format("{} is not a picture module", path.string()))));
  }
  // The handle stays open on purpose: the table and the functions it points to live inside the
  // module, and dlclose would leave them dangling.
  return table;
}

// Loaded once; a module that could not be loaded is not tried again.
const Result<const PictureCodecTable*>& codec() {
  // Initialising a local static is thread-safe: concurrent first callers wait for one load and
  // then share its result, whether table or error.
  static const Result<const PictureCodecTable*> loaded = load_module();
  return loaded;
}

}  // namespace

Result<PictureSize> probe_picture_size(std::string_view bytes) {
  // A failed load returns from here with its error, so the table is not null below. The other
  // functions that return a result do the same.
  const auto* table = QV_TRY(codec());
  return table->probe_picture_size(bytes);
}

Result<std::string> convert_to_png(std::string_view bytes, std::uint32_t max_side) {
  const auto* table = QV_TRY(codec());
  return table->convert_to_png(bytes, max_side);
}

Result<std::optional<EncodedPicture>> prepare_attached_picture(std::string_view bytes,
                                                               const PictureLimits& limits) {
  const auto* table = QV_TRY(codec());
  return table->prepare_attached_picture(bytes, limits);
}

bool decodes_within(std::string_view bytes, std::uint32_t max_side) {
  const auto& table = codec();
  // Answers a plain bool, so a module that did not load looks the same to the caller as a picture
  // that does not decode.
  return table && (*table)->decodes_within(bytes, max_side);
}

Result<PictureSize> probe_picture_file(const std::filesystem::path& path) {
  const auto* table = QV_TRY(codec());
  return table->probe_picture_file(path);
}

Result<std::string> shrink_picture_file_to_png(const std::filesystem::path& path,
                                               std::uint32_t side) {
  const auto* table = QV_TRY(codec());
  return table->shrink_picture_file_to_png(path, side);
}

}  // namespace quorvel::attachments
