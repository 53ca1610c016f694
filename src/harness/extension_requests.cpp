/*
 * Reads the requests that the extension inside `pi` sends to the host, and answers, shows or
 * passes on each one. The readers turn untrusted JSON into checked, length-limited values; the
 * router's handle tries the corpus query, then the signed envelope, then plain notices and
 * dialogs. Permission requests are decided on a spawned task, while withdrawals, timers and
 * closing may come in between, so a request's id is tracked first in origins_ and then as a
 * pending dialog on the desk. install must hook the router into the agent's options, and connect
 * must make the desk, before handle accepts anything. On the child's end, close_dialogs retires
 * the desk and timers, and release_child_state frees the workflow scopes and drivers the child
 * named.
 */
#include "harness/extension_requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "base/json_codec.h"
#include "base/json_members.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/text.h"
#include "events/context_breakdown_registry.h"
#include "harness/log_targets.h"
#include "harness/subagent_control.h"

namespace quorvel::harness {
namespace {

using text::count_chars;
using text::decode;
using text::take_chars;
using text::trim;

constexpr std::size_t kFeatureToolsLimit = 512;
// Counted in bytes; a title of this size or more is never parsed as JSON, only compared with
// kCorpusPrefix.
constexpr std::size_t kCorpusTitleLimit = 32'769;
constexpr std::string_view kCorpusPrefix = R"({"quorvel":"workspace_corpus")";
// Category ids outside this list are dropped from a breakdown, whatever else they carry.
constexpr std::array<std::string_view, 10> kKeptCategories = {
    "system",   "tools",   "mcp",      "skills", "guide",
    "messages", "summary", "recovery", "pages",  "reminder"};
constexpr std::array<std::string_view, 3> kMcpNoticePrefixes = {
    "The MCP server ", "MCP servers need attention:\n", "MCP failed to load:"};
// Shown before an MCP notice: the text comes from the agent's side, which
// can write anything, so it is never shown in the host's own voice.
constexpr std::string_view kAgentNoticePrefix = "The agent reports: ";

using pi::JsonValue;

using json::text_member;

// The pointer refers into `object` and is valid only while that value lives unchanged. Null stands
// both for a missing key and for a value that isn't an object, so callers need one check.
const JsonValue* member(const JsonValue& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Accepts upper and lower case digits. The cast matters because isxdigit is undefined for negative
// char values.
bool is_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Works on decoded characters, not bytes: U+0085 is a control character but arrives in UTF-8 as
// the two bytes c2 85, while the byte 85 may also be part of a harmless letter.
bool has_control_chars(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    at += decode(text, at, c);
    if (c < 32 || (c >= 127 && c <= 159)) return true;
  }
  return false;
}

// A non-negative JSON integer (never a fraction, however whole).
std::optional<std::uint64_t> unsigned_integer(const JsonValue* value) {
  if (!value) return std::nullopt;
  // The JSON library keeps signed and unsigned integers apart: parsed non-negative numbers are
  // unsigned, while a value built from a signed C++ integer is not. Both are accepted here, and a
  // negative one falls through.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

// Missing, negative or fractional counts read as 0, and large ones stop at the maximum: 4294967296
// gives 4294967295 instead of wrapping to 0.
std::uint32_t capped_count(const JsonValue* value) {
  auto number = unsigned_integer(value);
  if (!number) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(*number, std::numeric_limits<std::uint32_t>::max()));
}

// An empty string reads as absent, the same as a missing member or one of another type.
std::optional<std::string> first_chars(const JsonValue* value, std::size_t chars) {
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return std::string(take_chars(text, chars));
}

std::optional<std::string> last_chars(const JsonValue* value, std::size_t chars) {
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view text = value->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  std::size_t total = count_chars(text);
  std::size_t at = 0;
  // Steps over whole characters from the front until `chars` remain, so the cut never lands inside
  // one. For "abcde" and 2, total goes 5, 4, 3, 2, `at` reaches 3 and "de" is returned.
  for (; total > chars; --total) {
    char32_t c = 0;
    at += decode(text, at, c);
  }
  return std::string(text.substr(at));
}

// A finding's arguments as one text with its members in name order, so the
// card's input and the tool's request compare whatever order they came in.
std::string finding_key(const JsonValue* arguments) {
  // Anything but an object gives the key of an empty object, so a finding without arguments still
  // compares equal on both sides.
  if (!arguments || !arguments->is_object()) return "{}";
  // The default nlohmann object sorts its keys, so {"b":1,"a":2} and {"a":2,"b":1} both come out
  // as {"a":2,"b":1}. The permission decision and the later corpus request must both use this
  // function, or an allowed finding would not be recognised.
  return nlohmann::json::parse(arguments->dump()).dump();
}

bool proposes_finding(const JsonValue& query) {
  return text_member(query, "operation") == std::optional<std::string>("record_context_outcome");
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  for (auto candidate : words) {
    if (word == candidate) return true;
  }
  return false;
}

}  // namespace

// ---- readers ------------------------------------------------------------------------------

std::optional<events::ContextBreakdown> read_context_breakdown(
    const JsonValue& payload, const std::optional<std::string>& host_model) {
  const JsonValue* version = member(payload, "v");
  // Only the integer 1 is accepted; 1.0 is a fraction type to the JSON library and is refused.
  if (!version || !version->is_number_integer() || version->get<std::int64_t>() != 1) {
    return std::nullopt;
  }
  // The typed reader takes JSON text, so the payload is written out and read back; a member it
  // can't read rejects the whole breakdown.
  auto read = json::read<events::ContextBreakdown>(json::write_compact(payload));
  if (!read) return std::nullopt;
  events::ContextBreakdown breakdown = std::move(*read);
  if (!one_of(breakdown.reserve, {"rollover", "compaction", "none"})) return std::nullopt;
  // The host's own model replaces whatever the payload claimed, even when the host has none to
  // give.
  breakdown.model = host_model;
  breakdown.window_id = std::string(take_chars(breakdown.window_id, 200));
  std::erase_if(breakdown.categories, [](const events::ContextCategory& category) {
    for (auto kept : kKeptCategories) {
      if (category.id == kept) return false;
    }
    return true;
  });
  // Limits what one notice can put into the event: 16 items per category and 200 characters per
  // name. The rest is cut off without failing the breakdown.
  for (auto& category : breakdown.categories) {
    if (category.items.size() > 16) category.items.resize(16);
    for (auto& item : category.items) item.name = std::string(take_chars(item.name, 200));
  }
  return breakdown;
}

std::optional<JsonValue> read_context_features(const JsonValue& payload) {
  const JsonValue* version = member(payload, "v");
  if (!version || !version->is_number_integer() || version->get<std::int64_t>() != 1) {
    return std::nullopt;
  }
  // Built up from an empty object, so members not named below never get through. A member of the
  // wrong type is left out while the others are kept; only a wrong version rejects the payload.
  JsonValue features = JsonValue::object();
  for (auto key : {"nativeContextWindows", "contextPolicyCount"}) {
    if (auto* value = member(payload, key); value && value->is_number_unsigned()) {
      features[key] = *value;
    }
  }
  if (auto* value = member(payload, "contextPolicyConfigurable"); value && value->is_boolean()) {
    features["contextPolicyConfigurable"] = *value;
  }
  if (auto* tools = member(payload, "activeTools"); tools && tools->is_array()) {
    JsonValue names = JsonValue::array();
    for (const auto& tool : *tools) {
      // The limit counts accepted names. Entries that aren't strings, or are longer than 200
      // bytes, are skipped and use up none of it.
      if (names.size() >= kFeatureToolsLimit) break;
      if (tool.is_string() && tool.get_ref<const std::string&>().size() <= 200)
        names.push_back(tool);
    }
    features["activeTools"] = std::move(names);
  }
  // The saved window is checked by the start (a malformed one fails it there).
  if (auto* window = member(payload, "contextWindowState"); window && !window->is_null()) {
    features["contextWindowState"] = *window;
  }
  return features;
}

std::optional<events::SubagentRegistryEntry> read_registry_notice(const JsonValue& payload) {
  auto kind = text_member(payload, "kind");
  if (!kind || (*kind != "reset" && *kind != "entry")) return std::nullopt;
  events::SubagentRegistryEntry entry;
  entry.kind = *kind;
  // A reset needs nothing beyond its kind; release_child_state relies on this when it builds one
  // from that member alone.
  if (*kind == "reset") return entry;

  // Handle, name and state must all be sound or the whole notice is dropped. The members after
  // them are optional: a bad one becomes false, 0 or absent and the entry still goes through.
  auto handle = text_member(payload, "handle");
  if (!handle || !is_hex(*handle, 8)) return std::nullopt;
  auto name = text_member(payload, "name");
  // The name is limited to 64 characters, not bytes, and may hold no control characters, line
  // breaks included.
  if (!name || name->empty() || count_chars(*name) > 64 || has_control_chars(*name)) {
    return std::nullopt;
  }
  auto state = text_member(payload, "state");
  if (!state || !one_of(*state, {"starting", "busy", "idle", "error", "exited"})) {
    return std::nullopt;
  }
  entry.handle = std::move(handle);
  entry.name = std::move(name);
  entry.state = std::move(state);
  const JsonValue* writing = member(payload, "writing");
  // Only the JSON value true counts; the string "true" or the number 1 reads as false.
  entry.writing = writing && writing->is_boolean() && writing->get<bool>();
  entry.turns = capped_count(member(payload, "turns"));
  entry.queued = capped_count(member(payload, "queued"));
  entry.activity = first_chars(member(payload, "activity"), 200);
  entry.last_text = first_chars(member(payload, "lastText"), 2000);
  entry.error = first_chars(member(payload, "error"), 2000);
  entry.total_tokens = unsigned_integer(member(payload, "totalTokens"));
  return entry;
}

std::optional<events::BackgroundJobEntry> read_job_notice(const JsonValue& payload) {
  auto kind = text_member(payload, "kind");
  if (!kind || (*kind != "reset" && *kind != "entry")) return std::nullopt;
  events::BackgroundJobEntry entry;
  entry.kind = *kind;
  // As with the registry, a reset is complete with its kind alone.
  if (*kind == "reset") return entry;

  auto id = text_member(payload, "id");
  if (!id || !is_hex(*id, 8)) return std::nullopt;
  auto call_id = text_member(payload, "callId");
  if (!call_id || call_id->empty() || call_id->size() > 256) return std::nullopt;
  for (char c : *call_id) {
    // Allows visible ASCII without the space. Bytes from 0x80 up fail whether char is signed or
    // not: they are negative in the one case and above 126 in the other.
    if (c < 33 || c > 126) return std::nullopt;
  }
  auto tool = text_member(payload, "tool");
  if (!tool || !one_of(*tool, {"bash", "agent"})) return std::nullopt;
  auto state = text_member(payload, "state");
  if (!state || !one_of(*state, {"running", "stopped", "done", "failed"})) return std::nullopt;
  entry.id = std::move(id);
  entry.call_id = std::move(call_id);
  entry.tool = std::move(tool);
  entry.state = std::move(state);
  if (const JsonValue* code = member(payload, "exitCode"); code && code->is_number_integer()) {
    // The stored type decides the comparison, so a huge unsigned value is never first squeezed
    // into a signed one. 3000000000 is above 2147483647, so the entry keeps no exit code but is
    // still accepted.
    const bool in_range =
        code->is_number_unsigned()
            ? code->get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max()
            : code->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                  code->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    if (in_range) entry.exit_code = static_cast<std::int32_t>(code->get<std::int64_t>());
  }
  // Keeps the end of the text, where the registry's fields keep the beginning, so the latest
  // output survives the cut.
  entry.tail = last_chars(member(payload, "tail"), 2000);
  entry.started_at = unsigned_integer(member(payload, "startedAt"));
  entry.ended_at = unsigned_integer(member(payload, "endedAt"));
  return entry;
}

std::optional<events::payload::SignInNotice> read_sign_in_notice(const JsonValue& payload) {
  auto provider = text_member(payload, "provider");
  if (!provider || provider->empty() || provider->size() > 100) return std::nullopt;
  for (char c : *provider) {
    // ASCII punctuation is limited to these three marks; a space or slash in the provider rejects
    // the notice.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') {
      return std::nullopt;
    }
  }
  // The provider's name stands in when the label is missing, empty or over 100 bytes; a bad label
  // alone never rejects the notice.
  std::string label = *provider;
  if (auto given = text_member(payload, "label"); given && !given->empty() && given->size() <= 100)
    label = std::move(*given);
  // The cause may come in two shapes, "word" or {"word": null}. An object with more members, or
  // with a value that isn't null, gives no word and the notice is dropped.
  const JsonValue* cause = member(payload, "cause");
  std::optional<std::string> word;
  if (cause && cause->is_string()) {
    word = cause->get<std::string>();
  } else if (cause && cause->is_object() && cause->size() == 1 &&
             cause->begin().value().is_null()) {
    word = cause->begin().key();
  }
  if (!word) return std::nullopt;
  // A word that names no known cause also drops the notice, so no sign-in event goes out with a
  // made-up cause.
  auto read = events::sign_in_cause_variant(*word);
  if (!read) return std::nullopt;
  return events::payload::SignInNotice{*provider, std::move(label), *read};
}

