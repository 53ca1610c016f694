// The desktop layer's one reading of a GLib error: the text of a failed GIO
// or D-Bus call with the error's message as its cause.
//
// Threads: any.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::desktop {

// `text` caused by the error's message (`missing` when the call gave no
// error), and frees the error.
Error take_gerror(std::string text, GError* error,
                  std::string_view missing = "unknown D-Bus error");

}  // namespace quorvel::desktop
