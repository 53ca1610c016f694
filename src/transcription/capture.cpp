/*
 * Records from an input device into a shared buffer and turns the result into samples for the
 * speech engine. Opening a capture wires the stream's callback to deliver_block, which meters and
 * appends on the audio thread while the owner polls take_level. The stop hands the whole capture
 * to capture_to_engine_audio, which closes the stream before it touches the samples, tests for
 * silence and then converts. Device listing is separate and runs as a spawned job, so that a
 * caller can give up on one that hangs.
 */
#include "transcription/capture.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <future>
#include <semaphore>

#include "base/log.h"
#include "transcription/log_targets.h"
#include "transcription/sinc_resampler.h"

namespace quorvel::transcription {
namespace {

// Unsigned 16-bit has its middle between two codes: 0 gives -1, 65535 gives 1, and 32767 and 32768
// give about -0.000015 and 0.000015, well under kSilenceThreshold. Formats other than the 16-bit
// ones are read as floats, so kOther must be refused before this runs.
float to_float(SampleFormat format, const void* data, std::size_t i) {
  switch (format) {
    case SampleFormat::kI16:
      return static_cast<float>(static_cast<const std::int16_t*>(data)[i]) / 32767.0f;
    case SampleFormat::kU16:
      return (static_cast<float>(static_cast<const std::uint16_t*>(data)[i]) - 32767.5f) / 32767.5f;
    default:
      return static_cast<const float*>(data)[i];
  }
}

// For non-negative floats the bit patterns sort as the numbers do (0.5 is 0x3F000000, 1.0 is
// 0x3F800000), so an integer compare finds the louder peak. A failed exchange reloads seen, and
// the loop then compares with the newer level.
void raise_level(std::atomic<std::uint32_t>& level, float peak) {
  std::uint32_t bits = std::bit_cast<std::uint32_t>(peak);
  std::uint32_t seen = level.load(std::memory_order_relaxed);
  while (bits > seen && !level.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
  }
}

// Windowed-sinc conversion of one channel, fed 1024 frames at a time; the
// last chunk is padded with zeros and nothing is trimmed.
std::vector<float> resample(std::span<const float> mono, std::uint32_t rate) {
  const double ratio = static_cast<double>(kEngineSampleRate) / rate;
  SincResampler converter(ratio, kConverterChunk);
  std::vector<float> out;
  // At 48000 Hz the ratio is 1/3, so 2500 samples go in as 1024, 1024 and 452, with room reserved
  // for ceil(3524 / 3) + 1 = 1176 outputs.
  out.reserve(static_cast<std::size_t>(
                  std::ceil(static_cast<double>(mono.size() + kConverterChunk) * ratio)) +
              1);
  for (std::size_t at = 0; at < mono.size(); at += kConverterChunk)
    converter.process(mono.subspan(at, std::min(kConverterChunk, mono.size() - at)), out);
  return out;
}

}  // namespace

float MicrophoneCapture::take_level() const {
  return std::bit_cast<float>(buffer->level.exchange(0));
}

command::Json to_json(const InputDevice& device) {
  return command::Json{{"name", device.name}, {"isDefault", device.is_default}};
}

void deliver_block(CaptureBuffer& buffer, SampleFormat format, const void* data,
                   std::size_t count) {
  // The peak is taken over the whole block before the lock, so the meter keeps moving after the
  // buffer is full. NaN samples are skipped.
  float peak = 0.0f;
  for (std::size_t i = 0; i < count; ++i) {
    float x = to_float(format, data, i);
    if (!std::isnan(x)) peak = std::max(peak, std::fabs(x));
  }
  raise_level(buffer.level, peak);
  // Within the reserved first minute the append does not allocate.
  std::lock_guard lock(buffer.mutex);
  const std::size_t length = buffer.samples.size();
  if (length < buffer.bound) {
    const std::size_t stored = std::min(count, buffer.bound - length);
    for (std::size_t i = 0; i < stored; ++i) buffer.samples.push_back(to_float(format, data, i));
  }
  if (buffer.samples.size() >= buffer.bound) buffer.capped.store(true);
}

// A name that matches nothing, or a list that fails, falls back to the default input; of devices
// sharing a name the first wins.
Result<MicrophoneCapture> open_microphone_capture(AudioInput& input,
                                                  const std::optional<std::string>& device_name) {
  std::optional<InputDeviceInfo> chosen;
  if (device_name) {
    if (auto devices = input.input_devices()) {
      for (const auto& device : *devices) {
        if (device.name == *device_name) {
          chosen = device;
          break;
        }
      }
    }
  }
  if (!chosen) chosen = input.default_input();
  if (!chosen) return fail(std::string(kNoMicrophone));
  auto config = input.default_config(*chosen);
  if (!config) return fail(Error::with_cause(std::string(kNoInputFormat), config.error()));
  if (config->format == SampleFormat::kOther)
    return fail(fmt::format("unsupported sample format {}", config->format_name));

  auto buffer = std::make_shared<CaptureBuffer>();
  const std::size_t per_second = static_cast<std::size_t>(config->sample_rate) * config->channels;
  buffer->samples.reserve(per_second * kReservedSeconds);
  // The bound must stand before the stream is built, because deliver_block stores nothing while it
  // is 0. At 48000 Hz stereo it is 96000 * 900 = 86,400,000 samples.
  buffer->bound = per_second * kCaptureBoundSeconds;
  const SampleFormat format = config->format;
  StreamCallbacks callbacks;
  // The callback owns a share of the buffer, so the buffer lives as long as either the stream or
  // the capture needs it.
  callbacks.on_data = [buffer, format](const void* data, std::size_t count) {
    deliver_block(*buffer, format, data, count);
  };
  callbacks.on_error = [](const std::string& error) {
    log::error(kAudioLogTarget, "[transcription capture err] {}", error);
  };
  auto stream = input.build_stream(*chosen, *config, std::move(callbacks));
  if (!stream) return fail(Error::with_cause(std::string(kCannotOpenMicrophone), stream.error()));
  if (auto started = (*stream)->start(); !started)
    return fail(Error::with_cause(std::string(kCannotStartRecording), started.error()));
  return MicrophoneCapture{std::move(*stream), std::move(buffer), config->sample_rate,
                           config->channels};
}

std::vector<float> to_engine_samples(std::span<const float> interleaved, std::uint32_t rate,
                                     std::uint16_t channels) {
  std::vector<float> mono;
  if (channels > 1) {
    // An incomplete last frame is dropped: 7 stereo samples make 3 frames.
    const std::size_t frames = interleaved.size() / channels;
    mono.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
      mono[f] = sum / static_cast<float>(channels);
    }
  } else {
    mono.assign(interleaved.begin(), interleaved.end());
  }
  if (rate == kEngineSampleRate || mono.empty()) return mono;
  return resample(mono, rate);
}

