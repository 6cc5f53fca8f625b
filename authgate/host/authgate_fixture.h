// The fixture of the authgate tests: a fresh platform, no service channel
// yet (as after loading the library), and helpers to read and change the
// request buffer the way a service would.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "byte_order.h"
#include "host/host_platform.h"
#include "host/ssp_test_driver.h"

namespace authgate_test {

class AuthgateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetServiceChannel();
    host::ResetPlatform();
#if !defined(_WIN32)
    unsetenv("CE_DEVICE_SSP0");  // the Windows build has no socket bridge
#endif
  }
  void TearDown() override {
    ForgetServiceChannel();
    host::ResetPlatform();
  }
};

inline DWORD WordAt(const BYTE* buffer, DWORD offset) { return LoadLe32(buffer + offset); }
inline void SetWordAt(BYTE* buffer, DWORD offset, DWORD value) { StoreLe32(buffer + offset, value); }

// A 32-bit word as the request carries it: lower-case hex, low byte first.
inline std::string WordHex(DWORD value) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    BYTE b = static_cast<BYTE>(value >> (8 * i));
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}
// The low 32 bits of a native pointer, as the wire carries pointer fields.
inline std::string PtrHex(const void* p) { return WordHex(static_cast<DWORD>(reinterpret_cast<uintptr_t>(p))); }
// `n` zero bytes in hex.
inline std::string Zeros(size_t n) { return std::string(2 * n, '0'); }

inline std::string Join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// A call and the request it must send, written out by hand from the record
// tables: `call` makes the call and returns the expected request in hex
// (pointer fields are the low 32 bits of the caller's own pointers).
struct RequestCase {
  const char* name;
  std::function<std::string()> call;
};

// Runs the cases in turn: each must send one request, the one it expects.
template <size_t N>
void ExpectRequests(const SspTestDriver& driver, const RequestCase (&cases)[N]) {
  size_t n = 0;
  for (const RequestCase& c : cases) {
    const std::string expected = c.call();
    ASSERT_EQ(driver.Requests().size(), ++n) << c.name;
    EXPECT_EQ(Hex(driver.LastRequest()), expected) << c.name;
  }
}

}  // namespace authgate_test
