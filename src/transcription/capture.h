// Microphone capture for dictation: opens the chosen input device (the
// system default when the name matches none), converts every delivered
// sample to a 32-bit float, keeps at most 15 minutes of them, publishes the
// loudest peak since the last read for the meter, and at the stop turns the
// recording into 16 kHz mono samples (silence test, channel average,
// windowed-sinc resampling in 1024-frame chunks).
//
// Threads: the data callback runs on the capture layer's audio thread and
// shares only the samples (under their lock), the level and the capped flag
// (atomics) with the rest. Every other function may run on any worker
// thread; `discover_input_devices` runs one enumeration at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/command/command.h"
#include "transcription/audio_input.h"

namespace quorvel::transcription {

inline constexpr std::uint32_t kEngineSampleRate = 16'000;
inline constexpr float kSilenceThreshold = 1e-4f;
inline constexpr std::uint32_t kCaptureBoundSeconds = 900;
inline constexpr std::uint32_t kReservedSeconds = 60;
inline constexpr std::size_t kConverterChunk = 1024;
inline constexpr std::chrono::seconds kDiscoveryTimeLimit{3};

inline constexpr std::string_view kNoMicrophone = "no microphone is available";
inline constexpr std::string_view kNoInputFormat = "microphone offers no usable input format";
inline constexpr std::string_view kCannotOpenMicrophone = "could not open the microphone";
inline constexpr std::string_view kCannotStartRecording = "could not start recording";
inline constexpr std::string_view kBufferPoisoned = "recording buffer was poisoned";
inline constexpr std::string_view kCannotEnumerate = "could not enumerate input devices";
inline constexpr std::string_view kEnumerationFailed = "microphone enumeration failed";
inline constexpr std::string_view kDiscoveryTimedOut =
    "Microphone discovery timed out. Reconnect your microphone and retry.";

// What the data callback and the stop share.
struct CaptureBuffer {
  std::mutex mutex;
  std::vector<float> samples;  // interleaved, all channels
  std::size_t bound = 0;
  std::atomic<std::uint32_t> level{0};  // bit pattern of a non-negative float
  std::atomic<bool> capped{false};
};

// One running recording; dropping it stops the stream.
struct MicrophoneCapture {
  std::unique_ptr<InputStream> stream;
  std::shared_ptr<CaptureBuffer> buffer;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;

  // The loudest peak since the last read, and 0 from now on.
  float take_level() const;
};

struct InputDevice {
  std::string name;
  bool is_default = false;
};
command::Json to_json(const InputDevice& device);

Result<MicrophoneCapture> open_microphone_capture(AudioInput& input,
                                                  const std::optional<std::string>& device_name);

// Converts a block to floats, meters it and appends it within the bound.
void deliver_block(CaptureBuffer& buffer, SampleFormat format, const void* data, std::size_t count);

struct NoAudio {};
using EngineAudio = std::variant<std::vector<float>, NoAudio>;
Result<EngineAudio> capture_to_engine_audio(MicrophoneCapture capture);
// Averages frames to mono and resamples to 16 kHz.
std::vector<float> to_engine_samples(std::span<const float> interleaved, std::uint32_t rate,
                                     std::uint16_t channels);

Result<std::vector<InputDevice>> list_input_devices(AudioInput& input);
// Runs a job on a worker (the runtime's pool in the program).
using JobSpawner = std::function<void(std::function<void()> job)>;
// The device list within 3 seconds, or the failure text.
std::variant<std::vector<InputDevice>, std::string> discover_input_devices(
    std::shared_ptr<AudioInput> input, const JobSpawner& spawn,
    std::chrono::milliseconds time_limit = kDiscoveryTimeLimit);

}  // namespace quorvel::transcription
