#pragma once

// The accounts of the machine, as people name them.

#include <cstdint>
#include <string>

namespace tolvex::platform {

// The name of the user `uid` in the password database (getpwuid), or the
// uid in digits when it has none there.
std::string account_name(std::uint32_t uid);

} // namespace tolvex::platform
