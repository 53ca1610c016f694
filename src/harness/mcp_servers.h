// The user's MCP servers as a session's `pi` gets them: "mcp.json" of the
// application data directory read strictly (a repeated modelled key makes the
// file unreadable; keys it does not model are kept), the checks a server must
// pass to be offered, and the list handed to the agent (through a 0600 file
// of the launch, since it carries the servers' secrets): every server a
// session may register, then every server refused for a key quorvel does not
// take, with the sentence saying why.
//
// Threads: pure functions, except `load_mcp_file`, which reads the file
// anew at every call (call from a worker).
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quorvel::harness {

inline constexpr std::string_view kMcpFileName = "mcp.json";

struct McpServer {
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  bool enabled = true;
  std::optional<std::string> description;
  std::optional<double> timeout;
  std::optional<nlohmann::json> oauth;
  // The keys this reader does not model, with their values.
  std::map<std::string, nlohmann::json> extra;
};

// By name, in byte order.
using McpServers = std::map<std::string, McpServer>;

// The whole file: the servers and the other top-level keys, kept as read.
struct McpFile {
  McpServers servers;
  std::map<std::string, nlohmann::json> extra;
};

// A missing or blank file has no servers; "could not read mcp.json" or
// "could not parse mcp.json", with the cause.
Result<McpFile> read_mcp_document(const std::filesystem::path& dir);
Result<McpServers> read_mcp_file(const std::filesystem::path& dir);
// The text written to "mcp.json": two-space indentation, "mcpServers"
// first, defaults left out, unmodelled keys after the modelled ones.
std::string encode_mcp_file(const McpFile& file);
// No servers when the file cannot be read (a warning "[mcp] ..." is logged).
McpServers load_mcp_file(const std::filesystem::path& app_dir);

// The name with every "-" as "_": two names with one normal form are one server.
std::string normal_mcp_name(std::string_view name);

// The sentence of the first rule the server breaks.
std::optional<std::string> validate_mcp_server(std::string_view name, const McpServer& server);
// The sentence refusing one of the server's unmodelled keys.
std::optional<std::string> refused_mcp_keys(const McpServer& server);
// The enabled, valid, unrefused servers, in name order, leaving out a name
// equal to an earlier one up to "-" against "_".
std::vector<std::pair<std::string, const McpServer*>> registered_mcp_servers(
    const McpServers& servers);
// The compact JSON list (sorted keys), or none when it would be empty.
std::optional<std::string> mcp_server_list(const McpServers& servers);

}  // namespace quorvel::harness
