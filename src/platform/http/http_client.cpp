/*
 * Runs HTTP exchanges over libcurl's blocking easy interface, either collecting the whole answer
 * or handing its body on piece by piece. Each call makes its own easy handle and keeps its state
 * on the stack; curl fills that state through the callbacks, on the calling thread, while
 * `curl_easy_perform` runs. A callback that wants to end the exchange sets a flag before it makes
 * curl abort, and the flag is read ahead of curl's code afterwards. Calls on one client share only
 * the connection and DNS caches. Failures carry curl's own sentences, which the classifying
 * functions later compare word for word.
 */
#include "platform/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

namespace quorvel::http {
namespace {

// Must finish before any other curl call; `call_once` makes clients constructed at the same moment
// wait for the one that runs it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t limit = 0;
  bool too_large = false;
  long head_status = 0;
  // The final answer's head arrived whole.
  bool head_received = false;
};

// Curl may deliver a body in many pieces, so the limit is tested against the sum before anything
// is appended. With a limit of 10 and 8 bytes held, a piece of 2 still fits, while a piece of 3
// sets `too_large` and none of it is kept. Curl itself then reports just a write error, so the
// flag is what tells the reason.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer->body.size() + bytes > transfer->limit) {
    transfer->too_large = true;
    return 0;  // aborts the transfer
  }
  transfer->body.append(data, bytes);
  return bytes;
}

