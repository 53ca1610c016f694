/*
 * Reads, checks and writes mcp.json, and builds the JSON list of servers to register.
 * read_mcp_document turns the bytes into an McpFile and keeps unknown keys in the extra maps, so
 * that encode_mcp_file can write them back. Reading checks the JSON's shape and types; the rules
 * on names, URLs, limits and refused keys sit in validate_mcp_server and refused_mcp_keys. Both
 * are applied when the list is built, so an entry that breaks a rule stays in the file without
 * being registered.
 */
#include "harness/mcp_servers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/log.h"
#include "base/state_file_read.h"
#include "base/text.h"
#include "harness/log_targets.h"
#include "platform/http/url.h"

namespace quorvel::harness {
namespace {

constexpr std::string_view kReadFailed = "could not read mcp.json";
constexpr std::string_view kParseFailed = "could not parse mcp.json";
// The refusal text in validate_mcp_server spells out both limits, so it has to change with them.
constexpr std::size_t kMaxArgs = 64;
constexpr std::size_t kMaxArgBytes = 4'096;

// The keys that have their own field in McpServer. read_server puts any other key into extra, and
// encode_mcp_file writes extra last, so a field that is modelled but not listed here would be
// overwritten by its old value on saving.
const std::set<std::string, std::less<>>& modelled_keys() {
  static const std::set<std::string, std::less<>> keys = {
      "command", "args",    "cwd",         "env",     "url",
      "headers", "enabled", "description", "timeout", "oauth"};
  return keys;
}

// Finds a repeated key that makes the file unreadable: "mcpServers" at the
// top, or a modelled key of one server. Other repeats: the later one wins.
class DuplicateWatch {
 public:
  // Called by the JSON parser for each event. It only watches: returning true keeps every value,
  // and levels_ mirrors the objects and arrays open at that moment.
  bool operator()(int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
        // Arrays get a level too, so that the depth tested in repeat_matters counts every kind of
        // nesting.
        levels_.push_back({true, {}, {}});
        break;
      case Event::array_start:
        levels_.push_back({false, {}, {}});
        break;
      case Event::object_end:
      case Event::array_end:
        if (!levels_.empty()) levels_.pop_back();
        break;
      case Event::key: {
        if (levels_.empty()) break;
        auto& level = levels_.back();
        std::string key = parsed.get<std::string>();
        if (!level.seen.insert(key).second && repeat_matters(key)) {
          // Only the first repeat that matters is kept for the error message.
          if (!duplicate_) duplicate_ = key;
        }
        // Set after the repeat check, this records which member the next nested level belongs to.
        level.key = std::move(key);
        break;
      }
      case Event::value:
        break;
    }
    return true;
  }
  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  struct Level {
    bool object;
    std::string key;
    std::set<std::string> seen;
  };
  // Depth 1 is the top object, depth 2 the map of servers and depth 3 one server. In
  // {"mcpServers": {"a": {"url": "x", "url": "y"}}} the second "url" arrives at depth 3 under
  // "mcpServers" and counts; a second "a" arrives at depth 2 and does not.
  bool repeat_matters(const std::string& key) const {
    if (levels_.size() == 1) return key == "mcpServers";
    return levels_.size() == 3 && levels_[0].key == "mcpServers" && levels_[1].object &&
           modelled_keys().contains(key);
  }
  std::vector<Level> levels_;
  std::optional<std::string> duplicate_;
};

Error parse_error(std::string cause) {
  return Error::with_cause(std::string(kParseFailed), Error::message(std::move(cause)));
}

// An absent key and an explicit null both give none; any other type than a string is an error.
Result<std::optional<std::string>> optional_text(const nlohmann::json& entry, const char* key,
                                                 std::string_view name) {
  auto found = entry.find(key);
  if (found == entry.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) {
    return fail(parse_error(fmt::format("\"{}\" of server {} is not a string", key, name)));
  }
  return std::optional<std::string>(found->get<std::string>());
}

// Unlike optional_text, this refuses an explicit null, because null is not an object. One value
// that is not a string fails the whole map.
Result<std::map<std::string, std::string>> text_map(const nlohmann::json& entry, const char* key,
                                                    std::string_view name) {
  std::map<std::string, std::string> out;
  auto found = entry.find(key);
  if (found == entry.end()) return out;
  if (!found->is_object()) {
    return fail(parse_error(fmt::format("\"{}\" of server {} is not an object", key, name)));
  }
  for (const auto& [item, value] : found->items()) {
    if (!value.is_string()) {
      return fail(
          parse_error(fmt::format("\"{}\".\"{}\" of server {} is not a string", key, item, name)));
    }
    out[item] = value.get<std::string>();
  }
  return out;
}

// Converts one entry and stops at the first member of the wrong type. Null counts as absent for
// the optional texts, "timeout" and "oauth", but is an error for "args", "env", "headers" and
// "enabled".
Result<McpServer> read_server(const std::string& name, const nlohmann::json& entry) {
  if (!entry.is_object()) return fail(parse_error(fmt::format("server {} is not an object", name)));
  McpServer server;
  server.command = QV_TRY(optional_text(entry, "command", name));
  if (auto args = entry.find("args"); args != entry.end()) {
    if (!args->is_array()) {
      return fail(parse_error(fmt::format("\"args\" of server {} is not an array", name)));
    }
    for (const auto& arg : *args) {
      if (!arg.is_string()) {
        return fail(parse_error(fmt::format("an argument of server {} is not a string", name)));
      }
      server.args.push_back(arg.get<std::string>());
    }
  }
  server.cwd = QV_TRY(optional_text(entry, "cwd", name));
  server.env = QV_TRY(text_map(entry, "env", name));
  server.url = QV_TRY(optional_text(entry, "url", name));
  server.headers = QV_TRY(text_map(entry, "headers", name));
  if (auto enabled = entry.find("enabled"); enabled != entry.end()) {
    if (!enabled->is_boolean()) {
      return fail(parse_error(fmt::format("\"enabled\" of server {} is not a boolean", name)));
    }
    server.enabled = enabled->get<bool>();
  }
  server.description = QV_TRY(optional_text(entry, "description", name));
  if (auto timeout = entry.find("timeout"); timeout != entry.end() && !timeout->is_null()) {
    if (!timeout->is_number()) {
      return fail(parse_error(fmt::format("\"timeout\" of server {} is not a number", name)));
    }
    server.timeout = timeout->get<double>();
  }
  if (auto oauth = entry.find("oauth"); oauth != entry.end() && !oauth->is_null()) {
    if (!oauth->is_object()) {
      return fail(parse_error(fmt::format("\"oauth\" of server {} is not an object", name)));
    }
    server.oauth = *oauth;
  }
  // Keeps unknown keys with their values, both for writing them back and for refused_mcp_keys,
  // which looks for its keys here.
  for (const auto& [key, value] : entry.items()) {
    if (!modelled_keys().contains(key)) server.extra[key] = value;
  }
  return server;
}

bool has_content(const std::optional<std::string>& value) {
  return value && !text::trim(*value).empty();
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The first character is a letter or underscore and digits may follow: "_A1" passes, "1A" and
// "A-B" do not.
bool is_env_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Walks code points rather than bytes, so that whitespace outside ASCII is recognised too.
bool is_header_name(std::string_view name) {
  if (name.empty() || name.find(':') != name.npos) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = 0;
    auto used = text::decode(name, pos, c);
    if (text::is_whitespace(c)) return false;
    // Moves on by at least one byte, so the loop ends even if the decoder reports none used.
    pos += std::max<std::size_t>(used, 1);
  }
  return true;
}

// https anywhere; plain http only to this machine, by the parsed host (a
// prefix such as "http://127.0.0.1.example.com" is not this machine).
bool is_allowed_server_url(std::string_view url) {
  auto parts = http::parse_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") return url.starts_with("https://");
  if (parts->scheme != "http" || !url.starts_with("http://")) return false;
  return parts->host == "127.0.0.1" || parts->host == "[::1]" || parts->host == "localhost";
}

// Expects a server that passed validate_mcp_server, so exactly one of command and URL has content.
// Fields of the other kind are left out: a command server's headers and OAuth settings, or a URL
// server's arguments, folder and environment. Unlike the settings page's view, the result carries
// the real environment and header values.
nlohmann::json server_config(const McpServer& server) {
  nlohmann::json config = nlohmann::json::object();
  if (has_content(server.command)) {
    config["args"] = server.args;
    config["command"] = std::string(text::trim(*server.command));
    if (server.cwd) config["cwd"] = *server.cwd;
    if (server.description) config["description"] = *server.description;
    config["env"] = server.env;
  } else {
    if (server.description) config["description"] = *server.description;
    config["headers"] = server.headers;
    if (server.oauth) config["oauth"] = *server.oauth;
    config["url"] = std::string(text::trim(server.url.value_or("")));
  }
  // A whole number of seconds still goes out as a float ("30.0").
  if (server.timeout) config["timeout"] = *server.timeout;
  return config;
}

}  // namespace

