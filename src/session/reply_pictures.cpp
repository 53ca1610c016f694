/*
 * Finds the pictures that an agent's tools and replies name, and copies them into a session's
 * attachments folder. For a reply, the text is stripped of code, its image links become absolute
 * paths, and each path must resolve inside an allowed root before its bytes are read, checked and
 * stored under a hash of their content. Tool pictures take a shorter way: they are decoded or
 * copied under a random name, and the event's entry is rewritten in place. A picture that fails is
 * logged and skipped, so the rest still go through.
 */
#include "session/reply_pictures.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <system_error>

#include "attachments/picture_codec.h"
#include "base/atomic_file.h"
#include "base/hash.h"
#include "base/hex_digit.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "session/log_targets.h"

namespace quorvel::session {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMaxSide = 16'384;

// The flags let "^" match at each line start and "." cross line ends. A fence that is not closed
// matches up to the end of the text, so links after it count as code.
const RE2& fenced_code() {
  static const RE2 pattern(R"((?ms)^ {0,3}```.*?(?:^ {0,3}```|\z)|^ {0,3}~~~.*?(?:^ {0,3}~~~|\z))");
  return pattern;
}
const RE2& inline_code() {
  static const RE2 pattern("`[^`\n]*`");
  return pattern;
}
const RE2& image_link() {
  static const RE2 pattern(
      R"re(!\[(?:[^\]\\]|\\.)*\]\(\s*(?:<([^>\n]*)>|([^\s()<>]+))(?:\s+(?:"[^"]*"|'[^']*'))?\s*\))re");
  return pattern;
}

// Bytes of multi-byte UTF-8 characters fall outside the range whether char is signed or not.
bool is_ascii_punctuation(char c) {
  return c > 0x20 && c < 0x7f && !std::isalnum(static_cast<unsigned char>(c));
}

// Drops a backslash only before ASCII punctuation: "a\_b" becomes "a_b", while "a\b" and a
// backslash at the very end stay as written.
std::string unescape_markdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && is_ascii_punctuation(text[i + 1])) {
      out += text[++i];
    } else {
      out += text[i];
    }
  }
  return out;
}

// The decoded text, or the text itself when a "%" is not followed by two
// hexadecimal digits or the bytes are not UTF-8.
std::string percent_decoded(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: in "a%4" the sign is at 1 and 1 + 2 reaches the size 3, so the whole
    // text comes back undecoded rather than half decoded.
    if (i + 2 >= text.size()) return text;
    int high = text::hex_digit_value(text[i + 1]);
    int low = text::hex_digit_value(text[i + 2]);
    if (high < 0 || low < 0) return text;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return text::is_valid_utf8(out) ? out : text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The path a link target names; none for a file URL of another host.
std::optional<std::string> target_path(std::string target) {
  if (target.size() >= 5 && equals_ignoring_case(std::string_view(target).substr(0, 5), "file:")) {
    std::string rest = target.substr(5);
    if (rest.starts_with("//")) {
      auto slash = rest.find('/', 2);
      if (slash == std::string::npos) return std::nullopt;
      auto host = std::string_view(rest).substr(2, slash - 2);
      if (!host.empty() && !equals_ignoring_case(host, "localhost")) return std::nullopt;
      rest = rest.substr(slash);
    }
    // The query and fragment are cut before decoding, so an encoded "%3F" or "%23" survives as
    // part of the file name. Targets without "file:" are not cut at all.
    if (auto cut = rest.find_first_of("?#"); cut != std::string::npos) rest.resize(cut);
    return percent_decoded(rest);
  }
  return percent_decoded(target);
}

// Accepts absolute paths with at least two named parts: "/tmp/a.png" passes, "/a.png" and "/tmp/"
// do not. Web addresses fail here too, because they do not start with a slash.
bool is_picture_path(std::string_view path) {
  if (!path.starts_with('/') || path.find("//") != std::string_view::npos) return false;
  std::size_t components = 0;
  for (std::size_t at = 1; at <= path.size();) {
    auto next = path.find('/', at);
    if (next == std::string_view::npos) next = path.size();
    if (next > at) ++components;
    at = next + 1;
  }
  return components >= 2;
}

// Resolves symbolic links and dot parts, which needs the path to exist; a missing path gives none.
std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code error;
  auto resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

// A folder that cannot be resolved is skipped. The duplicate check matters because the system's
// temporary folder is often "/tmp" itself.
void add_root(std::vector<fs::path>& roots, const fs::path& dir) {
  auto resolved = canonical_of(dir);
  if (!resolved) return;
  for (const auto& root : roots)
    if (paths::is_same_path(root.string(), resolved->string())) return;
  roots.push_back(*resolved);
}

std::string extension_of_media(std::string_view media) {
  if (media == "image/jpeg") return "jpg";
  if (media == "image/webp") return "webp";
  if (media == "image/png") return "png";
  if (media == "image/gif") return "gif";
  return "png";
}

// The text after the last "." of the path's last name, "png" without one.
std::string extension_of_path(const std::string& path) {
  auto name = paths::last_component(path);
  auto dot = name.rfind('.');
  if (name == ".." || dot == std::string_view::npos || dot == 0 || !text::is_valid_utf8(name))
    return "png";
  return std::string(name.substr(dot + 1));
}

Result<void> write_new_file(const fs::path& path, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail when the last name is a symbolic link, and mode 0600 keeps the
  // copy readable by its owner only. An existing regular file would be emptied, so callers pass
  // names holding a fresh UUID.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (file.get() < 0) return fail_errno(errno);
  QV_TRY_VOID(file.write_all(bytes));
  return ok();
}

}  // namespace

