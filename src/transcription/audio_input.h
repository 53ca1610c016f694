// The audio capture layer: input devices by name, a device's default input
// configuration, and input streams that deliver blocks of interleaved
// samples on the layer's own audio thread. `portaudio_input()` is the real
// one (PortAudio over ALSA/PulseAudio); `wav_file_input(path)` is a single
// device that plays a WAV file in real time, for machines with no
// microphone (tests). `application_audio_input()` is PortAudio unless the
// QUORVEL_TEST_MICROPHONE_WAV variable names a WAV file to play instead.
//
// Threads: every member may be called from any thread; device calls may
// block. Callbacks run on the layer's audio thread until the stream is
// released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::transcription {

inline constexpr std::string_view kTestMicrophoneVariable = "QUORVEL_TEST_MICROPHONE_WAV";

enum class SampleFormat { kI16, kU16, kF32, kOther };

struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::kF32;
  std::string format_name;  // as the layer spells it ("I32")
};

struct InputDeviceInfo {
  std::string name;
  std::size_t index = 0;  // the layer's own number for it
};

struct StreamCallbacks {
  // `data` holds `count` samples (all channels) in the stream's format.
  std::function<void(const void* data, std::size_t count)> on_data;
  std::function<void(const std::string& error)> on_error;
};

// A built stream; releasing it stops the device and the callbacks.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<void> start() = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // Devices that offer input, in the layer's order; an error when the list
  // cannot be had. A device whose name cannot be read is left out.
  virtual Result<std::vector<InputDeviceInfo>> input_devices() = 0;
  virtual std::optional<InputDeviceInfo> default_input() = 0;
  virtual Result<InputConfig> default_config(const InputDeviceInfo& device) = 0;
  virtual Result<std::unique_ptr<InputStream>> build_stream(const InputDeviceInfo& device,
                                                            const InputConfig& config,
                                                            StreamCallbacks callbacks) = 0;
};

std::shared_ptr<AudioInput> portaudio_input();
std::shared_ptr<AudioInput> wav_file_input(std::filesystem::path wav);
std::shared_ptr<AudioInput> application_audio_input();

}  // namespace quorvel::transcription
