// The dictation settings commands: what each stores, when nothing is written,
// the order in which the model commands unload, store and warm up, what the
// removal moves to the Trash, and their failure texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "more_harness.h"
#include "testing/temp_dir.h"

namespace quorvel::settings {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::read_file;
using quorvel::testing::write_file;

// Well-formed JSON apart from naming one key twice, which the settings reader refuses as a
// duplicate field. The commands must then leave the file alone, because rewriting it would lose
// one of the two values.
constexpr const char* kUnreadable = "{\"keepAwake\": true, \"keepAwake\": false}";

// Records what the commands asked of the engine, in order.
class FakeEngine : public DictationEngine {
 public:
  explicit FakeEngine(fs::path models) : models_(std::move(models)) {}

  // Knows two ids and compares them exactly. The question is not recorded, so an empty call list
  // means that a command stopped at or before this check.
  bool knows_model(std::string_view id) const override {
    return id == "whisper-small" || id == "canary-180m-flash";
  }
  void unload_model() override { record("unload"); }
  Result<fs::path> model_file_path(std::string_view id) override {
    // Recorded before the failure and the override are looked at, so an attempt that fails is
    // still in the list.
    record("path");
    if (path_failure)
      return fail(
          Error::with_cause("could not create the models directory", Error::message("disk full")));
    if (path_override) return *path_override;
    // Asking for a path creates the directory as a side effect, so a deletion can find an existing
    // but empty models directory.
    fs::create_directories(models_);
    return models_ / (std::string(id) + ".gguf");
  }
  void start_warmup() override { record("warmup"); }

  // Returns a copy taken under the lock, so the caller can compare it while another thread may
  // still be recording.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Tests set these two to steer model_file_path. The failure is checked first and wins if both
  // are set.
  bool path_failure = false;
  std::optional<fs::path> path_override;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  fs::path models_;
  // Mutable so that the const calls() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class DictationCommands : public MoreCommandTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the engine's path and the clean-up below are built on
    // home_.
    MoreCommandTest::SetUp();
    engine_ = std::make_shared<FakeEngine>(home_ / "models");
    // Each test starts without a models directory and makes its own if it needs one; remove_all
    // does not mind when there is nothing to remove.
    fs::remove_all(home_ / "models");
    hooks_.dictation = engine_;
    // The lambda reads trash_refuses_ when it is called, so a test can switch it on after SetUp.
    hooks_.move_to_trash = [this](const fs::path& path) -> Result<void> {
      if (trash_refuses_) {
        return fail(Error::with_cause("Trash did not move the requested item",
                                      Error::message("no Trash on this mount")));
      }
      fs::create_directories(trash_.path());
      // A rename moves the entry itself, so a symbolic link arrives as a link and its target is
      // not followed.
      fs::rename(path, trash_ / path.filename());
      return {};
    };
  }
  // The raw bytes, for tests that must tell an untouched file from one rewritten with the same
  // values. read_app_settings would show no difference between the two.
  std::string settings_text() { return read_file(home_ / "settings.json"); }

  std::shared_ptr<FakeEngine> engine_;
  quorvel::testing::TempDir trash_;
  bool trash_refuses_ = false;
};

using Calls = std::vector<std::string>;

