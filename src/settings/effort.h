// The settings speak of the same reasoning efforts as the session index.
#pragma once

#include "store/effort.h"

namespace quorvel::settings {

using store::Effort;

}  // namespace quorvel::settings
