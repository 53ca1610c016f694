// The owned descriptor of base/unique_fd.h, under the name the process layer
// and its users have always used.
#pragma once

#include "base/unique_fd.h"

namespace quorvel::process {

using UniqueFd = quorvel::UniqueFd;

}  // namespace quorvel::process
