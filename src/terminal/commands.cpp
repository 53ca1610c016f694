/*
 * Turns interface calls into work on a shared TerminalState and turns the outcomes into JSON
 * values or error results. add_terminal_commands binds each handler to a command name, to the
 * extractors that supply its arguments, and to a synchronous or asynchronous kind. Handlers for an
 * existing terminal look its session up by id first, then lock just the writer or master they are
 * about to use. An id with no session is an error for writing, acknowledging and resizing, while
 * the busy and close commands answer null.
 */
#include "terminal/commands.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "terminal/log_targets.h"
#include "terminal/process_info.h"
#include "terminal/terminal_state.h"

namespace quorvel::terminal {
namespace {

using command::CommandKind;
using command::Json;
using command::make_command;
using namespace command::arg;

constexpr CommandKind kAtOnce = CommandKind::kSynchronous;
constexpr CommandKind kTask = CommandKind::kAsynchronous;
constexpr auto kState = state<TerminalState>("state");

// stat follows symbolic links, so a link to a directory passes, while a path that can't be
// examined counts as no directory.
bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Both channels are captured by value, so the callbacks can outlive the call that opened the
// terminal. Output leaves as raw bytes, the exit code as a JSON number.
TerminalChannels channels_of(shell::Channel on_data, shell::Channel on_exit) {
  return TerminalChannels{
      .on_data = [on_data](std::string chunk) { return on_data.send_bytes(std::move(chunk)); },
      .on_exit = [on_exit](int code) { return on_exit.send(Json(code)); },
  };
}

Result<Json> open_terminal(const std::shared_ptr<TerminalState>& state, const std::string& cwd,
                           std::uint16_t cols, std::uint16_t rows, shell::Channel on_data,
                           shell::Channel on_exit) {
  if (!is_directory(cwd)) return fail(fmt::format("{} is not a directory", cwd));
  // Nothing here gives the id back when opening fails, so callers must not expect ids without
  // gaps.
  const std::uint32_t id = state->take_id();
  auto opened =
      state->open(id, cols, rows, cwd, channels_of(std::move(on_data), std::move(on_exit)));
  if (!opened) return fail(opened.error().text());
  log::info(kTerminalLogTarget, "terminal {} opened at {}x{}", id, cols, rows);
  return Json(id);
}

// The header is looked at first, whichever form the call took.
Result<Json> write_terminal(const std::shared_ptr<TerminalState>& state,
                            const std::optional<std::string>& header,
                            std::optional<shell::RawBody> body) {
  std::optional<std::uint32_t> id;
  // A malformed header leaves id empty, just as an absent one does, so both report the
  // missing-header error.
  if (header) id = parse_terminal_id_header(*header);
  if (!id) return fail(std::string(kMissingTerminalIdError));
  if (!body) return fail(std::string(kExpectedRawBodyError));
  auto session = state->get_terminal(*id);
  if (!session) return fail(session.error().text());
  auto& writer = *(*session)->writer;
  // Held for the whole write, so the bytes of two overlapping calls can't mix in the terminal.
  std::lock_guard lock(writer.mutex);
  if (auto written = writer.value.write_all(body->bytes); !written) {
    return fail(written.error().text());
  }
  return Json(nullptr);
}

Result<Json> acknowledge_output(const std::shared_ptr<TerminalState>& state, std::uint32_t id,
                                std::uint64_t bytes) {
  auto session = state->get_terminal(id);
  if (!session) return fail(session.error().text());
  // bytes is a running total, not a chunk size: after chunks of 100 and 50 bytes the interface
  // acknowledges 100 and then 150.
  if (auto acknowledged = (*session)->output->acknowledge(bytes); !acknowledged) {
    return fail(acknowledged.error().text());
  }
  return Json(nullptr);
}

Result<Json> resize_terminal(const std::shared_ptr<TerminalState>& state, std::uint32_t id,
                             std::uint16_t cols, std::uint16_t rows) {
  auto session = state->get_terminal(id);
  if (!session) return fail(session.error().text());
  auto& master = *(*session)->master;
  std::lock_guard lock(master.mutex);
  // The master takes rows before columns, the reverse of this command's own parameters.
  if (auto resized = master.value.resize(rows, cols); !resized) return fail(resized.error().text());
  return Json(nullptr);
}

Result<Json> close_terminal(const std::shared_ptr<TerminalState>& state, std::uint32_t id) {
  auto session = state->remove_terminal(id);
  // No session under this id is treated as already closed, so repeating the command does no harm.
  if (!session) return Json(nullptr);
  // The session has already left the state, so a failed kill is only logged and the command still
  // succeeds.
  if (auto closed = close_terminal_session(session); !closed) {
    log::debug(kTerminalLogTarget, "terminal_close: kill {} returned {}", id,
               closed.error().text());
  }
  log::info(kTerminalLogTarget, "terminal {} closed", id);
  return Json(nullptr);
}

// The program running in the terminal: the foreground group's leader when
// it is not the shell, else the shell's first child (a background job).
Result<Json> busy_terminal(const std::shared_ptr<TerminalState>& state, std::uint32_t id) {
  auto session = state->get_terminal(id);
  if (!session || !(*session)->pid) return Json(nullptr);
  const auto shell = static_cast<pid_t>(*(*session)->pid);
  std::optional<pid_t> leader;
  {
    // The lock covers just this query and is released before the slower reads of /proc below.
    auto& master = *(*session)->master;
    std::lock_guard lock(master.mutex);
    leader = master.value.foreground_process_group();
  }
  pid_t candidate = 0;
  // A process group's id is its leader's process id. With shell 500, a foreground group of 620
  // gives candidate 620; a foreground group of 500 means the shell itself is in front, so its
  // first child is used instead.
  if (leader && *leader > 0 && *leader != shell) {
    candidate = *leader;
  } else {
    auto children = child_processes(shell, 64);
    if (children.empty() || children.front() <= 0) return Json(nullptr);
    candidate = children.front();
  }
  auto name = process_name(candidate);
  // The candidate may have exited since it was found; a placeholder name still tells the interface
  // that something was running.
  if (!name) return Json(std::string(kUnreadableProcessName));
  // process_name cuts by bytes and may split a character, so the text is made valid before it goes
  // into JSON.
  return Json(text::to_valid_utf8(*name));
}

}  // namespace

std::optional<std::uint32_t> parse_terminal_id_header(std::string_view value) {
  if (value.empty()) return std::nullopt;
  for (char byte : value) {
    // Where char is signed, bytes above 0x7f are negative and fail the first comparison; where it
    // is unsigned, they fail the second.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
  }
  // from_chars accepts no plus sign, so one is removed here: "+7" gives 7, while "++7" fails on
  // the sign that is left.
  if (value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint32_t id = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), id);
  // Requiring the whole text to be consumed rejects "12x", and the error code rejects 4294967296,
  // which is one past the largest id.
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return id;
}