// Reads the digits after the first space: "HTTP/1.1 404 Not Found" goes 4, 40, 404 and stops at
// the next space. A line without a space, or without a digit right after it, gives 0. The index is
// checked first because curl's header data has no terminating zero.
long status_of_line(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long status = 0;
  for (std::size_t i = space + 1;
       i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
    status = status * 10 + (line[i] - '0');
  return status;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // A status line starts the headers of a new answer (after a 100 or a redirect).
  if (line.starts_with("HTTP/")) {
    transfer->headers.clear();
    transfer->head_status = status_of_line(line);
  } else if (line == "\r\n" || line == "\n") {
    // An interim answer such as 100 also ends in a blank line, so it must not count as the head;
    // the status line that follows it replaces its status and headers.
    if (transfer->head_status >= 200) transfer->head_received = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    // Trims blanks and the line ending, so "ETag:  abc\r\n" yields "abc". A value of nothing but
    // blanks becomes empty, and the header is still listed.
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    value = first == std::string_view::npos ? std::string_view()
                                            : value.substr(first, last - first + 1);
    transfer->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// State of one streamed exchange, shared by the three callbacks below and read by `Client::stream`
// once curl returns. It needs no lock, as curl calls them all on the thread that runs the
// transfer.
struct Streamed {
  const StreamControl* control = nullptr;
  Response head;
  bool head_received = false;
  bool stopped = false;
  bool silent = false;
  bool cancelled = false;
  // Starts counting at construction, so name lookup, connecting and sending the request all use up
  // the first silence period.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
};

std::size_t stream_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* streamed = static_cast<Streamed*>(user);
  const std::string_view line(data, size * count);
  streamed->last_activity = std::chrono::steady_clock::now();
  if (line.starts_with("HTTP/")) {
    // Replaces the whole head, so no header of an interim answer reaches the piece handler.
    streamed->head = Response{};
    streamed->head.status = status_of_line(line);
  } else if (line == "\r\n" || line == "\n") {
    if (streamed->head.status >= 200) streamed->head_received = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    value = first == std::string_view::npos ? std::string_view()
                                            : value.substr(first, last - first + 1);
    streamed->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

std::size_t stream_piece(char* data, std::size_t size, std::size_t count, void* user) {
  auto* streamed = static_cast<Streamed*>(user);
  // Stamped before the handler runs, so time spent inside `on_piece` counts towards the silence
  // limit. The handler is called without a test for an empty function, so a `StreamControl` must
  // always provide one.
  streamed->last_activity = std::chrono::steady_clock::now();
  const std::size_t bytes = size * count;
  if (bytes == 0) return 0;
  if (!streamed->control->on_piece(streamed->head, std::string_view(data, bytes))) {
    streamed->stopped = true;
    return 0;  // aborts the transfer
  }
  return bytes;
}

// Curl calls this during the transfer even when no data moves, which is what lets a stalled
// exchange end. A non-zero return aborts it. Cancelling is asked first, so it wins when the
// silence limit has passed as well.
int stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* streamed = static_cast<Streamed*>(user);
  if (streamed->control->cancelled && streamed->control->cancelled()) {
    streamed->cancelled = true;
    return 1;
  }
  if (std::chrono::steady_clock::now() - streamed->last_activity >
      streamed->control->silence_limit) {
    streamed->silent = true;
    return 1;
  }
  return 0;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Equal lengths must be established first, since `std::equal` takes no end for `name` and
    // would read past a shorter one.
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return value;
  }
  return std::nullopt;
}

// A curl share of connections and DNS answers, with the locks curl asks for.
struct Client::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // Curl names the kind of data it is about to touch, and each kind has its own mutex, so DNS and
  // connection work don't block each other. The access mode is ignored: readers lock exclusively
  // too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

Client::Client(std::chrono::milliseconds default_time_limit,
               std::optional<std::chrono::milliseconds> connect_time_limit)
    : default_time_limit_(default_time_limit),
      connect_time_limit_(connect_time_limit),
      shared_(std::make_unique<Shared>()) {
  global_init();
  shared_->share = curl_share_init();
  // Without a share the client still works; its requests then just don't reuse each other's
  // connections or DNS answers. The lock functions and their user pointer are set before any data
  // is shared. That pointer stays valid because `Shared` lives on the heap at a fixed address.
  if (shared_->share) {
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
}

// No call may still be running here, as curl refuses to free a share that a handle uses. The
// mutexes outlive the clean-up, since `shared_` is destroyed after this body.
Client::~Client() {
  if (shared_->share) curl_share_cleanup(shared_->share);
}

namespace {

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// What a sent and a streamed request set alike: address, method, headers,
// time limits, no signals or redirects, http(s) only, the shared caches and
// the body. The returned list must outlive the transfer.
HeaderList set_common_options(CURL* handle, const Request& request,
                              std::chrono::milliseconds default_limit,
                              const std::optional<std::chrono::milliseconds>& connect_limit,
                              CURLSH* share) {
  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
  }
  HeaderList headers(header_list, &curl_slist_free_all);
  const auto limit = request.time_limit.value_or(default_limit);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  // Covers the whole exchange, connecting included; zero means no limit to curl.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (connect_limit)
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit->count()));
  // Keeps curl from using signals for its time-outs, which would not suit calls from several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  if (share) curl_easy_setopt(handle, CURLOPT_SHARE, share);
  if (request.trust_file) curl_easy_setopt(handle, CURLOPT_CAINFO, request.trust_file->c_str());
  if (request.proxy) curl_easy_setopt(handle, CURLOPT_PROXY, request.proxy->c_str());
  if (request.body) {
    // Curl keeps only the pointer, so `request` must stay unchanged until the transfer ends. The
    // explicit size lets a body with zero bytes in it go out whole.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  }
  return headers;
}

}  // namespace

// Looks at the failure's own text and not at its causes. A connection that ran out of time has the
// time-out text and gives false here; `connect_timed_out` recognises that case.
bool never_reached(const Error& failure) {
  for (CURLcode code :
       {CURLE_COULDNT_RESOLVE_HOST, CURLE_COULDNT_RESOLVE_PROXY, CURLE_COULDNT_CONNECT}) {
    if (failure.text() == curl_easy_strerror(code)) return true;
  }
  return false;
}

bool timed_out(const Error& failure) {
  const std::string_view timeout = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
  for (const Error* error = &failure; error; error = error->cause()) {
    if (error->text() == timeout) return true;
  }
  return false;
}

// Tries each of curl's error codes after `CURLE_OK`. A connect time-out counts, because its outer
// text is curl's, whereas `kResponseTooLarge` is this client's own sentence.
bool is_transfer_error(const Error& failure) {
  for (int code = CURLE_OK + 1; code < CURL_LAST; ++code) {
    if (failure.text() == curl_easy_strerror(static_cast<CURLcode>(code))) return true;
  }
  return false;
}

bool connect_timed_out(const Error& failure) {
  for (const Error* error = &failure; error; error = error->cause()) {
    if (error->text() == kNotConnectedInTime) return true;
  }
  return false;
}

Result<Response> Client::send(const Request& request) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return fail("Could not start an HTTP request.");
  CURL* handle = easy.get();
  Transfer transfer;
  transfer.limit = request.body_limit;
  const HeaderList headers =
      set_common_options(handle, request, default_time_limit_, connect_time_limit_, shared_->share);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &collect_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  const CURLcode code = curl_easy_perform(handle);
  // A 500 whose body breaks off midway is returned here as status 500 with an empty body; the part
  // already read is dropped. Without a whole head there is no status to keep, so the failure paths
  // below apply.
  if (request.keep_status_of_unread_body && transfer.head_received &&
      (transfer.too_large || (code != CURLE_OK && code != CURLE_OPERATION_TIMEDOUT))) {
    Response response;
    response.status = transfer.head_status;
    response.headers = std::move(transfer.headers);
    response.body_failure = transfer.too_large ? Error::refused(std::string(kResponseTooLarge))
                                               : Error::message(curl_easy_strerror(code));
    return response;
  }
  // Tested before `code`, which would only say that writing failed.
  if (transfer.too_large) return fail(Error::refused(std::string(kResponseTooLarge)));
  if (code == CURLE_OPERATION_TIMEDOUT) {
    // A connection that was made, or taken from the cache, reached the
    // point of sending the request.
    curl_off_t ready = 0;
    curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &ready);
    // The time-out text stays outermost and the connect text becomes its cause, so both
    // `timed_out` and `connect_timed_out` hold. A time-out later in the exchange has no cause and
    // satisfies only the first.
    if (ready == 0)
      return fail(Error::with_cause(curl_easy_strerror(code),
                                    Error::message(std::string(kNotConnectedInTime))));
  }
  if (code != CURLE_OK) return fail(curl_easy_strerror(code));
  Response response;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  response.headers = std::move(transfer.headers);
  return response;
}

