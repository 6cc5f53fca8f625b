/*
 * Sends requests to the power, HKP and braille drivers through real sessions and compares the
 * error code, the answered bytes and the exact journal lines. Tables of cases cover the single
 * requests; separate tests cover what must last beyond one request, such as kept flags, the order
 * of journal and restart, and the lifetime of a driver behind an open session. The journal lines
 * gather in journal_, which the table loops empty before each case.
 */
#include "device_drivers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "byte_order.h"
#include "test_support.h"
#include "vorn_build_settings.h"

namespace device {
namespace {

// Formats apart from the host::Hex the driver uses, so a change of the journal's number format
// shows up here. There is no padding: 0 gives "0x0". The longest result, ten characters and the
// terminator, fits the buffer.
std::string Hex(DWORD v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
  return buf;
}

class DriverTest : public testsupport::PlatformTest {
 protected:
  // One request on a fresh session; returns the driver's answer.
  DWORD Send(host::DeviceDriver& driver, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
             DWORD* returned = nullptr) {
    DWORD error = 0;
    // The session ends with this call, so whatever a later Send can still observe must be kept by
    // the driver itself.
    auto session = driver.Open(GENERIC_READ | GENERIC_WRITE, 0, error);
    // ASSERT_TRUE returns without a value and would not compile in a function returning DWORD;
    // hence the expectation followed by a plain return.
    EXPECT_TRUE(session);
    if (!session) return error;
    return session->IoControl(code, in, inSize, out, outSize, returned);
  }
};

// One row of the power table. Rows are filled by position, so a field added or moved here shifts
// the meaning of each row below.
struct PowerCase {
  const char* name;
  std::function<void(DeviceConfig&)> settings;
  DWORD code;
  std::vector<BYTE> in;  // empty: no input (null, 0)
  DWORD outSize;
  DWORD expectedError;
  std::string expectedJournal;
  std::vector<BYTE> expectedOut;  // compared when the request succeeds
};

// Builds the input as the driver reads it, low byte first, so the cases do not depend on the byte
// order of the machine running them.
std::vector<BYTE> Word(DWORD v) {
  std::vector<BYTE> bytes(4);
  StoreLe32(bytes.data(), v);
  return bytes;
}

// For rows that run on an untouched DeviceConfig; the loop calls settings without testing it, so a
// row may not leave it empty.
auto Defaults = [](DeviceConfig&) {};

TEST_F(DriverTest, PowerRequestsAreAnsweredAndJournaled) {
  // Each request is tried with good input, with a wrong size or value, and with an injected
  // failure. The flag key shifted up by 16 bits proves that the whole word is compared and not
  // just its lower half. The two flags must also refuse each other's key where a row swaps them,
  // as in "os update mode with the flag key".
  const PowerCase cases[] = {
      {"set os update mode",
       Defaults,
       kPwrSetOsUpdateMode,
       Word(OS_UPDATE_MODE_KEY),
       0,
       ERROR_SUCCESS,
       "power os_update_mode " + Hex(OS_UPDATE_MODE_KEY),
       {}},
      {"clear os update mode",
       Defaults,
       kPwrSetOsUpdateMode,
       Word(0),
       0,
       ERROR_SUCCESS,
       "power os_update_mode 0x0",
       {}},
      {"os update mode with another value",
       Defaults,
       kPwrSetOsUpdateMode,
       Word(0x1234),
       0,
       ERROR_INVALID_PARAMETER,
       "power os_update_mode 0x1234 fail",
       {}},
      {"os update mode with the flag key",
       Defaults,
       kPwrSetOsUpdateMode,
       Word(DRIVER_FLAG_KEY),
       0,
       ERROR_INVALID_PARAMETER,
       "power os_update_mode " + Hex(DRIVER_FLAG_KEY) + " fail",
       {}},
      {"os update mode failing",
       [](DeviceConfig& c) { c.powerFail = {"set_os_update_mode"}; },
       kPwrSetOsUpdateMode,
       Word(OS_UPDATE_MODE_KEY),
       0,
       kInjectedFailure,
       "power os_update_mode " + Hex(OS_UPDATE_MODE_KEY) + " fail",
       {}},
      {"os update mode with 2 bytes",
       Defaults,
       kPwrSetOsUpdateMode,
       {0x3c, 0xc3},
       0,
       ERROR_INVALID_PARAMETER,
       "power os_update_mode fail",
       {}},
      {"os update mode with an output",
       Defaults,
       kPwrSetOsUpdateMode,
       Word(0),
       4,
       ERROR_INVALID_PARAMETER,
       "power os_update_mode fail",
       {}},

      {"app execute key",
       Defaults,
       kPwrSetAppExecuteFlag,
       Word(DRIVER_FLAG_KEY),
       0,
       ERROR_SUCCESS,
       "power app_execute " + Hex(DRIVER_FLAG_KEY),
       {}},
      {"app execute 0", Defaults, kPwrSetAppExecuteFlag, Word(0), 0, ERROR_SUCCESS, "power app_execute 0x0", {}},
      {"app execute other value",
       Defaults,
       kPwrSetAppExecuteFlag,
       Word(1),
       0,
       ERROR_INVALID_PARAMETER,
       "power app_execute 0x1 fail",
       {}},
      {"app execute key in the upper half",
       Defaults,
       kPwrSetAppExecuteFlag,
       Word(DRIVER_FLAG_KEY << 16),
       0,
       ERROR_INVALID_PARAMETER,
       "power app_execute " + Hex(DRIVER_FLAG_KEY << 16) + " fail",
       {}},
      {"app execute failing",
       [](DeviceConfig& c) { c.powerFail = {"app_execute"}; },
       kPwrSetAppExecuteFlag,
       Word(DRIVER_FLAG_KEY),
       0,
       kInjectedFailure,
       "power app_execute " + Hex(DRIVER_FLAG_KEY) + " fail",
       {}},
      {"app execute without input",
       Defaults,
       kPwrSetAppExecuteFlag,
       {},
       0,
       ERROR_INVALID_PARAMETER,
       "power app_execute fail",
       {}},

      {"boot key",
       [](DeviceConfig& c) { c.powerBootKey = 0x10; },
       kPwrGetBootKeyStatus,
       {},
       1,
       ERROR_SUCCESS,
       "power boot_key 0x10",
       {0x10}},
      {"boot key default", Defaults, kPwrGetBootKeyStatus, {}, 1, ERROR_SUCCESS, "power boot_key 0x0", {0}},
      {"boot key into 4 bytes",
       Defaults,
       kPwrGetBootKeyStatus,
       {},
       4,
       ERROR_INVALID_PARAMETER,
       "power boot_key fail",
       {}},
      {"boot key with an input",
       Defaults,
       kPwrGetBootKeyStatus,
       Word(0),
       1,
       ERROR_INVALID_PARAMETER,
       "power boot_key fail",
       {}},
      {"boot key failing",
       [](DeviceConfig& c) { c.powerFail = {"boot_key"}; },
       kPwrGetBootKeyStatus,
       {},
       1,
       kInjectedFailure,
       "power boot_key fail",
       {}},

      {"serial number",
       [](DeviceConfig& c) { c.powerSerial = 0xFFFFFFFF; },
       kPwrGetSerialNumber,
       {},
       4,
       ERROR_SUCCESS,
       "power get_sn 0xffffffff",
       {0xff, 0xff, 0xff, 0xff}},
      {"serial number little-endian",
       [](DeviceConfig& c) { c.powerSerial = 0x01020304; },
       kPwrGetSerialNumber,
       {},
       4,
       ERROR_SUCCESS,
       "power get_sn 0x1020304",
       {4, 3, 2, 1}},
      {"serial number into 1 byte",
       Defaults,
       kPwrGetSerialNumber,
       {},
       1,
       ERROR_INVALID_PARAMETER,
       "power get_sn fail",
       {}},
      {"serial number failing",
       [](DeviceConfig& c) { c.powerFail = {"get_sn"}; },
       kPwrGetSerialNumber,
       {},
       4,
       kInjectedFailure,
       "power get_sn fail",
       {}},

      {"reboot returning",
       [](DeviceConfig& c) { c.powerRebootExits = false; },
       kPwrReboot,
       Word(1),
       0,
       ERROR_SUCCESS,
       "power reboot",
       {}},
      {"reboot with value 0", Defaults, kPwrReboot, Word(0), 0, ERROR_INVALID_PARAMETER, "power reboot fail", {}},
      {"reboot failing",
       [](DeviceConfig& c) { c.powerFail = {"reboot"}; },
       kPwrReboot,
       Word(1),
       0,
       kInjectedFailure,
       "power reboot fail",
       {}},

      {"unknown request", Defaults, 0x999, {}, 0, ERROR_NOT_SUPPORTED, "power request 0x999 fail", {}},
  };
  for (const PowerCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The fixture lives through the whole loop; without this the lines of earlier cases would
    // still be in the list compared below.
    journal_.clear();
    DeviceConfig config;
    tc.settings(config);
    int restarts = 0;
    // Without a state argument, so the flags are held in memory and no case leaves a file behind.
    auto driver = std::make_shared<PowerDriver>(config, [&] { ++restarts; });
    // Four guard bytes follow the part the driver is told about. For outSize 1 the vector has 5
    // bytes, and the last four must still be 0xEE at the end.
    std::vector<BYTE> in = tc.in, out(tc.outSize + 4, 0xEE);
    // A start value no case expects, so both a count of 0 and a real count prove that the call
    // wrote it.
    DWORD returned = 0xDEAD;
    // Empty input goes in as a null pointer with size 0, and so does a missing output; the drivers
    // test the pointer as well as the size.
    DWORD error = Send(*driver, tc.code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                       tc.outSize ? out.data() : nullptr, tc.outSize, &returned);
    EXPECT_EQ(error, tc.expectedError);
    // Compares the whole list: a request that journals twice, or not at all, fails as surely as
    // one with the wrong text.
    EXPECT_EQ(journal_, std::vector<std::string>{tc.expectedJournal});
    // Holds for the successful reboot too, since that row turns powerRebootExits off; the refused
    // ones return before the callback.
    EXPECT_EQ(restarts, 0);
    if (error == ERROR_SUCCESS) {
      // Requests without an answer have an empty expectedOut, so they must report 0 bytes and the
      // comparison below covers an empty range.
      EXPECT_EQ(returned, tc.expectedOut.size());
      EXPECT_EQ(std::vector<BYTE>(out.begin(), out.begin() + static_cast<long>(tc.expectedOut.size())), tc.expectedOut);
    } else {
      // The session clears the count before passing the request on, so a refused request may not
      // leave 0xDEAD here.
      EXPECT_EQ(returned, 0u);
    }
    // never a byte past the output buffer
    EXPECT_EQ(std::vector<BYTE>(out.end() - 4, out.end()), std::vector<BYTE>(4, 0xEE));
  }
}

TEST_F(DriverTest, PowerKeepsTheModeAndTheExecuteValue) {
  // Neither a restart callback nor a state object, so what is read back can only come from the
  // driver's own members. Each Send opens a new session, which shows that the values outlive the
  // one that set them.
  auto driver = std::make_shared<PowerDriver>(DeviceConfig{}, nullptr);
  DWORD v = OS_UPDATE_MODE_KEY;
  ASSERT_EQ(Send(*driver, kPwrSetOsUpdateMode, &v, 4, nullptr, 0), ERROR_SUCCESS);
  v = DRIVER_FLAG_KEY;
  ASSERT_EQ(Send(*driver, kPwrSetAppExecuteFlag, &v, 4, nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(driver->OsUpdateMode(), OS_UPDATE_MODE_KEY);
  EXPECT_EQ(driver->AppExecuteValue(), DRIVER_FLAG_KEY);
  v = 7;  // refused: the kept values stay
  EXPECT_EQ(Send(*driver, kPwrSetOsUpdateMode, &v, 4, nullptr, 0), ERROR_INVALID_PARAMETER);
  // The value 7 is turned down before the assignment, so the key set earlier must still be there.
  EXPECT_EQ(driver->OsUpdateMode(), OS_UPDATE_MODE_KEY);
  // Zero is the one value besides the key that is accepted, and it clears the mode.
  v = 0;
  ASSERT_EQ(Send(*driver, kPwrSetOsUpdateMode, &v, 4, nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(driver->OsUpdateMode(), 0u);
}

TEST_F(DriverTest, RebootRestartsAfterJournalingIt) {
  std::vector<std::string> journalAtRestart;
  // Copies the journal at the moment of the restart. If the driver restarted first and journaled
  // afterwards, the copy would be empty although the final journal looked right.
  auto driver = std::make_shared<PowerDriver>(DeviceConfig{}, [&] { journalAtRestart = journal_; });
  DWORD one = 1;
  // Unlike a real restart this callback returns, so the driver goes on to report success.
  EXPECT_EQ(Send(*driver, kPwrReboot, &one, 4, nullptr, 0), ERROR_SUCCESS);
  EXPECT_EQ(journalAtRestart, std::vector<std::string>{"power reboot"});
}

TEST_F(DriverTest, SessionOutlivesItsDriversRegistration) {
  auto driver = std::make_shared<HkpDriver>(DeviceConfig{});
  DWORD error = 0;
  auto session = driver->Open(GENERIC_READ | GENERIC_WRITE, 0, error);
  // Drops the test's own reference, leaving the session as the last owner. Were the session to
  // hold a plain pointer, the request below would use a destroyed driver.
  driver.reset();
  DWORD v = 9;
  EXPECT_EQ(session->IoControl(kHkpResetControl, &v, 4, nullptr, 0, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(journal_, std::vector<std::string>{"hkp reset 0x9"});
}

// Like PowerCase but with a plain fail list and no output fields, as these requests answer no
// bytes.
struct HkpCase {
  const char* name;
  std::vector<std::string> fail;
  DWORD code;
  std::vector<BYTE> in;
  DWORD expectedError;
  std::string expectedJournal;
};

TEST_F(DriverTest, HkpRequestsAreJournaled) {
  // The rows with "power" in the fail list show that a failure is matched by name: power control
  // fails, while reset still answers until it is listed itself. Eight bytes are refused although a
  // word could be read from them, and that line carries no value.
  const HkpCase cases[] = {
      {"power control", {}, kHkpPowerControl, Word(0x901), ERROR_SUCCESS, "hkp power 0x901"},
      {"reset control", {}, kHkpResetControl, Word(9), ERROR_SUCCESS, "hkp reset 0x9"},
      {"power failing", {"power"}, kHkpPowerControl, Word(0x901), kInjectedFailure, "hkp power 0x901 fail"},
      {"reset failing", {"power", "reset"}, kHkpResetControl, Word(9), kInjectedFailure, "hkp reset 0x9 fail"},
      {"reset answers while power fails", {"power"}, kHkpResetControl, Word(9), ERROR_SUCCESS, "hkp reset 0x9"},
      {"power with 8 bytes", {}, kHkpPowerControl, std::vector<BYTE>(8, 1), ERROR_INVALID_PARAMETER, "hkp power fail"},
      {"reset without input", {}, kHkpResetControl, {}, ERROR_INVALID_PARAMETER, "hkp reset fail"},
      {"unknown request", {}, 0x4E50, Word(1), ERROR_NOT_SUPPORTED, "hkp request 0x4e50 fail"},
  };
  for (const HkpCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    journal_.clear();
    DeviceConfig config;
    // An empty list injects nothing, so those rows see only the driver's own checks.
    config.hkpFail = tc.fail;
    auto driver = std::make_shared<HkpDriver>(config);
    std::vector<BYTE> in = tc.in;
    EXPECT_EQ(Send(*driver, tc.code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()), nullptr, 0),
              tc.expectedError);
    EXPECT_EQ(journal_, std::vector<std::string>{tc.expectedJournal});
  }
}

TEST_F(DriverTest, BrailleJournalsEachRowInHex) {
  auto driver = std::make_shared<BrailleDriver>();
  // 42 %: the word, the number sign, the digits 4 and 2, then the percent cells.
  BYTE row[33] = {0x8E, 0x4E, 0x4A, 0xCC, 0x4E, 0x48, 0x86, 0x86, 0x00, 0xE2, 0xC8, 0x0C, 0x80, 0x44, 0x8E};
  // Marks the last cell of a full row, so a driver that stopped early would lose the "ff". The
  // array has one element more than a row, which lets the 33-byte request below point at real
  // memory.
  row[31] = 0xFF;
  EXPECT_EQ(Send(*driver, kBrlWriteCells, row, 32, nullptr, 0), ERROR_SUCCESS);
  // One cell too few, one too many and a null pointer: each is refused as a whole and leaves a
  // bare "brl fail".
  EXPECT_EQ(Send(*driver, kBrlWriteCells, row, 31, nullptr, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Send(*driver, kBrlWriteCells, row, 33, nullptr, 0), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Send(*driver, kBrlWriteCells, nullptr, 32, nullptr, 0), ERROR_INVALID_PARAMETER);
  // The row itself is valid here, so only the unknown code can be the reason for the refusal.
  EXPECT_EQ(Send(*driver, 5, row, 32, nullptr, 0), ERROR_NOT_SUPPORTED);
  // The 15 listed cells give 30 digits, cells 15 to 30 are zero and give 32 more, and cell 31
  // gives "ff": 64 digits for 32 cells.
  EXPECT_EQ(journal_, (std::vector<std::string>{
                          "brl 8e4e4acc4e48868600e2c80c80448e" + std::string(32, '0') + "ff",
                          "brl fail",
                          "brl fail",
                          "brl fail",
                          "brl request 0x5 fail",
                      }));
}

}  // namespace
}  // namespace device
