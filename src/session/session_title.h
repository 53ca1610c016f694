// The generated title of a new session: one short run of `pi` outside the
// session (no session file, no tools, no extension but our own, thinking
// off) is asked for a title of three to six words naming the first prompt's
// task; the answer is cleaned and checked, stored in the session's index row
// and announced as "session_title". The send that made the session never
// waits for it; a failure only costs the session its generated title (one
// log line "[title err] {}", nothing on the interface).
//
// Threads: `generate_session_title` blocks for the run (at most 45 s; the
// child is killed after that); start it on a worker.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "events/agent_event.h"
#include "harness/launch_inputs.h"
#include "harness/pi/emission.h"
#include "platform/process/environment.h"
#include "store/session_index.h"

namespace quorvel::session {

inline constexpr std::string_view kSessionTitleEvent = "session_title";
inline constexpr std::chrono::seconds kTitleRunLimit{45};

// The model's answer as a title: one line, no code, no question, no label,
// at most eight words, cut to 60 characters with "…"; none when unusable.
std::optional<std::string> clean_title(std::string_view output);

// The prompt of the title run around `text` (the first 500 characters).
std::string title_prompt(std::string_view text);

struct TitleJob {
  std::string session_id;
  events::HarnessKind harness;
  // What is titled: the shown form of the first prompt.
  std::string text;
  std::string cwd;
};

struct TitleRunner {
  // The application data directory (the agent's folder, the private folder
  // of the provider list).
  std::filesystem::path app_dir;
  std::chrono::milliseconds limit = kTitleRunLimit;
  // The environment the run starts from; the process's when none.
  std::optional<process::Environment> base;
  // The extension's entry file; the process's installed bundle when none.
  std::optional<std::filesystem::path> extension;
  // The launch's window cap and providers; those of the settings and
  // "providers.json" when none.
  std::optional<harness::LaunchInputs> inputs;
};

void generate_session_title(const TitleJob& job, const TitleRunner& runner,
                            store::SessionIndexStore& index, pi::EventEmitter* emitter);

}  // namespace quorvel::session
