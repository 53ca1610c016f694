// The fonts installed on this machine, in the files fontconfig finds: one
// face per entry (file, index in a collection, family names, weight, style),
// TrueType and OpenType files and collections only. Names, weight and style
// come from the face's own tables (its typographic family, else its family;
// OS/2 and post), not from fontconfig's merged names. The process's database
// is loaded on first use and never refreshed; a font installed later shows
// after a restart.
//
// Threads: any; the first caller loads the database, others wait for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace quorvel::desktop {

struct FontFace {
  std::string path;
  std::uint32_t index = 0;
  std::vector<std::string> families;
  std::uint16_t weight = 400;
  bool italic = false;  // italic or oblique
};

// One face as the interface receives it.
struct InstalledFontFace {
  std::string path;
  std::uint16_t weight = 400;
  bool italic = false;
  std::uint32_t index = 0;
  friend bool operator==(const InstalledFontFace&, const InstalledFontFace&) = default;
};
constexpr auto json_schema(json::For<InstalledFontFace>) {
  return json::record<InstalledFontFace>("InstalledFontFace",
                                         json::required("path", &InstalledFontFace::path),
                                         json::required("weight", &InstalledFontFace::weight),
                                         json::required("italic", &InstalledFontFace::italic),
                                         json::required("index", &InstalledFontFace::index));
}

// The process's database, loaded from fontconfig's configuration (which
// FONTCONFIG_FILE may name) on the first call.
const std::vector<FontFace>& installed_font_database();

// The family names for a picker: trimmed, without hidden (".") names or
// names that could break out of a CSS font-family, sorted, no duplicates.
std::vector<std::string> font_family_names(const std::vector<FontFace>& faces);
// The faces of `family` (trimmed, ASCII case ignored): upright first, then
// by weight, path and index, without repeats.
std::vector<InstalledFontFace> font_family_faces(const std::vector<FontFace>& faces,
                                                 std::string_view family);
// The bytes of `path` when it is a file of the database, compared component
// by component; any other path is refused without being read.
Result<std::string> read_font_file(const std::vector<FontFace>& faces, std::string_view path);

}  // namespace quorvel::desktop
