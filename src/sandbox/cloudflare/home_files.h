// The agent's home in a cloud task: the files a task needs outside its
// project (the workflow gate script, the named agents and the skill of the
// session's workflow, the user's chosen skills, the workspace-index skill),
// checked against the transfer limits and named by the SHA-256 of their
// manifest. It travels inline in a start, or as a gzip setup bundle
// uploaded once so later starts can name it by hash.
//
// Threads: any; assembling reads skills and uploading blocks for its request.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "sandbox/cloudflare/cloud_client.h"
#include "sandbox/store/file_tree.h"

namespace quorvel::sandbox {

inline constexpr std::string_view kGateScriptPath = ".quorvel/orchestration/gate.py";
inline constexpr std::string_view kWorkspaceIndexSkillPath =
    ".agents/skills/workspace-index/SKILL.md";
inline constexpr std::size_t kLongestHomeTravel = 25'165'824;
inline constexpr std::size_t kLongestSetupBundle = 8'388'608;
inline constexpr std::string_view kBundleTooLarge =
    "The compressed setup bundle exceeds the cloud transfer limit";

// What the layers above give the home: fixed texts and the workflows in
// force. Each callback may be empty (nothing of its kind).
struct HomeSources {
  std::string gate_script;
  std::string workspace_index_skill;
  struct Workflow {
    std::string key;  // "{provider}/{model}" that selects its skill
    std::string name;
    std::vector<std::pair<std::string, std::string>> agent_files;  // name, text
    std::string skill_text;
  };
  std::function<Result<std::vector<Workflow>>(std::string_view project)> workflows;
  // The chosen user skills' files under ".agents/skills/{name}/", leaving
  // out generated skills not in `kept`.
  std::function<Result<FileTree>(std::string_view project, const FileTree& home,
                                 const std::set<std::string>& kept)>
      skill_files;
};

FileTree::value_type text_file(std::string path, std::string_view text);

// The checked home for the project and the session's workflow key.
Result<FileTree> assemble_home_files(const HomeSources& sources, std::string_view project,
                                     const std::optional<std::string>& workflow_key);

// Sum of each path's bytes and its base64 text.
std::size_t home_travel_size(const FileTree& map);

// The names of the skills a home carries: each ".agents/skills/{dir}/SKILL.md"
// (one folder deep) by its front matter's "name", else the folder.
std::set<std::string> carried_skill_names(const FileTree& map);

// {"path": {"data", "executable"}, ...}, as the manifest.
nlohmann::ordered_json file_map_to_json(const FileTree& map);

// Lower-case hex SHA-256 of the manifest.
std::string home_hash(const FileTree& map);

// RFC 1952 with no name or time, OS 255, deflate level 6; past 8 MiB an error.
Result<std::string> gzip_setup_bundle(std::string_view manifest);

// PUT "/v1/projects/{key}/home-bundles/{hash}"; its outcome only logged.
void upload_home_bundle(const CloudSandboxClient& client, std::string_view project_key,
                        std::string_view hash, const FileTree& map);

}  // namespace quorvel::sandbox
