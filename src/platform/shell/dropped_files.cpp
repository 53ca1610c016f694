/*
 * Turns the addresses of a drag into local paths and lets them into the asset scope once both the
 * data and the drop have come, in either order. `drag_`, `held_` and `dropped_` keep whichever
 * half came first, matched by the drag's pointer, which is compared and never followed. An address
 * that is not a plain local file is left out, and the rest still count.
 */
#include "platform/shell/dropped_files.h"

#include <cctype>

#include "base/hex_digit.h"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: "%2" fails, while "%20" gives 2 * 16 + 0 = 32, a space.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = text::hex_digit_value(text[i + 1]);
    const int low = text::hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<fs::path> local_file_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() || !equal_ignoring_case(uri.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Another computer's file is no file here.
  const std::string_view host = rest.substr(0, slash);
  if (!host.empty() && !equal_ignoring_case(host, "localhost")) return std::nullopt;
  rest = rest.substr(slash);
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  // Decoded before the parts are looked at, so "%2e%2e" is found as ".." too; a decoded NUL would
  // cut the path short in C calls.
  auto decoded = percent_decoded(rest);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  fs::path path(*decoded);
  for (const auto& part : path)
    if (part == "." || part == "..") return std::nullopt;
  return path;
}

void DroppedFiles::offered(const void* drag, const std::vector<std::string>& uris) {
  std::vector<fs::path> paths;
  for (const auto& uri : uris)
    if (auto path = local_file_path(uri)) paths.push_back(std::move(*path));
  // The drop came first, so this data completes it: the state is cleared and the paths go in at
  // once.
  if (drag == drag_ && dropped_) {
    drag_ = nullptr;
    dropped_ = false;
    let_in(paths);
    return;
  }
  drag_ = drag;
  held_ = std::move(paths);
  dropped_ = false;
}

void DroppedFiles::dropped(const void* drag) {
  // With no paths held for this drag the drop is only noted, and `offered` completes it.
  if (drag != drag_ || held_.empty()) {
    drag_ = drag;
    held_.clear();
    dropped_ = true;
    return;
  }
  let_in(held_);
  drag_ = nullptr;
  held_.clear();
}

void DroppedFiles::let_in(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) scope_.allow_directory(path, true);
}

}  // namespace quorvel::shell
