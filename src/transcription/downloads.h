// Speech model downloads from the model hub and the dictation status reply.
// A download fetches "/{repo}/resolve/{revision}/{filename}" from the hub
// (the settings' "modelHub" address, "https://huggingface.co" unless set),
// streams it through SHA-256 into "<id>.part", and only when its length and
// digest match the catalogue renames it to "<id>.gguf": a file that failed
// either check is never installed. Progress goes out as
// `transcription_download_progress` events, one per 4 MiB and a final one.
// One download of a model runs at a time; a cancellation stops a running
// one at its next chunk.
//
// Threads: the functions block and may run on any worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/command/command.h"
#include "transcription/dictation.h"

namespace quorvel::transcription {

inline constexpr std::string_view kDownloadProgressEvent = "transcription_download_progress";
inline constexpr std::string_view kDefaultModelHub = "https://huggingface.co";
inline constexpr std::uint64_t kProgressStep = 4'194'304;

struct DownloadProgress {
  std::string model_id;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::optional<std::string> error;
  bool cancelled = false;
};
command::Json to_json(const DownloadProgress& progress);

using ProgressSink = std::function<void(const DownloadProgress&)>;

// Null on success and on cancellation; the failure's sentence otherwise.
// `after_install` runs once the model is in place and the settings updated.
Result<void> download_transcription_model(const std::string& model_id, const ProgressSink& emit,
                                          const std::function<void()>& after_install);
void cancel_transcription_download(const std::string& model_id);

// The `transcription_status` reply.
command::Json transcription_status(std::shared_ptr<AudioInput> input, const JobSpawner& spawn);

}  // namespace quorvel::transcription
