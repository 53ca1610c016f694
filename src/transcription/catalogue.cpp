#include "transcription/catalogue.h"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "base/app_data_dir.h"
#include "settings/app_settings.h"

namespace quorvel::transcription {
namespace {

namespace fs = std::filesystem;

// The account that hosts the converted models.
constexpr std::string_view kHubOwner = "quorvel-models";

// The published conversions have not been pinned yet: their revision and
// digest are zeros, which no file matches, so a download of them always
// fails its checksum and nothing unchecked is ever installed.
constexpr std::string_view kUnpinnedRevision = "0000000000000000000000000000000000000000";
constexpr std::string_view kUnpinnedDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";

TranscriptionModel entry(std::string id, std::string name, std::string description,
                         std::string languages, std::uint64_t size, std::uint8_t speed,
                         std::uint8_t accuracy) {
  TranscriptionModel model;
  model.repo = fmt::format("{}/{}-gguf", kHubOwner, id);
  model.filename = id + "-Q8_0.gguf";
  model.id = std::move(id);
  model.name = std::move(name);
  model.description = std::move(description);
  model.revision = std::string(kUnpinnedRevision);
  model.size_bytes = size;
  model.sha256 = std::string(kUnpinnedDigest);
  model.languages = std::move(languages);
  model.speed = speed;
  model.accuracy = accuracy;
  return model;
}

std::vector<TranscriptionModel> built_in_catalogue() {
  return {
      entry("parakeet-unified-en-0.6b", "Parakeet Unified EN 0.6B",
            "Fast and accurate English. The best pick on Apple Silicon.", "English", 731'357'568,
            79, 90),
      entry("nemotron-3.5-asr-streaming-0.6b", "Nemotron Streaming 3.5",
            "Fast, and the only one here that handles two languages in one sentence.",
            "28 languages", 751'094'240, 84, 82),
      entry("canary-180m-flash", "Canary 180M Flash",
            "Tiny and instant. Runs well on any hardware.", "English, German, Spanish, French",
            218'447'552, 98, 88),
      entry("whisper-small", "Whisper Small",
            "Broad language coverage in a small download, with automatic detection.",
            "99 languages", 269'751'136, 78, 80),
      entry("whisper-large-v3-turbo", "Whisper Large v3 Turbo",
            "The widest language coverage on offer here, and the slowest.", "100 languages",
            886'381'760, 35, 88),
  };
}

// Replaced only by tests, before the commands that read it run.
std::mutex catalogue_mutex;
std::vector<TranscriptionModel>& catalogue_storage() {
  static std::vector<TranscriptionModel> catalogue = built_in_catalogue();
  return catalogue;
}

}  // namespace

command::Json to_json(const TranscriptionModel& model) {
  command::Json out = command::Json::object();
  out["id"] = model.id;
  out["name"] = model.name;
  out["description"] = model.description;
  out["repo"] = model.repo;
  out["revision"] = model.revision;
  out["filename"] = model.filename;
  out["sizeBytes"] = model.size_bytes;
  out["sha256"] = model.sha256;
  out["languages"] = model.languages;
  out["speed"] = model.speed;
  out["accuracy"] = model.accuracy;
  return out;
}

std::vector<TranscriptionModel> transcription_catalogue() {
  std::lock_guard lock(catalogue_mutex);
  return catalogue_storage();
}

std::optional<TranscriptionModel> find_transcription_model(std::string_view id) {
  for (const auto& model : transcription_catalogue())
    if (model.id == id) return model;
  return std::nullopt;
}

void replace_transcription_catalogue_for_testing(std::vector<TranscriptionModel> entries) {
  std::lock_guard lock(catalogue_mutex);
  catalogue_storage() = entries.empty() ? built_in_catalogue() : std::move(entries);
}

Result<fs::path> ensure_models_dir(const TranscriptionModel& model) {
  auto home = QV_TRY(app_data_dir());
  fs::path dir = home / "models";
  std::error_code error;
  fs::create_directories(dir, error);
  if (error)
    return fail(Error::with_cause(std::string(kModelsDirError), Error::from_errno(error.value())));
  return dir / (model.id + ".gguf");
}

bool is_model_installed(const TranscriptionModel& model) {
  auto path = ensure_models_dir(model);
  if (!path) return false;
  std::error_code error;
  if (!fs::is_regular_file(*path, error)) return false;
  auto size = fs::file_size(*path, error);
  return !error && size == model.size_bytes;
}

std::optional<TranscriptionModel> selected_transcription_model() {
  auto chosen = settings::read_app_settings().transcription.model;
  if (!chosen) return std::nullopt;
  auto model = find_transcription_model(*chosen);
  if (!model || !is_model_installed(*model)) return std::nullopt;
  return model;
}

}  // namespace quorvel::transcription
