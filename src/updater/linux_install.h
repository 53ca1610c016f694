// Installing a verified update on Linux, and relaunching into it.
//
// An installed release lives in a folder of its own, and one symbolic link
// names the version that runs:
//   <root>/versions/<version>/bin/quorvel   each release, as its archive held it
//   <root>/current -> versions/<version>    what the launcher starts
// An update archive (gzip tar) holds one top folder with the release inside
// ("quorvel/bin/quorvel", ...). Installing unpacks it beside the running
// release, in <root>/versions, then puts it in place by renaming a new link
// over "current", one atomic step: a failure at any point leaves the running
// release in place and named by "current". The previous release stays on
// disk until the new one has started (`prune_previous_releases`).
//
// Unpacking refuses what could write outside the new folder: absolute paths,
// ".." components, links (symbolic or hard) that lead out of it, writing
// through a link an earlier entry planted, and device nodes, FIFOs and
// sockets; the set-user-id, set-group-id and sticky bits are dropped.
//
// Threads: blocking file work on the calling thread; no shared state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::updater {

inline constexpr std::string_view kOutsideInstallText =
    "This build runs outside an app bundle, so an update cannot be installed over it; run a "
    "release build to install updates.";

struct InstallLayout {
  std::filesystem::path root;             // holds "current" and "versions"
  std::filesystem::path running_release;  // <root>/versions/<version>
};

// The layout the executable at `executable` runs from, or the text above.
Result<InstallLayout> find_install_layout(const std::filesystem::path& executable);

// Unpacks `archive` as release `version` and makes it current; answers the
// executable to relaunch (<root>/current/bin/quorvel).
Result<std::filesystem::path> install_linux_release(const InstallLayout& layout,
                                                    std::string_view archive,
                                                    std::string_view version);

// Once the running release is the current one: removes every other folder
// of <root>/versions (earlier releases, unpacking left-overs). Answers what
// was removed.
std::vector<std::filesystem::path> prune_previous_releases(const InstallLayout& layout);

// Starts "/bin/sh" with a script that waits until process `pid` has gone,
// then runs `executable` with `arguments`; its standard streams go to the
// null device and it is not waited for.
Result<void> start_relaunch_process(int pid, const std::filesystem::path& executable,
                                    const std::vector<std::string>& arguments);

// This process's arguments after the program name, from /proc/self/cmdline.
std::vector<std::string> own_arguments();

}  // namespace quorvel::updater
