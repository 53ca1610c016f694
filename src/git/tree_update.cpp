#include "git/tree_update.h"

#include <fmt/format.h>
#include <git2/sys/odb_backend.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "git/object_pack.h"

namespace quorvel::git {
namespace {

// The changes under one folder: its own files by name, its folders below.
struct ChangedFolder {
  std::map<std::string, const TreeChange*, std::less<>> files;
  std::map<std::string, ChangedFolder, std::less<>> folders;
};

using Entry = TreeEntry;

// git's order: by name, a folder's name compared as if "/" followed it.
bool before(const Entry& a, const Entry& b) {
  const std::size_t common = std::min(a.name.size(), b.name.size());
  if (const int order = std::memcmp(a.name.data(), b.name.data(), common); order != 0)
    return order < 0;
  const auto next = [common](const Entry& entry) -> unsigned char {
    if (entry.name.size() > common) return static_cast<unsigned char>(entry.name[common]);
    return entry.mode == GIT_FILEMODE_TREE ? '/' : '\0';
  };
  return next(a) < next(b);
}

void append_mode(std::string& out, std::uint32_t mode) {
  switch (mode) {
    case GIT_FILEMODE_BLOB:
      out += "100644";
      break;
    case GIT_FILEMODE_BLOB_EXECUTABLE:
      out += "100755";
      break;
    case GIT_FILEMODE_TREE:
      out += "40000";
      break;
    default:
      fmt::format_to(std::back_inserter(out), "{:o}", mode);
  }
}

// The id git gives a tree of these entries.
bool tree_id(std::string_view content, git_oid& id) {
  const std::string header = fmt::format("tree {}", content.size());
  return sha1_of({std::string_view(header.data(), header.size() + 1), content}, id.id);
}

class Updater {
 public:
  Updater(TreeCache& trees, const TreeWriter& write) : trees_(trees), write_(write) {}

  // The folder's new tree, none for an emptied one; `failed` otherwise.
  std::optional<git_oid> rewrite(const ChangedFolder& folder, const git_oid* base) {
    const std::vector<Entry>* held_entries = base ? trees_.entries(*base) : nullptr;
    if (base && !held_entries) return fail();
    std::vector<Entry> entries;
    entries.reserve((held_entries ? held_entries->size() : 0) + folder.files.size() +
                    folder.folders.size());
    if (held_entries) entries.assign(held_entries->begin(), held_entries->end());
    bool added = false;
    const auto held = [&](std::string_view name) {
      return std::find_if(entries.begin(), entries.end(),
                          [&](const Entry& entry) { return entry.name == name; });
    };
    for (const auto& [name, change] : folder.files) {
      const auto at = held(name);
      if (at != entries.end() && at->mode == GIT_FILEMODE_TREE) return fail();
      if (change->remove) {
        if (at != entries.end()) entries.erase(at);
      } else if (at != entries.end()) {
        *at = {name, static_cast<std::uint32_t>(change->mode), change->id};
      } else {
        entries.push_back({name, static_cast<std::uint32_t>(change->mode), change->id});
        added = true;
      }
    }
    for (const auto& [name, below] : folder.folders) {
      auto at = held(name);
      if (at != entries.end() && at->mode != GIT_FILEMODE_TREE) return fail();
      const std::optional<git_oid> held_tree =
          at != entries.end() ? std::optional(at->id) : std::nullopt;
      const auto made = rewrite(below, held_tree ? &*held_tree : nullptr);
      if (failed_) return std::nullopt;
      if (made && at != entries.end()) {
        at->id = *made;
      } else if (made) {
        entries.push_back({name, GIT_FILEMODE_TREE, *made});
        added = true;
      } else if (at != entries.end()) {
        entries.erase(at);
      }
    }
    if (entries.empty()) return std::nullopt;
    // The base's entries are in git's order already.
    if (added) std::sort(entries.begin(), entries.end(), before);
    return write(entries, base);
  }

  // The tree of no entries, which the top folder is when all is removed.
  std::optional<git_oid> write_empty() { return write({}, nullptr); }
  bool failed() const { return failed_; }

 private:
  std::optional<git_oid> fail() {
    failed_ = true;
    return std::nullopt;
  }

  std::optional<git_oid> write(const std::vector<Entry>& entries, const git_oid* base) {
    std::string content;
    content.reserve(entries.size() * 48);
    for (const Entry& entry : entries) {
      append_mode(content, entry.mode);
      content.push_back(' ');
      content.append(entry.name);
      content.push_back('\0');
      content.append(reinterpret_cast<const char*>(entry.id.id), GIT_OID_RAWSZ);
    }
    git_oid id{};
    if (!tree_id(content, id)) return fail();
    // The folder as it was: stored already.
    if (base && git_oid_equal(&id, base)) return id;
    if (!write_(content, id)) return fail();
    return id;
  }

