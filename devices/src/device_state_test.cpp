/*
 * Pins the device.state text format and shows that the power driver keeps its mode in that file.
 * The first test sends values through DeviceStateText and ParseDeviceState and compares whole
 * error strings, so a reworded message fails it. The second works on a real file: one driver
 * writes it, LoadDeviceState reads it, and a second driver starts from what was loaded.
 */
#include "device_state.h"

#include <gtest/gtest.h>

#include "device_drivers.h"
#include "test_support.h"
#include "vorn_build_settings.h"

namespace {

using device::DeviceStateValues;

TEST(DeviceState, TextReadsBackAndEveryErrorNamesTheLineAndTheKey) {
  DeviceStateValues values;
  values.osUpdateMode = 0x5AA5C33C;
  // The gap in the middle would show up if a name were written or read at the wrong index.
  values.interruptedWrites = {true, false, true};
  DeviceStateValues back;
  std::string error;
  ASSERT_TRUE(device::ParseDeviceState(device::DeviceStateText(values), "s", back, error)) << error;
  EXPECT_EQ(back, values);
  ASSERT_TRUE(device::ParseDeviceState(device::DeviceStateText({}), "s", back, error)) << error;
  EXPECT_EQ(back, DeviceStateValues{});

  // The cases sit on the edges: 4294967295 is the largest 32-bit value and 4294967296 is refused.
  // Blank lines count towards the line number, and a trailing comma or a capitalised name is
  // refused.
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"", nullptr},
      {"# nothing\n\n", nullptr},
      {"power.os_update_mode = 4294967295\r\nnand.interrupted_writes = nk ,toc", nullptr},
      {"power.os_update_mode = 0x1ffffffff", "/d/device.state:1: power.os_update_mode: not a 32-bit number"},
      {"power.os_update_mode = 4294967296", "/d/device.state:1: power.os_update_mode: not a 32-bit number"},
      {"power.os_update_mode =", "/d/device.state:1: power.os_update_mode: not a 32-bit number"},
      {"\nnand.interrupted_writes = nk,", "/d/device.state:2: nand.interrupted_writes: not a list of eboot, toc, nk"},
      {"nand.interrupted_writes = NK", "/d/device.state:1: nand.interrupted_writes: not a list of eboot, toc, nk"},
      {"power.os_update_mode = 1\npower.os_update_mode = 1", "/d/device.state:2: power.os_update_mode: set twice"},
      {"power.mode = 1", "/d/device.state:1: power.mode: unknown key"},
      {"just words", "/d/device.state:1: just words: not a 'key = value' line"},
  };
  for (auto& c : cases) {
    DeviceStateValues v;
    v.osUpdateMode = 7;
    std::string why;
    bool ok = device::ParseDeviceState(c.text, "/d/device.state", v, why);
    EXPECT_EQ(ok, c.error == nullptr) << c.text << ": " << why;
    if (c.error) {
      EXPECT_EQ(why, c.error) << c.text;
      EXPECT_EQ(v.osUpdateMode, 7u) << "left as it was";
    }
  }
}

TEST(DeviceState, ThePowerControllerKeepsTheOsUpdateModeAcrossARestart) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "device.state";
  DeviceStateValues loaded;
  std::string error;
  ASSERT_TRUE(device::LoadDeviceState(file, loaded, error)) << "absent: all clear";
  EXPECT_EQ(loaded, DeviceStateValues{});
  {
    // The inner scope ends this driver before the file is read again.
    auto driver = std::make_shared<device::PowerDriver>(device::DeviceConfig{}, nullptr,
                                                        std::make_shared<device::DeviceState>(file, loaded));
    DWORD mode = OS_UPDATE_MODE_KEY;
    ASSERT_EQ(driver->Request(device::kPwrSetOsUpdateMode, &mode, 4, nullptr, 0, nullptr), ERROR_SUCCESS);
  }
  ASSERT_TRUE(device::LoadDeviceState(file, loaded, error)) << error;
  EXPECT_EQ(loaded.osUpdateMode, OS_UPDATE_MODE_KEY);
  // No request is sent to this driver, so its mode can only come from the loaded values.
  auto restarted = std::make_shared<device::PowerDriver>(device::DeviceConfig{}, nullptr,
                                                         std::make_shared<device::DeviceState>(file, loaded));
  EXPECT_EQ(restarted->OsUpdateMode(), OS_UPDATE_MODE_KEY);

  testsupport::WriteFileBytes(file, "power.os_update_mode = x\n");
  EXPECT_FALSE(device::LoadDeviceState(file, loaded, error));
  EXPECT_EQ(error, file.string() + ":1: power.os_update_mode: not a 32-bit number");
}

}  // namespace
