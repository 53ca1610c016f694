// Dictation's parts on their own: the recording file format and the rule of
// what a saved recording is, the clean-up's seven days, the capture's
// conversion to engine samples, the engine host's sharing and unloading,
// the speech engine's status texts, and the output mute's memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <numbers>
#include <span>
#include <thread>

#include "base/app_data_dir.h"
#include "testing/temp_dir.h"
#include "transcription/capture.h"
#include "transcription/engine_host.h"
#include "transcription/output_mute.h"
#include "transcription/recordings.h"
#include "transcription/speech_engine.h"

namespace quorvel::transcription {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shifting writes the low byte first whatever the host's byte order, as WAV chunk sizes need: 1000
// becomes the bytes e8 03 00 00.
std::string le32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

TEST(RecordingWav, DecodesWhatItWritesAndToleratesOddFiles) {
  std::vector<float> samples{0.0f, 0.5f, -0.5f, 1.5f, -2.0f, NAN};
  auto decoded = decode_recording_wav(encode_recording_wav(samples)).value();
  ASSERT_EQ(decoded.size(), samples.size());
  // Out-of-range input is clamped to full scale, so 1.5 comes back as 1.0 and -2.0 as -1.0, and
  // NaN becomes silence.
  std::vector<float> expected{0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 0.0f};
  // One 16-bit step of tolerance, because the trip through integers rounds each value.
  for (std::size_t i = 0; i < samples.size(); ++i)
    EXPECT_NEAR(decoded[i], expected[i], 1.0 / 32767);
  // A 44-byte header and two bytes a sample: the six samples here make 56 bytes.
  EXPECT_EQ(encode_recording_wav(samples).size(), 44 + 2 * samples.size());

  // The RIFF size stays zero, and two of the cases built on it must still decode, so the decoder
  // may not rely on that field.
  std::string header = "RIFF" + le32(0) + "WAVE";
  struct Case {
    std::string bytes;
    std::optional<std::size_t> samples;  // else the error
    std::string error;
  };
  // None of the decoded cases has a complete "fmt " chunk, and sizes are counted in whole 16-bit
  // samples: four data bytes give two samples, three give one and the odd byte is dropped.
  const Case cases[] = {
      {"RIFX" + le32(0) + "WAVE", {}, "not a WAV file"},
      {header + "fmt ", {}, "the WAV file carries no audio"},
      // An odd "LIST" chunk before "data" is skipped with its pad byte.
      {header + "LIST" + le32(3) + "abc" + std::string(1, '\0') + "data" + le32(4) +
           "\x01\x02\x03\x04",
       2, ""},
      // A "data" chunk that claims more than the file holds gives what is there.
      {header + "data" + le32(1000) + "\x01\x02\x03", 1, ""},
  };
  for (const auto& c : cases) {
    auto result = decode_recording_wav(c.bytes);
    if (c.samples) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(result->size(), *c.samples);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
    }
  }
}