std::optional<ExtensionPermissionRequest> read_permission_request(
    const pi::event::ExtensionUiRequest& request, const JsonValue& payload) {
  // The envelope travels in a "select" request, so the answer goes back as that request's value
  // under request.id.
  if (request.method != "select" || !request.title) return std::nullopt;
  auto kind = payload_kind(payload);
  if (!kind.is_string() || kind.get<std::string>() != "permission") return std::nullopt;
  auto tool = text_member(payload, "tool");
  auto cwd = text_member(payload, "cwd");
  // Tool and folder are the only members that must be there; nullopt sends handle on to its later
  // checks instead of to a decision.
  if (!tool || !cwd) return std::nullopt;
  ExtensionPermissionRequest out;
  out.request_id = request.id;
  out.request.tool = std::move(*tool);
  out.request.cwd = std::move(*cwd);
  const JsonValue* input = member(payload, "input");
  // Missing input becomes a JSON null, so the decision has a value to look at in either case.
  out.request.input = input ? permissions::Json(*input) : permissions::Json();
  out.request.agent = text_member(payload, "agent");
  // A label of blanks alone is dropped, so it can't appear as an empty name.
  if (auto label = text_member(payload, "agentLabel"); label && !trim(*label).empty()) {
    out.request.agent_label = std::move(label);
  }
  out.request.call_id = text_member(payload, "callId");
  out.request.summary = text_member(payload, "summary");
  return out;
}