StreamOutcome Client::stream(const Request& request, const StreamControl& control) const {
  StreamOutcome outcome;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) {
    outcome.failure = "Could not start an HTTP request.";
    return outcome;
  }
  CURL* handle = easy.get();
  Streamed streamed;
  streamed.control = &control;
  const HeaderList headers =
      set_common_options(handle, request, default_time_limit_, connect_time_limit_, shared_->share);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &stream_piece);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &streamed);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &stream_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &streamed);
  // Curl calls the progress function only with this switched off; otherwise neither cancelling nor
  // silence would be noticed.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &stream_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &streamed);
  const CURLcode code = curl_easy_perform(handle);
  outcome.head_received = streamed.head_received;
  outcome.head = std::move(streamed.head);
  // The flags come before `code`, because an abort from a callback also reaches us as a curl error
  // and would pass for a transport failure. In the last branch `end` keeps its initial `kFailed`.
  // The head is handed over in every case, so a caller must consult `head_received` before relying
  // on it.
  if (streamed.stopped)
    outcome.end = StreamEnd::kStopped;
  else if (streamed.cancelled)
    outcome.end = StreamEnd::kCancelled;
  else if (streamed.silent)
    outcome.end = StreamEnd::kSilent;
  else if (code == CURLE_OK)
    outcome.end = StreamEnd::kComplete;
  else
    outcome.failure = curl_easy_strerror(code);
  return outcome;
}

}  // namespace quorvel::http
