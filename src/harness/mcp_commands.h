// The settings page's MCP servers: listed, saved and removed, each answer the
// whole list. A listing never carries an environment or header value, and
// blanks the OAuth values whose names look secret; an edit that sends such a
// value back blank keeps the stored one. Saves and removals of "mcp.json"
// run one after another under one lock.
//
// Threads: any; the commands run as tasks.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "harness/mcp_servers.h"
#include "platform/command/command.h"

namespace quorvel::harness {

// One server as the page edits it; "" (and null in "oauth") keeps a stored
// secret value.
struct McpServerEdit {
  std::string name;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::optional<std::string> url;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> headers;
  bool enabled = true;
  std::optional<std::string> description;
  std::optional<double> timeout;
  std::optional<nlohmann::ordered_json> oauth;
};
constexpr auto json_schema(json::For<McpServerEdit>) {
  using E = McpServerEdit;
  return json::record<E>(
      "McpServerEdit", json::required("name", &E::name), json::optional("command", &E::command),
      json::required("args", &E::args), json::optional("cwd", &E::cwd),
      json::optional("url", &E::url), json::required("env", &E::env),
      json::required("headers", &E::headers), json::required("enabled", &E::enabled),
      json::optional("description", &E::description), json::optional("timeout", &E::timeout),
      json::optional("oauth", &E::oauth));
}

// One server as the page sees it: names, never values, of its variables
// and headers.
struct McpServerView {
  std::string name;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::optional<std::string> url;
  std::vector<std::string> env;
  std::vector<std::string> headers;
  bool enabled = true;
  std::optional<std::string> description;
  std::optional<double> timeout;
  std::optional<nlohmann::ordered_json> oauth;
  std::vector<std::string> extra;
  std::optional<std::string> refused;
};
constexpr auto json_schema(json::For<McpServerView>) {
  using V = McpServerView;
  return json::record<V>(
      "McpServerView", json::required("name", &V::name), json::optional("command", &V::command),
      json::required("args", &V::args), json::optional("cwd", &V::cwd),
      json::optional("url", &V::url), json::required("env", &V::env),
      json::required("headers", &V::headers), json::required("enabled", &V::enabled),
      json::optional("description", &V::description), json::optional("timeout", &V::timeout),
      json::optional("oauth", &V::oauth), json::required("extra", &V::extra),
      json::optional("refused", &V::refused));
}

// Whether a key's name looks secret ("secret", "token", "password", "key",
// "credential", in any letter case).
bool is_sensitive_name(std::string_view name);

McpServerView mcp_server_view(const std::string& name, const McpServer& server);

// The servers of "mcp.json" in `dir` after the edit is saved, or the
// sentence that refused it (nothing written then).
Result<std::vector<McpServerView>> save_mcp_server(const std::filesystem::path& dir,
                                                   const McpServerEdit& edit);
// The servers after `name` is taken out (the file is written either way).
Result<std::vector<McpServerView>> remove_mcp_server(const std::filesystem::path& dir,
                                                     const std::string& name);

// mcp_servers_list, mcp_servers_save, mcp_servers_remove.
void add_mcp_commands(std::vector<command::Command>& commands);

}  // namespace quorvel::harness
