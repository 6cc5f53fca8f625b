// The stand-in service's answer to one request: decodes it, performs the
// account operation and writes the results into the same bytes.
#pragma once

#include <cstdint>
#include <span>

#include "accounts.h"

namespace sspd {

class Service {
 public:
  explicit Service(AccountDatabase& accounts) : accounts_(accounts) {}

  // Handles one request in place and returns its status (0 = success). A
  // malformed request is answered with kInvalidParameter and left as it came.
  uint32_t Handle(uint32_t controlCode, std::span<uint8_t> buffer);

 private:
  AccountDatabase& accounts_;
};

}  // namespace sspd
