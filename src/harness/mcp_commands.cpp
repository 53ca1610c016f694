/*
 * Answers the settings page's requests to list, save and remove the MCP servers kept in mcp.json.
 * A save or removal takes the file lock, reads the whole document, changes one entry in memory,
 * writes everything back and returns views built from that same memory. Listing reads without the
 * lock and shows an unreadable file as an empty list, while a change refuses to go on. Views leave
 * out values that look secret, and the merge helpers restore them from the stored entry when the
 * page sends them back empty.
 */
#include "harness/mcp_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/app_data_dir.h"
#include "base/atomic_file.h"
#include "base/text.h"

namespace quorvel::harness {
namespace {

// Shared by saves and removals within this process; it does not hold back another process that
// writes the file.
std::mutex& mcp_file_lock() {
  static std::mutex lock;
  return lock;
}

// Turns blank text into none, so a field holding only spaces is not stored; text with content is
// kept untrimmed.
std::optional<std::string> with_content(const std::optional<std::string>& text) {
  if (!text || text::trim(*text).empty()) return std::nullopt;
  return text;
}

template <typename Map>
std::vector<std::string> names_of(const Map& map) {
  std::vector<std::string> names;
  for (const auto& [name, value] : map) names.push_back(name);
  std::ranges::sort(names);
  return names;
}

// A blank value means "unchanged", since the page is shown names only. With stored {A: "1", B:
// "2"}, an edit {A: "", C: ""} gives {A: "1", C: ""}: B goes because the edit leaves it out, and C
// has nothing stored to fall back on.
std::map<std::string, std::string> merge_blank_values(
    const std::map<std::string, std::string>& edited,
    const std::map<std::string, std::string>* stored) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : edited) {
    if (value.empty() && stored) {
      auto found = stored->find(name);
      out[name] = found != stored->end() ? found->second : "";
    } else {
      out[name] = value;
    }
  }
  return out;
}

// Only keys present in the edit can survive. A blank sensitive key takes its stored value, or
// vanishes if there is none; a blank key with an ordinary name vanishes even when a value is
// stored.
nlohmann::json merge_oauth_edit(const nlohmann::ordered_json& edited,
                                const nlohmann::json* stored) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : edited.items()) {
    const bool blank = value.is_null() || (value.is_string() && value.get<std::string>().empty());
    if (!blank) {
      // The round trip through text converts the insertion-ordered JSON type to the sorted one.
      out[key] = nlohmann::json::parse(value.dump());
    } else if (is_sensitive_name(key) && stored && stored->contains(key)) {
      out[key] = (*stored)[key];
    }
  }
  return out;
}

std::vector<McpServerView> views_of(const McpServers& servers) {
  std::vector<McpServerView> views;
  for (const auto& [name, server] : servers) views.push_back(mcp_server_view(name, server));
  return views;
}

// Stops a change when the file cannot be read: carrying on from an empty document would overwrite
// the servers still in it.
Result<McpFile> read_for_change(const std::filesystem::path& dir) {
  auto file = read_mcp_document(dir);
  if (file) return file;
  return fail(
      fmt::format("{} was left as it is, because it could not be read ({}). Fix or move "
                  "the file, then try again.",
                  (dir / kMcpFileName).string(), file.error().chain()));
}

Result<std::vector<McpServerView>> write_and_list(const std::filesystem::path& dir,
                                                  const McpFile& file) {
  auto written = write_file_atomic(dir / kMcpFileName, encode_mcp_file(file));
  if (!written) return fail(Error::with_cause("could not write mcp.json", written.error()));
  return views_of(file.servers);
}

}  // namespace

