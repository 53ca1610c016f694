// The intake brief's commands: `brief_material` reads the files the user
// attaches, `brief_ask` runs one question round with the workspace's model
// gateway.
//
// Threads: both run on the worker pool and hold no lock.
#pragma once

#include <vector>

#include "platform/command/command.h"
#include "sandbox/brief/brief_ask.h"

namespace quorvel::sandbox::brief {

struct BriefServices {
  GatewayLookup gateway;
  MaterialReader material{};
};

void add_brief_commands(std::vector<command::Command>& commands, BriefServices services);

}  // namespace quorvel::sandbox::brief