std::optional<std::pair<PendingDialog, events::payload::QuestionsAsked>> question_from_request(
    const pi::event::ExtensionUiRequest& request) {
  const std::string& method = request.method;
  // These four methods wait for an answer, so each becomes a question; other methods give nullopt
  // and are left to handle.
  if (!one_of(method, {"select", "input", "editor", "confirm"})) return std::nullopt;
  events::Question question;
  if (request.title && request.message) {
    question.question = *request.title + "\n\n" + *request.message;
  } else if (request.title) {
    question.question = *request.title;
  } else if (request.message) {
    question.question = *request.message;
  } else {
    question.question = fmt::format("The extension is asking for a {}", method);
  }
  if (method == "select" && request.options) {
    for (const auto& option : *request.options) {
      // An option that isn't a string is shown as its compact JSON, so {"a":1} still makes a
      // choice and the options keep their number and order.
      question.options.push_back(
          {option.is_string() ? option.get<std::string>() : json::write_compact(option),
           std::nullopt, std::nullopt});
    }
  } else if (method == "confirm") {
    question.options = {{"Yes", std::nullopt, std::nullopt}, {"No", std::nullopt, std::nullopt}};
  }
  // Free text is allowed when there is nothing to pick, or for a select titled "Question: ...". So
  // "Question: Which port?" with two options takes either a pick or typed text, "Which port?" with
  // the same options takes only a pick, and a confirm never takes text.
  question.free_text = question.options.empty() || (method == "select" && request.title &&
                                                    request.title->starts_with("Question: "));
  // The request's id serves as both ids, so the answer to the card leads back to the waiting
  // request.
  events::payload::QuestionsAsked asked{request.id, request.id, {std::move(question)}};
  return std::pair{PendingDialog{request.id, method, {}}, std::move(asked)};
}

std::string blocked_answer_text(std::string_view tool, std::string_view reason) {
  constexpr std::string_view kPrefix = "quorvel blocked ";
  const std::string_view trimmed = trim(reason);
  // A reason that already opens with the prefix isn't given it twice. Tool "bash" with reason " no
  // network " gives "Blocked: quorvel blocked bash: no network."; a reason "quorvel blocked bash:
  // stop!" is kept and gains no full stop.
  std::string sentence = trimmed.size() >= kPrefix.size() && trimmed.starts_with(kPrefix)
                             ? std::string(trimmed)
                             : fmt::format("{}{}: {}", kPrefix, tool, trimmed);
  if (sentence.empty() ||
      (sentence.back() != '.' && sentence.back() != '!' && sentence.back() != '?')) {
    sentence += '.';
  }
  return "Blocked: " + sentence;
}