Result<EngineAudio> capture_to_engine_audio(MicrophoneCapture capture) {
  // Releasing the stream ends the callbacks, so no block can arrive after the samples are moved
  // out.
  capture.stream.reset();
  std::vector<float> samples;
  {
    std::lock_guard lock(capture.buffer->mutex);
    samples = std::move(capture.buffer->samples);
    capture.buffer->samples.clear();
  }
  if (capture.buffer->capped.load()) {
    log::warn(kAudioLogTarget, "dictation reached {} minutes; only the first {} were kept",
              kCaptureBoundSeconds / 60, kCaptureBoundSeconds / 60);
  }
  // Tested on the raw interleaved samples, so sound in one channel is enough. An empty recording
  // counts as silent.
  bool heard = std::any_of(samples.begin(), samples.end(),
                           [](float x) { return std::fabs(x) >= kSilenceThreshold; });
  if (!heard) return EngineAudio{NoAudio{}};
  return EngineAudio{to_engine_samples(samples, capture.sample_rate, capture.channels)};
}

Result<std::vector<InputDevice>> list_input_devices(AudioInput& input) {
  std::optional<InputDeviceInfo> fallback = input.default_input();
  auto devices = input.input_devices();
  if (!devices) return fail(Error::with_cause(std::string(kCannotEnumerate), devices.error()));
  std::vector<InputDevice> listed;
  for (const auto& device : *devices)
    listed.push_back({device.name, fallback && fallback->name == device.name});
  return listed;
}

std::variant<std::vector<InputDevice>, std::string> discover_input_devices(
    std::shared_ptr<AudioInput> input, const JobSpawner& spawn,
    std::chrono::milliseconds time_limit) {
  // One enumeration at a time: a hung one keeps the slot until it returns,
  // and later discoveries wait for it only up to their own deadline.
  static std::binary_semaphore discovery_slot{1};
  // One deadline covers both waits: if the slot takes 1 of 3 seconds, the list has 2 left.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  if (!discovery_slot.try_acquire_until(deadline)) return std::string(kDiscoveryTimedOut);
  auto promise = std::make_shared<std::promise<Result<std::vector<InputDevice>>>>();
  auto answer = promise->get_future();
  // The job may finish after the caller has given up, so it shares ownership of the input and the
  // promise. It releases the slot itself, possibly on another thread, which a semaphore allows and
  // a mutex would not.
  spawn([input, promise] {
    try {
      promise->set_value(list_input_devices(*input));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
    discovery_slot.release();
  });
  if (answer.wait_until(deadline) != std::future_status::ready)
    return std::string(kDiscoveryTimedOut);
  try {
    auto devices = answer.get();
    if (!devices) return devices.error().text();
    return std::move(*devices);
  } catch (...) {
    return std::string(kEnumerationFailed);
  }
}

}  // namespace quorvel::transcription
