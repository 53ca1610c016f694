/*
 * Carries a request to the cloud sandbox service and brings the reply back as a status, a parsed
 * JSON body and a retry hint. ask_cloud_sandbox does the exchange: it chooses the credential, has
 * prepare_cloud_request fill in limits and body, sends, and repeats once with a renewed token
 * after a 401. The other senders are layers over it, send_cloud_request over send_checked over
 * send_for_status over send_to_cloud_sandbox. Each of the inner three gives up some detail: first
 * the difference between no answer and a failure, then the retry hint, then the status.
 */
#include "sandbox/cloudflare/cloud_request.h"

#include <fmt/format.h>

#include <charconv>
#include <string>
#include <vector>

#include "sandbox/cloudflare/task_credential.h"

namespace quorvel::sandbox {

// Works on a request that already has its method, path and credential, so it has to run again on
// each request built anew. A null pointer leaves body and headers as they were; a JSON null value
// is still sent, as the text null.
void prepare_cloud_request(http::Request& request, std::chrono::milliseconds time_limit,
                           const nlohmann::ordered_json* body) {
  request.time_limit = time_limit;
  request.body_limit = kCloudBodyLimit;
  // A body that cannot be read (too long, or cut off) is an empty one: the
  // status still decides.
  request.keep_status_of_unread_body = true;
  if (!body) return;
  request.body = body->dump();
  bool has_type = false;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    // HTTP header names ignore case, so a Content-Type already set in any spelling keeps its
    // value. The cast to unsigned char is needed because tolower is undefined for a negative char.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "content-type") has_type = true;
  }
  if (!has_type) request.headers.emplace_back("content-type", "application/json");
}

Result<http::Response> exchange_with_cloud(const CloudSandboxClient& client,
                                           const http::Request& request) {
  const auto& http = client.http ? *client.http : sandbox_http_client();
  auto response = http.send(request);
  if (response) return response;
  return fail(Error::with_cause(std::string(kNoAnswer), response.error()));
}

