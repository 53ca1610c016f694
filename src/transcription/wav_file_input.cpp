// A WAV file as the one input device: what the tests record from on machines
// with no microphone. The stream plays the file's samples in real time, in
// blocks of 1024 frames, and then falls silent, as a muted microphone would.
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "transcription/audio_input.h"

namespace quorvel::transcription {
namespace {

namespace fs = std::filesystem;

// Also sets the pace of the callbacks: at 16 kHz one block lasts 64 ms.
constexpr std::size_t kBlockFrames = 1024;

struct WavFile {
  InputConfig config;
  std::string data;  // the samples as stored
  std::size_t bytes_per_sample = 2;
};

// Each byte goes through unsigned char first, since a plain char of 0x80 or more may be negative
// and would set the higher bits. The caller must make sure four bytes are there from `at`.
std::uint32_t read_u32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t read_u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

// Goes through all chunks instead of stopping at the samples, so the format may come before or
// after them. A file with a format but no data chunk is accepted and plays nothing.
Result<WavFile> read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("could not read {}", path.string()));
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
    return fail(fmt::format("{} is not a WAV file", path.string()));
  WavFile wav;
  bool have_format = false;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    std::string id = b.substr(at, 4);
    std::size_t size = read_u32(b, at + 4);
    std::size_t start = at + 8;
    // The fields up to the bit depth take 16 bytes. A format chunk cut shorter than that is
    // skipped, and the file then fails the check at the end.
    if (id == "fmt " && start + 16 <= b.size()) {
      std::uint16_t tag = read_u16(b, start);
      wav.config.channels = read_u16(b, start + 2);
      wav.config.sample_rate = read_u32(b, start + 4);
      std::uint16_t bits = read_u16(b, start + 14);
      // Tag 3 is floating point and tag 1 is integer PCM. Other layouts are not refused here but
      // passed on as kOther with a descriptive name, such as "I24" for 24-bit integers.
      if (tag == 3 && bits == 32) {
        wav.config.format = SampleFormat::kF32;
        wav.config.format_name = "F32";
        wav.bytes_per_sample = 4;
      } else if (tag == 1 && bits == 16) {
        wav.config.format = SampleFormat::kI16;
        wav.config.format_name = "I16";
      } else {
        wav.config.format = SampleFormat::kOther;
        wav.config.format_name = fmt::format("{}{}", tag == 3 ? "F" : "I", bits);
      }
      have_format = true;
    } else if (id == "data") {
      // Streamed WAVs carry 0xffffffff here: the data runs to the end.
      wav.data = b.substr(start, std::min(size, b.size() - start));
    }
    // An odd-sized chunk is followed by a pad byte. A size that reaches past the end of the file
    // ends the loop.
    at = start + size + (size % 2);
  }
  // Playback divides by the sample rate and by the frame size, which depends on the channel count,
  // so neither may be zero.
  if (!have_format || wav.config.channels == 0 || wav.config.sample_rate == 0)
    return fail(fmt::format("{} has no usable format", path.string()));
  return wav;
}

// Owns the samples and the callbacks, and plays them from a thread of its own that starts with
// start() and ends with the object.
class WavStream final : public InputStream {
 public:
  WavStream(WavFile wav, StreamCallbacks callbacks)
      : wav_(std::move(wav)), callbacks_(std::move(callbacks)) {}
  // Joins before the samples and callbacks go away, since the thread uses both. The wait can last
  // for the rest of a block's sleep. The stream must not be destroyed from inside its own
  // callback, as the thread would then join itself.
  ~WavStream() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

  // Returns at once; the data callback then runs on the new thread. A second call stops and joins
  // the first thread, then plays from the beginning.
  Result<void> start() override {
    thread_ = std::jthread([this](std::stop_token stop) { play(stop); });
    return ok();
  }

 private:
  void play(std::stop_token stop) {
    // For 16-bit stereo a frame is 4 bytes and a block 4096. At 48 kHz a block lasts 21333
    // microseconds, rounded down.
    const std::size_t frame_bytes = wav_.bytes_per_sample * wav_.config.channels;
    const std::size_t block_bytes = kBlockFrames * frame_bytes;
    const auto block_time = std::chrono::microseconds(
        static_cast<std::int64_t>(kBlockFrames * 1'000'000ull / wav_.config.sample_rate));
    // Deadlines are added up from this one start time instead of sleeping a fixed span after each
    // block, so time spent in the callback does not pile up as delay.
    auto next = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < wav_.data.size() && !stop.stop_requested(); at += block_bytes) {
      std::size_t bytes = std::min(block_bytes, wav_.data.size() - at);
      // The last block may be short; a trailing partial frame is cut off so that the channels stay
      // aligned.
      bytes -= bytes % frame_bytes;
      // The count is in samples over all channels, not frames: a full stereo block reports 2048.
      callbacks_.on_data(wav_.data.data() + at, bytes / wav_.bytes_per_sample);
      next += block_time;
      std::this_thread::sleep_until(next);
    }
  }

  WavFile wav_;
  StreamCallbacks callbacks_;
  std::jthread thread_;
};

// The file is read again for each configuration query and each stream, so a missing or bad file
// shows up there, not when the device is created or listed.
class WavFileInput final : public AudioInput {
 public:
  explicit WavFileInput(fs::path path) : path_(std::move(path)) {}

  Result<std::vector<InputDeviceInfo>> input_devices() override { return std::vector{device()}; }
  std::optional<InputDeviceInfo> default_input() override { return device(); }
  Result<InputConfig> default_config(const InputDeviceInfo&) override {
    return QV_TRY(read_wav(path_)).config;
  }
  // The device and configuration passed in are ignored: the stream plays in the file's own format,
  // the one default_config() reports. Nothing plays until start().
  Result<std::unique_ptr<InputStream>> build_stream(const InputDeviceInfo&, const InputConfig&,
                                                    StreamCallbacks callbacks) override {
    return std::unique_ptr<InputStream>(
        std::make_unique<WavStream>(QV_TRY(read_wav(path_)), std::move(callbacks)));
  }

 private:
  // Only the file name is shown, so "/tmp/hello.wav" appears as "Test microphone (hello.wav)".
  InputDeviceInfo device() const {
    return {fmt::format("Test microphone ({})", path_.filename().string()), 0};
  }
  fs::path path_;
};

}  // namespace

std::shared_ptr<AudioInput> wav_file_input(fs::path wav) {
  return std::make_shared<WavFileInput>(std::move(wav));
}

}  // namespace quorvel::transcription
