// sspd's request decoder and service, fed any bytes as a request buffer:
// nothing may be read or written outside the buffer, whatever it claims.
// Credentials 1 and 2 and the established contexts 3 (client) and 4 (server)
// exist, so that the message and attribute paths are reachable too.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "accounts.h"
#include "request_decoder.h"
#include "service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sspd::AccountDatabase* accounts = [] {
    auto* db = new sspd::AccountDatabase("", 1);  // in memory, cheap hashes
    db->SetUser(u"ann", u"pw");
    db->SetUser(u"bob", std::nullopt);
    db->AddGroup(u"g");
    db->AddMember(u"ann", u"g");
    return db;
  }();
  static sspd::Service service(*accounts);
  static bool established = [] {
    sspd::NtlmPackage& p = service.package();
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
    return p.Accept(&server, &s, t3, 0, 2048, s, t4, attributes) == 0;
  }();
  (void)established;

  std::vector<uint8_t> buffer(data, data + size);  // exactly the request's size, so ASan sees every overrun
  sspd::Request request;
  sspd::DecodeRequest(buffer, request);
  service.Handle(0x6F0, buffer);
  return 0;
}
