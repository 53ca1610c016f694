// Every state file reader against what a user or another program may leave
// in the file's place: a FIFO (which would block a plain open for ever), a
// folder, a link to an endless device, and a file past the size cap. Each is
// refused at once, with a sentence that names the file (a folder with the
// system's "Is a directory").
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "app/setup_hook.h"
#include "base/atomic_file.h"
#include "base/ids.h"
#include "platform/shell/null/null_app.h"
#include "platform/shell/window_state.h"
#include "projects/project_registry.h"
#include "projects/workspaces/workspace_registry.h"
#include "projects/workspaces/workspace_storage.h"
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
     [](const fs::path& dir) {
       return error_of(projects::read_workspace_registry_file(dir / projects::kWorkspacesFileName));
     }},
    {"credentials", [](const fs::path& dir) { return dir / projects::kCredentialsFileName; },
     [](const fs::path& dir) {
       return error_of(projects::read_workspace_credentials(dir / projects::kCredentialsFileName));
     }},
    {"session index", [](const fs::path& dir) { return dir / store::kSessionIndexFileName; },
     [](const fs::path& dir) {
       auto index = store::SessionIndexStore::create(
           {.sessions_dir = [dir]() -> Result<fs::path> { return dir; }});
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
    for (Hostile kind :
         {Hostile::kFifo, Hostile::kFolder, Hostile::kEndlessDevice, Hostile::kHuge}) {
      testing::TempDir dir;
      const fs::path file = reader.file(dir.path());
      make(kind, file);
      auto answer = std::async(std::launch::async, [&] { return reader.read(dir.path()); });
      ASSERT_EQ(answer.wait_for(std::chrono::seconds(1)), std::future_status::ready)
          << reader.name << " blocked on kind " << static_cast<int>(kind);
      const std::string error = answer.get();
      // A folder is the system's own error; the commands name the file around it.
      const std::string expected =
          kind == Hostile::kFolder ? "Is a directory (os error 21)" : file.string();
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
  auto state =
      std::async(std::launch::async, [&] { return shell::load_window_state(dir.path(), "main"); });
  ASSERT_EQ(state.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_FALSE(state.get());
}

// Writers of four state files run at once in a child that is killed at a
// random moment, a few dozen times. Each file must then read whole and hold
// one value that was written (its parts agree), and the next start removes
// every temporary file the kills left.
TEST(StateFiles, KilledWritersLeaveWholeFilesAndTheNextStartSweepsTheirTemporaries) {
  testing::TempDir home;
  const fs::path data = home / "data";
  const fs::path credentials = data / projects::kCredentialsFileName;
  const fs::path registry = data / projects::kWorkspacesFileName;
  const fs::path projects_file = data / projects::kProjectsFileName;
  fs::create_directories(data);
  std::mt19937 random(12345);
  for (int round = 0; round < 30; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::vector<std::thread> writers;
      writers.emplace_back([&] {
        for (std::uint64_t n = 1;; ++n) {
          (void)settings::change_settings_in(data, [n](settings::AppSettings& s) {
            s.context_window_cap = 20000 + n;
            s.hidden_providers = {std::string(1000 + n % 5000, 'h')};
          });
        }
      });
      writers.emplace_back([&] {
        for (std::uint64_t n = 1;; ++n) {
          (void)projects::write_workspace_credentials(
              credentials,
              {{"key", std::string(n % 7000, 'k')}, {"length", std::to_string(n % 7000)}});
        }
      });
      writers.emplace_back([&] {
        for (std::uint64_t n = 1;; ++n) {
          projects::WorkspaceRegistry value = projects::default_workspace_registry();
          value.owners[std::string(n % 3000, 'p')] = std::to_string(n % 3000);
          (void)projects::save_workspace_registry(registry, value);
        }
      });
      writers.emplace_back([&] {
        for (std::uint64_t n = 1;; ++n)
          (void)write_file_atomic(projects_file, "[]" + std::string(n % 9000, ' '));
      });
      for (auto& writer : writers) writer.join();
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 60));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    if (fs::exists(settings::settings_path(data))) {
      auto stored = settings::load_settings(data);
      ASSERT_TRUE(stored) << stored.error().chain();
      ASSERT_EQ(stored->hidden_providers.size(), 1u);
      EXPECT_EQ(stored->hidden_providers[0].size(),
                1000 + (*stored->context_window_cap - 20000) % 5000);
    }
    if (fs::exists(credentials)) {
      auto stored = projects::read_workspace_credentials(credentials);
      ASSERT_TRUE(stored) << stored.error().chain();
      EXPECT_EQ(std::to_string(stored->at("key").size()), stored->at("length"));
    }
    if (fs::exists(registry)) {
      auto stored = projects::read_workspace_registry_file(registry);
      ASSERT_TRUE(stored) << stored.error().chain();
      ASSERT_EQ(stored->owners.size(), 1u);
      EXPECT_EQ(std::to_string(stored->owners.begin()->first.size()),
                stored->owners.begin()->second);
    }
    if (fs::exists(projects_file)) {
      const std::string text = testing::read_file(projects_file);
      EXPECT_TRUE(text.starts_with("[]")) << round;
    }
  }

  // One more left over from an earlier version's writer, and two look-alikes that stay.
  testing::write_file(data / ("workspaces." + uuid_v4() + ".tmp"), "{}");
  testing::write_file(data / ".settings.json.tmp", "mine");
  testing::write_file(data / "notes.tmp", "mine");
  app::SetupOptions options;
  options.data_dir = [&]() -> Result<fs::path> { return data; };
  options.watch_sleep = false;
  options.start_task = [](shell::App&, std::string_view, std::move_only_function<void()>) {};
  app::Launch launch(std::move(options));
  shell::NullApp app{shell::ShellSettings{}};
  ASSERT_TRUE(launch.setup(app));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.path().extension() == ".tmp") left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".settings.json.tmp", "notes.tmp"}));
}

}  // namespace
}  // namespace quorvel
