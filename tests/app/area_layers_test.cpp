// The layering of docs/architecture.md holds in the sources: a file of an
// area includes headers of its own line of the map or of lines above it,
// never of one below, and every folder of src/ is on the map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_dir.h"

namespace quorvel::app {
namespace {

// Each folder the map names ("src/session/sandbox"), with the number of its
// line: a folder may include its own line's folders and those above.
using LayerMap = std::map<std::string, int, std::less<>>;

// The map is the first fenced block; a line that starts at the margin names
// one or more folders before its description.
LayerMap read_layer_map(std::string_view doc) {
  LayerMap layers;
  const auto open = doc.find("```");
  if (open == std::string_view::npos) return layers;
  const auto body = doc.find('\n', open);
  const auto close = doc.find("```", body);
  std::istringstream lines(std::string(doc.substr(body + 1, close - body - 1)));
  int rank = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("src/")) continue;
    ++rank;
    std::istringstream words(line);
    for (std::string word; words >> word && word.starts_with("src/");) {
      while (!word.empty() && (word.back() == '/' || word.back() == ',')) word.pop_back();
      layers.emplace(word, rank);
    }
  }
  return layers;
}

// The innermost folder of the map that holds `path`; none outside the map.
std::optional<std::string> area_of(const LayerMap& layers, std::filesystem::path path) {
  for (path = path.parent_path(); !path.empty() && path != "src"; path = path.parent_path())
    if (layers.contains(path.generic_string())) return path.generic_string();
  return std::nullopt;
}

struct SourceFile {
  std::string path;  // from the repository's root: "src/session/session_manager.cpp"
  std::string text;
};

// The quoted includes of a file, as written ("session/session_manager.h").
std::vector<std::string> quoted_includes(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::string_view rest = line;
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
      rest.remove_prefix(1);
    if (!rest.starts_with("#include \"")) continue;
    rest.remove_prefix(std::string_view("#include \"").size());
    found.emplace_back(rest.substr(0, rest.find('"')));
  }
  return found;
}

// One line per fault: an include of a folder below the file's own, or a file
// in a folder the map does not name.
std::vector<std::string> layering_faults(const LayerMap& layers,
                                         const std::vector<SourceFile>& files) {
  std::vector<std::string> faults;
  for (const auto& file : files) {
    const auto area = area_of(layers, file.path);
    if (!area) {
      faults.push_back(file.path + " is in a folder docs/architecture.md does not name");
      continue;
    }
    for (const auto& include : quoted_includes(file.text)) {
      // Headers beside the file or generated ones lie in no folder of the map.
      const auto included = area_of(layers, "src/" + include);
      if (!included || layers.find(*included)->second <= layers.find(*area)->second) continue;
      faults.push_back(file.path + " includes " + include + ", but " + *included + " sits below " +
                       *area + " in docs/architecture.md");
    }
  }
  return faults;
}

// Every header and source below src/, but the executable's main.cpp beside them.
std::vector<SourceFile> read_sources(const std::filesystem::path& root) {
  std::vector<SourceFile> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "src")) {
    const auto& path = entry.path();
    if (!entry.is_regular_file() || (path.extension() != ".h" && path.extension() != ".cpp"))
      continue;
    if (path.parent_path() == root / "src") continue;
    files.push_back({std::filesystem::relative(path, root).generic_string(),
                     quorvel::testing::read_file(path)});
  }
  std::sort(files.begin(), files.end(),
            [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  return files;
}

TEST(AreaLayers, NoFileOfTheSourcesIncludesAnAreaBelowItsOwn) {
  const auto root = quorvel::testing::source_dir();
  const auto layers = read_layer_map(quorvel::testing::read_file(root / "docs/architecture.md"));
  const auto files = read_sources(root);
  // A map or a tree that was not read would pass for nothing.
  ASSERT_GT(layers.size(), 30u);
  ASSERT_GT(files.size(), 500u);
  EXPECT_EQ(layering_faults(layers, files), std::vector<std::string>{});
}

// The rules on a small map: lines above, one line with two folders, a nested
// folder placed above its parent, and a folder the map leaves out.
TEST(AreaLayers, AnIncludeOfALowerLineOrAnUnnamedFolderIsAFault) {
  const auto layers = read_layer_map(
      "# Notes\n\n```\n"
      "src/base/              the ground\n"
      "src/config/ src/terminal/\n"
      "                       two areas on one line (src/session/ named in passing)\n"
      "src/sandbox/           sandboxes\n"
      "src/session/           the session manager\n"
      "src/session/sandbox/, src/app/\n"
      "```\n\n```\nsrc/later/ not the map\n```\n");
  ASSERT_EQ(layers, (LayerMap{{"src/base", 1},
                              {"src/config", 2},
                              {"src/terminal", 2},
                              {"src/sandbox", 3},
                              {"src/session", 4},
                              {"src/session/sandbox", 5},
                              {"src/app", 5}}));
  struct Case {
    std::string path;
    std::string text;
    std::vector<std::string> faults;
  };
  const std::vector<Case> cases{
      {"src/session/sandbox/actions/a.cpp",
       "#include \"session/session_manager.h\"\n#include \"sandbox/store/s.h\"\n",
       {}},
      {"src/config/c.cpp", "  #include \"terminal/t.h\"\n#include \"base/b.h\"\n", {}},
      {"src/terminal/t.cpp",
       "#include \"config/c.h\"\n#include \"beside.h\"\n#include <map>\n",
       {}},
      {"src/sandbox/actions/a.cpp",
       "#include \"sandbox/actions/a.h\"\n#include \"session/session_manager.h\"\n",
       {"src/sandbox/actions/a.cpp includes session/session_manager.h, but src/session sits below "
        "src/sandbox in docs/architecture.md"}},
      {"src/session/s.h",
       "#include \"session/sandbox/v.h\"\n",
       {"src/session/s.h includes session/sandbox/v.h, but src/session/sandbox sits below "
        "src/session in docs/architecture.md"}},
      {"src/base/b.h", "// #include \"app/a.h\" in a comment\n", {}},
      {"src/later/l.cpp",
       "",
       {"src/later/l.cpp is in a folder docs/architecture.md does not name"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(layering_faults(layers, {{c.path, c.text}}), c.faults) << c.path;
}

}  // namespace
}  // namespace quorvel::app