// Accepts four spellings: 32 hex digits, the hyphenated 36, the same in braces (38), and after
// "urn:uuid:" (9 + 36 = 45). Only the shape is tested; version and variant digits may be anything.
bool reads_as_uuid(std::string_view text) {
  auto hyphenated = [](std::string_view t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // At the four dash positions the character must be a hyphen, and at the other 32 a hex
      // digit; a hyphen elsewhere fails.
      if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    return true;
  };
  if (is_hex(text, 32) || hyphenated(text)) return true;
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return hyphenated(text.substr(1, 36));
  }
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == kUrn.size() + 36) {
    for (std::size_t i = 0; i < kUrn.size(); ++i) {
      // The prefix is compared without regard to case, so "URN:UUID:" passes too.
      if (std::tolower(static_cast<unsigned char>(text[i])) != kUrn[i]) return false;
    }
    return hyphenated(text.substr(kUrn.size()));
  }
  return false;
}

// ---- the router ---------------------------------------------------------------------------

std::shared_ptr<ExtensionRouter> ExtensionRouter::create(runtime::Runtime& runtime,
                                                         ExtensionRouterOptions options) {
  // Hands the router out in a shared_ptr because install calls shared_from_this, which throws when
  // no shared_ptr owns the object.
  return std::shared_ptr<ExtensionRouter>(new ExtensionRouter(runtime, std::move(options)));
}

ExtensionRouter::ExtensionRouter(runtime::Runtime& runtime, ExtensionRouterOptions options)
    : runtime_(runtime), options_(std::move(options)) {
  // Reads from options_, not from the parameter, which has already been moved from at this point.
  control_.key = options_.control_key;
  control_.last_sequence = 0;
}

// The timers are swapped out under the lock and end after it is released, because their callbacks
// take the same lock in card_check.
ExtensionRouter::~ExtensionRouter() {
  std::map<std::string, runtime::Timer> timers;
  {
    std::lock_guard lock(state_mutex_);
    timers.swap(timers_);
  }
}

void ExtensionRouter::install(LocalAgentOptions& options) {
  // Router and agent must number events from one shared counter. The router's own counter wins,
  // then the agent's, and a new one starts at 0 only when neither has any.
  if (!options_.sequence) {
    options_.sequence =
        options.sequence ? options.sequence : std::make_shared<std::atomic<std::uint64_t>>(0);
  }
  options.sequence = options_.sequence;
  // Handlers given to the router stay; the agent's fill in only where there is none.
  if (!options_.on_agent_event) options_.on_agent_event = options.on_agent_event;
  if (!options_.record_event) options_.record_event = options.record_host_event;

  // The hooks below hold the router weakly and wrap the handler that was there before, so both
  // run. Only the request handler holds it strongly.
  std::weak_ptr<ExtensionRouter> weak = weak_from_this();
  auto connected = std::move(options.on_connected);
  options.on_connected = [weak, connected](const std::shared_ptr<PiConnection>& connection) {
    // The earlier handler runs first, and then the router makes its desk; handle turns down
    // requests until that has happened.
    if (connected) connected(connection);
    if (auto router = weak.lock()) router->connect(connection);
  };
  // The agent's handler keeps the router alive for the child's life.
  options.on_extension_request = [router = shared_from_this()](
                                     const pi::event::ExtensionUiRequest& request,
                                     const ExtensionRequestContext& context) {
    return router->handle(request, context);
  };
  auto closing = std::move(options.close_dialogs);
  options.close_dialogs = [weak, closing] {
    // On closing, the router goes first, so its desk is closed by the time the earlier handler
    // runs.
    if (auto router = weak.lock()) router->close_dialogs();
    if (closing) closing();
  };
  auto releasing = std::move(options.release_child_state);
  options.release_child_state = [weak, releasing] {
    if (auto router = weak.lock()) router->release_child_state();
    if (releasing) releasing();
  };
}

void ExtensionRouter::connect(std::shared_ptr<PiConnection> connection) {
  // Copied here because the parameter itself is moved into the desk just below.
  connection_ = connection;
  // Covers a router that is connected without install having set the counter.
  if (!options_.sequence) options_.sequence = std::make_shared<std::atomic<std::uint64_t>>(0);
  desk_ = std::make_shared<Desk>(DeskInputs{options_.session_id, std::move(connection),
                                            options_.on_agent_event, options_.sequence,
                                            options_.permissions, options_.record_event});
  // The number is kept so that close_dialogs can name this very registration when it removes the
  // desk.
  generation_ = register_desk(desk_);
}

std::set<std::string> ExtensionRouter::workflow_scopes() const {
  // Returns a copy, since route_payload may add scopes from another thread once the lock is gone.
  std::lock_guard lock(state_mutex_);
  return scopes_;
}

std::set<std::string> ExtensionRouter::workflow_drivers() const {
  std::lock_guard lock(state_mutex_);
  return drivers_;
}

void ExtensionRouter::answer(const std::string& request_id, std::string_view value) {
  // A failed send means the child is gone; nothing waits for the answer then.
  if (connection_) {
    (void)pi::send_pi_line(connection_->rpc(), extension_ui_response_line(request_id, value));
  }
}

void ExtensionRouter::allow_finding(std::string arguments) {
  std::lock_guard lock(state_mutex_);
  allowed_findings_.push_back(std::move(arguments));
  // Bounds the list by dropping the oldest allowance; a finding whose allowance was dropped is
  // refused as unapproved when it arrives.
  if (allowed_findings_.size() > kAllowedFindingsKept) allowed_findings_.pop_front();
}

