// The merge tool's core for the page's merge test: what the core says of a
// conflicted file and of a result, through its own code.
//
//   merge_probe documents < {"cwd": ..., "paths": [...]}
//     -> [{"path", "result", "ours", "base", "theirs", "markerSize", "markerLines"} or
//         {"path", "error"}]  (the files read several at once)
//   merge_probe judge < [{"worktree", "markerLines", "result", "size"}, ...]
//     -> [true when the resolve would refuse the result, ...]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "git/merge/conflict_files.h"
#include "git/merge/marker_lines.h"

namespace {

using namespace quorvel;
using Json = nlohmann::ordered_json;

Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json documents(const Json& request) {
  const auto workspace = git::open_git_workspace(request["cwd"].get<std::string>());
  if (!workspace) return Json{{"error", workspace.error().chain()}};
  const auto state = git::read_merge_state(*workspace);
  if (!state) return Json{{"error", state.error().chain()}};
  const auto paths = request["paths"].get<std::vector<std::string>>();
  std::vector<Json> answers(paths.size());
  std::atomic<std::size_t> next = 0;
  const auto work = [&] {
    for (auto i = next++; i < paths.size(); i = next++) {
      const auto conflict =
          std::ranges::find(state->conflicts, paths[i], &git::MergeConflict::path);
      if (conflict == state->conflicts.end()) {
        answers[i] = {{"path", paths[i]}, {"error", "not conflicted"}};
        continue;
      }
      const auto file = git::load_conflict_file(*workspace, *conflict);
      if (!file) {
        answers[i] = {{"path", paths[i]}, {"error", file.error().chain()}};
        continue;
      }
      answers[i] = {{"path", file->path},
                    {"result", file->worktree},
                    {"ours", optional_text(file->ours)},
                    {"base", optional_text(file->base)},
                    {"theirs", optional_text(file->theirs)},
                    {"markerSize", file->marker_size},
                    {"markerLines", file->marker_lines}};
    }
  };
  std::vector<std::jthread> workers;
  const auto count = std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, 6);
  for (unsigned i = 0; i < count; ++i) workers.emplace_back(work);
  workers.clear();
  return Json(answers);
}

Json judge(const Json& request) {
  Json answers = Json::array();
  for (const auto& row : request) {
    answers.push_back(git::markers_left(
        row["worktree"].get<std::string>(), row["markerLines"].get<std::vector<std::size_t>>(),
        row["result"].get<std::string>(), row["size"].get<std::size_t>()));
  }
  return answers;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string input((std::istreambuf_iterator<char>(std::cin)), {});
  const auto request = Json::parse(input);
  if (mode == "documents") {
    std::cout << documents(request).dump() << "\n";
  } else if (mode == "judge") {
    std::cout << judge(request).dump() << "\n";
  } else {
    std::fputs("usage: merge_probe documents|judge < request.json\n", stderr);
    return 2;
  }
  return 0;
}
