// The speech engine the program ships (whisper.cpp on ggml's CPU backend):
// what its C interface answers for each kind of model file and argument,
// and dictation through the dispatched application with it loaded in place
// of the scripted engine. A real whisper.cpp model, where one is at hand,
// is named by QUORVEL_WHISPER_MODEL; the spoken sentence must come back.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>

#include "dictation_road.h"
#include "gguf.h"
#include "tiny_whisper_gguf.h"
#include "tiny_whisper_model.h"
#include "transcription/speech_engine_abi.h"

namespace quorvel::transcription {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes the lowest byte first, so le(3, 4) gives 03 00 00 00. `bytes` may be at most 8, since a
// shift by 64 bits or more is undefined.
std::string le(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

// A GGUF file with no tensors that names its architecture.
std::string gguf_of(std::string_view architecture) {
  // The header is the magic, version 3, a tensor count of 0 and a key count of 1. The key follows
  // as length, text and value type 8 (string), then the value's own length and text.
  std::string key = "general.architecture";
  std::string out = "GGUF" + le(3, 4) + le(0, 8) + le(1, 8);
  out += le(key.size(), 8) + key + le(8, 4);
  out += le(architecture.size(), 8) + std::string(architecture);
  // Pads to GGUF's default alignment of 32, where tensor data would begin. For "parakeet" the text
  // ends at 24 + 32 + 16 = 72 bytes and the file grows to 96.
  out.resize((out.size() + 31) / 32 * 32, '\0');
  return out;
}

// A file that cannot be opened gives an empty string rather than an error, which
// whisper_model_file passes on as "no model".
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Returns contents instead of a path because DictationRoad pins the catalogue entry to the bytes'
// size and hash and writes the installed file itself.
std::string tiny_model(const std::string& word) {
  testing::TempDir dir;
  testing::write_tiny_whisper_model(dir.path() / "tiny.bin", word);
  return read_bytes(dir.path() / "tiny.bin");
}

// The bytes are read into the result while `dir` still exists, so nothing that the caller holds
// refers to the temporary file.
std::string tiny_gguf(const std::string& word, testing::TinyMatrices matrices) {
  testing::TempDir dir;
  testing::write_tiny_whisper_gguf(dir.path() / "tiny.gguf", word, matrices);
  return read_bytes(dir.path() / "tiny.gguf");
}

// Loads the library on the first call and keeps its function table for the rest of the process.
// There is no dlclose, so the function pointers that the tests hand to unique_ptr as deleters stay
// valid.
const quorvel_speech_engine& engine() {
  static const quorvel_speech_engine* table = [] {
    // RTLD_NOW resolves every symbol here, so a library with a missing one fails at load and not
    // in the middle of a run.
    void* library = dlopen(QUORVEL_SPEECH_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << dlerror();
    auto entry =
        reinterpret_cast<quorvel_speech_engine_entry>(dlsym(library, QUORVEL_SPEECH_ENGINE_ENTRY));
    return entry();
  }();
  return *table;
}

// The first field of each parameter struct is the size the caller was built with. The engine
// compares it with what it needs and answers 14 when it is too small, as the tests with sizes 4
// and 2 expect.
constexpr quorvel_speech_load_params kLoad{sizeof(quorvel_speech_load_params), 2};
constexpr quorvel_speech_session_params kSession{sizeof(quorvel_speech_session_params)};
// 16,000 is the sample rate the engine accepts; the argument test passes 8,000 and expects status
// 9.
constexpr quorvel_speech_run_params kRun{sizeof(quorvel_speech_run_params), 16'000};

// Statuses expected from load: 3 for no file, 4 for a malformed or incomplete one, 5 for a GGUF of
// another architecture, 6 for a model that whisper.cpp could not run without aborting, and 14 for
// bad parameters.
TEST(BuiltSpeechEngine, LoadTellsEachKindOfModelFileApart) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    // nullopt and "" are different cases: the first leaves the path without a file (status 3), the
    // second creates a file of no bytes (status 4).
    std::optional<std::string> bytes;  // no file at all when empty
    std::int32_t status;
  };
  // The two cases with status 6 hold the magic, ten filler integers and the file type at byte 44,
  // then end. Getting 6 and not 4 shows that the file type is judged before the missing filters
  // and tensors are noticed.
  const Case cases[] = {
      {"missing.bin", std::nullopt, 3},
      {"empty.bin", "", 4},
      {"wave.bin", "RIFF" + le(36, 4) + "WAVEfmt ", 4},
      {"header-only.gguf", "GGUF", 4},
      {"parakeet.gguf", gguf_of("parakeet"), 5},
      {"canary.gguf", gguf_of("canary"), 5},
      // A Whisper GGUF without its hyper-parameters.
      {"whisper.gguf", gguf_of("whisper"), 4},
      // whisper.cpp's magic with the hyperparameters cut short.
      {"short.bin", le(0x67676d6c, 4) + le(51864, 4), 4},
      // A float32 whisper.cpp model: ggml's convolution would abort on it.
      {"float32.bin", le(0x67676d6c, 4) + std::string(40, '\x01') + le(0, 4), 6},
      // A file type whisper.cpp does not know: its loader would abort.
      {"file-type-5.bin", le(0x67676d6c, 4) + std::string(40, '\x01') + le(5, 4), 6},
  };
  for (const Case& c : cases) {
    fs::path path = dir.path() / c.name;
    if (c.bytes) testing::write_file(path, *c.bytes);
    quorvel_speech_model* model = nullptr;
    EXPECT_EQ(engine().load(path.c_str(), &kLoad, &model), c.status) << c.name;
    // A failed load must leave the out pointer null, or a caller could release a model that was
    // never made.
    EXPECT_EQ(model, nullptr) << c.name;
  }
  // parakeet.gguf, still there from the loop, would give 5 with good parameters. Expecting 14
  // shows that the parameters are checked before the file's architecture is reported.
  quorvel_speech_load_params old{4, 0};
  quorvel_speech_model* model = nullptr;
  EXPECT_EQ(engine().load((dir.path() / "parakeet.gguf").c_str(), &old, &model), 14);
  EXPECT_EQ(engine().load((dir.path() / "parakeet.gguf").c_str(), nullptr, &model), 14);
  EXPECT_STREQ(engine().status_text(5), "unsupported architecture");
  // A number without a text of its own still yields a printable string, so callers can put the
  // result straight into a message.
  EXPECT_STREQ(engine().status_text(19), "unknown status");
}

TEST(BuiltSpeechEngine, TinyModelRunsTheWholeModelAndChecksItsArguments) {
  testing::TempDir dir;
  testing::write_tiny_whisper_model(dir.path() / "tiny.bin", "hello");
  quorvel_speech_model* raw_model = nullptr;
  ASSERT_EQ(engine().load((dir.path() / "tiny.bin").c_str(), &kLoad, &raw_model), 0);
  // Declared before the session's owner, so it is destroyed after it: the session is freed while
  // its model still exists.
  std::unique_ptr<quorvel_speech_model, void (*)(quorvel_speech_model*)> model(
      raw_model, engine().model_release);
  quorvel_speech_session* raw_session = nullptr;
  quorvel_speech_session_params old_session{2};
  EXPECT_EQ(engine().session_open(model.get(), &old_session, &raw_session), 14);
  ASSERT_EQ(engine().session_open(model.get(), &kSession, &raw_session), 0);
  std::unique_ptr<quorvel_speech_session, void (*)(quorvel_speech_session*)> owned(
      raw_session, engine().session_free);
  quorvel_speech_session* session = owned.get();

  // One second of a 440 Hz tone. The tiny model answers the same word whatever it hears, so the
  // samples need only be valid audio.
  std::vector<float> tone(16'000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.3f * std::sin(2 * 3.14159265f * 440 * static_cast<float>(i) / 16'000);
  // The second run shows that a session can be used again and that its text replaces the first: "
  // hello", not " hello hello". The leading space belongs to the model's word token.
  for (int twice = 0; twice < 2; ++twice) {
    ASSERT_EQ(engine().run(session, tone.data(), static_cast<std::int32_t>(tone.size()), &kRun), 0);
    EXPECT_STREQ(engine().result_text(session), " hello");
  }
  struct Case {
    const float* samples;
    std::int32_t count;
    quorvel_speech_run_params params;
    std::int32_t status;
  };
  // The null pointer with a count of 0 is a valid empty run, while the same pointer with 16
  // samples is refused. The empty run has to stay last, because the check after the loop reads the
  // text it leaves behind.
  const Case cases[] = {
      {tone.data(), 16'000, {sizeof(quorvel_speech_run_params), 8'000}, 9},
      {tone.data(), 16'000, {4, 16'000}, 14},
      {tone.data(), -1, kRun, 1},
      {nullptr, 16, kRun, 1},
      {nullptr, 0, kRun, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(engine().run(session, c.samples, c.count, &c.params), c.status) << c.count;
  EXPECT_STREQ(engine().result_text(session), "") << "an empty run leaves no old text";
}

// Holds 16,000 samples, which is one second at the rate in kRun.
std::vector<float> tone_of_a_second() {
  std::vector<float> tone(16'000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.3f * std::sin(2 * 3.14159265f * 440 * static_cast<float>(i) / 16'000);
  return tone;
}

// What the model at `path` says to a tone, or the load's status.
std::string transcribe_tone(const fs::path& path) {
  quorvel_speech_model* raw_model = nullptr;
  std::int32_t status = engine().load(path.c_str(), &kLoad, &raw_model);
  // A failure comes back as text so that one string comparison covers both outcomes. The tiny
  // model's answers begin with a space, so "status 4" cannot be mistaken for one.
  if (status != 0) return "status " + std::to_string(status);
  std::unique_ptr<quorvel_speech_model, void (*)(quorvel_speech_model*)> model(
      raw_model, engine().model_release);
  quorvel_speech_session* raw_session = nullptr;
  if (engine().session_open(model.get(), &kSession, &raw_session) != 0) return "no session";
  // Declared after `model`, so it is released first. The returned string is built before either
  // goes, so it does not depend on the session's memory.
  std::unique_ptr<quorvel_speech_session, void (*)(quorvel_speech_session*)> session(
      raw_session, engine().session_free);
  std::vector<float> tone = tone_of_a_second();
  status = engine().run(session.get(), tone.data(), static_cast<std::int32_t>(tone.size()), &kRun);
  return status == 0 ? engine().result_text(session.get()) : "run status " + std::to_string(status);
}

TEST(BuiltSpeechEngine, GgufWhisperModelRunsInHalfPrecisionQ8_0AndConvertedFromWhisperCpp) {
  testing::TempDir dir;
  // Both types go to the same path, each file replacing the one before. The type's number in the
  // failure message tells which of them went wrong.
  for (auto matrices : {testing::TinyMatrices::kHalf, testing::TinyMatrices::kQ8_0}) {
    fs::path path = dir.path() / "tiny.gguf";
    testing::write_tiny_whisper_gguf(path, "hello", matrices);
    EXPECT_EQ(transcribe_tone(path), " hello") << static_cast<int>(matrices);
  }
  // Uses another word than the loop above, so the expected text can come from nothing but the
  // converted file.
  testing::write_tiny_whisper_model(dir.path() / "tiny.bin", "converted");
  testing::convert_whisper_file_to_gguf(dir.path() / "tiny.bin", dir.path() / "converted.gguf");
  EXPECT_EQ(transcribe_tone(dir.path() / "converted.gguf"), " converted");
}

// A damaged or foreign GGUF Whisper file is refused with a status before
// whisper.cpp or ggml see it: several of these would stop the process there.
TEST(BuiltSpeechEngine, DamagedGgufWhisperModelsAreRefusedWithAStatus) {
  using testing::TinyWhisperModel;
  using Kind = testing::TinyWhisperTensor::Kind;
  // Returns a reference, so the cases edit the model in place. It throws on an unknown name: a
  // misspelt tensor then fails the test instead of leaving the file undamaged.
  auto tensor = [](TinyWhisperModel & model, const std::string& name) -> auto& {
    for (auto& t : model.tensors)
      if (t.name == name) return t;
    throw std::runtime_error("no tensor " + name);
  };
  using Keys = std::function<void(gguf_context*)>;
  using Model = std::function<void(TinyWhisperModel&)>;
  // Each case starts from a model that runs and changes one thing, so the status can be put down
  // to that change. `edits.model` acts before the keys and tensors are made, `edits.keys` on the
  // finished keys.
  struct Case {
    std::string name;
    std::int32_t status;
    testing::TinyGgufEdits edits;
    testing::TinyMatrices matrices = testing::TinyMatrices::kHalf;
  };
  auto key = [](const char* name, const char* text) -> Keys {
    // Setting a key that exists replaces it together with its type, so "whisper.n_mels" turns from
    // an unsigned integer into a string.
    return [=](gguf_context* g) { gguf_set_val_str(g, name, text); };
  };
  auto without_key = [](const char* name) -> Keys {
    return [=](gguf_context* g) { gguf_remove_key(g, name); };
  };
  // Indexes into hyper_parameters follow the order of the model file: 0 is the vocabulary size, 2
  // and 6 the audio and text widths, 5 the text context and the last the file type. "widths apart"
  // therefore sets a text width of 64 against an audio width of 32.
  const Case cases[] = {
      {"other architecture", 5, {{}, key("general.architecture", "canary")}},
      {"no hyper-parameter", 4, {{}, without_key("whisper.n_text_head")}},
      {"hyper-parameter as text", 4, {{}, key("whisper.n_mels", "80")}},
      {"no vocabulary", 4, {{}, without_key("whisper.vocab")}},
      {"mel filters a bin short", 4, {Model([](TinyWhisperModel& m) {
         // Takes 80 floats away, one for each mel: 80 * 201 = 16,080 become 16,000, which no
         // longer fits the number of bins.
         m.mel_filters.resize(m.mel_filters.size() - m.mels);
       })}},
      {"missing tensor", 4, {Model([](TinyWhisperModel& m) {
         std::erase_if(m.tensors,
                       [](auto& t) { return t.name == "decoder.blocks.0.cross_attn.key.weight"; });
       })}},
      {"unknown tensor", 4, {Model([](TinyWhisperModel& m) {
         m.tensors.push_back({"decoder.extra", {4}, {0, 0, 0, 0}});
       })}},
      // The same number of elements the other way round.
      {"transposed matrix", 4, {Model([&](TinyWhisperModel& m) {
         // The shape goes from 32 by 128 to 128 by 32. Both hold 4,096 elements, so a check of the
         // element count alone would let it through.
         auto& shape = tensor(m, "encoder.blocks.0.mlp.0.weight").shape;
         std::swap(shape[0], shape[1]);
       })}},
      {"matrix of another type", 4, {Model([&](TinyWhisperModel& m) {
         // kVector makes the writer store this one matrix as float32 while the file type still
         // says half precision.
         tensor(m, "decoder.blocks.0.attn.out.weight").kind = Kind::kVector;
       })}},
      // ggml's CPU convolution would abort on float32 kernels.
      {"float32 kernel", 6, {Model([&](TinyWhisperModel& m) {
         tensor(m, "encoder.conv2.weight").kind = Kind::kVector;
       })}},
      {"float32 model", 6, {}, testing::TinyMatrices::kFloat32},
      // whisper.cpp's loader aborts on a file type it does not know.
      {"unknown file type", 6, {Model([](TinyWhisperModel& m) { m.hyper_parameters.back() = 4; })}},
      // whisper.cpp's special tokens lie past a smaller vocabulary.
      {"small vocabulary", 6, {Model([](TinyWhisperModel& m) {
         // 50,000 lies below the end of text token, 50256. The embedding keeps its 51,864 rows, so
         // 6 instead of 4 shows that the vocabulary size is judged before the tensor shapes.
         m.hyper_parameters.front() = 50'000;
       })}},
      {"widths apart", 4, {Model([](TinyWhisperModel& m) { m.hyper_parameters[6] = 64; })}},
      // A prompt longer than the context overruns whisper.cpp's buffers.
      {"text context of one token", 6, {Model([&](TinyWhisperModel& m) {
         m.hyper_parameters[5] = 1;
         auto& embedding = tensor(m, "decoder.positional_embedding");
         // The embedding shrinks along with the context, to 32 by 1, so that its shape still
         // agrees and the short context is the one thing left to refuse.
         embedding.shape[1] = 1;
         embedding.values.resize(static_cast<std::size_t>(embedding.shape[0]));
       })}},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    fs::path path = dir.path() / "damaged.gguf";
    testing::write_tiny_whisper_gguf(path, "hello", c.matrices, c.edits);
    EXPECT_EQ(transcribe_tone(path), "status " + std::to_string(c.status)) << c.name;
  }
  // The whole file but its last tensor's end.
  fs::path cut = dir.path() / "cut.gguf";
  testing::write_tiny_whisper_gguf(cut, "hello");
  // The last tensor is a bias of 32 floats, 128 bytes. Cutting 100 leaves the keys, the tensor
  // list and every other tensor whole, so the engine has to compare the data's extent with the
  // file's size.
  fs::resize_file(cut, fs::file_size(cut) - 100);
  EXPECT_EQ(transcribe_tone(cut), "status 4");
}

class BuiltEngineDictation : public testing::DictationRoad {
 protected:
  BuiltEngineDictation()
      : DictationRoad(QUORVEL_SPEECH_ENGINE_LIBRARY, "whisper-small", tiny_model("hello")) {}
};

TEST_F(BuiltEngineDictation, SpokenPromptRunsThroughTheBuiltEngine) {
  install_model();
  EXPECT_EQ(call("select_transcription_model", {{"modelId", "whisper-small"}}), json(nullptr));
  auto outcome = dictate();
  ASSERT_EQ(outcome["kind"], "text") << outcome.dump();
  // The engine's own text is " hello"; the application must have removed the leading space. The
  // word comes from the model and not from the spoken sentence.
  EXPECT_EQ(outcome["value"], "hello");
  // A dictation that succeeds leaves no audio file behind, unlike the failed one in
  // CatalogueModelDictation.
  EXPECT_TRUE(recordings().empty());
}

// The catalogue's Whisper entry as the hub stores it: GGUF, Q8_0 matrices.
class GgufWhisperDictation : public testing::DictationRoad {
 protected:
  GgufWhisperDictation()
      : DictationRoad(QUORVEL_SPEECH_ENGINE_LIBRARY, "whisper-small",
                      tiny_gguf("hello", testing::TinyMatrices::kQ8_0)) {}
};

TEST_F(GgufWhisperDictation, CatalogueWhisperModelInGgufDictates) {
  install_model();
  EXPECT_EQ(call("select_transcription_model", {{"modelId", "whisper-small"}}), json(nullptr));
  // Checked before recording, so a model that is not recognised as installed is told apart from
  // one that fails while transcribing.
  EXPECT_TRUE(call("transcription_status")["ready"].get<bool>());
  auto outcome = dictate();
  ASSERT_EQ(outcome["kind"], "text") << outcome.dump();
  EXPECT_EQ(outcome["value"], "hello");
  EXPECT_TRUE(recordings().empty());
}

class CatalogueModelDictation : public testing::DictationRoad {
 protected:
  // A header without tensors is enough, since the engine turns the file away by its architecture.
  // The pinned size and hash still match it, so it counts as installed.
  CatalogueModelDictation()
      : DictationRoad(QUORVEL_SPEECH_ENGINE_LIBRARY, "parakeet-unified-en-0.6b",
                      gguf_of("parakeet")) {}
};

TEST_F(CatalogueModelDictation, GgufModelIsRefusedByItsArchitectureAndTheRecordingKept) {
  install_model();
  // Selecting must succeed, because call() fails the test on a refused command. The engine's
  // refusal shows up in the outcome of dictate().
  call("select_transcription_model", {{"modelId", "parakeet-unified-en-0.6b"}});
  auto outcome = dictate();
  ASSERT_EQ(outcome["kind"], "failed") << outcome.dump();
  EXPECT_EQ(outcome["value"]["message"],
            "could not load the transcription model: model load failed: load " +
                model_path().string() + ": unsupported architecture (status 5)");
  // The failure names the kept recording, so that what was said is not lost with it.
  EXPECT_TRUE(fs::exists(outcome["value"]["audioPath"].get<std::string>()));
}

// Unset, empty and unreadable all end in an empty string, which expect_the_sentence_back takes as
// the sign to skip.
std::string whisper_model_file() {
  const char* path = std::getenv("QUORVEL_WHISPER_MODEL");
  return path && *path ? read_bytes(path) : "";
}

// The same model converted to GGUF, empty when none is named.
std::string whisper_model_as_gguf() {
  const char* path = std::getenv("QUORVEL_WHISPER_MODEL");
  if (!path || !*path) return "";
  testing::TempDir dir;
  // The converter throws when the named file is not a whole whisper.cpp model, where
  // whisper_model_file would just return its bytes.
  testing::convert_whisper_file_to_gguf(path, dir.path() / "model.gguf");
  return read_bytes(dir.path() / "model.gguf");
}

class WhisperModelDictation : public testing::DictationRoad {
 protected:
  // The model is a parameter so that the GGUF fixture can pass its converted bytes and share
  // everything else.
  explicit WhisperModelDictation(std::string model = whisper_model_file())
      : DictationRoad(QUORVEL_SPEECH_ENGINE_LIBRARY, "whisper-small", std::move(model)) {}

  void expect_the_sentence_back() {
    // GTEST_SKIP and the ASSERT below return from this helper alone, so a test must not do
    // anything after calling it. SetUp has run by now, so espeak-ng is needed even for a skipped
    // test.
    if (model_file_.empty())
      GTEST_SKIP() << "QUORVEL_WHISPER_MODEL names no whisper.cpp model file";
    install_model();
    call("select_transcription_model", {{"modelId", "whisper-small"}});
    auto started = std::chrono::steady_clock::now();
    auto outcome = dictate();
    ASSERT_EQ(outcome["kind"], "text") << outcome.dump();
    std::string heard = outcome["value"];
    std::printf("heard \"%s\" in %.2f s (recording included)\n", heard.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    // The cast to unsigned char matters: tolower is undefined for the negative values that bytes
    // outside ASCII may have as plain char.
    std::transform(heard.begin(), heard.end(), heard.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // Looks for three telling words instead of the whole sentence, so punctuation, capitals and
    // small slips of the recogniser do not fail the test.
    for (const char* word : {"write", "test", "parser"})
      EXPECT_NE(heard.find(word), std::string::npos) << word << " in " << heard;
  }
};

TEST_F(WhisperModelDictation, SpokenSentenceComesBackInWords) { expect_the_sentence_back(); }

class WhisperGgufModelDictation : public WhisperModelDictation {
 protected:
  WhisperGgufModelDictation() : WhisperModelDictation(whisper_model_as_gguf()) {}
};

TEST_F(WhisperGgufModelDictation, SpokenSentenceComesBackInWordsFromItsGgufConversion) {
  expect_the_sentence_back();
}

}  // namespace
}  // namespace quorvel::transcription
