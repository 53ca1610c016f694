// The sign-in area's log target.
#pragma once

#include <string_view>

namespace quorvel::login {

inline constexpr std::string_view kLoginLogTarget = "qib_lib::login";

}  // namespace quorvel::login