  TreeCache& trees_;
  const TreeWriter& write_;
  bool failed_ = false;
};

}  // namespace

TreeCache::~TreeCache() { git_odb_free(odb_); }

// The object from the first store that holds it, as the database would
// give it but unhashed; when none does (a pack made since), through the
// database, which looks for new packs.
std::optional<std::string> TreeCache::read(const git_oid& id) {
  if (!odb_ && git_repository_odb(&odb_, repository_) < 0) return std::nullopt;
  for (std::size_t i = 0; i < git_odb_num_backends(odb_); ++i) {
    git_odb_backend* store = nullptr;
    if (git_odb_get_backend(&store, odb_, i) < 0 || !store->read) continue;
    void* data = nullptr;
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    const int got = store->read(&data, &size, &type, store, &id);
    if (got == GIT_ENOTFOUND || got == GIT_PASSTHROUGH) continue;
    if (got < 0) return std::nullopt;
    std::string content(static_cast<const char*>(data), size);
    git_odb_backend_data_free(store, data);
    if (type != GIT_OBJECT_TREE) return std::nullopt;
    return content;
  }
  git_odb_object* object = nullptr;
  if (git_odb_read(&object, odb_, &id) < 0) return std::nullopt;
  const std::unique_ptr<git_odb_object, decltype(&git_odb_object_free)> owned(object,
                                                                              git_odb_object_free);
  if (git_odb_object_type(object) != GIT_OBJECT_TREE) return std::nullopt;
  return std::string(static_cast<const char*>(git_odb_object_data(object)),
                     git_odb_object_size(object));
}

const std::vector<TreeEntry>* TreeCache::entries(const git_oid& id) {
  if (const auto found = trees_.find(id); found != trees_.end()) return &found->second.entries;
  auto content = read(id);
  if (!content) return nullptr;
  Tree& tree = trees_[id];
  tree.content = std::move(*content);
  // Each entry: its mode in octal, a space, its name, a NUL, its id.
  std::string_view rest = tree.content;
  while (!rest.empty()) {
    TreeEntry entry;
    std::size_t at = 0;
    for (; at < rest.size() && rest[at] >= '0' && rest[at] <= '7'; ++at)
      entry.mode = entry.mode * 8 + static_cast<std::uint32_t>(rest[at] - '0');
    const std::size_t end = rest.find('\0', at);
    if (at == 0 || at >= rest.size() || rest[at] != ' ' || end == std::string_view::npos ||
        end == at + 1 || rest.size() - end - 1 < GIT_OID_RAWSZ) {
      trees_.erase(id);
      return nullptr;
    }
    entry.name = rest.substr(at + 1, end - at - 1);
    std::memcpy(entry.id.id, rest.data() + end + 1, GIT_OID_RAWSZ);
    tree.entries.push_back(entry);
    rest.remove_prefix(end + 1 + GIT_OID_RAWSZ);
  }
  return &tree.entries;
}

const TreeEntry* TreeCache::entry_by_path(const git_oid& top, std::string_view path, bool& failed) {
  // A tree's entries are in git's order, where a folder's name sorts as if
  // "/" followed it, so the name is sought where a file and where a folder
  // of that name would stand; only a name found at neither is looked for
  // entry by entry, which also finds it in a tree out of that order.
  const auto named = [](const std::vector<TreeEntry>& entries,
                        std::string_view name) -> const TreeEntry* {
    for (const std::uint32_t mode :
         {std::uint32_t{GIT_FILEMODE_BLOB}, std::uint32_t{GIT_FILEMODE_TREE}}) {
      const auto at = std::lower_bound(entries.begin(), entries.end(), Entry{name, mode}, before);
      if (at != entries.end() && at->name == name) return &*at;
    }
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const TreeEntry& entry) { return entry.name == name; });
    return found == entries.end() ? nullptr : &*found;
  };
  const std::vector<TreeEntry>* folder = entries(top);
  while (folder) {
    const auto slash = path.find('/');
    if (slash == std::string_view::npos) return named(*folder, path);
    const TreeEntry* entry = named(*folder, path.substr(0, slash));
    if (!entry || !entry->is_tree()) return nullptr;
    folder = entries(entry->id);
    path.remove_prefix(slash + 1);
  }
  failed = true;
  return nullptr;
}

std::optional<git_oid> updated_tree(git_repository* repository, git_tree* base,
                                    std::span<const TreeChange> changes, const TreeWriter& write,
                                    TreeCache* trees) {
  ChangedFolder top;
  for (const TreeChange& change : changes) {
    ChangedFolder* folder = &top;
    std::string_view rest = change.path;
    for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
      if (slash == 0) return std::nullopt;
      folder = &folder->folders[std::string(rest.substr(0, slash))];
      rest.remove_prefix(slash + 1);
    }
    if (rest.empty()) return std::nullopt;
    folder->files[std::string(rest)] = &change;
  }
  std::optional<TreeCache> own_trees;
  if (!trees) trees = &own_trees.emplace(repository);
  Updater updater(*trees, write);
  const auto made = updater.rewrite(top, git_tree_id(base));
  if (updater.failed()) return std::nullopt;
  if (made) return made;
  const auto empty = updater.write_empty();
  if (updater.failed()) return std::nullopt;
  return empty;
}

}  // namespace quorvel::git
