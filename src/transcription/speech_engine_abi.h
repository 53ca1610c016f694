/* The speech engine's C interface: what a speech-to-text engine library
 * exports so that the program can load it at run time. The library exports
 * one function, `quorvel_speech_engine_v1`, which returns a table of
 * functions. Parameter structs begin with their own size so that a newer
 * program and an older engine can tell each other apart; an engine answers
 * status 14 for a size it does not know.
 *
 * Threads: the model handle may be shared between threads; a session is used
 * by one thread at a time. Every call blocks until it is done. */
#ifndef QUORVEL_TRANSCRIPTION_SPEECH_ENGINE_ABI_H
#define QUORVEL_TRANSCRIPTION_SPEECH_ENGINE_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quorvel_speech_model quorvel_speech_model;
typedef struct quorvel_speech_session quorvel_speech_session;

typedef struct {
  uint32_t struct_size;
  int32_t threads; /* 0: the engine's choice */
} quorvel_speech_load_params;

typedef struct {
  uint32_t struct_size;
} quorvel_speech_session_params;

typedef struct {
  uint32_t struct_size;
  int32_t sample_rate; /* always 16000 */
} quorvel_speech_run_params;

typedef struct {
  uint32_t struct_size;
  int32_t (*load)(const char* path, const quorvel_speech_load_params* params,
                  quorvel_speech_model** out_model);
  void (*model_release)(quorvel_speech_model* model);
  int32_t (*session_open)(quorvel_speech_model* model, const quorvel_speech_session_params* params,
                          quorvel_speech_session** out_session);
  void (*session_free)(quorvel_speech_session* session);
  /* Samples are 32-bit float mono at 16 kHz. */
  int32_t (*run)(quorvel_speech_session* session, const float* samples, int32_t count,
                 const quorvel_speech_run_params* params);
  /* The full text of the last run, valid until the next run or the free. */
  const char* (*result_text)(const quorvel_speech_session* session);
  const char* (*status_text)(int32_t status);
} quorvel_speech_engine;

typedef const quorvel_speech_engine* (*quorvel_speech_engine_entry)(void);
#define QUORVEL_SPEECH_ENGINE_ENTRY "quorvel_speech_engine_v1"

#ifdef __cplusplus
}
#endif

#endif
