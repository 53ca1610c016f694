// A speech engine stand-in that tests control through the model file: a
// file that starts with "GGUF" loads, and its later lines script the engine
// ("text=..." the transcript, with "{samples}" replaced by the run's sample
// count; "run_status=N" a failing run; "session_status=N"; "delay_ms=N" a
// slow run). Every load appends a line to "<model>.loads", so tests count
// loads across processes.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "transcription/speech_engine_kit.h"

struct quorvel_speech_model {
  std::string text = "";
  int32_t run_status = 0;
  int32_t session_status = 0;
  int delay_ms = 0;
};

struct quorvel_speech_session {
  const quorvel_speech_model* model = nullptr;
  std::string result;
};

namespace {

int32_t load(const char* path, const quorvel_speech_load_params* params,
             quorvel_speech_model** out) {
  if (!params || params->struct_size != sizeof(quorvel_speech_load_params)) return 14;
  std::ifstream in(path, std::ios::binary);
  if (!in) return 3;
  char magic[4] = {};
  in.read(magic, 4);
  if (in.gcount() != 4 || std::string(magic, 4) != "GGUF") return 4;
  auto* model = new quorvel_speech_model;
  std::string line;
  std::getline(in, line);
  for (int lines = 0; lines < 16 && std::getline(in, line); ++lines) {
    if (line.rfind("text=", 0) == 0) model->text = line.substr(5);
    if (line.rfind("run_status=", 0) == 0) model->run_status = std::stoi(line.substr(11));
    if (line.rfind("session_status=", 0) == 0) model->session_status = std::stoi(line.substr(15));
    if (line.rfind("delay_ms=", 0) == 0) model->delay_ms = std::stoi(line.substr(9));
  }
  std::ofstream(std::string(path) + ".loads", std::ios::app) << "load\n";
  *out = model;
  return 0;
}

void model_release(quorvel_speech_model* model) { delete model; }

int32_t session_open(quorvel_speech_model* model, const quorvel_speech_session_params* params,
                     quorvel_speech_session** out) {
  if (!params || params->struct_size != sizeof(quorvel_speech_session_params)) return 14;
  if (model->session_status != 0) return model->session_status;
  *out = new quorvel_speech_session{model, {}};
  return 0;
}

void session_free(quorvel_speech_session* session) { delete session; }

int32_t run(quorvel_speech_session* session, const float*, int32_t count,
            const quorvel_speech_run_params* params) {
  if (!params || params->sample_rate != 16000) return 9;
  const auto& model = *session->model;
  if (model.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(model.delay_ms));
  std::string text = model.text;
  if (auto at = text.find("{samples}"); at != std::string::npos)
    text.replace(at, 9, std::to_string(count));
  session->result = model.run_status == 13 || model.run_status == 18 ? "partial" : text;
  return model.run_status;
}

const char* result_text(const quorvel_speech_session* session) { return session->result.c_str(); }

const quorvel_speech_engine kEngine = quorvel::transcription::speech_engine_table(
    load, model_release, session_open, session_free, run, result_text);

}  // namespace

QUORVEL_SPEECH_ENGINE_EXPORT(kEngine)
