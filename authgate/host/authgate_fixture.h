// The fixture of the authgate tests: a fresh platform, no service channel
// yet (as after loading the library), and helpers to read and change the
// request buffer the way a service would.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/host_platform.h"
#include "host/ssp_test_driver.h"

namespace authgate_test {

class AuthgateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetServiceChannel();
    host::ResetPlatform();
    unsetenv("CE_DEVICE_SSP0");
  }
  void TearDown() override {
    ForgetServiceChannel();
    host::ResetPlatform();
  }
};

inline DWORD WordAt(const BYTE* buffer, DWORD offset) {
  return buffer[offset] | (buffer[offset + 1] << 8) | (buffer[offset + 2] << 16) |
         (static_cast<DWORD>(buffer[offset + 3]) << 24);
}
inline void SetWordAt(BYTE* buffer, DWORD offset, DWORD value) {
  for (int i = 0; i < 4; ++i) buffer[offset + i] = static_cast<BYTE>(value >> (8 * i));
}

}  // namespace authgate_test
