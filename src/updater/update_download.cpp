#include "updater/update_download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/log.h"
#include "base/unique_fd.h"
#include "platform/http/http_client.h"
#include "platform/http/status_text.h"
#include "platform/http/url.h"
#include "updater/signature.h"
#include "updater/updater_error.h"

namespace quorvel::updater {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeLimit = 15s;

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return true;
  }
  return false;
}

Error too_large_error() {
  return Error::refused(
      fmt::format("The update archive is larger than the {} MiB allowed.", kArchiveLimit >> 20));
}

Error write_error(Error cause) {
  return Error::with_cause("could not write the update download to disk", std::move(cause));
}

}  // namespace

std::optional<std::uint64_t> read_content_length(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte >= 0x7F) return std::nullopt;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

Result<void> verify_update_signature(const Update& update, std::string_view archive) {
  return verify_minisign(SignatureCheck{update.config.pubkey, update.signature, update.version,
                                        update.config.require_signed_version},
                         archive);
}

Result<DownloadedArchive> download_update_file(const Update& update, const ArchiveFile& into,
                                               const DownloadCallbacks& callbacks) {
  auto parts = QV_TRY(http::parse_url(update.download_url));
  if (parts.scheme != "https" && !update.config.dangerous_insecure_transport_protocol)
    return fail(fmt::format("the update download URL {} does not use the `https` protocol",
                            update.download_url));
  UniqueFd file(::open(into.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!file.valid()) return fail(write_error(Error::from_errno(errno)));
  http::Request request;
  request.url = update.download_url;
  request.headers = update.headers;
  if (!has_header(request.headers, "Accept"))
    request.headers.emplace_back("Accept", "application/octet-stream");
  request.headers.emplace_back("User-Agent", updater_user_agent());
  if (update.trust_file) request.trust_file = update.trust_file->string();
  request.proxy = update.proxy;
  // Zero: no limit on the whole transfer unless the record sets one; the
  // silence limit and the size cap bound it instead.
  http::Client client(update.time_limit.value_or(0ms), kConnectTimeLimit);

  hash::Sha256 digest;
  std::uint64_t received = 0;
  std::optional<Error> write_failure;
  bool too_large = false;
  bool refused_status = false;
  long status = 0;
  std::optional<std::uint64_t> content_length;
  bool head_read = false;
  http::StreamControl control;
  control.silence_limit = callbacks.silence_limit;
  control.cancelled = callbacks.cancelled;
  control.on_piece = [&](const http::Response& head, std::string_view piece) {
    if (!head_read) {
      head_read = true;
      status = head.status;
      if (status < 200 || status > 299) {
        refused_status = true;
        return false;
      }
      if (auto length = head.header("Content-Length"))
        content_length = read_content_length(*length);
      // Refused by what the answer announces, before any of its body is kept.
      if (content_length && *content_length > kArchiveLimit) {
        too_large = true;
        return false;
      }
    }
    if (received + piece.size() > kArchiveLimit) {
      too_large = true;
      return false;
    }
    if (callbacks.on_chunk) callbacks.on_chunk(piece.size(), content_length);
    if (auto written = file.write_all(piece); !written) {
      write_failure = written.error();
      return false;
    }
    digest.update(piece);
    received += piece.size();
    return true;
  };
  auto outcome = client.stream(request, control);
  if (!head_read && outcome.head_received) {
    status = outcome.head.status;
    if (status < 200 || status > 299) refused_status = true;
    auto length = outcome.head.header("Content-Length");
    auto announced = length ? read_content_length(*length) : std::nullopt;
    if (announced && *announced > kArchiveLimit) too_large = true;
  }
  if (refused_status)
    return fail(transfer_failed_error(
        fmt::format("Download request failed with status: {}", http::status_with_phrase(status))));
  if (too_large) return fail(too_large_error());
  if (write_failure) return fail(write_error(*write_failure));
  switch (outcome.end) {
    case http::StreamEnd::kComplete:
      break;
    case http::StreamEnd::kSilent:
      return fail(fmt::format("The update download stalled: nothing arrived for {:g} s.",
                              std::chrono::duration<double>(callbacks.silence_limit).count()));
    case http::StreamEnd::kCancelled:
      return fail(std::string("The update download was cancelled."));
    case http::StreamEnd::kStopped:
    case http::StreamEnd::kFailed:
      return fail(outcome.failure);
  }
  if (::fsync(file.get()) != 0) return fail(write_error(Error::from_errno(errno)));
  if (auto closed = file.close(); !closed) return fail(write_error(closed.error()));
  if (callbacks.on_finish) callbacks.on_finish();
  auto archive = MappedFile::open(into.path());
  if (!archive)
    return fail(Error::with_cause("could not read the update download back", archive.error()));
  QV_TRY_VOID(verify_update_signature(update, archive->bytes()));
  return DownloadedArchive{digest.finish(), received};
}

}  // namespace quorvel::updater
