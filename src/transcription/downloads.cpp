/*
 * Downloads a catalogued speech model and installs it, and builds the status reply the interface
 * shows. A download takes the model's own lock, clears any old cancel request, lets `fetch` fill
 * and check the part file, then renames it and updates the settings after the lock is released.
 * Cancelling shares only the cancel set with a running download, so it does not wait for the
 * model's lock. `fetch` tells a cancellation apart from a failure, and the caller turns the first
 * into success with a `cancelled` event and the second into an error.
 */
#include "transcription/downloads.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "base/hash.h"
#include "platform/http/http_client.h"
#include "platform/http/status_text.h"
#include "platform/http/url.h"
#include "settings/app_settings.h"
#include "transcription/catalogue.h"

namespace quorvel::transcription {
namespace {

namespace fs = std::filesystem;
using command::Json;

constexpr std::string_view kUnreachable = "could not reach Hugging Face";
constexpr std::string_view kOpenFailed = "could not open the download file";
constexpr std::string_view kInterrupted = "the download was interrupted";
constexpr std::string_view kWriteFailed = "could not write the model to disk";
constexpr std::string_view kFinishFailed = "could not finish writing the model";
constexpr std::string_view kChecksumMismatch =
    "the downloaded model does not match its published checksum";
constexpr std::string_view kMoveFailed = "could not move the downloaded model into place";
// Redirects followed, not requests made: hops run from 0 to 5, so up to six requests go out, and a
// redirect in answer to the sixth is a failure.
constexpr int kRedirectLimit = 5;
constexpr std::size_t kWriteBuffer = 8 * 1024;

// Guards the map alone and is released before a model's own mutex is taken, so a long download of
// one model does not hold up another.
std::mutex locks_mutex;
std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> download_locks;
std::mutex cancel_mutex;
std::set<std::string, std::less<>> cancel_set;

// Repeating a request or clearing an absent one changes nothing, since the set holds an id at most
// once.
void set_download_cancel(const std::string& id, bool cancel) {
  std::lock_guard lock(cancel_mutex);
  if (cancel) {
    cancel_set.insert(id);
  } else {
    cancel_set.erase(id);
  }
}

bool download_cancelled(std::string_view id) {
  std::lock_guard lock(cancel_mutex);
  return cancel_set.contains(id);
}

// Looking up and creating happen under one lock, so two first callers for the same id get the same
// mutex and really exclude each other.
std::shared_ptr<std::mutex> model_lock(const std::string& id) {
  std::lock_guard lock(locks_mutex);
  auto& slot = download_locks[id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

// The hub's address: https, or plain http to this machine only (judged by
// the parsed host, so "http://localhost.example.com" is not this machine).
std::optional<std::string> hub_base() {
  std::string base =
      settings::read_app_settings().transcription.model_hub.value_or(std::string(kDefaultModelHub));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!http::is_secure_or_loopback(base)) return std::nullopt;
  return base;
}

// A redirect may lead to the hub's storage host: https again, or back to
// this machine when the hub itself is on it.
bool redirect_allowed(std::string_view to, std::string_view base) {
  const auto target = http::parse_url(to);
  if (!target) return false;
  if (target->scheme == "https") return true;
  const auto hub = http::parse_url(base);
  return hub && target->scheme == "http" && http::is_secure_or_loopback(base) &&
         hub->scheme == "http" && target->host == hub->host && target->port == hub->port &&
         !target->has_user;
}

struct Transfer {
  std::uint64_t received = 0;
  std::string digest_hex;
};

// A type of its own, so that the caller can tell a requested stop from an error without comparing
// texts.
struct Cancelled {};

// Streams the pinned file into `part`, hashing as it goes.
std::expected<Transfer, std::variant<Error, Cancelled>> fetch(const TranscriptionModel& model,
                                                              const fs::path& part,
                                                              const ProgressSink& emit) {
  using Failure = std::variant<Error, Cancelled>;
  auto fault = [](std::string_view text) {
    return std::unexpected(Failure(Error::message(std::string(text))));
  };
  auto base = hub_base();
  if (!base) return fault(kUnreachable);
  std::string url =
      fmt::format("{}/{}/resolve/{}/{}", *base, model.repo, model.revision, model.filename);
  http::Client client(std::chrono::milliseconds(0));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
  // The buffer outlives the file, which flushes through it when closed.
  std::vector<char> buffer(kWriteBuffer);
  std::unique_ptr<FILE, decltype(&std::fclose)> file(nullptr, std::fclose);
  Transfer transfer;
  std::uint64_t reported = 0;
  // The stream callback can only answer true or false, so it leaves the reason for stopping here.
  std::optional<Failure> stopped;

  for (int hop = 0; hop <= kRedirectLimit; ++hop) {
    std::optional<std::string> location;
    http::StreamControl control;
    control.cancelled = [&] { return download_cancelled(model.id); };
    control.on_piece = [&](const http::Response& head, std::string_view piece) {
      // A redirect's body must reach neither the digest nor the file, or the final checks would
      // fail.
      if (head.status >= 300 && head.status < 400) {
        location = head.header("Location");
        return false;
      }
      if (head.status < 200 || head.status >= 300) return false;
      if (download_cancelled(model.id)) {
        stopped = Cancelled{};
        return false;
      }
      // Opened at the first piece of a successful answer, so a redirect or an error status leaves
      // an existing part file untouched.
      if (!file) {
        file.reset(std::fopen(part.c_str(), "wb"));
        if (!file) {
          stopped = Error::message(std::string(kOpenFailed));
          return false;
        }
        // The buffer has to be set before the first write to the stream.
        std::setvbuf(file.get(), buffer.data(), _IOFBF, buffer.size());
      }
      EVP_DigestUpdate(digest.get(), piece.data(), piece.size());
      if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
        stopped = Error::message(std::string(kWriteFailed));
        return false;
      }
      transfer.received += piece.size();
      // Counts from the last report, not from fixed marks: with pieces of 3,000,000 bytes, reports
      // go out at 6,000,000 and 12,000,000.
      if (transfer.received - reported >= kProgressStep) {
        reported = transfer.received;
        emit({model.id, transfer.received, model.size_bytes, std::nullopt, false});
      }
      return true;
    };
    http::Request request;
    request.url = url;
    auto outcome = client.stream(request, control);
    // Judged first, because a callback that returns false also cuts the stream short and its own
    // reason is the accurate one.
    if (stopped) return std::unexpected(*stopped);
    if (outcome.end == http::StreamEnd::kCancelled) return std::unexpected(Failure(Cancelled{}));
    if (!outcome.head_received) return fault(kUnreachable);
    long status = outcome.head.status;
    if (status >= 300 && status < 400) {
      // An answer without a body brings no piece, so the callback may not have seen the header.
      if (!location) location = outcome.head.header("Location");
      if (!location || !redirect_allowed(*location, *base) || hop == kRedirectLimit)
        return fault(
            fmt::format("download failed with status {}", http::status_with_phrase(status)));
      url = *location;
      continue;
    }
    if (status < 200 || status >= 300)
      return fault(fmt::format("download failed with status {}", http::status_with_phrase(status)));
    // Checked after the status, since the callback itself ends the stream early on redirects and
    // error statuses.
    if (outcome.end != http::StreamEnd::kComplete) return fault(kInterrupted);
    break;
  }
  // A successful answer with an empty body has opened no file; creating one lets the flush run and
  // the length check below report 0 bytes.
  if (!file) {
    file.reset(std::fopen(part.c_str(), "wb"));
    if (!file) return fault(kOpenFailed);
  }
  // `fflush` hands the buffered bytes to the system and `fsync` pushes them to the disk, both
  // before the caller's rename gives the file its final name.
  if (std::fflush(file.get()) != 0 || fsync(fileno(file.get())) != 0) return fault(kFinishFailed);
  if (transfer.received != model.size_bytes) {
    return fault(fmt::format("downloaded {} bytes where the catalog expects {}", transfer.received,
                             model.size_bytes));
  }
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), bytes, &length);
  transfer.digest_hex = hash::to_hex(std::span<const std::uint8_t>(bytes, length));
  if (transfer.digest_hex != model.sha256) return fault(kChecksumMismatch);
  // `release` gives up ownership so the file is not closed twice, and closing by hand lets a late
  // write error be seen.
  if (std::fclose(file.release()) != 0) return fault(kFinishFailed);
  return transfer;
}

}  // namespace