// Matches anywhere in the name, so "clientSecret" and "tokenUrl" are sensitive and "clientId" is
// not. mcp_server_view and merge_oauth_edit must share this test, or a value blanked for the page
// would be dropped on the next save.
bool is_sensitive_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word : {"secret", "token", "password", "key", "credential"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

McpServerView mcp_server_view(const std::string& name, const McpServer& server) {
  McpServerView view;
  view.name = name;
  view.command = server.command;
  view.args = server.args;
  view.cwd = server.cwd;
  view.url = server.url;
  view.env = names_of(server.env);
  view.headers = names_of(server.headers);
  view.enabled = server.enabled;
  view.description = server.description;
  view.timeout = server.timeout;
  if (server.oauth) {
    nlohmann::ordered_json oauth = nlohmann::ordered_json::object();
    for (const auto& [key, value] : server.oauth->items()) {
      // Blanked whatever its JSON type; the key itself stays, so the page can send it back.
      oauth[key] = is_sensitive_name(key) ? nlohmann::ordered_json("")
                                          : nlohmann::ordered_json::parse(value.dump());
    }
    view.oauth = std::move(oauth);
  }
  view.extra = names_of(server.extra);
  view.refused = refused_mcp_keys(server);
  return view;
}

Result<std::vector<McpServerView>> save_mcp_server(const std::filesystem::path& dir,
                                                   const McpServerEdit& edit) {
  // Held from the read to the write; otherwise two saves could start from the same document and
  // the later write would lose the earlier change.
  std::lock_guard guard(mcp_file_lock());
  McpFile file = QV_TRY(read_for_change(dir));
  const auto stored = file.servers.find(edit.name);
  // Points into file.servers, so it must be used before the entry is replaced below. It is null
  // for a new name, and a renamed server counts as new: it finds no stored secrets.
  const McpServer* old = stored != file.servers.end() ? &stored->second : nullptr;
  if (edit.oauth && !edit.oauth->is_object() && !edit.oauth->is_null()) {
    return fail(std::string("invalid type: expected an object for `oauth`"));
  }
  McpServer entry;
  entry.command = with_content(edit.command);
  entry.args = edit.args;
  entry.cwd = with_content(edit.cwd);
  entry.url = with_content(edit.url);
  entry.enabled = edit.enabled;
  entry.timeout = edit.timeout;
  if (edit.description) {
    const std::string_view trimmed = text::trim(*edit.description);
    if (!trimmed.empty()) entry.description = std::string(trimmed);
  }
  entry.env = merge_blank_values(edit.env, old ? &old->env : nullptr);
  entry.headers = merge_blank_values(edit.headers, old ? &old->headers : nullptr);
  // An absent or null oauth, or one that merges to nothing, leaves the new entry without OAuth
  // settings.
  if (edit.oauth && edit.oauth->is_object()) {
    nlohmann::json merged =
        merge_oauth_edit(*edit.oauth, old && old->oauth ? &*old->oauth : nullptr);
    if (!merged.empty()) entry.oauth = std::move(merged);
  }
  // The page sees only the names of these keys and cannot send their values, so they are carried
  // over here.
  if (old) entry.extra = old->extra;
  if (auto refused = validate_mcp_server(edit.name, entry)) return fail(std::move(*refused));
  // The edited name itself is skipped so that a server can be saved again. "my-api" clashes with a
  // stored "my_api", since both normalise to "my_api".
  for (const auto& [name, server] : file.servers) {
    if (name != edit.name && normal_mcp_name(name) == normal_mcp_name(edit.name)) {
      return fail(
          fmt::format("A server named “{}” is already set up, and names that differ only "
                      "in “-” and “_” count as the same.",
                      name));
    }
  }
  file.servers[edit.name] = std::move(entry);
  return write_and_list(dir, file);
}

Result<std::vector<McpServerView>> remove_mcp_server(const std::filesystem::path& dir,
                                                     const std::string& name) {
  std::lock_guard guard(mcp_file_lock());
  McpFile file = QV_TRY(read_for_change(dir));
  // Erasing a name that is not there changes nothing and is not an error.
  file.servers.erase(name);
  return write_and_list(dir, file);
}

void add_mcp_commands(std::vector<command::Command>& commands) {
  namespace arg = command::arg;
  using command::CommandKind;
  const command::CommandStyle style{CommandKind::kAsynchronous, command::ErrorText::kWithCauses};
  commands.push_back(
      command::make_command("mcp_servers_list", style, []() -> Result<std::vector<McpServerView>> {
        auto dir = app_data_dir();
        // Without a data folder the list is empty, whereas saving and removing report the error.
        if (!dir) return std::vector<McpServerView>();
        return views_of(load_mcp_file(*dir));
      }));
  commands.push_back(command::make_command(
      "mcp_servers_save", style,
      [](McpServerEdit edit) -> Result<std::vector<McpServerView>> {
        const auto dir = QV_TRY(app_data_dir());
        return save_mcp_server(dir, edit);
      },
      arg::typed_record<McpServerEdit>("edit")));
  commands.push_back(command::make_command(
      "mcp_servers_remove", style,
      [](std::string name) -> Result<std::vector<McpServerView>> {
        const auto dir = QV_TRY(app_data_dir());
        return remove_mcp_server(dir, name);
      },
      arg::text("name")));
}

}  // namespace quorvel::harness