TEST(SavedRecordings, OnlyFilesInsideTheFolderCountAndOldOnesGo) {
  fs::path dir = recordings_dir().value();
  // Start from an empty folder; an old recording left by an earlier run would turn up in `trashed`
  // further down.
  fs::remove_all(dir);
  dir = recordings_dir().value();
  auto first = save_recording(std::vector<float>(10, 0.25f)).value();
  auto second = save_recording(std::vector<float>(10, 0.25f)).value();
  // Equal audio saved twice in quick succession must still get two names, or the second save would
  // overwrite the first.
  EXPECT_NE(first, second);
  EXPECT_EQ(read_saved_recording(first.string()).value().size(), 10u);

  testing::TempDir elsewhere;
  fs::path outside = elsewhere.path() / "outside.wav";
  testing::write_file(outside, encode_recording_wav(std::vector<float>(3, 0.1f)));
  // A link that lies in the folder but leads out of it is refused, while the opposite link below
  // is accepted: what counts is where the path ends up, not where it is written.
  fs::create_symlink(outside, dir / "link-out.wav");
  EXPECT_EQ(read_saved_recording((dir / "link-out.wav").string()).error().text(),
            (dir / "link-out.wav").string() + " is not a saved recording");
  fs::create_symlink(first, elsewhere.path() / "link-in.wav");
  EXPECT_TRUE(read_saved_recording((elsewhere.path() / "link-in.wav").string()));
  // A missing file has its own message, so the user can tell a deleted recording from a path that
  // never was one.
  EXPECT_EQ(read_saved_recording((dir / "gone.wav").string()).error().text(),
            (dir / "gone.wav").string() + " is not there any more");

  // Seven days and a second ago goes, exactly seven days stays; folders too.
  const auto now = std::chrono::system_clock::now();
  // Sets access and modification time in whole seconds. AT_SYMLINK_NOFOLLOW makes it act on a link
  // itself and not on its target. A failed ASSERT here leaves the lambda, not the test.
  auto age = [&](const fs::path& path, std::chrono::seconds by) {
    auto at = std::chrono::system_clock::to_time_t(now - by);
    struct timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  fs::create_directories(dir / "old-folder");
  age(first, kRecordingRetention + 1s);
  age(second, kRecordingRetention);
  age(dir / "old-folder", kRecordingRetention + 60s);
  std::vector<fs::path> trashed;
  // The clock handed over is cut to whole seconds, as the file times are. With its fraction left
  // in, `second` would be up to a second past the limit and the exact boundary could not be
  // tested.
  clean_up_recordings(
      [&](const fs::path& path) -> Result<void> {
        // The path is noted and nothing is moved, so the files stay on disk until the test removes
        // the folder.
        trashed.push_back(path);
        return ok();
      },
      std::chrono::system_clock::from_time_t(std::chrono::system_clock::to_time_t(now)));
  // Directory order is unspecified, so both lists are sorted before they are compared.
  std::sort(trashed.begin(), trashed.end());
  std::vector<fs::path> expected{first, dir / "old-folder"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(trashed, expected);
  fs::remove_all(dir);
}

TEST(CaptureBuffer, ConvertsMetersAndStopsAtItsBound) {
  CaptureBuffer buffer;
  // Seven samples are offered below in blocks of two, one and four. The bound of five falls inside
  // the last block, which must be taken in part: 0.1 and the NaN fit, 0.2 and 0.3 do not.
  buffer.bound = 5;
  const std::int16_t low[] = {-32768, 16384};
  deliver_block(buffer, SampleFormat::kI16, low, 2);
  const std::uint16_t unsigned_mid[] = {32768};
  deliver_block(buffer, SampleFormat::kU16, unsigned_mid, 1);
  const float more[] = {0.1f, NAN, 0.2f, 0.3f};
  deliver_block(buffer, SampleFormat::kF32, more, 4);
  ASSERT_EQ(buffer.samples.size(), 5u);
  // Signed samples are divided by 32767, so the lowest one lands just beyond -1: -32768 / 32767 is
  // about -1.00003.
  EXPECT_NEAR(buffer.samples[0], -1.00003f, 1e-5);
  // The centre of the unsigned range lies at 32767.5, so 32768 is half a step above silence: 0.5 /
  // 32767.5 is about 0.0000153.
  EXPECT_NEAR(buffer.samples[2], 0.0000153f, 1e-6);
  EXPECT_TRUE(buffer.capped.load());
  // The buffer lives on the stack, so the shared pointer gets a deleter that does nothing; the
  // default one would free memory that was never on the heap.
  MicrophoneCapture capture{nullptr, std::shared_ptr<CaptureBuffer>(&buffer, [](CaptureBuffer*) {}),
                            16000, 1};
  // The level is the largest magnitude since the last reading. Here it comes from the first
  // sample, and the later NaN must not displace it.
  EXPECT_NEAR(capture.take_level(), 1.00003f, 1e-5);
  // Reading the level also resets it, so a second reading with no new block gives zero.
  EXPECT_EQ(capture.take_level(), 0.0f);
}

TEST(EngineSamples, MixesChannelsAndResamplesTo16kHz) {
  // Each frame becomes the mean of its channels, (1 + 3) / 2 = 2 and (5 + 7) / 2 = 6; the 9 has no
  // partner and is dropped.
  EXPECT_EQ(to_engine_samples(std::vector<float>{1, 3, 5, 7, 9}, 16000, 2),
            (std::vector<float>{2, 6}));
  std::vector<float> tone(48'000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(i * 0.01f);
  // Mono input already at 16 kHz needs no conversion, so its length must not change by padding or
  // delay.
  EXPECT_EQ(to_engine_samples(tone, 16000, 1).size(), tone.size());
  auto third = to_engine_samples(tone, 48000, 1);
  // The length is only near a third, because the input is padded up to whole chunks before
  // conversion.
  EXPECT_NEAR(static_cast<double>(third.size()), 16'000.0, 600.0);
  // 1,000 samples at 44.1 kHz go in as one zero-padded chunk of 1024, all
  // of whose output is kept.
  auto one_chunk = to_engine_samples(std::vector<float>(1000, 0.1f), 44100, 1);
  EXPECT_EQ(one_chunk.size(), 372u);  // 1024 * 16000 / 44100, rounded up

  // A capture that received nothing is a successful result holding NoAudio, not an error.
  auto silent = capture_to_engine_audio(
      MicrophoneCapture{nullptr, std::make_shared<CaptureBuffer>(), 48000, 1});
  EXPECT_TRUE(std::holds_alternative<NoAudio>(silent.value()));
}

// A tone at `frequency` Hz sampled at `rate`, `seconds` long.
std::vector<float> tone_at(double frequency, std::uint32_t rate, double seconds, float amplitude) {
  // A fractional sample count is cut off. Each phase below is worked out from the index, so no
  // rounding error builds up along the tone.
  std::vector<float> tone(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / rate));
  return tone;
}

// The amplitude of `frequency` in 16 kHz samples, and what is left of the
// signal once that sinusoid is taken out (root mean square).
std::pair<double, double> fit_tone(std::span<const float> samples, double frequency) {
  double in_phase = 0;
  double quadrature = 0;
  // Correlating with both a cosine and a sine catches the tone at any phase, so the converter's
  // delay does not spoil the measurement.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double angle = 2 * std::numbers::pi * frequency * i / 16000;
    in_phase += samples[i] * std::cos(angle);
    quadrature += samples[i] * std::sin(angle);
  }
  // Over whole periods the square of a cosine or sine averages one half, hence the factor 2. The
  // callers pass 16,000 samples, one second, which holds whole periods of any whole frequency in
  // Hz.
  in_phase *= 2.0 / samples.size();
  quadrature *= 2.0 / samples.size();
  double residual = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double angle = 2 * std::numbers::pi * frequency * i / 16000;
    const double left = samples[i] - in_phase * std::cos(angle) - quadrature * std::sin(angle);
    residual += left * left;
  }
  // The hypotenuse joins both parts into an amplitude free of phase: parts of 0.3 and 0.4 give
  // 0.5.
  return {std::hypot(in_phase, quadrature), std::sqrt(residual / samples.size())};
}

// The converter's own filter: 256 taps (a delay of 128 input frames), its
// pass band kept whole, and what lies above 8 kHz removed instead of folded
// back, at an integer ratio and at one that is not.
TEST(EngineSamples, TheConverterKeepsTheToneRejectsAliasesAndDelaysBy128Frames) {
  for (const std::uint32_t rate : {48'000u, 44'100u}) {
    SCOPED_TRACE(rate);
    // Whole steady stretch: past the start-up delay, before the padding.
    const auto steady = [](const std::vector<float>& out) {
      // At 44.1 kHz the delay of 128 input frames is about 46 output samples, so starting at 400
      // leaves it well behind. The view needs 16,400 samples to exist.
      return std::span<const float>(out).subspan(400, 16'000);
    };
    const auto kept = to_engine_samples(tone_at(1'000, rate, 1.2, 0.5f), rate, 1);
    // `steady` would read past the end of a shorter result, so the length is asserted first; 1.2
    // seconds should give about 19,200 samples.
    ASSERT_GT(kept.size(), 16'400u);
    const auto [amplitude, residual] = fit_tone(steady(kept), 1'000);
    EXPECT_NEAR(amplitude, 0.5, 0.002);
    EXPECT_LT(residual, 1e-3);

    // 12 kHz would fold back to 4 kHz.
    const auto folded = to_engine_samples(tone_at(12'000, rate, 1.2, 0.5f), rate, 1);
    const auto [alias, rest] = fit_tone(steady(folded), 16'000.0 - 12'000.0);
    EXPECT_LT(alias, 1e-4);
    // The low remainder rules out leftovers at other frequencies too, not just at the expected
    // alias.
    EXPECT_LT(rest, 1e-4);

    // A constant input checks that the filter passes level unchanged; sample 8,000 is the middle
    // of the one second, away from both ends.
    const auto flat = to_engine_samples(std::vector<float>(rate, 0.25f), rate, 1);
    EXPECT_NEAR(flat[8'000], 0.25f, 1e-4);
  }
  // An impulse at input frame 1,000 of 48 kHz peaks 128 frames later, at
  // output (1000 + 128) / 3.
  std::vector<float> impulse(3'072, 0.0f);
  impulse[1'000] = 1.0f;
  const auto out = to_engine_samples(impulse, 48'000, 1);
  // 3,072 input frames are exactly three chunks of 1024, so no padding adds to the 1,024 outputs.
  ASSERT_EQ(out.size(), 1'024u);
  // 1,128 divides evenly by 3, so the peak falls right on output 376 and not between two samples.
  EXPECT_EQ(std::max_element(out.begin(), out.end()) - out.begin(), 376);
  // For a low-pass that keeps level, the impulse peak is about the cut-off as a share of half the
  // input rate. Slightly under 8 of 24 kHz gives slightly under a third.
  EXPECT_NEAR(out[376], 0.95f / 3, 0.01);
}

// An input whose enumeration hangs until released.
class HangingInput final : public AudioInput {
 public:
  std::promise<void> release;
  // Must be declared after `release`, whose future it takes while the object is built. Being
  // shared, it can be waited on by several jobs, and once released later waits return at once.
  std::shared_future<void> released = release.get_future().share();
  // Raised on a job's thread and read on the test's, hence atomic. It counts before the wait, so a
  // hung enumeration is included.
  std::atomic<int> enumerations{0};
  Result<std::vector<InputDeviceInfo>> input_devices() override {
    ++enumerations;
    released.wait();
    return std::vector<InputDeviceInfo>{{"Mic", 0}, {"Mic", 1}};
  }
  std::optional<InputDeviceInfo> default_input() override { return InputDeviceInfo{"Mic", 1}; }
  Result<InputConfig> default_config(const InputDeviceInfo&) override { return fail("no"); }
  Result<std::unique_ptr<InputStream>> build_stream(const InputDeviceInfo&, const InputConfig&,
                                                    StreamCallbacks) override {
    return fail("no");
  }
};

TEST(DeviceDiscovery, TimesOutOnAHungEnumerationWithoutStartingAnother) {
  auto input = std::make_shared<HangingInput>();
  std::vector<std::thread> jobs;
  // The jobs are kept so that the test can join them; destroying a thread that is still joinable
  // would end the program.
  JobSpawner spawn = [&](std::function<void()> job) { jobs.emplace_back(std::move(job)); };
  for (int i = 0; i < 2; ++i) {
    auto answer = discover_input_devices(input, spawn, 200ms);
    EXPECT_EQ(std::get<std::string>(answer), kDiscoveryTimedOut);
  }
  // The second question came while the first enumeration still hung, and must time out on it
  // without adding another stuck thread.
  EXPECT_EQ(input->enumerations.load(), 1);
  // The release has to come before the joins, which would otherwise wait forever on the hung job.
  input->release.set_value();
  for (auto& job : jobs) job.join();
  // A thread can be joined once, so the finished ones are dropped before the next loop joins
  // again.
  jobs.clear();
  auto listed = std::get<std::vector<InputDevice>>(discover_input_devices(input, spawn, 2s));
  for (auto& job : jobs) job.join();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].is_default && listed[1].is_default) << "both share the default's name";
}

// A backend that counts loads and can be held inside a load or a run.
struct CountingBackend {
  std::atomic<int> loads{0};
  std::promise<void> let_load_finish;
  // Left invalid, it lets loads pass straight through; a test that wants to hold a load sets it
  // from `let_load_finish` before the engine starts one.
  std::shared_future<void> load_gate;
  bool throw_in_run = false;

  // Both functions capture `this`, so the object must outlive the engine; the tests declare it
  // first for that reason.
  EngineBackend backend() {
    return {[this](const fs::path&) -> Result<LoadedModel> {
              // Counted before the gate, so a test can wait for this number to know that a load is
              // under way and held.
              ++loads;
              if (load_gate.valid()) load_gate.wait();
              return LoadedModel{{}, nullptr, nullptr};
            },
            [this](LoadedModel&, std::span<const float> samples) -> Result<std::string> {
              if (throw_in_run) throw std::runtime_error("engine crashed");
              // The answer is the number of samples, which shows that the right audio reached the
              // run.
              return std::to_string(samples.size());
            }};
  }
};

// Collects countdowns instead of letting time pass, so a test decides when they expire. The
// requested delay is ignored.
struct Timers {
  std::vector<std::function<void()>> pending;
  DelayedTask after() {
    return [this](std::chrono::nanoseconds, std::function<void()> task) {
      pending.push_back(std::move(task));
      // The handle is empty, so dropping it cancels nothing: countdowns that were replaced still
      // fire in `fire_all`, and the engine must cope with them.
      return std::shared_ptr<void>();
    };
  }
  void fire_all() {
    // The list is taken out before it is run, so a task may queue a new countdown without
    // disturbing the loop; that one waits for the next call.
    auto due = std::move(pending);
    pending.clear();
    for (auto& task : due) task();
  }
};

TEST(EngineHost, SharesOneLoadAndDiscardsALoadOvertakenByAnUnload) {
  CountingBackend counting;
  counting.load_gate = counting.let_load_finish.get_future().share();
  DictationEngine engine(nullptr, counting.backend());
  auto first = std::async(std::launch::async,
                          [&] { return engine.ensure_loaded("m", "/m", 0).has_value(); });
  auto second = std::async(std::launch::async,
                           [&] { return engine.ensure_loaded("m", "/m", 0).has_value(); });
  // The unload must hit a load that has begun, so wait until the backend has been entered; the
  // gate then keeps it there.
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return counting.loads.load() == 1; }));
  engine.unload();  // while the load runs
  counting.let_load_finish.set_value();
  // Both callers are told their load worked, though the unload means that its model is not kept.
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(counting.loads.load(), 1);
  EXPECT_EQ(engine.loaded_model_id(), std::nullopt);

  EXPECT_EQ(engine.transcribe("m", "/m", std::vector<float>(7)).value(), "7");
  EXPECT_EQ(engine.transcribe("m", "/m", std::vector<float>(8)).value(), "8");
  // The first run had to load again because nothing was kept, and the second reused that model:
  // two loads in total.
  EXPECT_EQ(counting.loads.load(), 2);
}

TEST(EngineHost, IdleUnloadWaitsForHoldsAndACrashedRunDropsTheModel) {
  CountingBackend counting;
  Timers timers;
  DictationEngine engine(timers.after(), counting.backend());
  {
    // The hold lasts until the end of this block, so the countdowns fired inside it find the
    // engine in use.
    auto recording = engine.hold();
    ASSERT_TRUE(engine.transcribe("m", "/m", std::vector<float>(1)));
    timers.fire_all();
    EXPECT_EQ(engine.loaded_model_id(), "m") << "a recording's hold keeps the model";
  }
  // The earlier call emptied the list, so the countdown that unloads the model now was queued
  // after that call took it.
  timers.fire_all();
  EXPECT_EQ(engine.loaded_model_id(), std::nullopt)
      << "the latest countdown after the hold unloads";

  // The model is gone by now, so this call loads it again and then fails in the run. The exception
  // must come back as an error, and the model it ran on must not be reused.
  counting.throw_in_run = true;
  EXPECT_EQ(engine.transcribe("m", "/m", std::vector<float>(1)).error().text(), kRunPanicked);
  EXPECT_EQ(engine.loaded_model_id(), std::nullopt);
}

TEST(SpeechEngine, StatusesBecomeCategorisedErrorsFromTheLoadedLibrary) {
  // Set before the first engine call, so that the fake library is the one loaded. The variable
  // stays set for the rest of the process.
  setenv("QUORVEL_SPEECH_ENGINE", QUORVEL_FAKE_SPEECH_ENGINE, 1);
  testing::TempDir dir;
  // A known status is led by its category, then the step, the library's text and the number; the
  // unknown 99 below has no category and starts with the step.
  EXPECT_EQ(engine_status_error(8, "run", engine_status_text(8)).text(),
            "backend error: run: backend error (status 8)");
  EXPECT_EQ(engine_status_text(99), "unknown status");
  EXPECT_EQ(engine_status_error(99, "run", "unknown status").text(),
            "run: unknown status (status 99)");

  // The model file's content steers the fake library: without the "GGUF" start the load fails, and
  // the lines after it choose the failing step and its status, or the text.
  struct Case {
    std::string content;
    std::string chain;  // of the load or the run
  };
  fs::path model = dir.path() / "m.gguf";
  const Case cases[] = {
      {"junk", "could not load the transcription model: model load failed: load " + model.string() +
                   ": gguf load error (status 4)"},
      {"GGUF\nsession_status=7\n",
       "could not start a model session: out of memory: session init: out of memory (status 7)"},
      {"GGUF\nrun_status=13\n",
       "transcription failed: operation aborted: run: aborted by callback (status 13)"},
      {"GGUF\nrun_status=18\n",
       "transcription failed: output truncated before end-of-stream: run: output truncated: decode "
       "hit the "
       "context/generation cap before end-of-stream (status 18)"},
      {"GGUF\ntext=fine\n", ""},
  };
  for (const auto& c : cases) {
    testing::write_file(model, c.content);
    auto loaded = load_model_file(model);
    // Load and run are folded into one result, so a failure of either step is compared through the
    // same chain.
    Result<std::string> text =
        loaded ? run_model(*loaded, std::vector<float>(10)) : fail(loaded.error());
    if (c.chain.empty()) {
      EXPECT_EQ(text.value(), "fine");
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().chain(), c.chain);
    }
  }
  // A path with no file has its own category and status 3, distinct from the unreadable content's
  // status 4.
  EXPECT_EQ(load_model_file(dir.path() / "missing.gguf").error().chain(),
            "could not load the transcription model: model file not found: load " +
                (dir.path() / "missing.gguf").string() + ": file not found (status 3)");
}

// A mute switch whose answers the test sets.
struct ScriptedSwitch final : OutputMuteSwitch {
  Result<bool> state = false;
  bool set_works = true;
  std::vector<bool> sets;
  Result<bool> muted() override { return state; }
  Result<void> set_muted(bool muted) override {
    // Noted before the outcome is decided, so failed attempts show up in `sets` as well.
    sets.push_back(muted);
    if (!set_works) return fail("no");
    // Reached on success alone; a failed switch leaves the reported state as it was.
    state = muted;
    return ok();
  }
};

TEST(OutputMute, RemembersTheStateFromBeforeTheFirstUnrestoredMute) {
  auto control = std::make_shared<ScriptedSwitch>();
  OutputMute mute(control);
  mute.restore();
  EXPECT_TRUE(control->sets.empty()) << "nothing remembered, nothing done";
  mute.mute_for_recording();
  mute.mute_for_recording();
  // At the second call the output is muted by the first. Had it remembered that state, the restore
  // would leave the user muted.
  EXPECT_EQ(mute.remembered(), false);
  control->set_works = false;
  mute.restore();
  EXPECT_EQ(mute.remembered(), false) << "a failed restore is tried again later";
  control->set_works = true;
  mute.restore();
  // One mute, the failed restore and the one that worked: the second `mute_for_recording` did not
  // touch the switch.
  EXPECT_EQ(control->sets, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(control->state.value(), false);

  control->state = true;  // already muted by the user
  mute.mute_for_recording();
  mute.restore();
  EXPECT_EQ(control->state.value(), true);
  // With the state unreadable there is nothing sound to go back to, so nothing is remembered.
  control->state = fail("pactl printed an unknown mute state");
  mute.mute_for_recording();
  EXPECT_EQ(mute.remembered(), std::nullopt);
}

// pactl answers in the desktop's language unless it runs in the C locale.
TEST(OutputMute, PactlIsReadInTheCLocaleWhateverTheDesktopSpeaks) {
  quorvel::testing::TempDir dir;
  const auto log = dir / "calls.log";
  // The script logs its LC_ALL and arguments, then answers the mute query in English under the C
  // locale and in German otherwise, so a wrong locale shows in both the answer and the log.
  quorvel::testing::write_file(
      dir / "pactl",
      "#!/bin/sh\necho \"$LC_ALL $*\" >> '" + log.string() +
          "'\n[ \"$1\" = get-sink-mute ] || exit 0\n"
          "if [ \"$LC_ALL\" = C ]; then echo 'Mute: yes'; else echo 'Stumm: ja'; fi\n");
  std::filesystem::permissions(dir / "pactl", std::filesystem::perms::owner_all);
  // Copied into a string at once, as the pointer from getenv may not survive the setenv that
  // follows.
  const std::string path = std::getenv("PATH");
  setenv("PATH", (dir.path().string() + ":" + path).c_str(), 1);
  setenv("LANG", "de_DE.UTF-8", 1);
  auto control = pactl_mute_switch();
  auto muted = control->muted();
  auto set = control->set_muted(false);
  // Put back before the assertions, since a failed ASSERT returns early and would leave the
  // script's folder in PATH for later tests.
  setenv("PATH", path.c_str(), 1);
  unsetenv("LANG");
  ASSERT_TRUE(muted) << muted.error().chain();
  EXPECT_TRUE(*muted);
  ASSERT_TRUE(set) << set.error().chain();
  // Both calls must run in the C locale, not just the one whose answer is read; unmuting is passed
  // as 0.
  EXPECT_EQ(quorvel::testing::read_file(log),
            "C get-sink-mute @DEFAULT_SINK@\nC set-sink-mute @DEFAULT_SINK@ 0\n");
}

}  // namespace
}  // namespace quorvel::transcription