TEST_F(DictationCommands, MuteAndDeviceStoreWhatTheyAreGivenAndOnlyWhenItDiffers) {
  // True is the default: nothing to write on a missing file.
  EXPECT_EQ(answer("set_transcription_mute", R"({"mute":true})"), "null");
  // The file is not even created: the value asked for equals the one that a missing file stands
  // for.
  EXPECT_FALSE(fs::exists(home_ / "settings.json"));

  // A compact hand-written file shows whether it was rewritten.
  const std::string hand_written =
      R"({"transcription":{"device":"USB Mic","muteWhileRecording":false}})";
  write_file(home_ / "settings.json", hand_written);
  EXPECT_EQ(answer("set_transcription_mute", R"({"mute":false})"), "null");
  EXPECT_EQ(answer("select_transcription_device", R"({"device":"USB Mic"})"), "null");
  // Both values match what is stored, so the text must be the same byte for byte; a rewrite could
  // change the layout even with equal values.
  EXPECT_EQ(settings_text(), hand_written);

  // Stored untrimmed, unchecked; empty is a value too.
  EXPECT_EQ(answer("select_transcription_device", R"({"device":"  Headset "})"), "null");
  EXPECT_EQ(read_app_settings().transcription.device, "  Headset ");
  EXPECT_EQ(answer("select_transcription_device", R"({"device":""})"), "null");
  EXPECT_EQ(read_app_settings().transcription.device, "");
  // Null and a left-out device both clear it.
  EXPECT_EQ(answer("select_transcription_device", R"({"device":null})"), "null");
  // Cleared means no value at all, which is kept apart from the empty string stored just before.
  EXPECT_EQ(read_app_settings().transcription.device, std::nullopt);
  // Stores a device first, so that the next call, which leaves the argument out, has something to
  // clear.
  EXPECT_EQ(answer("select_transcription_device", R"({"device":"X"})"), "null");
  EXPECT_EQ(answer("select_transcription_device"), "null");
  EXPECT_EQ(read_app_settings().transcription.device, std::nullopt);
  // The false from the hand-written file has survived all the device changes: storing one field
  // keeps its neighbour.
  EXPECT_FALSE(read_app_settings().transcription.mute_while_recording);

  // Neither command concerns the model, so the engine must not have been asked for anything.
  EXPECT_TRUE(engine_->calls().empty());
}

TEST_F(DictationCommands, SelectingAModelUnloadsStoresAndThenWarmsUp) {
  EXPECT_EQ(answer("select_transcription_model", R"({"modelId":"whisper-small"})"), "null");
  EXPECT_EQ(read_app_settings().transcription.model, "whisper-small");
  // The engine does not see the store, so this list shows only the steps around it. The test with
  // the unreadable file shows that the store lies between them: there the unload happens and the
  // warm-up does not.
  EXPECT_EQ(engine_->calls(), (Calls{"unload", "warmup"}));

  // The same id again: nothing written, but the model is still reloaded.
  write_file(home_ / "settings.json", R"({"transcription":{"model":"whisper-small"}})");
  EXPECT_EQ(answer("select_transcription_model", R"({"modelId":"whisper-small"})"), "null");
  // The compact text is unchanged, so the comparison with the stored id skips only the write and
  // not the engine steps.
  EXPECT_EQ(settings_text(), R"({"transcription":{"model":"whisper-small"}})");
  EXPECT_EQ(engine_->calls(), (Calls{"unload", "warmup", "unload", "warmup"}));

  // Null clears the choice and still starts a warm-up, which loads nothing.
  EXPECT_EQ(answer("select_transcription_model", R"({"modelId":null})"), "null");
  EXPECT_EQ(read_app_settings().transcription.model, std::nullopt);
  // Two calls for each of the three selections, so clearing the choice unloads and warms up like
  // the others.
  EXPECT_EQ(engine_->calls().size(), 6u);
}

TEST_F(DictationCommands, AnUnknownModelIsRefusedBeforeAnythingHappens) {
  write_file(home_ / "settings.json", R"({"transcription":{"model":"whisper-small"}})");
  // Differs from a known id only in case, and is quoted back in the error as it was given.
  EXPECT_EQ(refusal("select_transcription_model", R"({"modelId":"Whisper-Small"})"),
            "unknown model \"Whisper-Small\"");
  EXPECT_EQ(refusal("delete_transcription_model", R"({"modelId":"gpt"})"), "unknown model \"gpt\"");
  // No unload was recorded: a mistyped id must not cost the user the model that is loaded.
  EXPECT_TRUE(engine_->calls().empty());
  EXPECT_EQ(settings_text(), R"({"transcription":{"model":"whisper-small"}})");
}