Result<fs::path> task_attachments_dir(const fs::path& data_dir, std::string_view session_id) {
  // The id becomes a folder name below, so it is checked before any path is built from it.
  QV_TRY_VOID(check_session_id(session_id));
  fs::path dir = data_dir / "attachments" / std::string(session_id);
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return fail(Error::from_errno(error.value()));
  return dir;
}

std::vector<std::string> find_reply_picture_links(std::string_view text) {
  std::vector<std::string> found;
  if (text.find("![") == std::string_view::npos) return found;
  std::string plain(text);
  // Fences go first: the inline pattern would match two of a fence's three backticks as an empty
  // span and destroy the marker.
  RE2::GlobalReplace(&plain, fenced_code(), "");
  RE2::GlobalReplace(&plain, inline_code(), "");
  re2::StringPiece groups[3];
  std::size_t at = 0;
  while (at <= plain.size() &&
         image_link().Match(plain, at, plain.size(), RE2::UNANCHORED, groups, 3)) {
    // The groups point into `plain`, so the pointer difference is the match's offset; `plain` must
    // not change during the loop.
    at = static_cast<std::size_t>(groups[0].data() - plain.data()) + groups[0].size();
    if (groups[0].empty()) ++at;
    // A group that took no part in the match has a null data pointer, which tells the bracketed
    // form from the bare one.
    const re2::StringPiece& target = groups[1].data() ? groups[1] : groups[2];
    if (!target.data()) continue;
    auto path = target_path(unescape_markdown(std::string_view(target.data(), target.size())));
    if (!path || !is_picture_path(*path)) continue;
    // Paths are compared after unescaping and decoding, so "/tmp/x/a%20b.png" and "</tmp/x/a
    // b.png>" count once.
    if (std::find(found.begin(), found.end(), *path) == found.end()) found.push_back(*path);
  }
  return found;
}

std::vector<fs::path> refuse_broad_root(const fs::path& cwd) {
  std::vector<fs::path> roots;
  if (auto dir = canonical_of(cwd)) {
    std::size_t components = 0;
    for (const auto& part : *dir) {
      (void)part;
      ++components;
    }
    // Iterating an absolute path yields "/" as its first part, so "/srv/app" counts three and is
    // refused, while "/srv/app/web" counts four and is kept.
    bool broad = components <= 3;
    if (auto home = paths::user_home_dir()) {
      auto home_dir = canonical_of(*home).value_or(*home);
      // Asks whether the home folder lies within `dir`, which is true for the home folder itself
      // and for its ancestors, but not for a project below it.
      if (paths::is_within(dir->string(), home_dir.string())) broad = true;
    }
    if (!broad) roots.push_back(*dir);
  }
  add_root(roots, "/tmp");
  std::error_code error;
  auto temp = fs::temp_directory_path(error);
  if (!error) add_root(roots, temp);
  return roots;
}

void archive_tool_pictures(const Result<fs::path>& folder, std::vector<events::ImageRef>& pictures,
                           const std::function<void(const std::string& path)>& archived) {
  for (auto& picture : pictures) {
    if (picture.url) {
      const std::string& url = *picture.url;
      if (!url.starts_with("data:") || url.size() < 5) continue;
      // For "data:image/png;base64,AAAA" the header is "image/png;base64" and the media type
      // "image/png". URLs of other forms are left alone without a log line.
      auto comma = url.find(',', 5);
      if (comma == std::string::npos) continue;
      std::string_view header = std::string_view(url).substr(5, comma - 5);
      if (!header.ends_with(";base64")) continue;
      auto bytes = hash::base64_decode(std::string_view(url).substr(comma + 1));
      if (!bytes) continue;
      if (!folder) {
        log::warn(kAttachmentsLogTarget, "tool image not archived: {}", folder.error().chain());
        continue;
      }
      auto media = header.substr(0, header.size() - std::string_view(";base64").size());
      auto path = *folder / fmt::format("{}.{}", uuid_v4(), extension_of_media(media));
      if (auto written = write_new_file(path, *bytes); !written) {
        log::warn(kAttachmentsLogTarget, "tool image not archived: {}", written.error().chain());
        continue;
      }
      // `header` and `media` are views into the URL's string, so the file name has to be built
      // before the URL is reset.
      picture.path = path.string();
      picture.url.reset();
      if (archived) archived(*picture.path);
    } else if (picture.path) {
      if (!folder) {
        log::warn(kAttachmentsLogTarget, "tool image not archived: {}", folder.error().chain());
        continue;
      }
      // A picture already in the folder is left as it is, so a second pass over the same event
      // makes no further copies.
      if (paths::is_within(folder->string(), *picture.path)) continue;
      auto path = *folder / fmt::format("{}.{}", uuid_v4(), extension_of_path(*picture.path));
      std::error_code error;
      fs::copy_file(*picture.path, path, error);
      if (error) {
        log::warn(kAttachmentsLogTarget, "tool image not archived: {}", error.message());
        continue;
      }
      picture.path = path.string();
      if (archived) archived(*picture.path);
    }
  }
}

