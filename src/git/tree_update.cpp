#include "git/tree_update.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

namespace quorvel::git {
namespace {

// The changes under one folder: its own files by name, its folders below.
struct ChangedFolder {
  std::map<std::string, const TreeChange*, std::less<>> files;
  std::map<std::string, ChangedFolder, std::less<>> folders;
};

struct Entry {
  std::string_view name;  // in the base tree or the change
  std::uint32_t mode = 0;
  git_oid id{};
};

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

class Updater {
 public:
  Updater(git_repository* repository, const TreeWriter& write)
      : repository_(repository), write_(write) {}

  // The folder's new tree, none for an emptied one; `failed` otherwise.
  std::optional<git_oid> rewrite(const ChangedFolder& folder, const git_oid* base) {
    git_tree* tree = nullptr;
    if (base && git_tree_lookup(&tree, repository_, base) < 0) return fail();
    const std::unique_ptr<git_tree, decltype(&git_tree_free)> owned(tree, git_tree_free);
    std::vector<Entry> entries;
    const std::size_t count = tree ? git_tree_entrycount(tree) : 0;
    entries.reserve(count + folder.files.size() + folder.folders.size());
    for (std::size_t i = 0; i < count; ++i) {
      const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
      entries.push_back({git_tree_entry_name(entry),
                         static_cast<std::uint32_t>(git_tree_entry_filemode_raw(entry)),
                         *git_tree_entry_id(entry)});
    }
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
    if (git_odb_hash(&id, content.data(), content.size(), GIT_OBJECT_TREE) < 0) return fail();
    // The folder as it was: stored already.
    if (base && git_oid_equal(&id, base)) return id;
    if (!write_(content, id)) return fail();
    return id;
  }

  git_repository* repository_;
  const TreeWriter& write_;
  bool failed_ = false;
};

}  // namespace

std::optional<git_oid> updated_tree(git_repository* repository, git_tree* base,
                                    std::span<const TreeChange> changes, const TreeWriter& write) {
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
  Updater updater(repository, write);
  const auto made = updater.rewrite(top, git_tree_id(base));
  if (updater.failed()) return std::nullopt;
  if (made) return made;
  const auto empty = updater.write_empty();
  if (updater.failed()) return std::nullopt;
  return empty;
}

}  // namespace quorvel::git
