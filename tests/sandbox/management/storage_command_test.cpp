// The sandbox storage listing against the test home: sandbox folders with
// real state and lifecycle records, the process's session index, a fake
// cloud service and the viewers registry.
#include "sandbox/management/storage_command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "app/reply_box.h"
#include "base/json_codec.h"
#include "platform/command/command_table.h"
#include "platform/shell/null/null_app.h"
#include "sandbox/management/run_state.h"
#include "sandbox/store/lifecycle_record.h"
#include "sandbox/store/state_record.h"
#include "store/session_index.h"
#include "store/session_index_updates.h"
#include "testing/stub_cloud_services.h"
#include "testing/temp_dir.h"
#include "testing/test_home.h"

namespace quorvel::sandbox {
namespace {

namespace fs = std::filesystem;

// Answers each session's phase from a table; a session not in it fails.
class FakeCloud final : public quorvel::testing::StubCloudServices {
 public:
  explicit FakeCloud(std::map<std::string, CloudTaskPhase> phases) : phases_(std::move(phases)) {}
  std::string base_url() const override { return "https://sandbox.test"; }
  Result<void> request_task_stop(std::string_view) override { return ok(); }
  Result<CloudTaskPhase> cloud_task_status(std::string_view session_id) override {
    std::lock_guard lock(mutex);
    asked.push_back(std::string(session_id));
    const auto found = phases_.find(std::string(session_id));
    if (found == phases_.end()) return fail("No such task");
    return found->second;
  }

  std::mutex mutex;
  std::vector<std::string> asked;

 private:
  std::map<std::string, CloudTaskPhase> phases_;
};

class SandboxStorageListing : public ::testing::Test {
 protected:
  ~SandboxStorageListing() override { install_sandbox_cloud_services(no_cloud_client()); }

  // A sandbox folder with its record; `title` puts the session in the index.
  void sandbox(const std::string& id, std::optional<std::string> title, bool created,
               std::uint64_t changed, SandboxBackend backend = SandboxBackend::kCloud) {
    const fs::path dir = *sandbox_dir(id);
    fs::create_directories(dir);
    Metadata record;
    record.id = id;
    record.name = sandbox_name(id);
    record.source = "/projects/app";
    record.created = created;
    record.backend = backend;
    record.changed_files = changed;
    ASSERT_TRUE(write_sandbox_state(dir, record));
    if (title) {
      store::SessionIndexItem row{};
      row.session_id = id;
      row.title = *title;
      ASSERT_TRUE(store::insert_session_item(store::session_index(), row));
    }
  }