// Used only to compare names; servers keep the spelling they were stored with.
std::string normal_mcp_name(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// Drops the unknown top-level keys. Code that writes the file back needs read_mcp_document
// instead, or those keys would be lost.
Result<McpServers> read_mcp_file(const std::filesystem::path& dir) {
  McpFile file = QV_TRY(read_mcp_document(dir));
  return std::move(file.servers);
}

// Writes fields in a fixed order and leaves out absent or empty ones, so an untouched server stays
// short. Unknown keys follow the modelled ones.
std::string encode_mcp_file(const McpFile& file) {
  nlohmann::ordered_json top = nlohmann::ordered_json::object();
  nlohmann::ordered_json servers = nlohmann::ordered_json::object();
  for (const auto& [name, server] : file.servers) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    if (server.command) entry["command"] = *server.command;
    if (!server.args.empty()) entry["args"] = server.args;
    if (server.cwd) entry["cwd"] = *server.cwd;
    if (!server.env.empty()) entry["env"] = server.env;
    if (server.url) entry["url"] = *server.url;
    if (!server.headers.empty()) entry["headers"] = server.headers;
    // Only false is written; when the key is missing, read_server leaves the field at its default.
    if (!server.enabled) entry["enabled"] = false;
    if (server.description) entry["description"] = *server.description;
    if (server.timeout) entry["timeout"] = *server.timeout;
    // nlohmann::json objects are sorted by key, as the file wants them.
    if (server.oauth) entry["oauth"] = nlohmann::ordered_json::parse(server.oauth->dump());
    for (const auto& [key, value] : server.extra) {
      entry[key] = nlohmann::ordered_json::parse(value.dump());
    }
    servers[name] = std::move(entry);
  }
  top["mcpServers"] = std::move(servers);
  // This cannot replace the servers written above, because read_mcp_document never puts
  // "mcpServers" into extra.
  for (const auto& [key, value] : file.extra)
    top[key] = nlohmann::ordered_json::parse(value.dump());
  return top.dump(2);
}

