// The names of the statuses that the security calls return, for every host
// program's messages and sspd's log; a library of its own, so that sspd's
// core does not link the programs' command-line library for them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cli {

// A security or account status with its name when it has one:
// "SEC_E_LOGON_DENIED (0x8009030C)", "ERROR_INVALID_PARAMETER (87)", or just
// "0x12345678" for a value without a name.
std::string StatusText(uint32_t status);
// The name alone, or empty.
std::string_view StatusName(uint32_t status);

}  // namespace cli
