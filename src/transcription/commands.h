// The dictation commands for the interface: the six that drive a dictation
// (start, level, stop, cancel, retry, warm), the status reply, and the model
// downloads with their cancellation. Also the dictation engine as the
// settings' model commands (select, delete) use it.
//
// Threads: `add_transcription_commands` at start-up; the commands run as tasks.
#pragma once

#include <memory>
#include <vector>

#include "platform/command/command.h"
#include "settings/dictation_settings.h"

namespace quorvel::transcription {

void add_transcription_commands(std::vector<command::Command>& commands);

// The process's dictation state for the settings' model commands: the
// catalogue lookup, the models folder, the unload and the warm-up.
std::shared_ptr<settings::DictationEngine> settings_dictation_engine();

}  // namespace quorvel::transcription
