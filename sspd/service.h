// The service's answer to one request: decodes it, performs the
// account or security operation and writes the results into the same bytes.
#pragma once

#include <cstdint>
#include <span>

#include "accounts.h"
#include "request_decoder.h"
#include "ntlm_package.h"

namespace sspd {

class Service {
 public:
  explicit Service(AccountDatabase& accounts, NtlmNames names = {})
      : accounts_(accounts), package_(accounts, std::move(names)) {}

  // Handles one request in place and returns its status (0 = success). A
  // malformed request is answered with kInvalidParameter and left as it came.
  uint32_t Handle(uint32_t controlCode, std::span<uint8_t> buffer);

  NtlmPackage& package() { return package_; }

 private:
  // The function tables' calls (OP_ENUMERATE_PACKAGES_W onwards).
  uint32_t HandleSecurity(const Request& request, std::span<uint8_t> buffer);

  AccountDatabase& accounts_;
  NtlmPackage package_;
};

}  // namespace sspd
