/*
 * Renders the page script as one call: the included source text applied to an object literal of
 * backend and kept values.
 */
#include "platform/shell/shim.h"

#include <fmt/format.h>

namespace quorvel::shell {
namespace {

constexpr std::string_view kShimSource =
#include "platform/shell/shim_source.inc"
    ;

}  // namespace

std::string shim_script(std::string_view backend, std::string_view kept_json) {
  return fmt::format("{}({{\"backend\":\"{}\",\"kept\":{}}});\n", kShimSource, backend, kept_json);
}

}  // namespace quorvel::shell