// No bytes to read, or only whitespace, gives an empty document rather than an error. Everything
// else has to be valid UTF-8 and well-formed JSON, and one malformed server fails the whole read,
// so a caller never gets a partial list that it might write back.
Result<McpFile> read_mcp_document(const std::filesystem::path& dir) {
  auto bytes = read_state_file_bytes(dir / kMcpFileName);
  if (!bytes) return fail(Error::with_cause(std::string(kReadFailed), bytes.error()));
  if (!*bytes) return McpFile{};
  if (!text::is_valid_utf8(**bytes)) {
    return fail(Error::with_cause(std::string(kReadFailed), Error::message("not UTF-8")));
  }
  if (text::trim(**bytes).empty()) return McpFile{};
  DuplicateWatch watch;
  nlohmann::json document;
  try {
    // Passed by reference because the parser takes its callback by value; a copy would record the
    // duplicate and leave this watch empty.
    document = nlohmann::json::parse(**bytes, std::ref(watch));
  } catch (const nlohmann::json::exception& error) {
    return fail(parse_error(error.what()));
  }
  // Asked only after parsing has succeeded, so a syntax error is reported ahead of a repeated key.
  if (watch.duplicate())
    return fail(parse_error(fmt::format("duplicate key \"{}\"", *watch.duplicate())));
  if (!document.is_object()) return fail(parse_error("the top level is not an object"));
  McpFile file;
  for (const auto& [key, value] : document.items()) {
    if (key != "mcpServers") file.extra[key] = value;
  }
  auto listed = document.find("mcpServers");
  // A document without "mcpServers" is valid and has no servers; its other keys are still
  // returned.
  if (listed == document.end()) return file;
  if (!listed->is_object()) return fail(parse_error("\"mcpServers\" is not an object"));
  for (const auto& [name, entry] : listed->items()) {
    file.servers[name] = QV_TRY(read_server(name, entry));
  }
  return file;
}

// For callers that only read: a failure is logged and looks like no servers. Saving on top of this
// result would erase a file that merely failed to parse.
McpServers load_mcp_file(const std::filesystem::path& app_dir) {
  auto servers = read_mcp_file(app_dir);
  if (servers) return std::move(*servers);
  log::warn(kMcpLogTarget, "[mcp] {}", servers.error().chain());
  return {};
}

