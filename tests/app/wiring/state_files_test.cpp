// Every state file reader against what a user or another program may leave
// in the file's place: a FIFO (which would block a plain open for ever), a
// folder, a link to an endless device, and a file past the size cap. Each is
// refused at once, with a sentence that names the file (a folder with the
// system's "Is a directory").
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "platform/shell/window_state.h"
#include "projects/project_registry.h"
#include "projects/workspace_registry.h"
#include "projects/workspace_storage.h"
#include "settings/app_settings.h"
#include "settings/providers.h"
#include "store/session_index.h"
#include "testing/temp_dir.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

struct Reader {
  const char* name;
  fs::path (*file)(const fs::path& dir);
  // The reader's error text; empty when it read without one.
  std::function<std::string(const fs::path& dir)> read;
};

template <typename T>
std::string error_of(const Result<T>& result) {
  return result ? std::string() : result.error().chain();
}

const Reader kReaders[] = {
    {"settings", [](const fs::path& dir) { return settings::settings_path(dir); },
     [](const fs::path& dir) { return error_of(settings::load_settings(dir)); }},
    {"providers", [](const fs::path& dir) { return dir / settings::kProvidersFileName; },
     [](const fs::path& dir) { return error_of(settings::read_providers_file(dir)); }},
    {"projects", [](const fs::path& dir) { return dir / projects::kProjectsFileName; },
     [](const fs::path& dir) { return error_of(projects::load_projects_in(dir)); }},
    {"workspaces", [](const fs::path& dir) { return dir / projects::kWorkspacesFileName; },
     [](const fs::path& dir) { return error_of(projects::read_workspace_registry_file(dir / projects::kWorkspacesFileName)); }},
    {"credentials", [](const fs::path& dir) { return dir / projects::kCredentialsFileName; },
     [](const fs::path& dir) { return error_of(projects::read_workspace_credentials(dir / projects::kCredentialsFileName)); }},
    {"session index", [](const fs::path& dir) { return dir / store::kSessionIndexFileName; },
     [](const fs::path& dir) {
       auto index = store::SessionIndexStore::create({.sessions_dir = [dir]() -> Result<fs::path> { return dir; }});
       return error_of(index->session_index_snapshot());
     }},
};

enum class Hostile { kFifo, kFolder, kEndlessDevice, kHuge };

void make(Hostile kind, const fs::path& path) {
  switch (kind) {
    case Hostile::kFifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Hostile::kFolder:
      fs::create_directory(path);
      break;
    case Hostile::kEndlessDevice:
      fs::create_symlink("/dev/zero", path);
      break;
    case Hostile::kHuge:
      // Sparse: no disk is used, but the size is past the cap.
      { testing::write_file(path, "{}"); }
      fs::resize_file(path, (64u << 20) + 1);
      break;
  }
}

TEST(StateFiles, WhatIsNotASmallRegularFileIsRefusedAtOnceNamingTheFile) {
  for (const Reader& reader : kReaders) {
    for (Hostile kind : {Hostile::kFifo, Hostile::kFolder, Hostile::kEndlessDevice, Hostile::kHuge}) {
      testing::TempDir dir;
      const fs::path file = reader.file(dir.path());
      make(kind, file);
      auto answer = std::async(std::launch::async, [&] { return reader.read(dir.path()); });
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(1)), std::future_status::ready)
          << reader.name << " blocked on kind " << static_cast<int>(kind);
      const std::string error = answer.get();
      // A folder is the system's own error; the commands name the file around it.
      const std::string expected = kind == Hostile::kFolder ? "Is a directory (os error 21)" : file.string();
      EXPECT_NE(error.find(expected), std::string::npos)
          << reader.name << " kind " << static_cast<int>(kind) << ": " << error;
    }
  }
}

// The window's own state is no command's business: what cannot be read is
// simply not restored, without waiting.
TEST(StateFiles, TheWindowStateIsSkippedWhenItIsNotARegularFile) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / std::string(shell::kWindowStateFileName)).c_str(), 0600), 0);
  auto state = std::async(std::launch::async, [&] { return shell::load_window_state(dir.path(), "main"); });
  ASSERT_EQ(state.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_FALSE(state.get());
}

}  // namespace
}  // namespace quorvel