bool ExtensionRouter::take_allowed_finding(const std::string& arguments) {
  std::lock_guard lock(state_mutex_);
  auto found = std::find(allowed_findings_.begin(), allowed_findings_.end(), arguments);
  if (found == allowed_findings_.end()) return false;
  // Removes one match only, so each allowance covers one request: a finding allowed twice may be
  // sent twice, and the third is refused.
  allowed_findings_.erase(found);
  return true;
}

void ExtensionRouter::send_event(events::AgentEventPayload payload) {
  // Before connect there is no desk, and the event is dropped.
  if (desk_) desk_->send_event(std::move(payload));
}

bool ExtensionRouter::handle(const pi::event::ExtensionUiRequest& request,
                             const ExtensionRequestContext& context) {
  if (!desk_) return false;
  // Corpus queries arrive as plain unsigned requests, so they are picked out before the envelope
  // check.
  if (route_corpus(request)) return true;

  auto payload = verify_control_envelope(control_, request);
  if (payload) {
    auto kind = payload_kind(payload->value());
    // Verified kinds other than permission end here, even when route_payload does nothing with
    // them. A permission request goes its own way, since its answer comes later from another task.
    if (!(kind.is_string() && kind.get<std::string>() == "permission")) {
      route_payload(request, std::move(*payload), context);
      return true;
    }
    if (route_permission(request, payload->value())) return true;
  }
  // Reached when no envelope verified, or when a permission payload couldn't be read. It must come
  // before the dialog step, or a bad envelope would be shown to the user as a question.
  if (auto refusal = unverifiable_envelope_answer(request)) {
    answer(request.id, *refusal);
    return true;
  }
  if (request.method == "notify" && request.message) {
    for (auto prefix : kMcpNoticePrefixes) {
      if (request.message->starts_with(prefix)) {
        send_event(events::payload::HostNotice{
            std::string(kAgentNoticePrefix) +
            std::string(take_chars(*request.message, kMcpNoticeChars))});
        return true;
      }
    }
  }
  if (auto question = question_from_request(request)) {
    // Registered before it is shown, so an answer given at once finds its pending record. When the
    // desk won't take it, the request is cancelled so that the child doesn't wait.
    if (desk_->register_pending_dialog(request.id, std::move(question->first))) {
      desk_->show_dialog(request.id, std::move(question->second));
    } else {
      (void)send_cancelled_answer(*connection_, request.id);
    }
    return true;
  }
  // True tells the caller that the request needs nothing more, and false that nobody here took it.
  return is_ignored_ui_method(request.method);
}

bool ExtensionRouter::route_corpus(const pi::event::ExtensionUiRequest& request) {
  if (request.method != "select" || !request.title) return false;
  const std::string& title = *request.title;
  // Too long to parse, so the start of the text decides. A 40000-byte title that opens with the
  // corpus prefix, blanks aside, is answered as too long; other long titles go on as ordinary
  // requests.
  if (title.size() >= kCorpusTitleLimit) {
    const auto start = title.find_first_not_of(" \t\r\n\f\v");
    if (start == std::string::npos ||
        title.compare(start, kCorpusPrefix.size(), kCorpusPrefix) != 0) {
      return false;
    }
    answer(request.id, kCorpusTooLong);
    return true;
  }
  // Parsing with exceptions off gives a discarded value for bad JSON, so an ordinary select title
  // simply isn't a corpus query.
  auto query = JsonValue::parse(title, nullptr, false);
  if (query.is_discarded() || !query.is_object()) return false;
  auto kind = text_member(query, "quorvel");
  if (!kind || *kind != "workspace_corpus") return false;

  if (proposes_finding(query)) {
    // This one writes to the workspace's shared memory, and a plain request
    // can come from anything inside `pi`: only a call this session's
    // permission decision allowed goes on, once. A session that bypasses
    // permissions is allowed every finding, and its gate does not ask.
    using permissions::PermissionMode;
    const auto mode = options_.permissions.mode;
    // Plan mode refuses before the allowance is looked at, so an earlier approval can't carry a
    // finding through it and stays unspent.
    if (mode == PermissionMode::kPlan) {
      answer(request.id,
             "quorvel blocked workspace_corpus: plan mode reads the workspace index but proposes "
             "no findings to it.");
      return true;
    }
    if (mode == PermissionMode::kDontAsk) {
      answer(request.id,
             "quorvel blocked workspace_corpus: the session runs with \"don't ask\", and "
             "proposing a finding to the workspace is always asked.");
      return true;
    }
    // The allowance is tested first, so in bypass mode a matching one is used up too; without a
    // match, bypass mode still lets the finding pass.
    if (!take_allowed_finding(finding_key(member(query, "arguments"))) &&
        mode != PermissionMode::kBypassPermissions) {
      answer(request.id, kCorpusFindingUnapproved);
      return true;
    }
  }
  if (options_.services.serve_workspace_corpus) {
    // From here the service owes the answer: it gets the request's id and the connection, and
    // nothing more is sent from this function.
    options_.services.serve_workspace_corpus(std::move(query), request.id, connection_);
  } else {
    answer(request.id, kCorpusUnavailable);
  }
  return true;
}

