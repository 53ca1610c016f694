#include "platform/desktop/installed_fonts.h"

#include <fmt/format.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <tuple>

#include "base/text.h"

namespace quorvel::desktop {
namespace {

bool has_font_extension(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return false;
  std::string_view ext = path.substr(dot + 1);
  for (std::string_view known : {"ttf", "ttc", "otf", "otc", "TTF", "TTC", "OTF", "OTC"}) {
    if (ext == known) return true;
  }
  return false;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool listable_family(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  if (name.find_first_of("\"')];") != std::string_view::npos) return false;
  return ascii_lowered(name).find("url(") == std::string::npos;
}

// Path components, so "a//b/./c/" and "a/b/c" compare equal; ".." and links
// stay as they are.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    const bool leading_dot = part == "." && parts.empty();
    if (!part.empty() && (part != "." || leading_dot)) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::uint16_t opentype_weight(FcPattern* font) {
  double weight = 0;
  if (FcPatternGetDouble(font, FC_WEIGHT, 0, &weight) != FcResultMatch) {
    int whole = 0;
    if (FcPatternGetInteger(font, FC_WEIGHT, 0, &whole) != FcResultMatch) return 400;
    weight = whole;
  }
  double opentype = FcWeightToOpenTypeDouble(weight);
  if (opentype < 1 || opentype > 1000) return 400;
  return static_cast<std::uint16_t>(opentype + 0.5);
}

std::vector<FontFace> load_database() {
  std::vector<FontFace> faces;
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return faces;
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects =
      FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FAMILY, FC_WEIGHT, FC_SLANT, nullptr);
  FcFontSet* set = FcFontList(config, pattern, objects);
  for (int i = 0; set != nullptr && i < set->nfont; ++i) {
    FcPattern* font = set->fonts[i];
    FcChar8* file = nullptr;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) continue;
    FontFace face;
    face.path = reinterpret_cast<const char*>(file);
    if (!has_font_extension(face.path)) continue;
    int index = 0;
    (void)FcPatternGetInteger(font, FC_INDEX, 0, &index);
    // Named instances of a variable font (high bits of the index) are listed
    // apart; the file's face is enough.
    if ((static_cast<unsigned>(index) >> 16) != 0) continue;
    face.index = static_cast<std::uint32_t>(index) & 0xffffu;
    FcChar8* family = nullptr;
    for (int n = 0; FcPatternGetString(font, FC_FAMILY, n, &family) == FcResultMatch; ++n) {
      face.families.emplace_back(reinterpret_cast<const char*>(family));
    }
    if (face.families.empty()) continue;
    face.weight = opentype_weight(font);
    int slant = FC_SLANT_ROMAN;
    (void)FcPatternGetInteger(font, FC_SLANT, 0, &slant);
    face.italic = slant != FC_SLANT_ROMAN;
    faces.push_back(std::move(face));
  }
  if (set != nullptr) FcFontSetDestroy(set);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  // fontconfig's order is its cache's: make the database's order the files'.
  std::sort(faces.begin(), faces.end(), [](const FontFace& a, const FontFace& b) {
    return std::tie(a.path, a.index) < std::tie(b.path, b.index);
  });
  return faces;
}

}  // namespace

const std::vector<FontFace>& installed_font_database() {
  static const std::vector<FontFace> database = load_database();
  return database;
}

std::vector<std::string> font_family_names(const std::vector<FontFace>& faces) {
  std::vector<std::string> names;
  for (const auto& face : faces) {
    for (const auto& family : face.families) {
      std::string_view trimmed = text::trim(family);
      if (listable_family(trimmed)) names.emplace_back(trimmed);
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<InstalledFontFace> font_family_faces(const std::vector<FontFace>& faces,
                                                 std::string_view family) {
  std::vector<InstalledFontFace> found;
  const std::string wanted = ascii_lowered(text::trim(family));
  if (wanted.empty()) return found;
  for (const auto& face : faces) {
    bool matches = std::any_of(
        face.families.begin(), face.families.end(),
        [&](const std::string& name) { return ascii_lowered(text::trim(name)) == wanted; });
    if (matches) found.push_back({face.path, face.weight, face.italic, face.index});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const InstalledFontFace& a, const InstalledFontFace& b) {
                     return std::tie(a.italic, a.weight, a.path, a.index) <
                            std::tie(b.italic, b.weight, b.path, b.index);
                   });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

Result<std::string> read_font_file(const std::vector<FontFace>& faces, std::string_view path) {
  const auto wanted = path_components(path);
  auto face = std::find_if(faces.begin(), faces.end(),
                           [&](const FontFace& f) { return path_components(f.path) == wanted; });
  if (face == faces.end()) return fail(fmt::format("{} is not an installed font file", path));
  std::ifstream file(face->path, std::ios::binary);
  if (!file) {
    int code = errno;
    return fail(
        fmt::format("Could not read {}: {} (os error {})", path, std::strerror(code), code));
  }
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    int code = errno;
    return fail(
        fmt::format("Could not read {}: {} (os error {})", path, std::strerror(code), code));
  }
  return bytes;
}

}  // namespace quorvel::desktop
