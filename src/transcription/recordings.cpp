/*
 * Turns 16 kHz mono float samples into WAV files and back, and keeps those files in one folder.
 * Saving encodes the whole file in memory and writes it under a fresh UUID name; reading first
 * checks that the path resolves into the folder, then decodes. The functions that touch the folder
 * get it from the same lookup, which creates it when missing, so no set-up call has to come first
 * and no state is kept between calls. Cleaning up gathers old entries and hands them to a trash
 * function supplied by the caller.
 */
#include "transcription/recordings.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/app_data_dir.h"
#include "base/ids.h"
#include "base/log.h"
#include "transcription/log_targets.h"

namespace quorvel::transcription {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kRecordingRate = 16'000;

// WAV numbers are little-endian, so the low byte goes out first whatever the host's byte order:
// 16000 (0x3e80) becomes 80 3e 00 00.
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>(value >> 8));
}
// Starts from the highest byte so that each shift makes room for the next lower one. The caller
// must make sure that `at + 4` bytes exist.
std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// NaN becomes silence and the rest is clamped first, because converting an out-of-range float to
// an integer is undefined. The cast truncates towards zero: 0.5 gives 16383, and -1.0 gives
// -32767, so -32768 is never written.
std::int16_t encode_sample(float x) {
  if (std::isnan(x)) return 0;
  float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

Error with_os_cause(std::string text, const std::error_code& error) {
  return Error::with_cause(std::move(text), Error::from_errno(error.value()));
}

}  // namespace

// Creating a directory that already exists is not an error, so this can be called before each use
// of the folder.
Result<fs::path> recordings_dir() {
  fs::path dir = QV_TRY(app_data_dir()) / "recordings";
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return fail(with_os_cause(std::string(kRecordingsDirError), error));
  return dir;
}

std::string encode_recording_wav(std::span<const float> samples) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + samples.size() * 2);
  out += "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 bytes of "WAVE", 24 of format chunk and 8 of
  // data header make 36. One second of sound has 32000 data bytes and stores 32036.
  put_u32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  // The format chunk holds 16 bytes: PCM (1), one channel, the sample rate, bytes per second,
  // bytes per frame and bits per sample. The rate, byte and bit values must change together.
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, kRecordingRate);
  put_u32(out, kRecordingRate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_bytes);
  for (float sample : samples) put_u16(out, static_cast<std::uint16_t>(encode_sample(sample)));
  return out;
}

// Walks the chunks until "data". The format chunk is passed over like any other, so the bytes are
// read as 16-bit mono, the layout the encoder writes.
Result<std::vector<float>> decode_recording_wav(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
    return fail(std::string(kNotWav));
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::string_view id = bytes.substr(at, 4);
    std::uint64_t size = get_u32(bytes, at + 4);
    std::size_t start = at + 8;
    if (id == "data") {
      // A data size larger than what is left, as in a file cut short, is limited to the bytes
      // present, so the samples that did arrive are still returned.
      std::size_t end =
          static_cast<std::size_t>(std::min<std::uint64_t>(start + size, bytes.size()));
      std::vector<float> samples;
      samples.reserve((end - start) / 2);
      // An odd last byte is half a sample and is dropped.
      for (std::size_t i = start; i + 1 < end; i += 2) {
        auto value = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                               (static_cast<unsigned char>(bytes[i + 1]) << 8));
        samples.push_back(static_cast<float>(value) / 32767.0f);
      }
      return samples;
    }
    // Chunks start on even offsets, so an odd size is followed by one pad byte. With the encoder's
    // header, the format chunk at 12 starts its content at 20 and leads to 36, where the data
    // chunk begins.
    std::uint64_t next = start + size + (size % 2);
    if (next > bytes.size()) break;
    at = static_cast<std::size_t>(next);
  }
  return fail(std::string(kNoAudioChunk));
}

std::optional<fs::path> save_recording(std::span<const float> samples) {
  // The steps run in a lambda so that an early failure leaves only the lambda, and one place below
  // logs it whatever step it came from.
  auto saved = [&]() -> Result<fs::path> {
    fs::path path = QV_TRY(recordings_dir()) / (uuid_v7() + ".wav");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string bytes = encode_recording_wav(samples);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so a full disk may show up only here; the stream is
    // therefore checked after the close.
    out.close();
    if (!out) {
      return fail(Error::with_cause(fmt::format("could not write {}", path.string()),
                                    Error::from_errno(errno ? errno : EIO)));
    }
    return path;
  }();
  if (!saved) {
    log::error(kTranscriptionLogTarget, "[recording save err] {}", saved.error().chain());
    return std::nullopt;
  }
  return *saved;
}

Result<std::vector<float>> read_saved_recording(const std::string& path) {
  fs::path dir = QV_TRY(recordings_dir());
  std::error_code error;
  // Both sides are made canonical before they are compared, so "..", links and relative spellings
  // cannot make equal folders look different or different ones equal. This also requires the file
  // to exist.
  fs::path resolved_dir = fs::canonical(dir, error);
  if (error) return fail(Error::from_errno(error.value()));
  fs::path resolved = fs::canonical(fs::path(path), error);
  if (error) return fail(with_os_cause(fmt::format("{} is not there any more", path), error));
  // The parent must be the folder itself, so a file in a subfolder is refused, as is a link whose
  // target lies elsewhere.
  if (resolved.parent_path() != resolved_dir || !fs::is_regular_file(resolved, error) || error)
    return fail(fmt::format("{} is not a saved recording", path));
  std::ifstream in(resolved, std::ios::binary);
  if (!in.is_open()) {
    return fail(Error::with_cause(fmt::format("could not read {}", path),
                                  Error::from_errno(errno ? errno : EACCES)));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad())
    return fail(Error::with_cause(fmt::format("could not read {}", path), Error::from_errno(EIO)));
  return decode_recording_wav(bytes);
}

void trash_recording(const fs::path& path, const RecordingTrash& trash) {
  if (auto moved = trash(path); !moved)
    log::error(kRecordingsLogTarget, "[recording cleanup err] {}", moved.error().text());
}

void clean_up_recordings(const RecordingTrash& trash, std::chrono::system_clock::time_point now) {
  auto dir = recordings_dir();
  if (!dir) return;
  std::error_code error;
  fs::directory_iterator entries(*dir, error);
  if (error) return;
  // Paths are gathered first and trashed after the walk, because it is unspecified whether a
  // directory iterator sees entries removed while it runs.
  std::vector<fs::path> old;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    // The entry itself: a link's own time, not its target's.
    struct stat info {};
    if (lstat(it->path().c_str(), &info) != 0) continue;
    auto at = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // An entry dated after `now`, for example after the clock was set back, is kept.
    if (at > now) continue;
    // The comparison is strict: an entry exactly 604800 seconds old stays until a later clean-up.
    if (now - at > kRecordingRetention) old.push_back(it->path());
  }
  for (const auto& path : old) trash_recording(path, trash);
}

}  // namespace quorvel::transcription
