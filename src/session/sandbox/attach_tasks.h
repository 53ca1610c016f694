// The ways a sandboxed session is attached to its sandbox without the
// session's own send: the interface's `attach_session` command (opening a
// session), the launch task that attaches the sessions left working in the
// cloud, and the re-attach after a session's agent link dropped mid-turn,
// spread out by a back-off while the same session's link keeps dropping.
// Only the command answers the interface; the tasks log what they did.
//
// Threads: any worker. The back-off table's mutex is held for one entry's
// read and write; the waits and attaches happen outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command/command.h"
#include "platform/shell/shell.h"
#include "session/sandbox/sandbox_attach.h"

namespace quorvel::session::sandbox {

// Quick drops of one session's link: the first is attached at once, each
// further drop within two minutes waits twice as long (up to a minute).
class DroppedLinkAttempts {
 public:
  static constexpr std::chrono::seconds kQuiet{120};
  static constexpr std::chrono::seconds kLongest{60};
  // The wait before attaching a drop seen at `now`; records the drop.
  std::chrono::seconds next_delay(std::string_view session_id,
                                  std::chrono::system_clock::time_point now);

 private:
  struct Entry {
    std::chrono::system_clock::time_point last;
    std::uint32_t count = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};
DroppedLinkAttempts& dropped_link_attempts();

// Waits the back-off (through `wait`), attaches in the dropped-link mode and
// settles the session's status when nothing was attached.
void reattach_dropped_sandbox_link(const SandboxSessionServices& services,
                                   std::string_view session_id,
                                   std::chrono::system_clock::time_point now,
                                   const std::function<void(std::chrono::seconds)>& wait);

// Emits the session's status again when its row still says it is working
// and no agent is alive for it.
void settle_dropped_link_status(const SandboxSessionServices& services,
                                std::string_view session_id);

// Attaches, at most four at a time, every sandboxed session with a live
// sandboxed workflow run (`workflow_sessions`) or, when not archived, an
// open turn in its log (`turn_open`). Each failure is one warning.
void attach_waiting_cloud_workflows(
    const SandboxSessionServices& services, const std::vector<std::string>& workflow_sessions,
    const std::function<bool(std::string_view session_id)>& turn_open);

// `attach_session`: null when the attach succeeded, whatever it found.
void add_attach_session_command(std::vector<command::Command>& commands,
                                std::function<SandboxSessionServices(shell::App& app)> services);

}  // namespace quorvel::session::sandbox
