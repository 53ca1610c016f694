// PortAudio as the audio capture layer.
#include <fmt/format.h>
#include <portaudio.h>

#include <cstdlib>
#include <mutex>

#include "transcription/audio_input.h"

namespace quorvel::transcription {
namespace {

// PortAudio is set up once, on first use, and kept for the life of the
// process; its calls are serialised, as its device functions are not safe
// to call from two threads at once.
std::mutex& portaudio_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers hold portaudio_mutex. The first result is kept, so after a failed start each later call
// reports the same error without trying again.
Result<void> portaudio_ready() {
  static PaError initialised = Pa_Initialize();
  if (initialised != paNoError) {
    return fail(
        fmt::format("the audio system could not be started: {}", Pa_GetErrorText(initialised)));
  }
  return ok();
}

// PortAudio keeps the raw address of this object from open until the stream is closed, so the
// object must stay in place on the heap; moving the unique_ptr that owns it is fine.
class PortAudioStream final : public InputStream {
 public:
  PortAudioStream(StreamCallbacks callbacks, std::size_t channels)
      : callbacks_(std::move(callbacks)), channels_(channels) {}
  ~PortAudioStream() override {
    // Returning before the lock matters when open has failed: build_stream then destroys this
    // object while it still holds the mutex, which is not recursive.
    if (!stream_) return;
    std::lock_guard lock(portaudio_mutex());
    // Stopping waits for the callback to finish, so the callbacks are not used once the members
    // are destroyed.
    Pa_StopStream(stream_);
    Pa_CloseStream(stream_);
  }

  // Takes no lock itself, as build_stream already holds it. The null output parameters make the
  // stream capture only, and PortAudio picks the number of frames in a callback, which may vary.
  Result<void> open(PaDeviceIndex device, const PaStreamParameters& parameters, double rate) {
    PaStreamParameters input = parameters;
    input.device = device;
    PaError opened = Pa_OpenStream(&stream_, &input, nullptr, rate, paFramesPerBufferUnspecified,
                                   paNoFlag, &PortAudioStream::deliver, this);
    if (opened != paNoError) {
      stream_ = nullptr;
      return fail(Pa_GetErrorText(opened));
    }
    return ok();
  }

  Result<void> start() override {
    std::lock_guard lock(portaudio_mutex());
    PaError started = Pa_StartStream(stream_);
    if (started != paNoError) return fail(Pa_GetErrorText(started));
    return ok();
  }

 private:
  // Runs on PortAudio's own thread and must not take portaudio_mutex: the destructor holds it
  // while it waits for this callback to end. An overflow is reported first, and the buffer that
  // came with it is still delivered.
  static int deliver(const void* input, void*, unsigned long frames,
                     const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags flags,
                     void* self_pointer) {
    auto* self = static_cast<PortAudioStream*>(self_pointer);
    if ((flags & paInputOverflow) && self->callbacks_.on_error)
      self->callbacks_.on_error("input overflow");
    // The count is in samples, not frames: 256 frames of 2 channels are passed on as 512.
    if (input && self->callbacks_.on_data)
      self->callbacks_.on_data(input, frames * self->channels_);
    return paContinue;
  }

  StreamCallbacks callbacks_;
  std::size_t channels_;
  PaStream* stream_ = nullptr;
};

class PortAudioInput final : public AudioInput {
 public:
  Result<std::vector<InputDeviceInfo>> input_devices() override {
    std::lock_guard lock(portaudio_mutex());
    QV_TRY_VOID(portaudio_ready());
    PaDeviceIndex count = Pa_GetDeviceCount();
    // A negative count is a PortAudio error code.
    if (count < 0) return fail(Pa_GetErrorText(count));
    std::vector<InputDeviceInfo> devices;
    for (PaDeviceIndex i = 0; i < count; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      // Devices without inputs are left out, so the stored index is PortAudio's and not the
      // position in the list: with an output at 0 and a microphone at 1, the only entry has index
      // 1.
      if (!info || info->maxInputChannels <= 0 || !info->name) continue;
      devices.push_back({info->name, static_cast<std::size_t>(i)});
    }
    return devices;
  }

  std::optional<InputDeviceInfo> default_input() override {
    std::lock_guard lock(portaudio_mutex());
    if (!portaudio_ready()) return std::nullopt;
    PaDeviceIndex index = Pa_GetDefaultInputDevice();
    // paNoDevice is negative and must not reach the unsigned cast below.
    if (index == paNoDevice) return std::nullopt;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (!info || !info->name) return std::nullopt;
    return InputDeviceInfo{info->name, static_cast<std::size_t>(index)};
  }

  // PortAudio converts to any format it is asked for; 32-bit float at the
  // device's own rate and channel count is what the device offers by default.
  Result<InputConfig> default_config(const InputDeviceInfo& device) override {
    std::lock_guard lock(portaudio_mutex());
    QV_TRY_VOID(portaudio_ready());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(static_cast<PaDeviceIndex>(device.index));
    if (!info || info->maxInputChannels <= 0 || info->defaultSampleRate <= 0)
      return fail("the device has no input configuration");
    InputConfig config;
    config.sample_rate = static_cast<std::uint32_t>(info->defaultSampleRate);
    // At most two channels are used: a device with one input gives 1, one with eight gives 2.
    config.channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2));
    config.format = SampleFormat::kF32;
    config.format_name = "F32";
    return config;
  }

  Result<std::unique_ptr<InputStream>> build_stream(const InputDeviceInfo& device,
                                                    const InputConfig& config,
                                                    StreamCallbacks callbacks) override {
    std::lock_guard lock(portaudio_mutex());
    QV_TRY_VOID(portaudio_ready());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(static_cast<PaDeviceIndex>(device.index));
    if (!info) return fail("the device is gone");
    PaStreamParameters parameters{};
    parameters.channelCount = config.channels;
    // A format other than kI16 is opened as 32-bit float. on_data gets an untyped pointer, so its
    // reader has to go by the same config.
    parameters.sampleFormat = config.format == SampleFormat::kI16 ? paInt16 : paFloat32;
    parameters.suggestedLatency = info->defaultLowInputLatency;
    auto stream = std::make_unique<PortAudioStream>(std::move(callbacks), config.channels);
    QV_TRY_VOID(
        stream->open(static_cast<PaDeviceIndex>(device.index), parameters, config.sample_rate));
    // The stream is open but not running; no samples arrive until start is called, which takes the
    // mutex itself.
    return std::unique_ptr<InputStream>(std::move(stream));
  }
};

}  // namespace

std::shared_ptr<AudioInput> portaudio_input() {
  static const auto input = std::make_shared<PortAudioInput>();
  return input;
}

std::shared_ptr<AudioInput> application_audio_input() {
  // The variable is read on each call, and an empty value counts as unset.
  if (const char* wav = std::getenv(kTestMicrophoneVariable.data()); wav && *wav)
    return wav_file_input(wav);
  return portaudio_input();
}

}  // namespace quorvel::transcription
