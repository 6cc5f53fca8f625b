// sspd's request decoder and service, fed any bytes as request buffers:
// nothing may be read or written outside a buffer, whatever it claims. Every
// input starts from a fresh service (accounts ann with a password, bob
// without, group g; credentials 1 and 2 and the established contexts 3
// (client) and 4 (server)), so that the message and attribute paths are
// reachable and a finding reproduces from its input alone. The input is up
// to four requests, cut at fuzz::kPartSeparator, handled in order by the same
// service (a credential acquired by one is used by the next).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "accounts.h"
#include "fuzz_support.h"
#include "request_decoder.h"
#include "service.h"

namespace {

void Establish(sspd::NtlmPackage& p) {
  sspd::HandleValue client, server, c, s;
  sspd::Identity id;
  id.user = u"ann";
  id.password = u"pw";
  p.AcquireCredentials(2, std::move(id), u"", client);
  p.AcquireCredentials(1, std::nullopt, u"", server);
  std::vector<uint8_t> t1, t2, t3, t4;
  uint32_t attributes;
  p.Initialize(&client, nullptr, u"", 0, {}, 2048, c, t1, attributes);
  p.Accept(&server, nullptr, t1, 0, 2048, s, t2, attributes);
  p.Initialize(&client, &c, u"", 0, t2, 2048, c, t3, attributes);
  p.Accept(&server, &s, t3, 0, 2048, s, t4, attributes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sspd::AccountDatabase accounts("", 1);  // in memory, cheap hashes
  accounts.SetUser(u"ann", u"pw");
  accounts.SetUser(u"bob", std::nullopt);
  accounts.AddGroup(u"g");
  accounts.AddMember(u"ann", u"g");
  sspd::Service service(accounts);
  Establish(service.package());

  for (fuzz::Bytes part : fuzz::SplitParts(data, size, 4)) {
    if (part.empty()) continue;
    std::vector<uint8_t> buffer(part.begin(), part.end());  // exactly the request's size, so ASan sees every overrun
    sspd::Request request;
    sspd::DecodeRequest(buffer, request);
    service.Handle(0x6F0, buffer);
  }
  return 0;
}
