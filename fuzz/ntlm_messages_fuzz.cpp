// Any bytes as an NTLM message: the readers of the three messages, of the
// AV pairs and of an application's channel bindings, and the package's legs that take a message from a peer: the
// server's first (NEGOTIATE) and last (AUTHENTICATE, after a real NEGOTIATE
// and CHALLENGE) and the client's second (CHALLENGE). The first byte picks
// the leg; nothing may be read or written outside the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "accounts.h"
#include "fuzz_support.h"
#include "ntlm_messages.h"
#include "ntlm_package.h"

namespace {

sspd::AccountDatabase& Accounts() {
  static sspd::AccountDatabase* accounts = [] {
    auto* db = new sspd::AccountDatabase("", 1);  // in memory, cheap hashes
    db->SetUser(u"ann", u"pw");
    return db;
  }();
  return *accounts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t leg = data[0] % 4;
  // Exactly the message's size, so ASan sees every overrun.
  const std::vector<uint8_t> message(data + 1, data + size);

  sspd::ntlm::NegotiateMessage negotiate;
  sspd::ntlm::ChallengeMessage challenge;
  sspd::ntlm::AuthenticateMessage authenticate;
  std::vector<sspd::ntlm::AvPair> pairs;
  (void)sspd::ntlm::ReadNegotiate(message, negotiate);
  if (sspd::ntlm::ReadChallenge(message, challenge)) (void)sspd::ntlm::ReadAvPairs(challenge.targetInfo, pairs);
  (void)sspd::ntlm::ReadAuthenticate(message, authenticate);
  (void)sspd::ntlm::ReadAvPairs(message, pairs);
  uint8_t hash[sspd::ntlm::kKeyBytes];
  (void)sspd::ntlm::ChannelBindingsHash(message, hash);
  if (leg == 0) return 0;

  // A fresh package per input: a finding reproduces from its input alone.
  sspd::NtlmPackage package(Accounts());
  sspd::HandleValue server, client, serverContext, clientContext;
  sspd::Identity id;
  id.user = u"ann";
  id.password = u"pw";
  package.SetLog([](const std::string&) {});  // the refusals are expected, not news
  package.AcquireCredentials(1, std::nullopt, u"", server);
  package.AcquireCredentials(2, std::move(id), u"", client);
  std::vector<uint8_t> out, first, second;
  uint32_t attributes;
  if (leg == 1) {
    package.Accept(&server, nullptr, message, 0x10, 4096, serverContext, out, attributes);
    return 0;
  }
  if (package.Initialize(&client, nullptr, u"", 0x10, {}, 4096, clientContext, first, attributes) != 0x00090312)
    std::abort();
  if (leg == 3) {
    package.Initialize(&client, &clientContext, u"", 0x10, message, 4096, clientContext, out, attributes);
    return 0;
  }
  if (package.Accept(&server, nullptr, first, 0x10, 4096, serverContext, second, attributes) != 0x00090312)
    std::abort();
  // A message of the wrong user or password is denied; it never gets in.
  if (package.Accept(&server, &serverContext, message, 0x10, 4096, serverContext, out, attributes) == 0) std::abort();
  return 0;
}
