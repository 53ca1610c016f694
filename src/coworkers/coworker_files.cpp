/*
 * Makes the coworkers folder on demand and reads JSON files without failing, so a caller cannot
 * tell a missing file from a broken one.
 */
#include "coworkers/coworker_files.h"

#include <fstream>
#include <sstream>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"

namespace quorvel::coworkers {

Result<std::filesystem::path> coworkers_folder() {
  const auto folder = QV_TRY(app_data_dir()) / "coworkers";
  QV_TRY_VOID(create_private_dirs(folder));
  return folder;
}

std::optional<nlohmann::json> read_coworker_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  // With exceptions off, bad text, an empty file included, gives a discarded value.
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace quorvel::coworkers
