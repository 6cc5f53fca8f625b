// sspd's request decoder and service, fed any bytes as a request buffer:
// nothing may be read or written outside the buffer, whatever it claims.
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

  std::vector<uint8_t> buffer(data, data + size);  // exactly the request's size, so ASan sees every overrun
  sspd::Request request;
  sspd::DecodeRequest(buffer, request);
  service.Handle(0x6F0, buffer);
  return 0;
}
