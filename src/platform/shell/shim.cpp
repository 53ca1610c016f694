#include "platform/shell/shim.h"

#include <fmt/format.h>

namespace quorvel::shell {
namespace {

constexpr std::string_view kShimSource =
#include "platform/shell/shim_source.inc"
    ;

}  // namespace

std::string shim_script(std::string_view backend) {
  return fmt::format("{}({{\"backend\":\"{}\"}});\n", kShimSource, backend);
}

}  // namespace quorvel::shell
