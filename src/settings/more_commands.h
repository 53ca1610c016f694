// The interface's dictation settings, intake settings, repository settings
// and slash command commands. What they need of areas that own the dictation
// engine, the intake decision cache, the skills reader and the agent's slash
// commands comes in through `MoreSettingsHooks`.
//
// Called once, by the dispatch, while it builds its table. Every command runs
// as a task.
#pragma once

#include <memory>
#include <vector>

#include "platform/command/command.h"
#include "settings/dictation_settings.h"
#include "settings/intake_settings.h"
#include "settings/repo_settings.h"
#include "settings/slash_commands.h"

namespace quorvel::settings {

struct MoreSettingsHooks {
  // The dictation engine and the Trash for the two model commands; while
  // either is missing they answer as for an unmanaged state.
  std::shared_ptr<DictationEngine> dictation;
  TrashMover move_to_trash;
  // Null: the cache reads as never opened and stopping it does nothing.
  std::shared_ptr<IntakeDecisionCache> decision_cache;
  RepoSettingsSources repo_sources;
  // `load_saved_slash_commands` with the agent's fetcher; empty lists nothing.
  SlashCommandLoader slash_commands;
};

// Registers delete_transcription_model, get_intake_settings,
// list_slash_commands, repo_settings, select_transcription_device,
// select_transcription_model, set_intake_settings and set_transcription_mute.
void add_more_settings_commands(std::vector<command::Command>& commands,
                                MoreSettingsHooks hooks = {});

// Its parts, one file each: set_transcription_mute and the device and
// model commands; get_intake_settings and set_intake_settings;
// repo_settings and list_slash_commands.
void add_dictation_commands(std::vector<command::Command>& commands,
                            const MoreSettingsHooks& hooks);
void add_intake_commands(std::vector<command::Command>& commands, const MoreSettingsHooks& hooks);
void add_repository_commands(std::vector<command::Command>& commands,
                             const MoreSettingsHooks& hooks);

}  // namespace quorvel::settings