// Sets a finished file beside a partial download and another model's file, so that a removal that
// takes too much is noticed.
TEST_F(DictationCommands, DeletingMovesOnlyThatModelsFileToTheTrash) {
  fs::create_directories(home_ / "models");
  write_file(home_ / "models" / "whisper-small.gguf", "weights");
  write_file(home_ / "models" / "canary-180m-flash.gguf", "other");
  write_file(home_ / "models" / "whisper-small.gguf.part", "partial");
  write_file(home_ / "settings.json", R"({"transcription":{"model":"canary-180m-flash"}})");

  // Another model is chosen: the choice stays, the loaded model is still dropped.
  EXPECT_EQ(answer("delete_transcription_model", R"({"modelId":"whisper-small"})"), "null");
  // Unload comes before the path is asked for, so the model is dropped before its file is moved.
  // There is no warm-up after a deletion.
  EXPECT_EQ(engine_->calls(), (Calls{"unload", "path"}));
  EXPECT_EQ(read_file(trash_ / "whisper-small.gguf"), "weights");
  EXPECT_FALSE(fs::exists(home_ / "models" / "whisper-small.gguf"));
  // The partial download has a name of its own and is not part of what the deletion moves.
  EXPECT_TRUE(fs::exists(home_ / "models" / "whisper-small.gguf.part"));
  EXPECT_TRUE(fs::exists(home_ / "models" / "canary-180m-flash.gguf"));
  EXPECT_EQ(settings_text(), R"({"transcription":{"model":"canary-180m-flash"}})");

  // Never downloaded (again): nothing to move, still a success.
  EXPECT_EQ(answer("delete_transcription_model", R"({"modelId":"whisper-small"})"), "null");

  // The chosen model: its file goes and the choice is cleared.
  EXPECT_EQ(answer("delete_transcription_model", R"({"modelId":"canary-180m-flash"})"), "null");
  EXPECT_EQ(read_file(trash_ / "canary-180m-flash.gguf"), "other");
  // The setting named the deleted model, so it is cleared; left in place it would point to a file
  // that is gone.
  EXPECT_EQ(read_app_settings().transcription.model, std::nullopt);
}

// The link's target does not exist, so a check that follows links would report nothing to delete
// and leave the link behind.
TEST_F(DictationCommands, ADanglingLinkAtTheModelsPathIsMovedItself) {
  fs::create_directories(home_ / "models");
  fs::create_symlink(home_ / "nowhere", home_ / "models" / "whisper-small.gguf");
  EXPECT_EQ(answer("delete_transcription_model", R"({"modelId":"whisper-small"})"), "null");
  // symlink_status looks at the link itself. A plain status would follow it and report that
  // nothing is there.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(trash_ / "whisper-small.gguf")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / "models" / "whisper-small.gguf")));
}

// The whole text is compared, so the causes that the fakes attach, such as the full disk, must not
// appear in the reply.
TEST_F(DictationCommands, FileStepFailuresCarryTheirOwnMessageAlone) {
  engine_->path_failure = true;
  EXPECT_EQ(refusal("delete_transcription_model", R"({"modelId":"whisper-small"})"),
            "could not create the models directory");

  engine_->path_failure = false;
  // A name too long to inspect.
  engine_->path_override = home_ / std::string(300, 'm');
  // A name of 300 characters is over the usual limit of 255, so looking at the path gives an error
  // other than "not found". That must be reported and not taken for a model that was never
  // downloaded.
  EXPECT_EQ(refusal("delete_transcription_model", R"({"modelId":"whisper-small"})"),
            "could not inspect the model to move it to Trash");

  // Drops the override so that the engine gives the ordinary path again, where a real file is
  // placed for the Trash to refuse.
  engine_->path_override.reset();
  fs::create_directories(home_ / "models");
  write_file(home_ / "models" / "whisper-small.gguf", "weights");
  write_file(home_ / "settings.json", R"({"transcription":{"model":"whisper-small"}})");
  trash_refuses_ = true;
  EXPECT_EQ(refusal("delete_transcription_model", R"({"modelId":"whisper-small"})"),
            "Trash did not move the requested item");
  EXPECT_TRUE(fs::exists(home_ / "models" / "whisper-small.gguf"));
  // The choice is cleared only after the move has succeeded, so a refusal leaves the file and the
  // setting as a matching pair.
  EXPECT_EQ(read_app_settings().transcription.model, "whisper-small");
}

