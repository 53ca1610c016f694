/*
 * Classes the tree of one commit as "heavy" or "light" and picks up the text of its agent guide,
 * reading git objects and not the working directory. profile_project resolves the commit to its
 * tree and lets visit collect paths and a few root files into a Walk, within limits on count and
 * size. decide then works from that Walk alone, while project_context looks the guide up in the
 * tree itself. Heavy is the answer whenever something fails, exceeds a limit or is not recognised.
 */
#include "workflow/stages/project_profile.h"

#include <git2.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>

#include "base/text.h"
#include "git/library/libgit2.h"

namespace quorvel::workflow::stages {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxFiles = 2000;
// 24 MiB, compared in visit with the encoded size, so it admits 18 MiB of raw content in all.
constexpr std::uint64_t kMaxBytes = 25165824;
constexpr std::size_t kMaxContextBytes = 65536;
// Compared with the full path, so only files at these exact places have their text loaded. A name
// that decide reads through root_text or root_json has to be listed here.
constexpr std::array<std::string_view, 6> kKeptRootFiles{
    "package.json", "pyproject.toml", "requirements.txt",
    "setup.py",     "Pipfile",        ".quorvel/sandbox.json"};
constexpr std::array<std::string_view, 4> kLibraryManifests{"pyproject.toml", "requirements.txt",
                                                            "setup.py", "Pipfile"};
// Matched on the last path component, so one of these at any depth makes the project heavy.
constexpr std::array<std::string_view, 8> kHeavyBuildFiles{
    "go.mod",       "pom.xml",          "Makefile",       "Cargo.toml",
    "build.gradle", "build.gradle.kts", "CMakeLists.txt", "pnpm-workspace.yaml"};
constexpr std::array<std::string_view, 6> kHeavyPackages{
    "next", "nuxt", "webpack", "electron", "puppeteer", "@playwright/test"};
// Searched as plain substrings of lowercased text, so entries must be lowercase, and torchvision
// counts through torch.
constexpr std::array<std::string_view, 9> kHeavyLibraries{
    "torch", "tensorflow", "jax", "pyspark", "scipy", "numpy", "pandas", "opencv", "ray["};

using git::library::Blob;
using git::library::Commit;
using git::library::Object;
using git::library::Repository;
using git::library::Tree;

// What visit gathers. A file without kept text maps to none, total sums encoded sizes, and stopped
// means the map is incomplete. The repository is borrowed and must outlive the walk.
struct Walk {
  git_repository* repository;
  std::map<std::string, std::optional<std::string>> files;
  std::uint64_t total = 0;
  bool stopped = false;
};

std::string_view last_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The view points into the blob's own memory, so the text is copied out before the blob goes.
std::optional<std::string> blob_text(git_repository* repository, const git_oid* id) {
  git_blob* raw = nullptr;
  if (git_blob_lookup(&raw, repository, id) != 0) return std::nullopt;
  Blob blob(raw);
  const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                               static_cast<std::size_t>(git_blob_rawsize(blob.get())));
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

// Called by libgit2 for each entry; zero continues, into subtrees as well, and a negative value
// ends the walk. Root is the directory prefix with its slash, such as "src/", and empty at the
// top.
int visit(const char* root, const git_tree_entry* entry, void* payload) {
  auto& walk = *static_cast<Walk*>(payload);
  const git_filemode_t mode = git_tree_entry_filemode(entry);
  if (mode == GIT_FILEMODE_TREE) return 0;
  const std::string name = git_tree_entry_name(entry);
  const std::string path = std::string(root) + name;
  const auto stop = [&] {
    walk.stopped = true;
    return -1;
  };
  if (walk.files.size() >= kMaxFiles) return stop();
  // Symbolic links and submodules end the walk, which makes the project heavy.
  if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE) return stop();
  if (!text::is_valid_utf8(path)) return stop();
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, walk.repository) != 0) return stop();
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  // Reads the object's size without loading its content, so large files cost little to measure.
  const int header = git_odb_read_header(&size, &type, odb, git_tree_entry_id(entry));
  git_odb_free(odb);
  if (header != 0 || size > kMaxBytes) return stop();
  // The length of padded base64: 4 bytes give 4 * (6 / 3) = 8, and an empty file gives 0.
  const std::uint64_t encoded = 4 * ((static_cast<std::uint64_t>(size) + 2) / 3);
  if (walk.total + encoded > kMaxBytes) return stop();
  std::optional<std::string> text;
  if (std::find(kKeptRootFiles.begin(), kKeptRootFiles.end(), path) != kKeptRootFiles.end()) {
    text = blob_text(walk.repository, git_tree_entry_id(entry));
    // A kept file that cannot be read as UTF-8 ends the walk, so decide never mistakes it for an
    // absent one.
    if (!text) return stop();
  }
  walk.total += encoded;
  walk.files.emplace(path, std::move(text));
  return 0;
}

const std::string* root_text(const Walk& walk, std::string_view name) {
  const auto found = walk.files.find(std::string(name));
  return found != walk.files.end() && found->second ? &*found->second : nullptr;
}

