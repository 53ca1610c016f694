// Whisper models in GGUF: the layout the engine reads and its loader, which
// checks a file against the layout and then hands it to whisper.cpp as a
// stream of whisper.cpp's own format, so that a damaged or foreign file is
// refused with a status before whisper.cpp or ggml can stop the process on
// it. Called by the engine's load, on any thread; it keeps no state.
#pragma once

#include <cstdint>

#include "engine_status.h"
#include "ggml.h"
#include "whisper.h"

namespace quorvel::transcription::engine {

// The type of the matrices of a whisper.cpp file type (quantisation-version
// thousands allowed), or GGML_TYPE_COUNT for a type whisper.cpp does not
// write: whisper.cpp's own loader stops the process on those.
ggml_type whisper_matrix_type(int32_t file_type);

// Checks whisper.cpp's eleven hyper-parameters, in the order of its file
// header, for what whisper.cpp can run without stopping the process:
// kUnsupportedVariant for a float32 or unknown file type, a vocabulary or
// text context it cannot use; kLoadError for widths that do not fit.
// Prints why to the standard error, naming `path`.
Status check_whisper_hyper_parameters(const char* path, const int32_t* values);

// Loads the GGUF Whisper model at `path` (already known to start with the
// GGUF magic) into a whisper.cpp context without a state. kOk with the
// context in `out`, or the status the file earns: kLoadError for a file that
// is not readable GGUF or misses a key or tensor of the layout,
// kUnsupportedArchitecture for another architecture, kUnsupportedVariant for
// a Whisper model this engine cannot run (float32 convolution kernels, an
// unknown file type or vocabulary size).
Status load_whisper_gguf(const char* path, const whisper_context_params& params,
                         whisper_context** out);

}  // namespace quorvel::transcription::engine