  fs::path home_ = quorvel::testing::fresh_test_home({"sandboxes", "sandbox-lifecycle"});
};

TEST_F(SandboxStorageListing, NoSandboxesFolderIsAnEmptyList) {
  auto storage = list_sandbox_storage();
  ASSERT_TRUE(storage) << storage.error().chain();
  EXPECT_TRUE(storage->sandboxes.empty());

  // Through the command: an object with an empty array.
  std::vector<command::Command> commands;
  add_sandbox_storage_command(commands);
  auto table = command::CommandTable::build(std::move(commands));
  ASSERT_TRUE(table);
  shell::NullApp app{shell::ShellSettings{}};
  quorvel::testing::ReplyBox box;
  ASSERT_TRUE(table->dispatch(
      quorvel::testing::make_call("sandbox_storage", command::Json::object(), &app, box.reply())));
  ASSERT_TRUE(box.wait_for(1));
  EXPECT_EQ(box.replies().at(0).value.text, R"({"sandboxes":[]})");
}

TEST_F(SandboxStorageListing, ListsOnlySandboxesWithTitlesRunStatesAndOpenWindows) {
  const std::string b = "0b8f5c8e-0000-4000-8000-000000000001";  // titled "b", shown in a window
  const std::string a = "0b8f5c8e-0000-4000-8000-000000000002";  // titled "a", running
  const std::string upper_b = "0B8F5C8E-0000-4000-8000-000000000003";  // titled "B", stop recorded
  const std::string gone = "0b8f5c8e-0000-4000-8000-000000000004";     // deleted from the index
  const std::string retired = "0b8f5c8e00004000800000000000000a";      // titled "a", old backend
  sandbox(b, "b", false, 3);
  sandbox(a, "a", true, 0);
  sandbox(upper_b, "B", true, 1);
  sandbox(gone, std::nullopt, true, 2);  // the service does not know its task
  sandbox(retired, "a", true, 5, SandboxBackend::kRetired);
  ASSERT_TRUE(record_sandbox_stop(upper_b));

  // Folders that are no sandbox are left out.
  const fs::path folder = home_ / "sandboxes";
  fs::create_directories(folder / "notes");
  fs::create_directories(folder / "0b8f5c8e-0000-4000-8000-0000000000ff");
  fs::create_directories(folder / "0b8f5c8e-0000-4000-8000-0000000000fe");
  quorvel::testing::write_file(folder / "0b8f5c8e-0000-4000-8000-0000000000fe" / "state.json",
                               "{not json");
  const std::string other = "0b8f5c8e-0000-4000-8000-0000000000fd";
  sandbox(other, "other", false, 0);
  fs::rename(folder / other,
             folder / "0b8f5c8e-0000-4000-8000-0000000000fc");  // its record names another id

  auto cloud = std::make_shared<FakeCloud>(std::map<std::string, CloudTaskPhase>{
      {a, CloudTaskPhase::kRunning}, {upper_b, CloudTaskPhase::kRunning}});
  install_sandbox_cloud_services(cloud);
  const std::uint64_t now = lifecycle_now(*SystemClock::instance());
  sandbox_viewers().replace("main", {.session = b, .revision = 1, .deadline = now + 90'000});
  sandbox_viewers().replace("second", {.session = a, .revision = 4, .deadline = now - 1});

  auto storage = list_sandbox_storage();
  ASSERT_TRUE(storage) << storage.error().chain();
  // By title, byte for byte: the id (digits) first, "B" before "a", equal
  // titles in folder order.
  std::vector<SandboxStorageEntry> expected{
      {gone, gone, false, 2, false},   {upper_b, "B", false, 1, false}, {a, "a", true, 0, false},
      {retired, "a", false, 5, false}, {b, "b", false, 3, true},
  };
  ASSERT_EQ(storage->sandboxes.size(), expected.size());
  // The two "a" entries keep the order in which the folder lists them.
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() == a) break;
    if (entry.path().filename() == retired) {
      std::swap(expected[2], expected[3]);
      break;
    }
  }
  EXPECT_EQ(storage->sandboxes, expected);
  // A recorded stop and a retired backend are believed without asking; an
  // uncreated sandbox is not asked about at all.
  std::ranges::sort(cloud->asked);
  EXPECT_EQ(cloud->asked, (std::vector<std::string>{a, gone}));

  std::string text;
  json::append(text, storage->sandboxes.front());
  EXPECT_EQ(text, R"({"sessionId":")" + gone + R"(","title":")" + gone +
                      R"(","running":false,"changedFiles":2,"open":false})");
}

TEST_F(SandboxStorageListing, WithoutAStateRecordASandboxHasNoRunState) {
  const std::string id = "0b8f5c8e-0000-4000-8000-000000000005";
  EXPECT_EQ(sandbox_run_state(id).value(), SandboxRunState::NoState);
  EXPECT_EQ(sandbox_run_state_from_record(id).value(), SandboxRunState::NoState);
  sandbox(id, std::nullopt, true, 0, SandboxBackend::kRetired);
  EXPECT_EQ(sandbox_run_state(id).value(), SandboxRunState::Stopped);
  ASSERT_TRUE(record_sandbox_stop(id));
  fs::remove(*sandbox_dir(id) / "state.json");
  fs::create_directory(*sandbox_dir(id) / "state.json");
  EXPECT_EQ(sandbox_run_state_from_record(id).value(), SandboxRunState::NoState);
  EXPECT_EQ(sandbox_run_state(id).value(), SandboxRunState::NoState);
  // An id that is no UUID never becomes a path.
  EXPECT_FALSE(sandbox_run_state("../elsewhere"));
}

}  // namespace
}  // namespace quorvel::sandbox