namespace {

using Json = nlohmann::ordered_json;

// Builds the parsed value with every member as the text gives it: a key
// given twice stays as a second member of its object, so that a record
// read from the value's text refuses it ("duplicate field"), while free
// values and the other members stay as they were sent.
class KeepingRepeats final : public nlohmann::json_sax<Json> {
 public:
  Json root;

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override { return put(value); }
  bool number_unsigned(number_unsigned_t value) override { return put(value); }
  bool number_float(number_float_t value, const string_t&) override { return put(value); }
  bool string(string_t& value) override { return put(std::move(value)); }
  bool binary(binary_t& value) override { return put(Json::binary(std::move(value))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& value) override {
    key_ = std::move(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  // Returning false ends the parse and makes sax_parse return false instead of throwing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Only the innermost open value grows, so the pointers to the values
  // around it stay good.
  Json* place(Json value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& inner = *open_.back();
    if (inner.is_array()) {
      auto& elements = *inner.get_ptr<Json::array_t*>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    auto& members = *inner.get_ptr<Json::object_t*>();
    // For {"a":1,"a":2} this leaves two members named a, with 1 first; the map's own emplace would
    // find the first a and drop the 2.
    members.emplace_back(std::move(key_), std::move(value));  // past ordered_map's own lookup
    return &members.back().second;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json value) {
    // In [[1],2] the inner array is popped before 2 is appended to the outer one, so the append
    // may move the inner array without leaving a stale pointer here.
    open_.push_back(place(std::move(value)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<Json*> open_;
  // Holds a key only until its value arrives: in {"a":{"b":1}} the a is moved out when the inner
  // object opens, before b overwrites it.
  std::string key_;
};

}  // namespace

// Text after the first JSON value makes the parse fail, so {"a":1} x gives null as a whole and the
// half-built root is dropped. A body that is the literal null looks the same to the caller.
nlohmann::ordered_json parse_cloud_body(std::string_view body) {
  if (body.empty()) return nullptr;
  KeepingRepeats built;
  if (!Json::sax_parse(body, &built)) return nullptr;
  return std::move(built.root);
}

std::optional<std::chrono::seconds> retry_after_delay(const http::Response& response) {
  const auto header = response.header("retry-after");
  if (!header) return std::nullopt;
  for (const char c : *header)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  std::string_view text = *header;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Only one plus is taken off: +5 gives 5, while ++5 fails the digit check below, as does the
  // date form of the header.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // A count past 64 bits is an error from from_chars and gives no hint, and neither does 0; 120
  // gives two minutes.
  if (error != std::errc() || end != text.data() + text.size() || seconds == 0) return std::nullopt;
  // Far beyond any wait limit; keeps the duration representable.
  constexpr std::uint64_t kLongest = 1ULL << 40;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, kLongest)));
}

Result<CloudAnswer> ask_cloud_sandbox(std::chrono::milliseconds time_limit, std::string_view method,
                                      const CloudSandboxClient& client, std::string_view path,
                                      const nlohmann::ordered_json* body) {
  const auto entry = task_call_credential(client, method, path);
  std::optional<TaskToken> token;
  http::Request request;
  if (entry) {
    token = QV_TRY(task_token_for_request(entry));
    request = task_token_request(client, method, path, token->token);
  } else {
    request = workspace_key_request(client, method, path);
  }
  prepare_cloud_request(request, time_limit, body);
  auto answer = exchange_with_cloud(client, request);
  // Only a token is renewed: a 401 for the workspace key goes on as an ordinary status.
  if (answer && token && answer->status == 401) {
    const auto renewed = QV_TRY(renew_task_credential(entry, token->generation));
    // The token is part of the built request, so the request is built anew; without a second
    // prepare_cloud_request it would go out without the caller's time limit and body.
    request = task_token_request(client, method, path, renewed.token);
    prepare_cloud_request(request, time_limit, body);
    answer = exchange_with_cloud(client, request);
    // Since a second 401 ends here, a 401 that leaves this function as a status was given to the
    // workspace key; cloud_sandbox_status_error words it on that ground.
    if (answer && answer->status == 401) return fail(std::string(kTaskCredentialRefused));
  }
  CloudResponse response;
  if (!answer) return CloudAnswer{CloudUnanswered{answer.error()}};
  response.status = static_cast<std::uint16_t>(answer->status);
  response.retry_after = retry_after_delay(*answer);
  response.body = parse_cloud_body(answer->body);
  return CloudAnswer{std::move(response)};
}

Result<CloudResponse> send_to_cloud_sandbox(std::chrono::milliseconds time_limit,
                                            std::string_view method,
                                            const CloudSandboxClient& client, std::string_view path,
                                            const nlohmann::ordered_json* body) {
  auto answer = QV_TRY(ask_cloud_sandbox(time_limit, method, client, path, body));
  if (auto* unanswered = std::get_if<CloudUnanswered>(&answer))
    return fail(std::move(unanswered->error));
  return std::get<CloudResponse>(std::move(answer));
}

Result<StatusAndBody> send_for_status(std::chrono::milliseconds time_limit, std::string_view method,
                                      const CloudSandboxClient& client, std::string_view path,
                                      const nlohmann::ordered_json* body) {
  auto response = QV_TRY(send_to_cloud_sandbox(time_limit, method, client, path, body));
  return StatusAndBody{response.status, std::move(response.body)};
}

Result<nlohmann::ordered_json> send_checked(std::chrono::milliseconds time_limit,
                                            std::string_view method,
                                            const CloudSandboxClient& client, std::string_view path,
                                            const nlohmann::ordered_json* body) {
  auto answer = QV_TRY(send_for_status(time_limit, method, client, path, body));
  // A 2xx whose body is empty or not JSON still succeeds, with null as the value.
  if (auto error = cloud_sandbox_status_error(answer.status, answer.body)) return fail(*error);
  return std::move(answer.body);
}

Result<nlohmann::ordered_json> send_cloud_request(const CloudSandboxClient& client,
                                                  std::string_view method, std::string_view path,
                                                  std::optional<nlohmann::ordered_json> body) {
  return send_checked(client.request_time_limit, method, client, path, body ? &*body : nullptr);
}

std::optional<Error> cloud_sandbox_status_error(std::uint16_t status,
                                                const nlohmann::ordered_json& body) {
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 401) return Error::message(std::string(kWorkspaceKeyRefused));
  if (body.is_object()) {
    const auto found = body.find("error");
    if (found != body.end() && found->is_string()) return Error::message(found->get<std::string>());
  }
  return Error::message(fmt::format("The cloud sandbox answered HTTP {}", status));
}

}  // namespace quorvel::sandbox
