/*
 * Answers questions about git trees by running git and parsing what it prints. For one file's
 * change, two "tree:path" specs go to a size query, and those found and small enough then go to a
 * content query. Answers are matched to specs by position alone, so both parsers must return
 * exactly as many entries as were asked for, in order. A query that fails leaves its sides at
 * their default, absent.
 */
#include "git/trees.h"

#include <charconv>
#include <chrono>

#include "base/text.h"
#include "git/runner.h"

namespace quorvel::git {
namespace fs = std::filesystem;
namespace {

constexpr auto kCatFileLimit = std::chrono::seconds(30);

// The unsigned decimal after a header's last space.
std::optional<std::size_t> trailing_size(std::string_view line) {
  const auto space = line.rfind(' ');
  if (space == std::string_view::npos || !text::is_valid_utf8(line)) return std::nullopt;
  const auto digits = line.substr(space + 1);
  std::size_t size = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), size);
  // from_chars stops quietly at the first other character, so the end is compared too: "blob 12"
  // gives 12, while "blob 12x", "blob " and a number too large for size_t give nothing.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return size;
}

bool is_missing(std::string_view line) { return line.ends_with(" missing"); }

// An absent side has no reason, so a null text beside a null "unreadable" means that the file does
// not exist on that side.
std::optional<std::string_view> reason(const ChangeSide& side) {
  if (side.kind == ChangeSide::Kind::kBinary) return "binary";
  if (side.kind == ChangeSide::Kind::kTooLarge) return "too_large";
  return std::nullopt;
}

nlohmann::ordered_json side_text(const ChangeSide& side) {
  if (side.kind == ChangeSide::Kind::kText) return side.text;
  return nullptr;
}

}  // namespace

nlohmann::ordered_json to_json(const FileChange& change) {
  nlohmann::ordered_json json;
  json["oldText"] = side_text(change.old_side);
  json["newText"] = side_text(change.new_side);
  auto why = reason(change.old_side);
  if (!why) why = reason(change.new_side);
  json["unreadable"] =
      why ? nlohmann::ordered_json(std::string(*why)) : nlohmann::ordered_json(nullptr);
  return json;
}

// Besides checking the form, this keeps a leading "-" and any ":" out of the id, so the first
// colon of a "tree:path" spec is the one file_change puts there. Shortened ids pass.
bool is_tree_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<std::optional<std::string>> head_tree(const fs::path& cwd) {
  if (const auto tree = QV_TRY(run_git(cwd, {"rev-parse", "--verify", "-q", "HEAD^{tree}"}))) {
    const std::string id(text::trim(*tree));
    if (!id.empty()) return std::optional<std::string>(id);
  }
  // The first query gives nothing both without commits and outside a repository; this second one
  // tells the two apart.
  if (QV_TRY(run_git(cwd, {"rev-parse", "--git-dir"})))
    return std::optional<std::string>(kEmptyTreeId);
  return std::optional<std::string>();
}

Result<std::optional<std::string>> index_tree(const fs::path& cwd,
                                              const ScratchTreeWriter& writer) {
  // The repository query runs before the writer is tested, so a git that cannot start is an error
  // even without a writer.
  if (!QV_TRY(run_git(cwd, {"rev-parse", "--git-dir"})) || !writer)
    return std::optional<std::string>();
  auto tree = writer(cwd);
  if (!tree || tree->empty()) return std::optional<std::string>();
  return tree;
}

std::vector<std::optional<std::size_t>> parse_batch_check(std::string_view output,
                                                          std::size_t count) {
  std::vector<std::optional<std::size_t>> sizes;
  while (sizes.size() < count && !output.empty()) {
    const auto end = output.find('\n');
    const auto line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    // Blank lines take no slot. With a count of 3, "ab blob 12" followed by "ab:x missing" gives
    // 12, nothing, nothing: the resize below fills up a short answer.
    if (line.empty()) continue;
    sizes.push_back(is_missing(line) ? std::nullopt : trailing_size(line));
  }
  sizes.resize(count);
  return sizes;
}