// Returns the sentence for the first broken rule, or none when the server is acceptable. It does
// not look at extra, so a save can succeed for an entry that refused_mcp_keys still keeps from
// being registered.
std::optional<std::string> validate_mcp_server(std::string_view name, const McpServer& server) {
  if (name.empty() || name.size() > 64 || !std::all_of(name.begin(), name.end(), is_name_char)) {
    return "A server's name is 1 to 64 letters, digits, dashes or underscores.";
  }
  // Blank text counts as missing, so a command of spaces beside a real URL is accepted as a URL
  // server.
  bool command = has_content(server.command);
  bool url = has_content(server.url);
  if (!command && !url) return "A server needs a command to run or a URL to reach.";
  if (command && url) return "A server has a command or a URL, not both.";
  if (url && !is_allowed_server_url(text::trim(*server.url))) {
    return "A remote server's URL starts with https:// (or http:// on this computer).";
  }
  if (server.args.size() > kMaxArgs ||
      std::any_of(server.args.begin(), server.args.end(),
                  [](const std::string& arg) { return arg.size() > kMaxArgBytes; })) {
    return "A server takes at most 64 arguments of up to 4,096 characters.";
  }
  for (const auto& [key, value] : server.env) {
    if (!is_env_name(key))
      return "An environment variable's name is letters, digits and underscores.";
  }
  for (const auto& [key, value] : server.headers) {
    if (!is_header_name(key)) return "A header's name has no spaces or colons.";
  }
  // The finite test is needed because NaN <= 0 is false and would pass the second test. Having no
  // timeout is fine.
  if (server.timeout && (!std::isfinite(*server.timeout) || *server.timeout <= 0)) {
    return "A server's timeout is a number of seconds above 0.";
  }
  return std::nullopt;
}

// "auth" and "toolExposure" are refused whatever their value, "exposure" only when it is not
// "direct". With several present, the sentence about "auth" wins.
std::optional<std::string> refused_mcp_keys(const McpServer& server) {
  if (server.extra.contains("auth")) {
    return "its “auth” would send one of your pi sign-ins to the server, which quorvel does not "
           "do. Take “auth” out of ~/.quorvel/mcp.json; the server can sign in with OAuth or a "
           "header instead.";
  }
  auto exposure = server.extra.find("exposure");
  if ((exposure != server.extra.end() && exposure->second != "direct") ||
      server.extra.contains("toolExposure")) {
    return "quorvel declares every MCP tool to the model directly, so it does not take "
           "“exposure” or “toolExposure”. Take them out of ~/.quorvel/mcp.json.";
  }
  return std::nullopt;
}

// The pointers lead into `servers`, so the map must outlive the result and keep its entries.
std::vector<std::pair<std::string, const McpServer*>> registered_mcp_servers(
    const McpServers& servers) {
  std::vector<std::pair<std::string, const McpServer*>> taken;
  std::set<std::string> normal_names;
  for (const auto& [name, server] : servers) {
    // Skipped before the name is recorded, so a disabled "a-b" does not keep an enabled "a_b" from
    // being registered.
    if (!server.enabled || validate_mcp_server(name, server) || refused_mcp_keys(server)) continue;
    if (!normal_names.insert(normal_mcp_name(name)).second) {
      log::warn(kMcpLogTarget,
                "[mcp] {} is not registered: an earlier server's name differs from it only in "
                "“-” and “_”",
                name);
      continue;
    }
    taken.emplace_back(name, &server);
  }
  return taken;
}

// Lists the registered servers with their configuration first, then the refused ones with only a
// name and the reason. Disabled and invalid servers appear in neither part, and with nothing to
// list the answer is none rather than "[]".
std::optional<std::string> mcp_server_list(const McpServers& servers) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [name, server] : registered_mcp_servers(servers)) {
    list.push_back({{"config", server_config(*server)},
                    {"local", has_content(server->command)},
                    {"name", name}});
  }
  for (const auto& [name, server] : servers) {
    // Refused servers were left out of the first loop, so no server is listed twice.
    if (!server.enabled || validate_mcp_server(name, server)) continue;
    if (auto refused = refused_mcp_keys(server)) {
      list.push_back({{"name", name}, {"refused", *refused}});
    }
  }
  if (list.empty()) return std::nullopt;
  return list.dump();
}

}  // namespace quorvel::harness
