// The service's answer to one request: decodes it, performs the
// account or security operation and writes the results into the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "accounts.h"
#include "request_decoder.h"
#include "ntlm_package.h"
#include "status.h"

namespace sspd {

class Service {
 public:
  explicit Service(AccountDatabase& accounts, NtlmNames names = {})
      : accounts_(accounts), package_(accounts, std::move(names)) {}

  // Handles one request in place and returns its status (0 = success). A
  // malformed request is answered with kInvalidParameter and left as it came.
  // Handles the request makes belong to `connection`, and only its requests
  // may use them; they count against the share of `user` (the connecting
  // user, HandleOwner::kNoUser for one without a share).
  uint32_t Handle(uint32_t controlCode, std::span<uint8_t> buffer, uint64_t connection = 0,
                  int64_t user = HandleOwner::kNoUser) {
    HandleOwner::Scope owner(connection, user);
    return Answer(controlCode, buffer, true);
  }
  // The same, for a thread that must not wait: a request that needs a
  // password hash or a write of the accounts file gets no answer (nullopt)
  // and is left as it came, for Handle on a thread that may wait.
  std::optional<uint32_t> TryHandle(uint32_t controlCode, std::span<uint8_t> buffer, uint64_t connection = 0,
                                    int64_t user = HandleOwner::kNoUser) {
    HandleOwner::Scope owner(connection, user);
    const uint32_t status = Answer(controlCode, buffer, false);
    if (status == kMustWait) return std::nullopt;
    return status;
  }
  // Frees the handles of a connection that has closed.
  void ConnectionClosed(uint64_t connection) { package_.ReleaseConnection(connection); }

  NtlmPackage& package() { return package_; }

  // The user an AcceptSecurityContext request's AUTHENTICATE names, if any.
  static std::optional<std::u16string> LogonUser(std::span<const uint8_t> request, const Request& decoded);
  bool KnownAccount(const std::u16string& user) const;

 private:
  uint32_t Answer(uint32_t controlCode, std::span<uint8_t> buffer, bool mayWait);
  // The function tables' calls (OP_ENUMERATE_PACKAGES_W onwards).
  uint32_t HandleSecurity(const Request& request, std::span<uint8_t> buffer);

  AccountDatabase& accounts_;
  NtlmPackage package_;
};

}  // namespace sspd