// The settings file is reached last, so steps before it are not undone when it fails. A change in
// the order of steps would show in the recorded calls.
TEST_F(DictationCommands, AnUnreadableFileFailsEveryCommandAfterTheEarlierStepsRan) {
  fs::create_directories(home_ / "models");
  write_file(home_ / "models" / "whisper-small.gguf", "weights");
  write_file(home_ / "settings.json", kUnreadable);
  const std::string expected_start = (home_ / "settings.json").string() + " was left as it is";
  // The commands run in this order against one engine. Mute and device add no calls, the selection
  // adds one unload, and the deletion adds an unload and a path.
  const char* calls[][2] = {
      {"set_transcription_mute", R"({"mute":false})"},
      {"select_transcription_device", R"({"device":"Mic"})"},
      {"select_transcription_model", R"({"modelId":"whisper-small"})"},
      {"delete_transcription_model", R"({"modelId":"whisper-small"})"},
  };
  for (const auto& [name, args] : calls) {
    auto text = refusal(name, args);
    // Only the start is compared, because the rest of the message depends on the reader's own
    // wording; one known part of it is looked for below.
    EXPECT_TRUE(text.starts_with(expected_start)) << name << ": " << text;
    // The causes come along.
    EXPECT_NE(text.find("duplicate field"), std::string::npos) << name << ": " << text;
  }
  // After four failed commands the file still has both copies of the repeated key.
  EXPECT_EQ(settings_text(), kUnreadable);
  // No warm-up after the failed selection; the deletion had already moved the file.
  EXPECT_EQ(engine_->calls(), (Calls{"unload", "unload", "path"}));
  // The file is already in the Trash although the command reported a failure, since the move comes
  // before the setting is touched.
  EXPECT_EQ(read_file(trash_ / "whisper-small.gguf"), "weights");
}

TEST_F(DictationCommands, ArgumentsAreCheckedBeforeTheBodyRuns) {
  // The value is there but is a string where a boolean is expected, which is refused as invalid
  // arguments.
  EXPECT_NE(refusal("set_transcription_mute", R"({"mute":"yes"})").find("invalid args"),
            std::string::npos);
  // With the argument left out, the message has to name it so that the caller can see what is
  // missing.
  EXPECT_NE(refusal("delete_transcription_model").find("modelId"), std::string::npos);
  EXPECT_TRUE(engine_->calls().empty());
}

TEST(DictationCommandsWithoutEngine, TheModelCommandsAnswerAsForAnUnmanagedState) {
  // Called for its effect on the home directory; the path it returns is not needed here.
  quorvel::testing::fresh_home();
  // The dictation hook is left unset, so the commands are registered but have no engine to work
  // with.
  MoreSettingsHooks hooks;
  std::vector<command::Command> commands;
  add_more_settings_commands(commands, hooks);
  auto table = command::CommandTable::build(std::move(commands));
  ASSERT_TRUE(table);
  shell::NullApp app{shell::ShellSettings{}};
  // The model id is a known one, so the refusal can come only from the missing engine.
  for (const char* name : {"select_transcription_model", "delete_transcription_model"}) {
    quorvel::testing::ReplyBox box;
    ASSERT_TRUE(table->dispatch(quorvel::testing::make_call(
        name, command::Json::parse(R"({"modelId":"whisper-small"})"), &app, box.reply())));
    ASSERT_TRUE(box.wait_for(1));
    auto reply = box.replies().at(0).value;
    EXPECT_FALSE(reply.ok);
    // The expected text is built with the same helper the command layer offers, and includes the
    // command's name, so it differs between the two.
    EXPECT_EQ(reply.text, command::unmanaged_state_error("state", name));
  }
}

}  // namespace
}  // namespace quorvel::settings
