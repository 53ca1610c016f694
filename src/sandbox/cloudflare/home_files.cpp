/*
 * Builds the set of files that a cloud start carries as its home, and gives it the forms it
 * travels in. assemble_home_files gathers the gate script, agent files and skills from its sources
 * into one map from path to file, then checks and measures it. The other functions derive from
 * such a map its JSON form, the skill names it carries, a hash, or the gzip bundle that
 * upload_home_bundle sends. The map holds contents as base64 text.
 */
#include "sandbox/cloudflare/home_files.h"

#include <fmt/format.h>
#include <zlib.h>

#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/http/status_text.h"
#include "sandbox/cloudflare/cloud_request.h"
#include "sandbox/cloudflare/cloud_waits.h"
#include "sandbox/skills/skill_files.h"
#include "sandbox/workspace/transfer_limits.h"

namespace quorvel::sandbox {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kSkillsPrefix = ".agents/skills/";
constexpr std::string_view kSkillFile = "/SKILL.md";

}  // namespace

// The contents are stored as base64 and the file is not executable. Callers that set the key
// themselves pass an empty path and take only the second half of the pair.
FileTree::value_type text_file(std::string path, std::string_view text) {
  return {std::move(path), File{hash::base64_encode(text), false}};
}

Result<FileTree> assemble_home_files(const HomeSources& sources, std::string_view project,
                                     const std::optional<std::string>& workflow_key) {
  FileTree fixed;
  std::set<std::string> kept;
  fixed.insert_or_assign(std::string(kGateScriptPath), text_file("", sources.gate_script).second);
  if (sources.workflows) {
    for (const auto& workflow : QV_TRY(sources.workflows(project))) {
      for (const auto& [name, text] : workflow.agent_files)
        fixed.insert_or_assign(".quorvel/orchestration/agents/" + name, text_file("", text).second);
      // A workflow named review gives .agents/skills/quorvel-review/SKILL.md and the kept name
      // quorvel-review. Agent files are taken from every workflow, this skill only from the one
      // asked for.
      if (workflow_key && *workflow_key == workflow.key) {
        const auto skill = "quorvel-" + workflow.name;
        fixed.insert_or_assign(std::string(kSkillsPrefix) + skill + std::string(kSkillFile),
                               text_file("", workflow.skill_text).second);
        kept.insert(skill);
      }
    }
  }
  FileTree map;
  if (sources.skill_files) map = QV_TRY(sources.skill_files(project, fixed, kept));
  // Put in after the skill source's files, so that a fixed file wins where both have the same
  // path.
  for (auto& [path, file] : fixed) map.insert_or_assign(path, file);
  if (!map.contains(std::string(kWorkspaceIndexSkillPath)) &&
      !sources.workspace_index_skill.empty())
    map.insert(text_file(std::string(kWorkspaceIndexSkillPath), sources.workspace_index_skill));
  QV_TRY_VOID(validate_transfer_files(map));
  const auto travel = home_travel_size(map);
  // The 24 in the sentence is a literal of its own, so a change of kLongestHomeTravel has to be
  // made there too.
  if (travel > kLongestHomeTravel)
    return fail(
        fmt::format("The skills bundle is {:.1f} MiB as it travels, and a cloud start carries at "
                    "most {} MiB (the "
                    "Durable Object RPC limit is 32 MiB). Choose fewer skills for this project in "
                    "Repo Settings.",
                    static_cast<double>(travel) / 1'048'576.0, 24));
  return map;
}

std::size_t home_travel_size(const FileTree& map) {
  std::size_t size = 0;
  // Counts the base64 text, which is a third longer than the contents: 300 bytes at a 20-character
  // path count 400 + 20 = 420.
  for (const auto& [path, file] : map) size += path.size() + file.data.size();
  return size;
}

std::set<std::string> carried_skill_names(const FileTree& map) {
  std::set<std::string> names;
  for (const auto& [path, file] : map) {
    std::string_view rest = path;
    if (!rest.starts_with(kSkillsPrefix) || !rest.ends_with(kSkillFile)) continue;
    rest.remove_prefix(kSkillsPrefix.size());
    rest.remove_suffix(kSkillFile.size());
    // From .agents/skills/pdf/SKILL.md the name pdf is left; the deeper
    // .agents/skills/a/b/SKILL.md leaves a/b and is passed over.
    if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
    auto bytes = hash::base64_decode(file.data);
    std::string text = bytes && text::is_valid_utf8(*bytes) ? *bytes : std::string();
    names.insert(skill_name_from_frontmatter(rest, text));
  }
  return names;
}

Json file_map_to_json(const FileTree& map) {
  auto home = Json::object();
  for (const auto& [path, file] : map)
    home[path] = Json{{"data", file.data}, {"executable", file.executable}};
  return home;
}

// Taken over the uncompressed manifest, so the compression settings have no effect on it.
std::string home_hash(const FileTree& map) { return hash::sha256_hex(snapshot_manifest(map)); }

Result<std::string> gzip_setup_bundle(std::string_view manifest) {
  z_stream stream{};
  // Window bits of 15 plus 16 ask zlib for a gzip wrapper instead of its own format.
  if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("The setup bundle could not be compressed");
  gz_header header{};
  // 255 stands for an unknown system in the gzip format, and the zeroed header has no time, so
  // neither the platform nor the moment shows in the bytes.
  header.os = 255;
  deflateSetHeader(&stream, &header);
  std::string out;
  out.resize(deflateBound(&stream, static_cast<uLong>(manifest.size())));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(manifest.data()));
  stream.avail_in = static_cast<uInt>(manifest.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&stream, Z_FINISH);
  const auto written = stream.total_out;
  deflateEnd(&stream);
  if (done != Z_STREAM_END) return fail("The setup bundle could not be compressed");
  out.resize(written);
  if (out.size() > kLongestSetupBundle) return fail(std::string(kBundleTooLarge));
  return out;
}

// The caller gets no result: each failure ends in a warning. The map has to be the one the hash
// was taken from, since nothing here compares them.
void upload_home_bundle(const CloudSandboxClient& client, std::string_view project_key,
                        std::string_view hash, const FileTree& map) {
  const auto manifest = snapshot_manifest(map);
  auto compressed = gzip_setup_bundle(manifest);
  if (!compressed) {
    log::warn(kCloudflareLogTarget,
              "setup bundle: compression limit reached; later starts send the home inline");
    return;
  }
  auto request = workspace_key_request(
      client, "PUT", fmt::format("/v1/projects/{}/home-bundles/{}", project_key, hash));
  // prepare_cloud_request would write a JSON body, so this request gets its type, time limit and
  // body by hand.
  request.headers.emplace_back("content-type", "application/gzip");
  request.time_limit = std::chrono::seconds(120);
  request.body = *compressed;
  // Only the status is read: an error page of any length is not a lost answer.
  request.keep_status_of_unread_body = true;
  auto answer = exchange_with_cloud(client, request);
  if (!answer) {
    log::warn(kCloudflareLogTarget, "setup bundle: {}; later starts send the home inline",
              answer.error().chain());
    return;
  }
  if (answer->status < 200 || answer->status > 299) {
    log::warn(kCloudflareLogTarget,
              "setup bundle: The cloud setup bundle could not be uploaded ({}); later starts send "
              "the home inline",
              http::status_with_phrase(answer->status));
    return;
  }
  log::info(kCloudflareLogTarget,
            "setup bundle: uploaded {} compressed bytes from {} manifest bytes ({})",
            compressed->size(), manifest.size(), hash);
}

}  // namespace quorvel::sandbox