Result<events::ReplyPicture> archive_reply_picture(const std::string& candidate,
                                                   const fs::path& folder,
                                                   const std::vector<fs::path>& roots) {
  // The roots are canonical, so the candidate must be too: a link inside the tree that points
  // elsewhere is judged by where it leads.
  auto resolved = canonical_of(candidate);
  if (!resolved) return fail("not found");
  bool inside = std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
    return paths::is_within(root.string(), resolved->string());
  });
  if (!inside) return fail("outside the session's tree and the temp directories");
  struct stat checked {};
  if (::stat(resolved->c_str(), &checked) != 0) return fail_errno(errno);
  if (!S_ISREG(checked.st_mode)) return fail("not a regular file");
  const auto too_large = fmt::format("larger than {} bytes", kReplyPictureMaxBytes);
  if (static_cast<std::uint64_t>(checked.st_size) > kReplyPictureMaxBytes) return fail(too_large);
  // Should the path have become a FIFO since the check, O_NONBLOCK keeps the open from waiting for
  // a writer.
  UniqueFd file(::open(resolved->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return fail_errno(errno);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return fail_errno(errno);
  // Matching device and inode numbers tie the open descriptor to the file that was checked; a file
  // swapped in between is refused.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != checked.st_dev ||
      opened.st_ino != checked.st_ino)
    return fail("the file changed while it was checked");
  std::string bytes;
  // One byte above the limit tells a file of exactly the maximum size from one that grew after its
  // size was checked.
  bytes.resize(kReplyPictureMaxBytes + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kReplyPictureMaxBytes) return fail(too_large);
  bytes.resize(got);
  std::string extension;
  bool decoded = false;
  // The leading bytes decide the type and the stored extension; the extension in the link plays no
  // part.
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) {
    extension = "png";
    decoded = attachments::decodes_within(bytes, kMaxSide);
  } else if (bytes.starts_with("\xff\xd8\xff")) {
    extension = "jpg";
    decoded = attachments::decodes_within(bytes, kMaxSide);
  } else {
    return fail("not a PNG or JPEG");
  }
  if (!decoded) return fail("does not decode");
  const auto digest = hash::sha256(bytes);
  // The first 16 bytes of the digest give 32 hexadecimal digits. Equal content gets the same name,
  // so a picture stored earlier is reused below.
  const auto name = hash::to_hex(std::span<const std::uint8_t>(digest.data(), 16));
  const fs::path final_path = folder / fmt::format("reply-{}.{}", name, extension);
  struct stat existing {};
  if (::lstat(final_path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    return events::ReplyPicture{candidate, final_path.string()};
  // Written under a unique temporary name and then renamed within the same folder, so the final
  // name never shows a half-written file, even with two callers storing the same picture.
  const fs::path partial = folder / fmt::format(".reply-{}.{}", name, uuid_v4());
  QV_TRY_VOID(write_new_file(partial, bytes));
  if (::rename(partial.c_str(), final_path.c_str()) != 0) {
    // Saved first because unlink may overwrite errno.
    int error = errno;
    ::unlink(partial.c_str());
    return fail_errno(error);
  }
  return events::ReplyPicture{candidate, final_path.string()};
}

std::vector<events::ReplyPicture> archive_reply_pictures(std::string_view text,
                                                         const Result<fs::path>& folder,
                                                         const fs::path& cwd) {
  std::vector<events::ReplyPicture> archived;
  auto candidates = find_reply_picture_links(text);
  if (candidates.empty()) return archived;
  if (!folder) {
    log::warn(kAttachmentsLogTarget, "reply pictures not archived: {}", folder.error().chain());
    return archived;
  }
  const auto roots = refuse_broad_root(cwd);
  // The limit counts candidates, not successes: of ten links the first eight are tried, and if
  // three of them are refused, five are stored.
  if (candidates.size() > kReplyPicturesPerReply) candidates.resize(kReplyPicturesPerReply);
  for (const auto& candidate : candidates) {
    auto picture = archive_reply_picture(candidate, *folder, roots);
    if (!picture) {
      log::debug(kAttachmentsLogTarget, "reply picture {} not archived: {}", candidate,
                 picture.error().text());
      continue;
    }
    archived.push_back(std::move(*picture));
  }
  return archived;
}

}  // namespace quorvel::session
