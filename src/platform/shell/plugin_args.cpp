/*
 * Reads optional members from plugin arguments, checking the object, the key and the type before
 * each get, because get would throw on a value of another type.
 */
#include "platform/shell/plugin_args.h"

namespace quorvel::shell {

std::optional<std::string> plugin_text(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool plugin_flag(const Json& args, std::string_view key, bool fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

}  // namespace quorvel::shell
