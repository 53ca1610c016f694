/*
 * Reads a store's file whole, bytes unchanged, and recognises record files by name; an existing
 * empty file gives an empty string, not none.
 */
#include "issue_tasks/store_files.h"

#include <fstream>
#include <sstream>

namespace quorvel::issue_tasks {

std::optional<std::string> read_store_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return text.str();
}

bool is_record_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // "a.json" passes; ".json", "a.JSON" and "a.json.tmp" do not.
  return dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "json";
}

}  // namespace quorvel::issue_tasks
