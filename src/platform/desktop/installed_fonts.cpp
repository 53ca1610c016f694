/*
 * Builds the list of installed faces and answers queries on it. The load asks fontconfig just for
 * file paths and face indexes, then opens the candidate files, finds their name, OS/2 and post
 * tables through the table directory, and fills in a FontFace; a face that cannot be parsed is
 * left out rather than reported. The query functions take the list as an argument and keep no
 * state, so they work equally on a hand-built vector.
 */
#include "platform/desktop/installed_fonts.h"

#include <fmt/format.h>
#include <fontconfig/fontconfig.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <tuple>

#include "base/text.h"

namespace quorvel::desktop {
namespace {

// The dot must come after the last slash, so "/fonts.d/readme" has no extension. Just the
// all-lower and all-upper spellings match: "a.TTF" passes and "a.Ttf" does not.
bool has_font_extension(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return false;
  std::string_view ext = path.substr(dot + 1);
  for (std::string_view known : {"ttf", "ttc", "otf", "otc", "TTF", "TTC", "OTF", "OTC"}) {
    if (ext == known) return true;
  }
  return false;
}

// Independent of the locale; bytes above 127 pass unchanged, so lowering UTF-8 text leaves its
// multi-byte characters intact.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool listable_family(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  if (name.find_first_of("\"');") != std::string_view::npos) return false;
  return ascii_lowered(name).find("url(") == std::string::npos;
}

// Path components, so "a//b/./c/" and "a/b/c" compare equal; ".." and links
// stay as they are.
std::vector<std::string_view> path_components(std::string_view path) {
  // The parts are views into `path`, so the string behind it must outlive the result.
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    // A "." is kept just as the first part of a relative path: "./a" gives "." and "a", while
    // "/./a" gives "/" and "a".
    const bool leading_dot = part == "." && parts.empty();
    if (!part.empty() && (part != "." || leading_dot)) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Big-endian numbers inside a table, none past its end.
std::optional<std::uint32_t> number_at(std::string_view bytes, std::size_t at, std::size_t width) {
  // Testing `at` first keeps the subtraction from wrapping below zero.
  if (at > bytes.size() || bytes.size() - at < width) return std::nullopt;
  std::uint32_t value = 0;
  // The bytes 01 90 give (1 << 8) | 0x90 = 400. The cast keeps bytes from 0x80 up from being
  // sign-extended into the higher bits.
  for (std::size_t i = 0; i < width; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
std::optional<std::uint32_t> u16_at(std::string_view bytes, std::size_t at) {
  return number_at(bytes, at, 2);
}
std::optional<std::uint32_t> u32_at(std::string_view bytes, std::size_t at) {
  return number_at(bytes, at, 4);
}

// Gives exactly `size` bytes or nullopt: a short read sets failbit, so a truncated file does not
// yield a partly filled buffer. The buffer is allocated before reading, so callers have to bound
// `size`.
std::optional<std::string> read_span(std::ifstream& file, std::uint64_t offset, std::size_t size) {
  std::string bytes(size, '\0');
  file.clear();
  file.seekg(static_cast<std::streamoff>(offset));
  if (!file.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  return bytes;
}

// The tables one face of a TrueType or OpenType file (or collection) needs.
struct FaceTables {
  std::optional<std::string> name;
  std::optional<std::string> os2;
  std::optional<std::string> post;
};

// 4 << 20 is 4,194,304 bytes, or 4 MiB. A table's length comes from the file itself, so this caps
// what read_span allocates for it.
constexpr std::size_t kTableSizeLimit = 4 << 20;

// A table the face lacks leaves its slot empty, while one that is too long or cut short rejects
// the whole face.
std::optional<FaceTables> read_face_tables(const std::string& path, std::uint32_t index) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  auto header = read_span(file, 0, 12);
  if (!header) return std::nullopt;
  std::uint64_t face = 0;
  // A collection has its face count at byte 8 and one 4-byte offset per face from byte 12, so the
  // entry for index 2 is at 12 + 4 * 2 = 20. The header is then read again at the face's own
  // offset.
  if (header->starts_with("ttcf")) {
    auto count = u32_at(*header, 8);
    if (!count || index >= *count) return std::nullopt;
    auto entry = read_span(file, 12 + 4ull * index, 4);
    if (!entry) return std::nullopt;
    face = *u32_at(*entry, 0);
    header = read_span(file, face, 12);
    if (!header) return std::nullopt;
  } else if (index != 0) {
    return std::nullopt;
  }
  // Dereferenced without a test because the header is exactly 12 bytes long. The count has 16
  // bits, so the directory takes at most 16 * 65535 = 1,048,560 bytes.
  const auto tables = *u16_at(*header, 4);
  auto directory = read_span(file, face + 12, 16ull * tables);
  if (!directory) return std::nullopt;
  FaceTables found;
  for (std::size_t i = 0; i < tables; ++i) {
    const std::string_view tag = std::string_view(*directory).substr(16 * i, 4);
    std::optional<std::string>* slot = tag == "name"   ? &found.name
                                       : tag == "OS/2" ? &found.os2
                                       : tag == "post" ? &found.post
                                                       : nullptr;
    if (slot == nullptr) continue;
    // An entry is tag, checksum, offset and length, 4 bytes each. The offset counts from the start
    // of the file, in a collection too, so `face` is not added.
    const auto offset = *u32_at(*directory, 16 * i + 8);
    const auto length = *u32_at(*directory, 16 * i + 12);
    if (length > kTableSizeLimit) return std::nullopt;
    *slot = read_span(file, offset, length);
    if (!*slot) return std::nullopt;
  }
  return found;
}

// Bytes that are not valid in `charset` make g_convert return null, and the name is then skipped
// by the caller.
std::optional<std::string> name_text(std::string_view bytes, const char* charset) {
  gsize written = 0;
  gchar* text = g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", charset,
                          nullptr, &written, nullptr);
  if (text == nullptr) return std::nullopt;
  std::string out(text, written);
  g_free(text);
  return out;
}

// The names with `id` of the name table: every Unicode record, and the first
// Macintosh Roman one when none of them is United States English.
std::vector<std::string> names_with_id(std::string_view table, std::uint32_t id) {
  std::vector<std::string> names;
  const auto count = u16_at(table, 2);
  const auto strings = u16_at(table, 4);
  if (!count || !strings) return names;
  bool us_english = false;
  std::optional<std::string> mac_roman;
  for (std::size_t i = 0; i < *count; ++i) {
    // Records of 12 bytes follow a 6-byte header, so the third one (i = 2) starts at 6 + 24 = 30.
    const std::size_t at = 6 + 12 * i;
    const auto platform = u16_at(table, at);
    const auto encoding = u16_at(table, at + 2);
    const auto language = u16_at(table, at + 4);
    const auto name_id = u16_at(table, at + 6);
    const auto length = u16_at(table, at + 8);
    const auto offset = u16_at(table, at + 10);
    // `offset` is the record's last field: when it can be read, so can the fields before it, which
    // is why they are dereferenced without tests of their own.
    if (!offset || *name_id != id) continue;
    const std::size_t start = *strings + *offset;
    if (start > table.size() || table.size() - start < *length) continue;
    const std::string_view bytes = table.substr(start, *length);
    // Platform 0 is Unicode; platform 3 is Windows, where encoding 0 is symbol and 1 the Basic
    // Multilingual Plane. Their strings are UTF-16BE.
    const bool unicode = *platform == 0 || (*platform == 3 && (*encoding == 0 || *encoding == 1));
    if (unicode) {
      if (auto text = name_text(bytes, "UTF-16BE")) names.push_back(std::move(*text));
      us_english = us_english || (*platform == 3 && *language == 0x409);
    } else if (*platform == 1 && *encoding == 0 && !mac_roman) {
      mac_roman = name_text(bytes, "MACINTOSH");
    }
  }
  if (!us_english && mac_roman) names.push_back(std::move(*mac_roman));
  return names;
}

// Family names, weight and style as the font's own tables give them: the
// typographic family (name 16), else the family (name 1); the OS/2 weight
// and selection; the post table's italic angle.
bool read_face_details(FontFace& face) {
  // Needs `path` and `index` already set. On false the face may be half filled, and the caller
  // drops it.
  auto tables = read_face_tables(face.path, face.index);
  if (!tables || !tables->name) return false;
  face.families = names_with_id(*tables->name, 16);
  if (face.families.empty()) face.families = names_with_id(*tables->name, 1);
  if (face.families.empty()) return false;
  face.weight = 400;
  bool italic = false;
  bool oblique = false;
  if (tables->os2) {
    const std::string_view os2 = *tables->os2;
    const auto version = u16_at(os2, 0);
    // The smallest table length for versions 0 to 5. Checking it first puts the fixed offsets 4
    // and 62 inside the table; a shorter table or a higher version leaves the weight at 400 and
    // the slant to the post table.
    static constexpr std::size_t kNeeded[] = {78, 86, 96, 96, 96, 100};
    if (version && *version <= 5 && os2.size() >= kNeeded[*version]) {
      face.weight = static_cast<std::uint16_t>(*u16_at(os2, 4));
      const auto selection = *u16_at(os2, 62);
      italic = (selection & 1u) != 0;
      // Bit 9 means oblique from version 4 on, so it is not consulted for earlier ones.
      oblique = !italic && *version >= 4 && (selection & (1u << 9)) != 0;
    }
  }
  if (!italic && !oblique) {
    const auto angle = tables->post ? u32_at(*tables->post, 4) : std::nullopt;
    italic = !angle || *angle != 0;
  }
  face.italic = italic || oblique;
  return true;
}

std::vector<FontFace> load_database() {
  std::vector<FontFace> faces;
  // A configuration separate from fontconfig's current one, so it is destroyed here once the faces
  // are copied out.
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return faces;
  // An empty pattern matches every font; the object set limits the answer to two properties per
  // font.
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, FC_INDEX, nullptr);
  FcFontSet* set = FcFontList(config, pattern, objects);
  for (int i = 0; set != nullptr && i < set->nfont; ++i) {
    FcPattern* font = set->fonts[i];
    FcChar8* file = nullptr;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) continue;
    FontFace face;
    // The string belongs to the pattern, so it is copied before the set is destroyed.
    face.path = reinterpret_cast<const char*>(file);
    if (!has_font_extension(face.path)) continue;
    int index = 0;
    (void)FcPatternGetInteger(font, FC_INDEX, 0, &index);
    // Named instances of a variable font (high bits of the index) are listed
    // apart; the file's face is enough.
    if ((static_cast<unsigned>(index) >> 16) != 0) continue;
    face.index = static_cast<std::uint32_t>(index) & 0xffffu;
    if (read_face_details(face)) faces.push_back(std::move(face));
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
  // Built once and not assigned again, so the returned reference stays valid until static objects
  // are destroyed at exit.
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
  // unique drops just neighbours, so sorting comes first. Comparison is by byte: "Arial" and
  // "arial" both stay, though font_family_faces treats them as one family.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<InstalledFontFace> font_family_faces(const std::vector<FontFace>& faces,
                                                 std::string_view family) {
  std::vector<InstalledFontFace> found;
  const std::string wanted = ascii_lowered(text::trim(family));
  // Without this, an empty request would match a face with a name that trims to nothing.
  if (wanted.empty()) return found;
  for (const auto& face : faces) {
    bool matches = std::any_of(
        face.families.begin(), face.families.end(),
        [&](const std::string& name) { return ascii_lowered(text::trim(name)) == wanted; });
    // The braces fill members in declaration order: path, weight, italic, index. FontFace orders
    // its members differently.
    if (matches) found.push_back({face.path, face.weight, face.italic, face.index});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const InstalledFontFace& a, const InstalledFontFace& b) {
                     // false sorts before true, so upright 400, upright 700 and italic 400 come
                     // out in that order. The key covers all the fields that == compares, so equal
                     // entries end up adjacent for unique.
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
  // Opens the path stored in the database, not the caller's spelling, though messages quote the
  // caller's. For a collection the bytes are those of the whole file.
  std::ifstream file(face->path, std::ios::binary);
  if (!file) {
    // Saved at once, since formatting the message may change errno.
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
