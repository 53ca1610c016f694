// The application context: the one value the window shell is built from —
// the built-in configuration, the package information, the default window
// icon, the permission authority and a reference to the embedded interface
// assets. Built once at start-up, moved into the shell, never changed.
//
// Threads: `create_app_context` is pure and may run on any thread;
// `build_context_on_thread` is called once by start-up, before any window
// or other thread of the program exists.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "config/acl.h"
#include "config/app_config.h"
#include "config/assets.h"

namespace quorvel::config {

struct AppContext {
  BuiltInConfig config;
  AppPackageInfo package;
  WindowIcon default_icon{};
  // Not owned: the tables live as long as the program.
  const AssetTable* assets = nullptr;
  Authority authority;
};

// Pure construction from constants. Throws only on a fault in those
// constants (which the tests rule out).
AppContext create_app_context(const AssetTable& assets);

inline constexpr std::size_t kContextThreadStackBytes = 8'388'608;
// At most 15 characters: the kernel's limit for a thread name.
inline constexpr std::string_view kContextThreadName = "gen-config-ctx";

inline constexpr std::string_view kThreadCreateFailed = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kThreadJoinFailed = "failed to join thread: {}";
inline constexpr std::string_view kContextPanicked =
    "the generated configuration context panicked while it was being created: {}";

// Runs `create_app_context(embedded_assets())` on its own thread with an
// 8 MiB stack, waits for it and returns the context. Any failure (the thread
// cannot start or be joined, or the build throws) prints one line to
// standard error and ends the process with status 101: this runs before the
// panic log exists.
AppContext build_context_on_thread();
// The same with another build function (for tests).
AppContext build_context_on_thread(std::function<AppContext()> build);

}  // namespace quorvel::config
