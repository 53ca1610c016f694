#include "settings/team_service_url.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace quorvel::settings {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

bool is_ipv6_literal(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  std::string_view inside = host.substr(1, host.size() - 2);
  return std::all_of(inside.begin(), inside.end(), [](char c) {
    return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == ':' || c == '.';
  });
}

bool is_path_text(std::string_view path) {
  return std::none_of(path.begin(), path.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f || c == '\\';
  });
}

}  // namespace

Result<std::string> nimbra_api_url(std::string_view base_url, std::string_view path) {
  const auto invalid = [] { return fail(std::string(kInvalidTeamServiceUrl)); };
  const auto unsafe = [] { return fail(std::string(kUnsafeTeamServiceUrl)); };

  auto scheme_end = base_url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return invalid();
  const std::string scheme = lowered(base_url.substr(0, scheme_end));
  if (scheme != "https" && scheme != "http") return scheme == "ftp" ? unsafe() : invalid();
  std::string_view rest = base_url.substr(scheme_end + 3);

  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return unsafe();
  if (after.find_first_of("?#") != std::string_view::npos) return unsafe();

  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid();
    host = authority.substr(0, close + 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return invalid();
      port = tail.substr(1);
      has_port = true;
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
  }
  const std::string host_text = lowered(host);
  if (!is_host_name(host_text) && !is_ipv6_literal(host_text)) return invalid();
  unsigned port_number = 0;
  if (has_port && port.empty()) return invalid();
  if (has_port) {
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), port_number);
    if (error != std::errc() || end != port.data() + port.size() || port_number > 65535)
      return invalid();
  }
  if (!is_path_text(after) || !is_path_text(path)) return invalid();

  const bool loopback =
      host_text == "localhost" || host_text == "127.0.0.1" || host_text == "[::1]";
  if (scheme == "http" && !loopback) return unsafe();

  const unsigned default_port = scheme == "https" ? 443 : 80;
  std::string url = fmt::format("{}://{}", scheme, host_text);
  if (has_port && port_number != default_port) url += fmt::format(":{}", port_number);
  std::string_view prefix = after;
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  url.append(prefix);
  if (!path.starts_with('/')) url.push_back('/');
  url.append(path);
  return url;
}

}  // namespace quorvel::settings