void ExtensionRouter::route_payload(const pi::event::ExtensionUiRequest& request,
                                    VerifiedPayload verified,
                                    const ExtensionRequestContext& context) {
  const JsonValue& payload = verified.value();
  // A copy, because some branches below move `verified` away; `payload` refers into it and must
  // not be read after that.
  const std::string kind = payload_kind(payload).get<std::string>();
  if (kind == "workflow") {
    {
      std::lock_guard lock(state_mutex_);
      // Scopes and drivers are noted before the service is called, and even when there is none, so
      // release_child_state can free them later. An id that isn't a UUID is skipped but the
      // request is still served.
      if (auto scope = text_member(payload, "scopeId"); scope && reads_as_uuid(*scope)) {
        scopes_.insert(*scope);
      }
      // A driver name may have up to 200 bytes, and a remote session records none, so nothing is
      // disconnected for it at the end.
      if (auto driver = text_member(payload, "driver");
          driver && driver->size() < 201 && !options_.remote) {
        drivers_.insert(*driver);
      }
    }
    if (options_.services.serve_workflow) {
      options_.services.serve_workflow(std::move(verified), request.id, connection_);
    } else {
      answer(request.id, json::write_compact(JsonValue{{"error", kWorkflowUnavailable}}));
    }
  } else if (kind == "workspace_memory") {
    if (options_.services.serve_workspace_memory) {
      options_.services.serve_workspace_memory(payload, request.id, connection_);
    } else {
      answer(request.id, json::write_compact(JsonValue{{"error", kMemoryUnavailable}}));
    }
  } else if (kind == "link_service") {
    if (options_.services.serve_link_service) {
      options_.services.serve_link_service(std::move(verified), request.id, connection_);
    } else {
      answer(request.id, json::write_compact(JsonValue{{"error", kLinkServiceUnavailable}}));
    }
  } else if (kind == "permission_cancelled") {
    withdraw_permission(payload);
  } else if (kind == "context_breakdown") {
    if (auto breakdown = read_context_breakdown(payload, context.host_model)) {
      // The composer's meter reads the latest one without going through the log.
      events::set_context_breakdown(options_.session_id, *breakdown);
      send_event(std::move(*breakdown));
    }
  } else if (kind == "context_features") {
    if (auto features = read_context_features(payload)) {
      connection_->set_extension_context(std::move(*features));
    }
  } else if (kind == "subagent_registry") {
    if (auto entry = read_registry_notice(payload)) {
      send_event(std::move(*entry));
      // Set only after a readable entry went out; release_child_state sends its closing reset only
      // when this is set.
      registry_seen_ = true;
    }
  } else if (kind == "background_job") {
    if (auto entry = read_job_notice(payload)) {
      send_event(std::move(*entry));
      jobs_seen_ = true;
    }
  } else if (kind == "fast_refused") {
    if (options_.services.fast_refused) {
      // Missing names are passed as empty strings, and the notice below is sent whether or not the
      // service exists.
      options_.services.fast_refused(text_member(payload, "provider").value_or(""),
                                     text_member(payload, "model").value_or(""));
    }
    send_event(events::payload::HostNotice{std::string(kFastRefusedNotice)});
  } else if (kind == "host_notice") {
    // Signed, so the extension's own words: shown as they are, cut like an MCP notice.
    if (auto text = text_member(payload, "text"); text && !trim(*text).empty()) {
      send_event(events::payload::HostNotice{std::string(take_chars(*text, kMcpNoticeChars))});
    }
  } else if (kind == "sign_in") {
    if (auto notice = read_sign_in_notice(payload)) send_event(std::move(*notice));
  } else if (kind == "subagent_control_result") {
    auto request_id = text_member(payload, "requestId");
    // Without an id no waiter can be matched, so the result is dropped.
    if (!request_id) return;
    const JsonValue* ok_member = member(payload, "ok");
    Result<void> outcome = ok();
    // Only an `ok` that is the JSON value true counts as success. A missing or odd one fails with
    // the given error, cut to 2000 characters, or with kControlRefused when there is no text.
    if (!(ok_member && ok_member->is_boolean() && ok_member->get<bool>())) {
      auto error = text_member(payload, "error");
      outcome = fail(error && !error->empty() ? std::string(take_chars(*error, 2000))
                                              : std::string(kControlRefused));
    }
    complete_subagent_waiter(*request_id, std::move(outcome));
  }
}

// ---- permissions --------------------------------------------------------------------------

void ExtensionRouter::prune_origins() {
  // Takes the lock itself, so callers must not hold it. A row goes once its request is neither
  // being decided nor pending on the desk; this keeps answered calls from piling up.
  std::lock_guard lock(origins_mutex_);
  std::erase_if(origins_.by_call, [&](const auto& entry) {
    return !origins_.deciding.contains(entry.second) && !desk_->is_pending(entry.second);
  });
}

bool ExtensionRouter::route_permission(const pi::event::ExtensionUiRequest& request,
                                       const JsonValue& payload) {
  auto read = read_permission_request(request, payload);
  if (!read) return false;
  prune_origins();
  {
    // Entered before the task starts, so a withdrawal that arrives ahead of the decision still
    // finds the request. A second request with the same agent and call id takes over the row, and
    // a withdrawal then reaches the newer one.
    std::lock_guard lock(origins_mutex_);
    origins_.by_call[{read->request.agent.value_or(""), read->request.call_id.value_or("")}] =
        read->request_id;
    origins_.deciding.insert(read->request_id);
  }
  std::weak_ptr<ExtensionRouter> weak = weak_from_this();
  // Copied out first, since `read` is moved into the task and the id is still needed if the task
  // can't start.
  const std::string request_id = read->request_id;
  const bool started = runtime_.spawn([weak, read = std::move(*read)]() mutable {
    if (auto router = weak.lock()) router->decide(std::move(read));
  });
  // No task will answer in this case, so the cancelled answer keeps the child from waiting.
  if (!started) (void)send_cancelled_answer(*connection_, request_id);
  return true;
}

