/*
 * Keeps the list of speech models and answers which of them are usable, installed or selected. The
 * list is built from literals on first use and lives behind one mutex; readers receive copies, so
 * nothing they hold changes when a test swaps the entries. Lookup by id feeds the file functions,
 * which derive a model's path from its id and judge the file by its size. The settings' choice
 * passes through both steps before it counts as selected.
 */
#include "transcription/catalogue.h"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "base/app_data_dir.h"
#include "settings/app_settings.h"

namespace quorvel::transcription {
namespace {

namespace fs = std::filesystem;

// Where an entry's file lives on the hub and what it must be.
struct Pin {
  std::string repo;
  std::string revision;  // a commit of `repo`
  std::string filename;
  std::uint64_t size = 0;
  std::string sha256;
};

// whisper.cpp's own 8-bit files, which the shipped engine loads as they are,
// pinned to the commit that added them ("Add Q8_0 models").
constexpr std::string_view kWhisperRepo = "ggerganov/whisper.cpp";
constexpr std::string_view kWhisperRevision = "0b364b566045a405be7225ee1e415a073e04da77";

Pin whisper_file(std::string filename, std::uint64_t size, std::string sha256) {
  return {std::string(kWhisperRepo), std::string(kWhisperRevision), std::move(filename), size,
          std::move(sha256)};
}

// The shipped engine cannot run these architectures, so no file of theirs is
// pinned: zeros match no download, and nothing unchecked is ever installed.
Pin unpinned(const std::string& id, std::uint64_t size) {
  return {"quorvel-models/" + id + "-gguf", std::string(40, '0'), id + "-Q8_0.gguf", size,
          std::string(64, '0')};
}

// The family is cut from the name before the name is moved away: "Whisper Small" gives "Whisper",
// and a name without a space is its own family.
TranscriptionModel entry(std::string id, std::string name, std::string description,
                         std::string languages, Pin pin, std::uint8_t speed, std::uint8_t accuracy,
                         bool available) {
  TranscriptionModel model;
  // Each shipped name starts with its architecture's.
  model.family = name.substr(0, name.find(' '));
  model.id = std::move(id);
  model.name = std::move(name);
  model.description = std::move(description);
  model.repo = std::move(pin.repo);
  model.revision = std::move(pin.revision);
  model.filename = std::move(pin.filename);
  model.size_bytes = pin.size;
  model.sha256 = std::move(pin.sha256);
  model.languages = std::move(languages);
  model.speed = speed;
  model.accuracy = accuracy;
  model.available = available;
  return model;
}

std::vector<TranscriptionModel> built_in_catalogue() {
  // The order here is the order callers see. The last three values of an entry are speed, accuracy
  // and availability; unpinned goes with false and whisper_file with true. Sizes are exact byte
  // counts, since is_model_installed compares them for equality.
  return {
      entry("parakeet-unified-en-0.6b", "Parakeet Unified EN 0.6B",
            "Fast and accurate English. The best pick on Apple Silicon.", "English",
            unpinned("parakeet-unified-en-0.6b", 731'357'568), 79, 90, false),
      entry("nemotron-3.5-asr-streaming-0.6b", "Nemotron Streaming 3.5",
            "Fast, and the only one here that handles two languages in one sentence.",
            "28 languages", unpinned("nemotron-3.5-asr-streaming-0.6b", 751'094'240), 84, 82,
            false),
      entry("canary-180m-flash", "Canary 180M Flash",
            "Tiny and instant. Runs well on any hardware.", "English, German, Spanish, French",
            unpinned("canary-180m-flash", 218'447'552), 98, 88, false),
      entry("whisper-small", "Whisper Small",
            "Broad language coverage in a small download, with automatic detection.",
            "99 languages",
            whisper_file("ggml-small-q8_0.bin", 264'464'607,
                         "49c8fb02b65e6049d5fa6c04f81f53b867b5ec9540406812c643f177317f779f"),
            78, 80, true),
      entry("whisper-large-v3-turbo", "Whisper Large v3 Turbo",
            "The widest language coverage on offer here, and the slowest.", "100 languages",
            whisper_file("ggml-large-v3-turbo-q8_0.bin", 874'188'075,
                         "317eb69c11673c9de1e1f0d459b253999804ec71ac4c23c17ecf5fbe24e259a1"),
            35, 88, true),
  };
}

// Replaced only by tests, before the commands that read it run.
std::mutex catalogue_mutex;
// Returns a reference into shared data, so callers must hold catalogue_mutex for as long as they
// use it.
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
  out["available"] = model.available;
  const auto reason = unavailable_reason(model);
  // The key is written for available models too, as null, so the reply has the same keys whatever
  // the entry.
  out["unavailableReason"] = reason ? command::Json(*reason) : command::Json(nullptr);
  return out;
}

// An entry that did not come from entry() may have no family; its full name stands in then.
std::optional<std::string> unavailable_reason(const TranscriptionModel& model) {
  if (model.available) return std::nullopt;
  return fmt::format("no engine on this system runs {} models",
                     model.family.empty() ? model.name : model.family);
}

std::vector<TranscriptionModel> transcription_catalogue() {
  std::lock_guard lock(catalogue_mutex);
  return catalogue_storage();
}

// The loop walks a temporary copy of the list that dies with the loop, so the match is returned by
// value. With duplicate ids the first wins.
std::optional<TranscriptionModel> find_transcription_model(std::string_view id) {
  for (const auto& model : transcription_catalogue())
    if (model.id == id) return model;
  return std::nullopt;
}

void replace_transcription_catalogue_for_testing(std::vector<TranscriptionModel> entries) {
  std::lock_guard lock(catalogue_mutex);
  catalogue_storage() = entries.empty() ? built_in_catalogue() : std::move(entries);
}

// Returns the path of the model's file, not of the folder. A folder that exists already is no
// error, and the file itself need not exist.
Result<fs::path> ensure_models_dir(const TranscriptionModel& model) {
  auto home = QV_TRY(app_data_dir());
  fs::path dir = home / "models";
  std::error_code error;
  fs::create_directories(dir, error);
  if (error)
    return fail(Error::with_cause(std::string(kModelsDirError), Error::from_errno(error.value())));
  return dir / (model.id + ".gguf");
}

// Failure at any step counts as not installed. whisper-small needs a file of exactly 264,464,607
// bytes, so a partial one fails; the contents are not read. The call creates the models folder as
// a side effect.
bool is_model_installed(const TranscriptionModel& model) {
  auto path = ensure_models_dir(model);
  if (!path) return false;
  std::error_code error;
  if (!fs::is_regular_file(*path, error)) return false;
  auto size = fs::file_size(*path, error);
  return !error && size == model.size_bytes;
}

// Empty in three cases that the result does not tell apart: nothing chosen, an id the catalogue
// lacks, and a file that is missing or of the wrong size. The file is checked anew on each call,
// so a model deleted meanwhile drops out.
std::optional<TranscriptionModel> selected_transcription_model() {
  auto chosen = settings::read_app_settings().transcription.model;
  if (!chosen) return std::nullopt;
  auto model = find_transcription_model(*chosen);
  if (!model || !is_model_installed(*model)) return std::nullopt;
  return model;
}

}  // namespace quorvel::transcription
