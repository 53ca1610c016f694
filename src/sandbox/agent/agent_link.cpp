/*
 * Prepares what a WebSocket connection to a task's agent needs: its address, the parts of that
 * address and a TLS context. A cloud base URL becomes a ws or wss address, optionally with a
 * replay cursor, and the target parser splits such an address into host, port, Host header and
 * request target, refusing what it cannot use. The TLS context trusts the built-in roots together
 * with the system's bundle, and turns to OpenSSL's default paths when that bundle yields nothing.
 * The functions share no state of their own, though certificate loading uses OpenSSL's error
 * queue.
 */
#include "sandbox/agent/agent_link.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/log.h"

namespace quorvel::sandbox {
namespace {

constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndCertificate = "-----END CERTIFICATE-----";

bool is_port(std::string_view port) {
  // Five digits at most keep the sum at or below 99999, so it cannot overflow. "0" and "70000"
  // fail the range test, while leading zeros pass.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool is_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// Spaces and control characters would break the HTTP request line, and "#" starts a fragment,
// which is not sent to a server. Through the unsigned cast, bytes from 128 up are accepted.
bool is_target_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 32 && byte != 127 && c != '#';
}

std::string openssl_reason() {
  // Takes the oldest queued error and drops the rest, so that leftovers are not blamed on the next
  // certificate.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The system's certificate bundle: $SSL_CERT_FILE, else OpenSSL's default.
std::string system_bundle_path() {
  // A variable that is set but empty counts as unset.
  if (const char* file = std::getenv(X509_get_default_cert_file_env()); file && *file) return file;
  return X509_get_default_cert_file();
}

#include "builtin_roots.inc"

// Adds each certificate of the bundle's text to the store; false when the
// bundle held none that loaded. `system` bundles warn of what did not load.
bool add_bundle_roots(X509_STORE* store, std::string_view bundle, bool system) {
  bool any = false;
  std::size_t at = 0;
  while ((at = bundle.find(kBeginCertificate, at)) != std::string_view::npos) {
    const std::size_t end = bundle.find(kEndCertificate, at);
    // A block without an end marker stops the scan; certificates added before it stay in the
    // store.
    if (end == std::string_view::npos) break;
    const std::string_view block = bundle.substr(at, end + kEndCertificate.size() - at);
    // Moved on before the load is tried, so the `continue` below cannot meet the same block again.
    at = end + kEndCertificate.size();
    // The BIO reads the bundle's memory in place, so the text must outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
    // The store takes its own reference to the certificate, and `cert` still releases this one.
    if (!cert || X509_STORE_add_cert(store, cert.get()) != 1) {
      // Called for built-in roots too, although nothing is logged for them, because it also
      // empties the error queue.
      const std::string reason = openssl_reason();
      if (system)
        log::warn(kAgentLinkLogTarget, "[sandbox] a system certificate was not loaded: {}", reason);
      continue;
    }
    any = true;
  }
  return any;
}

}  // namespace

// The scheme match is case-sensitive. 8 and 7 are the lengths of the prefixes cut off.
Result<std::string> agent_link_url(std::string_view base) {
  if (base.starts_with("https://")) return "wss://" + std::string(base.substr(8));
  if (base.starts_with("http://")) return "ws://" + std::string(base.substr(7));
  return fail(std::string(kCloudUrlNeitherHttpNorHttps));
}

Result<std::string> agent_replay_address(std::string_view base, std::string_view session_id,
                                         std::optional<std::uint64_t> cursor) {
  std::string address = QV_TRY(agent_link_url(base));
  address += fmt::format("/v1/tasks/{}/agent", session_id);
  // Tests whether a cursor was given, not its value, so a cursor of 0 still adds "?after=0".
  if (cursor) address += fmt::format("?after={}", *cursor);
  return address;
}

Result<AgentLinkTarget> agent_link_target(std::string_view address) {
  AgentLinkTarget out;
  std::string_view rest;
  if (address.starts_with("wss://")) {
    out.tls = true;
    rest = address.substr(6);
  } else if (address.starts_with("ws://")) {
    rest = address.substr(5);
  } else {
    return fail(std::string(kAgentAddressUnusable));
  }
  // The authority ends at the first "/" or "?". For "box:8443/v1?after=7" the host is "box", the
  // port "8443" and the target "/v1?after=7"; with neither character the target is "/".
  const std::size_t slash = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? "/" : rest.substr(slash);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so brackets mark where it ends: "[::1]:90" gives host
  // "::1" and port "90". Only a colon and a port may follow the bracket.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(std::string(kAgentAddressUnusable));
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return fail(std::string(kAgentAddressUnusable));
      port = after.substr(1);
      if (port.empty()) return fail(std::string(kAgentAddressUnusable));
    }
    for (const char c : host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return fail(std::string(kAgentAddressUnusable));
      }
    }
  } else {
    // Splits at the first colon, so a second one lands in the port and fails the digit test. A
    // user name before "@" is refused by the host or port check.
    if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return fail(std::string(kAgentAddressUnusable));
    }
    for (const char c : host) {
      if (!is_host_char(c)) return fail(std::string(kAgentAddressUnusable));
    }
  }
  // An empty port here means none was written, since a colon with nothing after it has already
  // been refused.
  if (host.empty() || (!port.empty() && !is_port(port))) {
    return fail(std::string(kAgentAddressUnusable));
  }
  // A query directly after the authority is refused, so every accepted target starts with "/".
  if (target.starts_with('?')) return fail(std::string(kAgentAddressUnusable));
  for (const char c : target) {
    if (!is_target_char(c)) return fail(std::string(kAgentAddressUnusable));
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  // Keeps the authority as written, with brackets and any explicit port, unlike the bare `host`.
  out.host_header = std::string(authority);
  out.target = std::string(target);
  return out;
}

// Carriage return and line feed are refused because they would end the header early. Tab, bytes
// from 128 up and an empty value are accepted.
bool is_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != 9) || byte == 127) return false;
  }
  return true;
}

// Names the header but leaves its value out of the message.
std::string not_a_header_value_error(std::string_view header) {
  return fmt::format("the {} header is not a header value", header);
}

boost::asio::ssl::context agent_link_tls_config() {
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  context.set_verify_mode(boost::asio::ssl::verify_peer);
  std::ifstream file(system_bundle_path(), std::ios::binary);
  // A file that did not open reads as empty text, which adds no roots and leads to the fallback
  // below.
  const std::string bundle((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
  // The context owns this store, so it is not freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
  // The result is ignored: the fallback depends on the system bundle alone, even when the built-in
  // roots loaded.
  add_bundle_roots(store, kBuiltinRoots, false);
  if (!add_bundle_roots(store, bundle, true)) {
    // No readable bundle: OpenSSL's own lookup of the system folders.
    boost::system::error_code ignored;
    context.set_default_verify_paths(ignored);
  }
  return context;
}

}  // namespace quorvel::sandbox
