// embed_assets <built interface folder> <output .cpp>
//
// Writes the generated asset tables; leaves the output untouched when its
// contents would not change, so an unchanged interface costs no recompile.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "asset_bundle.h"

namespace {

std::string read_existing(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  if (in) out << in.rdbuf();
  return std::move(out).str();
}

int fail_with(const std::string& message) {
  fmt::print(stderr, "embed_assets: {}\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail_with("usage: embed_assets <built interface folder> <output.cpp>");
  std::filesystem::path folder = argv[1];
  std::filesystem::path output = argv[2];
  if (!std::filesystem::is_regular_file(folder / "index.html")) {
    return fail_with(
        fmt::format("{} has no index.html; build the interface first.", folder.string()));
  }
  auto bundle = quorvel::embed::collect_assets(folder);
  if (!bundle) return fail_with(bundle.error().chain());
  std::string source = quorvel::embed::generate_source(*bundle);
  if (read_existing(output) == source) return 0;

  // Written beside the target and renamed, so an interrupted run never
  // leaves half a source file behind.
  auto temporary = output;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << source;
    if (!out.flush()) return fail_with(fmt::format("could not write {}", temporary.string()));
  }
  std::error_code error;
  std::filesystem::rename(temporary, output, error);
  if (error)
    return fail_with(fmt::format("could not write {}: {}", output.string(), error.message()));
  return 0;
}
