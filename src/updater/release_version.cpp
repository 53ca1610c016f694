#include "updater/release_version.h"

#include <fmt/format.h>

#include <vector>

namespace quorvel::updater {
namespace {

std::vector<std::string_view> identifiers(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    auto dot = text.find('.');
    out.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    text = text.substr(dot + 1);
  }
}

bool is_numeric(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

// Numeric identifiers by value (without leading zeros, longer is larger,
// then digit by digit), below alphanumeric ones; alphanumeric ones in ASCII
// order. With `zeros_by_length`, equal values with other leading zeros order
// by their length.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b,
                                        bool zeros_by_length) {
  bool a_num = is_numeric(a);
  bool b_num = is_numeric(b);
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  if (!a_num) return a.compare(b) <=> 0;
  auto strip = [](std::string_view s) {
    auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view("0") : s.substr(first);
  };
  auto sa = strip(a);
  auto sb = strip(b);
  if (sa.size() != sb.size()) return sa.size() <=> sb.size();
  if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
  return zeros_by_length ? a.size() <=> b.size() : std::strong_ordering::equal;
}

std::strong_ordering compare_lists(std::string_view a, std::string_view b, bool zeros_by_length) {
  auto la = identifiers(a);
  auto lb = identifiers(b);
  for (std::size_t i = 0; i < la.size() && i < lb.size(); ++i) {
    if (auto c = compare_identifier(la[i], lb[i], zeros_by_length); c != 0) return c;
  }
  return la.size() <=> lb.size();
}

}  // namespace

std::optional<Version> read_release_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return config::parse_semantic_version(text);
}

std::string version_text(const Version& version) {
  std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
  if (!version.pre_release.empty()) text += "-" + version.pre_release;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (!a.pre_release.empty()) {
    if (auto c = compare_lists(a.pre_release, b.pre_release, false); c != 0) return c;
  }
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.build.empty()) return std::strong_ordering::equal;
  return compare_lists(a.build, b.build, true);
}

}  // namespace quorvel::updater