void ExtensionRouter::withdraw_permission(const JsonValue& payload) {
  // Built with the same empty defaults as in route_permission; otherwise a call without an agent
  // could never be matched.
  const std::pair<std::string, std::string> key{text_member(payload, "agent").value_or(""),
                                                text_member(payload, "callId").value_or("")};
  std::string request_id;
  {
    std::lock_guard lock(origins_mutex_);
    auto found = origins_.by_call.find(key);
    // An unknown call, or one withdrawn already, is ignored.
    if (found == origins_.by_call.end()) return;
    request_id = std::move(found->second);
    origins_.by_call.erase(found);
    // Still deciding: the decision finds its request withdrawn.
    if (origins_.deciding.erase(request_id) > 0) return;
  }
  // The decision is past, so the dialog, if there is one, is on the desk; it is cancelled there
  // after the lock is released.
  desk_->cancel_pending_permission(request_id);
}

void ExtensionRouter::decide(ExtensionPermissionRequest read) {
  const auto& request = read.request;
  const std::string& id = read.request_id;
  // A decider given in the options replaces the standard one entirely, decision services included.
  auto verdict = options_.decide ? options_.decide(options_.permissions, request)
                                 : permissions::decide_tool_permission(
                                       options_.permissions, request, options_.decision_services);

  // A sandboxed session narrows only verdicts that would ask; Allow and Blocked pass unchanged.
  // For bash, edit and write the card is kept with "once" and "deny" and no lasting grant, unless
  // the reason is a safety check; each other ask turns into a refusal.
  if (auto* ask = std::get_if<permissions::Ask>(&verdict); ask && options_.sandboxed) {
    if (one_of(request.tool, {"bash", "edit", "write"}) && ask->card.reason_kind != "safetyCheck") {
      ask->card.options = {permissions::once_option(), permissions::deny_option()};
      for (auto& option : ask->card.options) option.grant.reset();
    } else {
      verdict = permissions::Blocked{
          fmt::format("Sandbox refused {} because its permission policy does not allow this call.",
                      request.tool)};
    }
  }

  // What an allowed finding may later send as its corpus request.
  std::optional<std::string> finding;
  // Null unless the call proposes a finding; the key is worked out here from the input that was
  // actually decided on.
  if (request.tool == "workspace_corpus" && proposes_finding(request.input))
    finding = finding_key(member(request.input, "arguments"));

  bool withdrawn = false;
  bool registered = false;
  {
    std::lock_guard lock(origins_mutex_);
    // Nothing erased means that withdraw_permission took the id in the meantime. Erasing and
    // registering share one lock, so a withdrawal sees the request either as deciding or as a
    // dialog already registered, never in a gap between the two.
    withdrawn = origins_.deciding.erase(id) == 0;
    if (!withdrawn) {
      if (auto* ask = std::get_if<permissions::Ask>(&verdict)) {
        // Uses the card's options as they are after the sandbox step, so the desk can't accept a
        // choice that was taken off the card.
        PendingDialog dialog{id, "select", ask->card.options, ask->card.judgement_subject};
        if (finding) {
          // Held weakly because the router owns the desk and the desk keeps the dialog; a strong
          // pointer would make a cycle.
          dialog.on_allowed = [weak = weak_from_this(), arguments = *finding] {
            if (auto router = weak.lock()) router->allow_finding(arguments);
          };
        }
        registered = desk_->register_pending_dialog(id, std::move(dialog));
      }
    }
  }
  if (withdrawn) {
    (void)send_cancelled_answer(*connection_, id);
    return;
  }

  if (auto* allow = std::get_if<permissions::Allow>(&verdict)) {
    // The desk may have closed while the decision ran; an allow is then turned into a cancelled
    // answer.
    if (desk_->closed()) {
      (void)send_cancelled_answer(*connection_, id);
      return;
    }
    log::debug(kPiLogTarget, "[pi] {} allowed: {}", request.tool, allow->reason);
    // Must come before the answer: once the child reads it, the corpus request may arrive at once,
    // and it needs the allowance to be in place.
    if (finding) allow_finding(*finding);
    answer(id, permissions::allow_answer(*allow));
    if (allow->notice) send_event(events::payload::HostNotice{*allow->notice});
    return;
  }
  if (auto* blocked = std::get_if<permissions::Blocked>(&verdict)) {
    log::info(kPiLogTarget, "[pi] {} blocked: {}", request.tool, blocked->sentence);
    // The refusal goes back as the answer's text, so the agent can read why the call was stopped.
    answer(id, blocked_answer_text(request.tool, blocked->sentence));
    return;
  }
  const auto& card = std::get<permissions::Ask>(verdict).card;
  // The desk didn't take the dialog, so no card is shown and no later answer could reach the
  // child.
  if (!registered) {
    (void)send_cancelled_answer(*connection_, id);
    return;
  }
  // Answered, withdrawn or retired while it was being registered.
  if (!desk_->is_pending(id)) return;
  events::payload::PermissionRequested requested;
  // One id serves for the request and the tool use; the same id keys the pending dialog and the
  // timer.
  requested.request_id = id;
  requested.tool_use_id = id;
  requested.tool_name = request.tool;
  requested.title = card.title;
  requested.description = card.description;
  requested.input = events::JsonValue(request.input);
  requested.blocked_path = card.blocked_path;
  requested.decision_reason = card.description;
  requested.decision_reason_type = card.reason_kind;
  requested.agent_id = request.agent;
  for (const auto& option : card.options) requested.options.push_back(option.shown());
  // The timer is set before the card is shown, so the reminder and refusal don't depend on what
  // happens after showing it.
  schedule_card_check(id, kCardReminderDelay, true);
  desk_->show_dialog(id, std::move(requested));
}