void add_terminal_commands(std::vector<command::Command>& commands) {
  // Extractors are listed in the order of the handler's parameters, so a change to one list needs
  // the same change in the other.
  commands.push_back(make_command("terminal_open", kTask, open_terminal, kState,
                                  command::arg::text("cwd"), u16("cols"), u16("rows"),
                                  channel("onData"), channel("onExit")));
  commands.push_back(make_command("terminal_write", kTask, write_terminal, kState,
                                  header(kTerminalIdHeader), raw_body()));
  commands.push_back(make_command("terminal_ack_output", kAtOnce, acknowledge_output, kState,
                                  u32("id"), u64("bytes")));
  commands.push_back(make_command("terminal_resize", kAtOnce, resize_terminal, kState, u32("id"),
                                  u16("cols"), u16("rows")));
  commands.push_back(make_command("terminal_busy", kAtOnce, busy_terminal, kState, u32("id")));
  commands.push_back(make_command("terminal_close", kAtOnce, close_terminal, kState, u32("id")));
  commands.push_back(make_command(
      "terminal_close_all", kAtOnce,
      [](const std::shared_ptr<TerminalState>& state) -> Result<Json> {
        return Json(state->close_all_terminals());
      },
      kState));
  commands.push_back(make_command("terminal_shell_name", kAtOnce, []() -> Result<Json> {
    std::string name = shell_file_name(resolve_shell().path);
    return Json(name.empty() ? std::string("shell") : name);
  }));
}

}  // namespace quorvel::terminal