Json to_json(const DownloadProgress& progress) {
  Json out = Json::object();
  out["modelId"] = progress.model_id;
  out["received"] = progress.received;
  out["total"] = progress.total;
  out["error"] = progress.error ? Json(*progress.error) : Json(nullptr);
  out["cancelled"] = progress.cancelled;
  return out;
}

Result<void> download_transcription_model(const std::string& model_id, const ProgressSink& emit,
                                          const std::function<void()>& after_install) {
  auto model = find_transcription_model(model_id);
  if (!model) return fail(fmt::format("unknown model \"{}\"", model_id));
  // Nothing the engine cannot run is fetched: its pin matches no file anyway.
  if (auto reason = unavailable_reason(*model)) return fail(std::move(*reason));
  {
    // The shared pointer is declared before the guard and so outlives it, keeping the mutex alive
    // until it is unlocked.
    auto lock = model_lock(model_id);
    std::lock_guard one_at_a_time(*lock);
    auto target = ensure_models_dir(*model);
    if (!target) return fail(target.error());
    // Next to the target, so the rename stays within one directory and replaces the file in a
    // single step.
    fs::path part = fs::path(*target).replace_extension("part");
    // Done once the lock is held: a request left over from an earlier time would stop this
    // download at its first check.
    set_download_cancel(model_id, false);
    auto fetched = fetch(*model, part, emit);
    if (!fetched) {
      set_download_cancel(model_id, false);
      if (std::holds_alternative<Cancelled>(fetched.error())) {
        // Returning here skips the settings change and `after_install`, as nothing was installed.
        emit({model_id, 0, model->size_bytes, std::nullopt, true});
        return ok();
      }
      const std::string text = std::get<Error>(fetched.error()).text();
      emit({model_id, 0, model->size_bytes, text, false});
      return fail(text);
    }
    std::error_code error;
    fs::rename(part, *target, error);
    if (error) return fail(std::string(kMoveFailed));
    emit({model_id, model->size_bytes, model->size_bytes, std::nullopt, false});
  }
  // The first model installed becomes the selected one; an existing choice stays. The test runs
  // inside the change, on the settings being edited.
  auto chosen = settings::change_settings([&](settings::AppSettings& s) {
    if (!s.transcription.model) s.transcription.model = model_id;
  });
  if (!chosen) return fail(chosen.error().chain());
  if (after_install) after_install();
  return ok();
}