void ExtensionRouter::schedule_card_check(const std::string& request_id, std::chrono::seconds delay,
                                          bool reminder) {
  std::weak_ptr<ExtensionRouter> weak = weak_from_this();
  runtime::Timer replaced;  // cancelled after the lock is released
  std::lock_guard lock(state_mutex_);
  // After close_dialogs no new timer may start, since nothing would clear it before the router
  // itself goes.
  if (closed_) return;
  auto& slot = timers_[request_id];
  // Moving the old timer out and assigning the new one under one lock keeps a single timer per
  // request.
  replaced = std::move(slot);
  slot = runtime_.after(delay, [weak, request_id, reminder] {
    if (auto router = weak.lock()) router->card_check(request_id, reminder);
  });
}

void ExtensionRouter::card_check(const std::string& request_id, bool reminder) {
  if (reminder) {
    // A card already answered falls through to the clean-up below, with no notice and no second
    // timer.
    if (desk_->is_pending(request_id)) {
      // Only the remaining time is waited, so the refusal falls kCardRefusalDelay after the first
      // scheduling, not that long after the reminder.
      schedule_card_check(request_id, kCardRefusalDelay - kCardReminderDelay, false);
      send_event(events::payload::HostNotice{std::string(kCardReminderText)});
      return;
    }
  } else if (auto record = desk_->take_pending(request_id)) {
    answer(request_id, fmt::format("Blocked: quorvel refused this call: {}.", kCardRefusalReason));
    send_event(events::payload::PermissionDecided{.request_id = request_id,
                                                  .tool_use_id = record->tool_use_id,
                                                  .behavior = events::PermissionBehavior::Deny,
                                                  .label = std::string(kCardRefusalLabel),
                                                  .automatic = true});
  }
  runtime::Timer finished;  // this callback's own: ending it here is allowed
  std::lock_guard lock(state_mutex_);
  // Reached when the card was already settled or has just been refused; a pending card with a
  // fresh timer returned earlier, so that timer isn't erased here.
  if (auto found = timers_.find(request_id); found != timers_.end()) {
    finished = std::move(found->second);
    timers_.erase(found);
  }
}

void ExtensionRouter::close_dialogs() {
  if (desk_) {
    // The desk closes before the timers go, so a decision still running finds it closed and
    // cancels instead of allowing.
    desk_->close();
    remove_desk(options_.session_id, generation_);
  }
  std::map<std::string, runtime::Timer> timers;
  {
    std::lock_guard lock(state_mutex_);
    // Set in the same locked step as the swap, so a check being scheduled is either swept up here
    // or turned away.
    closed_ = true;
    timers.swap(timers_);
  }
}

void ExtensionRouter::release_child_state() {
  // Hooks given in the options win over the process-wide ones.
  auto hooks = options_.workflow ? options_.workflow : workflow_hooks();
  std::set<std::string> scopes;
  std::set<std::string> drivers;
  {
    // Copied so that the hooks run without the lock and may call back into the router.
    std::lock_guard lock(state_mutex_);
    scopes = scopes_;
    drivers = drivers_;
  }
  const std::string& id = options_.session_id;
  if (hooks->retire_workflow_scope) {
    // A failure here is ignored so that the remaining scopes are still retired.
    for (const auto& scope : scopes) (void)hooks->retire_workflow_scope(id, scope);
  }
  if (hooks->disconnect_workflow_executor) {
    for (const auto& driver : drivers) {
      // A failed release is logged and the loop goes on, so one driver can't keep the others
      // connected.
      if (auto released = hooks->disconnect_workflow_executor(id, driver); !released) {
        log::warn(kPiLogTarget, "workflow recovery: {}", released.error().chain());
      }
    }
  }
  // Called after both loops, so a listener that reads the state sees the scopes and drivers
  // already handled.
  if (hooks->workflow_changed) hooks->workflow_changed(id);
  // Rows that only this child fed would read as live otherwise.
  if (registry_seen_) {
    if (auto reset = read_registry_notice(JsonValue{{"kind", "reset"}})) send_event(*reset);
  }
  if (jobs_seen_) {
    if (auto reset = read_job_notice(JsonValue{{"kind", "reset"}})) send_event(*reset);
  }
}

Result<RoutedLocalAgent> start_routed_local_agent(runtime::Runtime& runtime,
                                                  LocalLaunchRequest request,
                                                  LocalAgentOptions options, SessionStart start,
                                                  ExtensionRouterOptions router_options,
                                                  const LaunchSources& sources) {
  // Read here because `request` is moved into the start call below.
  router_options.session_id = request.session_id;
  // One fresh key goes to both ends: the router checks envelopes with it, and the launch request
  // carries it as bridge_key. If the two differed, the child's envelopes would not verify.
  router_options.control_key = make_session_key();
  request.bridge_key = router_options.control_key;
  // Permissions passed in by the caller, marked by a session id, take precedence over those the
  // spawn worked out.
  const bool has_permissions = !router_options.permissions.session_id.empty();
  std::shared_ptr<ExtensionRouter> router;
  // Creates the router late because the permission context is known only once the child's launch
  // has been prepared. It moves router_options away, so it may run only once, and it captures
  // locals by reference, so it must not outlive this function.
  auto plug = [&](LocalAgentOptions& agent_options, const SpawnedLocal& spawned) {
    if (!has_permissions && spawned.permission_context) {
      router_options.permissions = *spawned.permission_context;
    }
    router = ExtensionRouter::create(runtime, std::move(router_options));
    router->install(agent_options);
  };
  // On failure this returns the error at once and the caller gets no router.
  auto started = QV_TRY(start_local_agent(runtime, std::move(request), std::move(options),
                                          std::move(start), sources, plug));
  return RoutedLocalAgent{std::move(started), std::move(router)};
}

}  // namespace quorvel::harness
