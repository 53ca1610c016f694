// A whisper.cpp model file small enough to write in a test: English-only,
// one layer each side, eight channels, every weight zero but the few that
// make the decoder say `word` and stop, whatever it hears. It runs the real
// engine's whole road (load, mel, encoder, decoder, text) in milliseconds.
#pragma once

#include <filesystem>
#include <string>

namespace quorvel::testing {

void write_tiny_whisper_model(const std::filesystem::path& path, const std::string& word);

}  // namespace quorvel::testing
