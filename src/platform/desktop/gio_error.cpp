/*
 * Copies a GLib error's message into an `Error` before freeing it, so the caller's pointer is dead
 * afterwards.
 */
#include "platform/desktop/gio_error.h"

#include <utility>

namespace quorvel::desktop {

Error take_gerror(std::string text, GError* error, std::string_view missing) {
  Error result = Error::with_cause(
      std::move(text),
      Error::message(error && error->message ? std::string(error->message) : std::string(missing)));
  g_clear_error(&error);
  return result;
}

}  // namespace quorvel::desktop
