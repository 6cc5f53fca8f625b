// Whole-program scenarios: vornshell booting a device made by vornsim init,
// read back through the device's journal and trace.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "device_folder.h"
#include "test_support.h"
#include "vorn_build_settings.h"

namespace {

using namespace testsupport::scenario;

// Each test starts on a device folder that SetUp has just made, runs the built programs on it as
// separate processes, and judges them by exit code, error output and the files left in the folder.
// No state is carried from one test to the next by the fixture itself.
class FreshDeviceTest : public testsupport::DeviceFolderTest {
 protected:
  void SetUp() override { MakeDevice(); }
  int Boot(std::string* err = nullptr) {
    return RunProgram({BuiltProgram("vornshell"), "--device", device().string()}, nullptr, err);
  }
  // Rewrites the whole file with the line added last. The settings test counts on this when it
  // works out the line number an error must name.
  void AppendSetting(const std::string& line) {
    testsupport::WriteFileBytes(device() / "device.conf", ReadFileBytes(device() / "device.conf") + line + "\n");
  }
};

TEST_F(FreshDeviceTest, BootsAndStartsTheProductApplication) {
  std::string err;
  ASSERT_EQ(Boot(&err), 0) << err;

  std::string trace = ReadFileBytes(device() / "trace.log");
  EXPECT_TRUE(std::regex_search(trace, std::regex("^VornShell Start \\d\\d:\\d\\d:\\d\\d \r\n"))) << trace;
  // Guards the substr below: with fewer than 16 bytes the unsigned subtraction would wrap and
  // substr would throw. 16 is the length of the end marker, its space, CR and LF included.
  ASSERT_GE(trace.size(), 16u);
  EXPECT_EQ(trace.substr(trace.size() - 16), "VornShell End \r\n");

  char appExecute[32];
  std::snprintf(appExecute, sizeof appExecute, "power app_execute 0x%x", unsigned{DRIVER_FLAG_KEY});
  // The whole journal is compared, so an extra or reordered row fails just like a missing one.
  EXPECT_EQ(ReadLines(device() / "journal.log"),
            (std::vector<std::string>{"boot", "power os_update_mode 0x0", "power boot_key 0x0",
                                      "process \\NAND\\APPS\\MelTask.exe", appExecute, "power get_sn 0x0", "exit 0"}));
}

TEST_F(FreshDeviceTest, EveryBootAppendsToTheJournalAndTrace) {
  ASSERT_EQ(Boot(), 0);
  ASSERT_EQ(Boot(), 0);
  auto journal = ReadLines(device() / "journal.log");
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "boot"), 2);
  std::string trace = ReadFileBytes(device() / "trace.log");
  size_t first = trace.find("VornShell End \r\n");
  ASSERT_NE(first, std::string::npos);
  // Searching from first + 1 skips the marker already found, so only a second boot's marker can
  // match.
  EXPECT_NE(trace.find("VornShell End \r\n", first + 1), std::string::npos);
}

TEST_F(FreshDeviceTest, BadSettingsStopBothProgramsBeforeAnythingRuns) {
  struct Case {
    const char* name;
    const char* appended;  // nullptr: the settings file is removed
    std::string message;   // after "<file>:"
  };
  const std::string file = (device() / "device.conf").string();
  const std::string original = ReadFileBytes(device() / "device.conf");
  const int lines = static_cast<int>(ReadLines(device() / "device.conf").size());
  for (const Case& c :
       {Case{"unknown key", "nand.colour = blue", std::to_string(lines + 1) + ": nand.colour: unknown key"},
        Case{"bad number", "power.serial = 12z", std::to_string(lines + 1) + ": power.serial: "},
        Case{"missing file", nullptr, ""}}) {
    SCOPED_TRACE(c.name);
    // Restores the good file first, so no case sees the previous one's bad line.
    testsupport::WriteFileBytes(device() / "device.conf", original);
    if (c.appended)
      AppendSetting(c.appended);
    else
      fs::remove(device() / "device.conf");
    // Taken after the settings are spoiled, so a difference later can only come from the program
    // under test.
    auto before = SnapshotTree(device());
    for (const char* program : {"vornshell", "vornsim"}) {
      std::vector<std::string> args = {BuiltProgram(program)};
      if (std::string(program) == "vornsim")
        args.push_back("boot");
      else
        args.push_back("--device");
      args.push_back(device().string());
      std::string err;
      EXPECT_EQ(RunProgram(args, nullptr, &err), 2) << program;
      EXPECT_NE(err.find(file + ":" + c.message), std::string::npos) << program << ": " << err;
      EXPECT_EQ(SnapshotTree(device()), before) << program;
    }
  }
}

}  // namespace