// Only leaves the request and returns; the running download notices it and sends the `cancelled`
// event itself.
void cancel_transcription_download(const std::string& model_id) {
  set_download_cancel(model_id, true);
}

Json transcription_status(std::shared_ptr<AudioInput> input, const JobSpawner& spawn) {
  auto chosen = settings::read_app_settings().transcription;
  auto discovered = discover_input_devices(std::move(input), spawn);
  Json models = Json::array();
  Json installed = Json::array();
  for (const auto& model : transcription_catalogue()) {
    models.push_back(to_json(model));
    if (is_model_installed(model)) installed.push_back(model.id);
  }
  Json devices = Json::array();
  Json devices_error = nullptr;
  if (auto* list = std::get_if<std::vector<InputDevice>>(&discovered)) {
    for (const auto& device : *list) devices.push_back(to_json(device));
  } else {
    // Failed device discovery does not fail the reply: the device list stays empty and the reason
    // goes into `devicesError`.
    devices_error = std::get<std::string>(discovered);
  }
  Json out = Json::object();
  out["models"] = std::move(models);
  out["installed"] = std::move(installed);
  out["selectedModel"] = chosen.model ? Json(*chosen.model) : Json(nullptr);
  out["recommended"] = std::string(kRecommendedModel);
  out["devices"] = std::move(devices);
  out["devicesError"] = std::move(devices_error);
  out["selectedDevice"] = chosen.device ? Json(*chosen.device) : Json(nullptr);
  out["muteWhileRecording"] = chosen.mute_while_recording;
  out["ready"] = selected_transcription_model().has_value();
  return out;
}

}  // namespace quorvel::transcription