std::vector<ChangeSide> parse_batch(std::string_view output, std::size_t count) {
  std::vector<ChangeSide> sides;
  while (sides.size() < count) {
    const auto end = output.find('\n');
    if (end == std::string_view::npos) break;
    const auto header = output.substr(0, end);
    output.remove_prefix(end + 1);
    if (is_missing(header)) {
      sides.emplace_back();
      continue;
    }
    const auto size = trailing_size(header);
    // Without a usable size, or with content cut short, the start of the next header is unknown,
    // so parsing stops and the remaining sides stay absent.
    if (!size || output.size() < *size) break;
    // Content is taken by its byte count, not up to a line feed, since it may hold line feeds
    // itself.
    const auto content = output.substr(0, *size);
    output.remove_prefix(*size);
    // Git ends each object with a line feed that the size leaves out; left in place, it would be
    // read as an empty next header.
    if (output.starts_with('\n')) output.remove_prefix(1);
    ChangeSide side;
    if (*size > kMaxFileChangeBytes) {
      side.kind = ChangeSide::Kind::kTooLarge;
    } else if (text::is_valid_utf8(content)) {
      side.kind = ChangeSide::Kind::kText;
      side.text = std::string(content);
    } else {
      side.kind = ChangeSide::Kind::kBinary;
    }
    sides.push_back(std::move(side));
  }
  sides.resize(count);
  return sides;
}

std::optional<std::string> read_git_objects(const fs::path& cwd, std::string_view mode,
                                            const std::vector<std::string>& specs) {
  // With -z the specs end in NUL, so a path holding a line feed stays one spec.
  auto command = new_git_command(cwd, {"cat-file", std::string(mode), "-z"});
  command.env("GIT_OPTIONAL_LOCKS", "0");
  command.standard_error(process::Stdio::null);
  std::string input;
  for (const auto& spec : specs) {
    input += spec;
    input += '\0';
  }
  auto output = run_timed(std::move(command), "git cat-file", kCatFileLimit, std::move(input));
  if (!output || !output->success()) return std::nullopt;
  return std::move(output->standard_output);
}

Result<FileChange> file_change(const fs::path& cwd, std::string_view base, std::string_view head,
                               const std::string& path,
                               const std::optional<std::string>& old_path) {
  if (!is_tree_id(base) || !is_tree_id(head)) return fail(std::string(kInvalidTreeId));
  // A renamed file is looked up under its old path in the base tree; without one, both sides use
  // the same path.
  const std::vector<std::string> specs = {std::string(base) + ":" + old_path.value_or(path),
                                          std::string(head) + ":" + path};
  // Specs are NUL-ended on git's input: a NUL inside a path would split it
  // into another spec and shift every answer onto the wrong side.
  for (const auto& spec : specs) {
    if (spec.find('\0') != std::string::npos) return FileChange{};
  }
  std::vector<std::optional<std::size_t>> sizes(specs.size());
  if (const auto checked = read_git_objects(cwd, "--batch-check", specs)) {
    sizes = parse_batch_check(*checked, specs.size());
  }
  std::vector<ChangeSide> sides(specs.size());
  // Positions in specs still to be read. If the old side is missing and the new one has 40 bytes,
  // this holds only 1, and read[0] below lands in sides[1].
  std::vector<std::size_t> to_read;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (!sizes[i]) continue;
    // The sizes are checked before any content is requested, so a huge object is never loaded; one
    // of exactly kMaxFileChangeBytes is still read.
    if (*sizes[i] > kMaxFileChangeBytes) {
      sides[i].kind = ChangeSide::Kind::kTooLarge;
    } else {
      to_read.push_back(i);
    }
  }
  if (!to_read.empty()) {
    std::vector<std::string> wanted;
    for (auto i : to_read) wanted.push_back(specs[i]);
    if (const auto objects = read_git_objects(cwd, "--batch", wanted)) {
      auto read = parse_batch(*objects, wanted.size());
      for (std::size_t k = 0; k < to_read.size(); ++k) sides[to_read[k]] = std::move(read[k]);
    }
  }
  return FileChange{std::move(sides[0]), std::move(sides[1])};
}

}  // namespace quorvel::git
