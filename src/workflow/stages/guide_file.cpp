/*
 * Picks the guide file of a checkout and puts one lesson into its notes section. A caller first
 * gets a path from `choose_guide_file`, which settles links and the checkout boundary, and then
 * passes it to `add_guide_line`, which does not check that boundary again. The text editing sits
 * in `append_guide_line`, which works on strings alone, so placement can be tested without a disk.
 */
#include "workflow/stages/guide_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "base/atomic_file.h"
#include "base/paths.h"
#include "base/text.h"
#include "workflow/stages/check_output.h"

namespace quorvel::workflow::stages {
namespace {

namespace fs = std::filesystem;

// The first line feed decides for the whole text, so a file with mixed endings follows its first
// line. Text without a line feed gets "\n".
std::string_view line_ending_of(std::string_view text) {
  const std::size_t feed = text.find('\n');
  return feed != std::string_view::npos && feed > 0 && text[feed - 1] == '\r' ? "\r\n" : "\n";
}

// Leading bullets are stripped repeatedly, so "- - use tabs" and "use tabs" both become "- use
// tabs" and compare equal in the duplicate check.
std::string entry_for(std::string_view line) {
  std::string_view body = text::trim(line);
  while (body.starts_with("- ")) body.remove_prefix(2);
  return fmt::format("- {}", text::trim(body));
}

bool is_blank(std::string_view line) { return text::trim(line).empty(); }

}  // namespace

Result<GuideFile> choose_guide_file(const fs::path& checkout) {
  std::error_code error;
  // The root is made canonical because the candidates are too; with a link in the checkout's own
  // path, the containment test would otherwise compare unlike paths.
  const fs::path root = fs::canonical(checkout, error);
  if (error)
    return fail(Error::message(
        fmt::format("Could not read the checkout {}: {}", checkout.string(), error.message())));
  for (std::string_view name : kGuideFileCandidates) {
    const fs::path candidate = root / name;
    if (!fs::is_regular_file(candidate, error)) continue;
    const fs::path resolved = fs::canonical(candidate, error);
    if (error) continue;
    // A candidate that leads outside ends the search with an error; falling through to the next
    // name would write to a file other than the preferred one.
    if (!paths::is_within(root.string(), resolved.string()))
      return fail(fmt::format(fmt::runtime(kGuideOutsideCheckout), name));
    return GuideFile{std::string(name), resolved};
  }
  return GuideFile{std::string(kDefaultGuideFile), root / kDefaultGuideFile};
}

std::string append_guide_line(std::string_view text, std::string_view line) {
  const std::string entry = entry_for(line);
  const std::vector<std::string_view> lines = split_check_lines(text, true);
  // The whole text is searched, not just the notes section, so an entry already kept under another
  // heading is not added twice.
  for (std::string_view existing : lines) {
    if (text::trim(existing) == entry) return std::string(text);
  }
  const std::string eol(line_ending_of(text));
  const std::string line_return = eol == "\r\n" ? "\r" : "";

  std::optional<std::size_t> heading;
  for (std::size_t k = 0; k < lines.size() && !heading; ++k) {
    if (text::trim(lines[k]) == kNotesHeading) heading = k;
  }
  if (!heading) {
    std::string out(text::trim_end(text));
    if (!out.empty()) out += eol + eol;
    out += fmt::format("{}{}{}{}{}", kNotesHeading, eol, eol, entry, eol);
    return out;
  }
  const std::size_t h = *heading;
  // The section ends at the next "# " or "## " line; deeper headings such as "### " stay inside
  // it. `c` then steps back over trailing blanks. With the heading at 0, a blank, "- a", a blank
  // and "## Next" at 4, `e` is 4 and `c` is 3, so the entry lands right below "- a".
  std::size_t e = h + 1;
  while (e < lines.size() && !lines[e].starts_with("# ") && !lines[e].starts_with("## ")) ++e;
  std::size_t c = e;
  while (c > h + 1 && is_blank(lines[c - 1])) --c;

  std::vector<std::string> out_lines;
  for (std::size_t k = 0; k < c; ++k) out_lines.emplace_back(lines[k]);
  // The text's last line may have had no ending; it gets the file's own.
  if (c == lines.size() && !text.ends_with('\n') && !out_lines.empty())
    out_lines.back() += line_return;
  // A section with nothing but blanks gets one blank line between its heading and the first entry.
  if (c == h + 1) out_lines.push_back(line_return);
  out_lines.push_back(entry + line_return);
  if (e < lines.size()) {
    out_lines.push_back(line_return);
    for (std::size_t k = e; k < lines.size(); ++k) out_lines.emplace_back(lines[k]);
    if (!text.ends_with('\n')) out_lines.back() += line_return;
  }
  std::string out;
  for (const std::string& kept : out_lines) {
    out += kept;
    out += '\n';
  }
  return out;
}

Result<void> add_guide_line(const fs::path& guide, std::string_view line) {
  std::string text;
  std::optional<fs::perms> mode;
  std::error_code error;
  const fs::file_status status = fs::status(guide, error);
  if (fs::exists(status)) {
    if (fs::is_directory(status)) {
      return fail(Error::message(fmt::format("Could not read {}: Is a directory (os error {})",
                                             guide.filename().string(), EISDIR)));
    }
    std::ifstream in(guide, std::ios::binary);
    if (!in)
      return fail(Error::message(fmt::format("Could not read {}", guide.filename().string())));
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    if (!text::is_valid_utf8(text)) {
      return fail(fmt::format("{} is not valid UTF-8 text", guide.filename().string()));
    }
    mode = status.permissions();
  }
  const std::string updated = append_guide_line(text, line);
  // `mode` is set only when the file existed, so an unchanged existing file is not rewritten,
  // while a missing one still goes on to be created.
  if (updated == text && mode) return ok();
  if (auto written = write_file_atomic(guide, updated); !written) {
    return fail(
        written.error().context(fmt::format("Could not write {}", guide.filename().string())));
  }
  // The atomic writer leaves 0600; a guide file keeps the bits it had (or
  // the usual 0644 for a new one), since it belongs to the repository.
  fs::permissions(guide,
                  mode.value_or(fs::perms::owner_read | fs::perms::owner_write |
                                fs::perms::group_read | fs::perms::others_read),
                  error);
  return ok();
}

}  // namespace quorvel::workflow::stages