// Parsing is told not to throw; broken JSON yields none, just like a missing file.
std::optional<Json> root_json(const Walk& walk, std::string_view name) {
  const std::string* text = root_text(walk, name);
  if (text == nullptr) return std::nullopt;
  Json value = Json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool has_heavy_package(const Json& package) {
  for (const char* member : {"dependencies", "devDependencies"}) {
    const auto found = package.find(member);
    if (found == package.end() || !found->is_object()) continue;
    for (const auto& [name, version] : found->items()) {
      if (name.starts_with("@angular/") ||
          std::find(kHeavyPackages.begin(), kHeavyPackages.end(), name) != kHeavyPackages.end()) {
        return true;
      }
    }
  }
  return false;
}

// Signs of a heavy project are tested first and each one settles the matter. A "light" choice in
// the sandbox file is weighed only at the end, so it cannot overrule them.
std::string decide(const Walk& walk) {
  const std::optional<Json> sandbox = root_json(walk, ".quorvel/sandbox.json");
  const auto chosen = [&]() -> std::string {
    if (!sandbox || !sandbox->is_object() || !sandbox->contains("profile") ||
        !(*sandbox)["profile"].is_string()) {
      return {};
    }
    return (*sandbox)["profile"].get<std::string>();
  }();
  if (chosen == "heavy") return "heavy";
  std::size_t packages = 0;
  for (const auto& [path, text] : walk.files) {
    const std::string_view name = last_part(path);
    if (path.starts_with("src-tauri/") ||
        std::find(kHeavyBuildFiles.begin(), kHeavyBuildFiles.end(), name) !=
            kHeavyBuildFiles.end()) {
      return "heavy";
    }
    if (path.ends_with("package.json")) ++packages;
  }
  // A root package.json plus web/package.json makes two, which is taken as heavy.
  if (packages > 1) return "heavy";
  const std::optional<Json> package = root_json(walk, "package.json");
  const bool package_object = package && package->is_object();
  if (package_object && ((package->contains("workspaces") && !(*package)["workspaces"].is_null()) ||
                         has_heavy_package(*package))) {
    return "heavy";
  }
  bool manifest = false;
  for (std::string_view name : kLibraryManifests) {
    const std::string* text = root_text(walk, name);
    if (text == nullptr) continue;
    // The presence of the file is enough, even when it is empty.
    manifest = true;
    std::string lowered = *text;
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view word : kHeavyLibraries) {
      if (lowered.find(word) != std::string::npos) return "heavy";
    }
  }
  // Light needs positive evidence. A tree holding just a README is heavy, unless the sandbox file
  // chooses light.
  if (package_object || manifest || chosen == "light") return "light";
  return "heavy";
}

// Null when neither guide has text; none when the one found cannot be used.
std::optional<Json> project_context(git_repository* repository, git_tree* tree) {
  // The first guide with text wins. A missing or blank AGENTS.md passes the turn to CLAUDE.md, but
  // one that is too large, not a regular file or not UTF-8 ends the search.
  for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
    const git_tree_entry* entry = git_tree_entry_byname(tree, name);
    if (entry == nullptr) continue;
    const git_filemode_t mode = git_tree_entry_filemode(entry);
    if (mode != GIT_FILEMODE_BLOB && mode != GIT_FILEMODE_BLOB_EXECUTABLE) return std::nullopt;
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, repository, git_tree_entry_id(entry)) != 0) return std::nullopt;
    Blob blob(raw);
    if (git_blob_rawsize(blob.get()) > static_cast<git_object_size_t>(kMaxContextBytes))
      return std::nullopt;
    const std::string_view bytes(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                 static_cast<std::size_t>(git_blob_rawsize(blob.get())));
    if (!text::is_valid_utf8(bytes)) return std::nullopt;
    // Trimming only tests for blankness; the text is returned with its whitespace intact.
    if (!text::trim(bytes).empty()) return Json{{"file", name}, {"text", std::string(bytes)}};
  }
  return Json(nullptr);
}

}  // namespace

ProjectProfile profile_project(const std::filesystem::path& repository_path,
                               std::string_view commit_id) {
  const ProjectProfile heavy{"heavy", std::nullopt};
  git::library::init_library();
  git_repository* raw_repository = nullptr;
  if (git_repository_open(&raw_repository, repository_path.c_str()) != 0) return heavy;
  Repository repository(raw_repository);
  git_oid id;
  const std::string commit_text(commit_id);
  // Takes only a full-length hexadecimal id; abbreviations and branch names give heavy. The length
  // is tested before the string is parsed.
  if (commit_text.size() != GIT_OID_HEXSZ || git_oid_fromstr(&id, commit_text.c_str()) != 0)
    return heavy;
  git_commit* raw_commit = nullptr;
  if (git_commit_lookup(&raw_commit, repository.get(), &id) != 0) return heavy;
  Commit commit(raw_commit);
  git_tree* raw_tree = nullptr;
  if (git_commit_tree(&raw_tree, commit.get()) != 0) return heavy;
  Tree tree(raw_tree);

  Walk walk{repository.get(), {}, 0, false};
  // An early end is read from walk.stopped, which visit sets before returning its negative value.
  git_tree_walk(tree.get(), GIT_TREEWALK_PRE, visit, &walk);
  ProjectProfile result;
  result.profile = walk.stopped ? "heavy" : decide(walk);
  // Read even when the walk stopped, so a heavy project can still carry its guide.
  result.project_context = project_context(repository.get(), tree.get());
  return result;
}

}  // namespace quorvel::workflow::stages
