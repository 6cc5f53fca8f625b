/*
 * Exercises the life of a device folder with GoogleTest: InitDevice makes it, OpenDevice loads it,
 * and CloseDevice, a reboot request or a power loss ends the run. The tests drive the device
 * through emulated Windows calls, then read journal.log, trace.log and the fs tree from disk, so
 * they judge what a run leaves behind. The loaded device and the platform are process-wide state,
 * so one fixture resets the platform around each test and closes whatever is still open. The other
 * fixture covers only the making of the folder and never opens a device.
 */
#include "device_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "device_drivers.h"
#include "byte_order.h"
#include "device_runtime.h"
#include "test_support.h"

namespace device {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileBytes;
using testsupport::ReadLines;
using testsupport::SnapshotTree;

// Gives each test a new 16-block device that is made but not yet opened, so a test can still
// change device.conf before calling Open.
class DeviceRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::ResetPlatform();
    std::string error;
    ASSERT_TRUE(InitDevice(root(), 16, false, error)) << error;
  }
  // Also runs after tests that closed the device themselves or never opened one, so CloseDevice
  // has to accept having nothing loaded. Tests that end with an open device rely on this call.
  void TearDown() override {
    CloseDevice(0);
    host::ResetPlatform();
  }
  const fs::path& root() const { return dir_.path(); }
  // The settings replaced wholesale (the default file already names every key);
  // the chip keeps the size of the image that InitDevice made.
  void SetSettings(const std::string& lines) {
    // The size comes last and must stay 16: nand.img was made with 16 * 64 sectors of 2056 bytes,
    // 2105344 in all, and the flash driver refuses an image whose length does not match
    // nand.blocks. The text passed in must end with a newline, or its last setting would run into
    // this one.
    testsupport::WriteFileBytes(root() / "device.conf", lines + "nand.blocks = 16\n");
  }
  // A failed ASSERT here leaves only this helper; the calling test is marked as failed but goes on
  // with its next line.
  void Open(RunOptions options = {}) {
    std::string error;
    ASSERT_TRUE(OpenDevice(root(), options, error)) << error;
  }
  std::vector<std::string> Journal() const { return ReadLines(root() / "journal.log"); }

  // As a member of the fixture, the folder outlives TearDown, so the device is closed before its
  // directory object is destroyed.
  testsupport::TempDir dir_;
};

TEST_F(DeviceRootTest, JournalsBootAndExitAndWritesEveryLineAtOnce) {
  Open();
  EXPECT_EQ(Journal(), std::vector<std::string>{"boot"});
  host::Journal("sound \\windows\\success.wav");
  // on disk already, while the device is still loaded
  EXPECT_EQ(ReadFileBytes(root() / "journal.log"), "boot\nsound \\windows\\success.wav\n");
  // The exit code passed in ends up in the journal, here as "exit 7"; an odd value shows that it
  // is not a fixed text.
  CloseDevice(7);
  Open();  // a second run appends
  CloseDevice(0);
  EXPECT_EQ(Journal(), (std::vector<std::string>{"boot", "sound \\windows\\success.wav", "exit 7", "boot", "exit 0"}));
}

TEST_F(DeviceRootTest, TraceKeepsTheTextExactlyAsPrinted) {
  Open();
  NKDbgPrintfW(u"VornShell Start \r\n");
  EXPECT_EQ(ReadFileBytes(root() / "trace.log"), "VornShell Start \r\n");
  // The format and its %s argument are UTF-16 while the file is compared as narrow text, so this
  // line covers the conversion of characters outside ASCII as well as the formatting.
  NKDbgPrintfW(u"%s → %d\r\n", u"Grüße", 5);
  CloseDevice(0);
  EXPECT_EQ(ReadFileBytes(root() / "trace.log"), "VornShell Start \r\nGrüße → 5\r\n");
}

TEST_F(DeviceRootTest, BadSettingsLeaveTheDeviceAsItWas) {
  SetSettings("power.serial = 1\nnand.blocks = abc\n");
  // Taken after the settings are written, so a difference later on can only come from OpenDevice.
  auto before = SnapshotTree(root());
  std::string error;
  EXPECT_FALSE(OpenDevice(root(), {}, error));
  EXPECT_EQ(error, (root() / "device.conf").string() + ":2: nand.blocks: 'abc' is not a number");
  EXPECT_EQ(SnapshotTree(root()), before);
  EXPECT_FALSE(fs::exists(root() / "journal.log"));
}

TEST_F(DeviceRootTest, RefusesAFolderThatIsNoDevice) {
  std::string error;
  EXPECT_FALSE(OpenDevice(root() / "nowhere", {}, error));
  EXPECT_EQ(error, (root() / "nowhere").string() + ": no such device folder");

  fs::remove(root() / "device.conf");
  auto before = SnapshotTree(root());
  EXPECT_FALSE(OpenDevice(root(), {}, error));
  EXPECT_EQ(error, (root() / "device.conf").string() + ": cannot open (No such file or directory)");
  EXPECT_EQ(SnapshotTree(root()), before);

  // Puts the settings back first, so that the missing fs folder is the only reason left to refuse.
  SetSettings("");
  fs::remove_all(root() / "fs");
  before = SnapshotTree(root());
  EXPECT_FALSE(OpenDevice(root(), {}, error));
  EXPECT_EQ(error, (root() / "fs").string() + ": missing (the device's file system)");
  EXPECT_EQ(SnapshotTree(root()), before);
}

// Tells whether a driver is registered by trying to open its device name. The handle is closed at
// once, so the probe leaves nothing open when the device is closed.
bool Opens(const char16_t* name) {
  HANDLE h = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

TEST_F(DeviceRootTest, RegistersTheDriversThatAreThere) {
  // Pairs a settings text with the drivers that should then open. The empty row shows that a
  // driver whose key is absent counts as present, and the last row that two can be switched off
  // together.
  struct Case {
    const char* settings;
    bool pwr, hkp, brl;
  } cases[] = {
      {"", true, true, true},
      {"power.present = 0\n", false, true, true},
      {"hkp.present = 0\n", true, false, true},
      {"brl.present = 0\npower.present = 0\n", false, true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.settings);
    SetSettings(c.settings);
    Open();
    EXPECT_EQ(Opens(u"PWR1:"), c.pwr);
    EXPECT_EQ(Opens(u"HKP1:"), c.hkp);
    EXPECT_EQ(Opens(u"BRL1:"), c.brl);
    CloseDevice(0);
    // Each row starts from a reset platform, so a driver registered for one row cannot answer for
    // the next.
    host::ResetPlatform();
  }
}

TEST_F(DeviceRootTest, DriversAnswerWithTheDevicesSettings) {
  SetSettings("power.boot_key = 0x10\npower.serial = 0x2a\nhkp.fail = reset\n");
  Open();
  EXPECT_EQ(LoadedConfig().powerSerial, 0x2au);
  HANDLE h = CreateFileW(u"PWR1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BYTE key = 0;
  DWORD returned = 0;
  // The boot key comes back as a single byte, hence the output size of 1.
  EXPECT_TRUE(DeviceIoControl(h, kPwrGetBootKeyStatus, nullptr, 0, &key, 1, &returned, nullptr));
  EXPECT_EQ(key, 0x10);
  CloseHandle(h);
  h = CreateFileW(u"HKP1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD nine = 9;
  EXPECT_FALSE(DeviceIoControl(h, kHkpResetControl, &nine, 4, nullptr, 0, nullptr, nullptr));
  // Read before CloseHandle, which could change the last error.
  EXPECT_EQ(GetLastError(), kInjectedFailure);
  CloseHandle(h);
  CloseDevice(0);
  // An injected failure is still journalled, with the value that was sent and "fail" after it.
  EXPECT_EQ(Journal(), (std::vector<std::string>{"boot", "power boot_key 0x10", "hkp reset 0x9 fail", "exit 0"}));
}

TEST_F(DeviceRootTest, ClockFollowsTheSettingOrTheRunOption) {
  SetSettings("clock = virtual\n");
  Open();
  EXPECT_TRUE(host::ClockIsVirtual());
  CloseDevice(0);

  SetSettings("clock = real\n");
  Open();
  EXPECT_FALSE(host::ClockIsVirtual());
  CloseDevice(0);

  // device.conf still says clock = real here, so a virtual clock can only come from the run
  // option, which wins over the setting.
  RunOptions options;
  options.virtualClock = true;
  Open(options);
  EXPECT_TRUE(host::ClockIsVirtual());
}

TEST_F(DeviceRootTest, AppliesTheSettingsToThePlatform) {
  SetSettings("clock = virtual\n"
              "clock.start = 2026-03-04 05:06:07\n"
              "fs.mount_delay_ms.FlashDisk = 1500\n"
              "files.held = \\windows\\success.wav\n"
              "store.partitions = Part00:BINFS:0x55C0, Part01:FATFS:100\n");
  Open();
  SYSTEMTIME now{};
  GetLocalTime(&now);
  EXPECT_EQ(now.wYear, 2026);
  EXPECT_EQ(now.wMonth, 3);
  EXPECT_EQ(now.wDay, 4);
  EXPECT_EQ(now.wDayOfWeek, 3);  // a Wednesday
  EXPECT_EQ(now.wHour, 5);
  EXPECT_EQ(now.wMinute, 6);
  EXPECT_EQ(now.wSecond, 7);

  // The setting spells the folder FlashDisk and the lookup uses lower case, so names must match
  // whatever their case. Sleep moves the virtual clock by exactly the delay: the folder has to be
  // there at 1500 ms, not only after it.
  EXPECT_EQ(GetFileAttributesW(u"\\flashdisk"), INVALID_FILE_ATTRIBUTES);
  Sleep(1500);
  EXPECT_NE(GetFileAttributesW(u"\\flashdisk"), INVALID_FILE_ATTRIBUTES);

  // The open offers to share reading and still fails, because files.held makes the platform act as
  // if another program had the file open.
  HANDLE h = CreateFileW(u"\\windows\\success.wav", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

  HANDLE store = OpenStore(u"DSK1:");
  ASSERT_NE(store, INVALID_HANDLE_VALUE);
  PARTINFO part{};
  // The caller states the structure's size before the search fills it in.
  part.cbSize = sizeof part;
  HANDLE search = FindFirstPartition(store, &part);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(part.szPartitionName), u"Part00");
  // Partition sizes are accepted in hexadecimal and in decimal: 0x55C0 is 21952 sectors, and
  // Part01 is given as plain 100.
  EXPECT_EQ(part.snNumSectors, 0x55C0u);
  ASSERT_TRUE(FindNextPartition(search, &part));
  EXPECT_EQ(std::u16string(part.szFileSys), u"FATFS");
  FindClosePartition(search);
  CloseHandle(store);
  CloseDevice(0);
  host::ResetPlatform();

  SetSettings("store.present = 0\n");
  Open();
  EXPECT_EQ(OpenStore(u"DSK1:"), INVALID_HANDLE_VALUE);
}

TEST_F(DeviceRootTest, TraceGoesToStandardErrorOnlyWhenAsked) {
  RunOptions options;
  options.traceToStderr = true;
  // Opened before the capture begins, so the captured text holds only what is printed afterwards.
  Open(options);
  ::testing::internal::CaptureStderr();
  NKDbgPrintfW(u"[VornShell] BootKeyStat %d \r\n", 16);
  std::string err = ::testing::internal::GetCapturedStderr();
  CloseDevice(0);
  EXPECT_EQ(err, "[VornShell] BootKeyStat 16 \r\n");

  Open();
  ::testing::internal::CaptureStderr();
  NKDbgPrintfW(u"VornShell End \r\n");
  err = ::testing::internal::GetCapturedStderr();
  CloseDevice(0);
  EXPECT_EQ(err, "");
  // The trace file receives both lines: copying to standard error adds an output and does not
  // replace the file, and the second run appends.
  EXPECT_EQ(ReadFileBytes(root() / "trace.log"), "[VornShell] BootKeyStat 16 \r\nVornShell End \r\n");
}

using DeviceRootDeathTest = DeviceRootTest;

TEST_F(DeviceRootDeathTest, PowerLossEndsTheRunAtOnceKeepingTheJournal) {
  // EXPECT_EXIT runs the block in a child process, so the device is never open in the parent. The
  // parent can check the outcome only through the exit code and the files the child left on disk.
  EXPECT_EXIT(
      {
        Open();
        NKDbgPrintfW(u"before the cut\r\n");
        PowerLoss("nand power_cut 0x1f4");
      },
      ::testing::ExitedWithCode(kPowerLossExitCode), "");
  // There is no "exit" line: a power loss ends the process without passing through CloseDevice.
  EXPECT_EQ(Journal(), (std::vector<std::string>{"boot", "nand power_cut 0x1f4"}));
  EXPECT_EQ(ReadFileBytes(root() / "trace.log"), "before the cut\r\n");
}

// Fuzz targets cut the power many times in one process: the hook ends the
// run instead of the process, after the journal line.
TEST_F(DeviceRootTest, APowerLossHookEndsTheRunInsteadOfTheProcess) {
  struct Cut {};
  Open();
  // Throwing takes control out of PowerLoss before it can end the process. The journal check below
  // shows that the line was written before the hook ran.
  SetPowerLossHook([](const std::string&) { throw Cut{}; });
  EXPECT_THROW(PowerLoss("nand power_cut 0x2"), Cut);
  // The hook would otherwise outlive this test and throw a type that no other test catches.
  SetPowerLossHook(nullptr);
  CloseDevice(0);
  EXPECT_EQ(Journal(), (std::vector<std::string>{"boot", "nand power_cut 0x2", "exit 0"}));
}

TEST_F(DeviceRootDeathTest, RebootRequestRestartsWithExitCodeZero) {
  // If the reboot request returned, _exit(9) would end the child with a code other than the
  // expected 0, so the test also proves that the call does not come back.
  EXPECT_EXIT(
      {
        Open();
        HANDLE h = CreateFileW(u"PWR1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD one = 1;
        DeviceIoControl(h, kPwrReboot, &one, 4, nullptr, 0, nullptr, nullptr);
        _exit(9);  // not reached
      },
      ::testing::ExitedWithCode(0), "");
  // Unlike a power loss, a reboot closes the run properly and journals "exit 0".
  EXPECT_EQ(Journal(), (std::vector<std::string>{"boot", "power reboot", "exit 0"}));
}

TEST_F(DeviceRootDeathTest, FileSystemPowerCutComesRightAfterTheNthWrite) {
  SetSettings("fs.power_cut_after_writes = 2\n");
  EXPECT_EXIT(
      {
        Open();
        HANDLE h = CreateFileW(u"\\flashdisk\\log.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        WriteFile(h, "one ", 4, &written, nullptr);
        WriteFile(h, "two ", 4, &written, nullptr);
        WriteFile(h, "three", 5, &written, nullptr);
        _exit(9);  // not reached
      },
      ::testing::ExitedWithCode(kPowerLossExitCode), "");
  EXPECT_EQ(Journal(), (std::vector<std::string>{"boot", "fs power_cut 0x2 write 2"}));
  // The cut falls after the second write has reached the file and before the third begins, leaving
  // the 8 bytes "one two " and nothing of "three".
  EXPECT_EQ(ReadFileBytes(root() / "fs/flashdisk/log.txt"), "one two ");
}

TEST_F(DeviceRootTest, RebootRequestReturnsWhenTheSettingsSaySo) {
  SetSettings("power.reboot = return\n");
  Open();
  HANDLE h = CreateFileW(u"PWR1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD one = 1;
  EXPECT_TRUE(DeviceIoControl(h, kPwrReboot, &one, 4, nullptr, 0, nullptr, nullptr));
  CloseHandle(h);
  CloseDevice(0);
  // The same journal as for a restarting reboot, but here "exit 0" comes from the test's own
  // CloseDevice, since the request returned.
  EXPECT_EQ(Journal(), (std::vector<std::string>{"boot", "power reboot", "exit 0"}));
}

// ------------------------------------------------------------------ init

class InitDeviceTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  // A path inside the temporary folder that does not exist at first, so InitDevice has to create
  // the folder itself.
  fs::path target() const { return dir_.path() / "dev"; }
};

TEST_F(InitDeviceTest, MakesAFreshDevice) {
  std::string error;
  ASSERT_TRUE(InitDevice(target(), 64, false, error)) << error;
  auto tree = SnapshotTree(target());
  tree.erase("nand.img");  // the flash's own business
  std::vector<std::string> names;
  for (auto& [name, content] : tree) names.push_back(name);
  // The full list also shows what must be absent: making a device does not boot it, so there is no
  // journal.log or trace.log yet.
  EXPECT_EQ(names,
            (std::vector<std::string>{"device.conf", "fs", "fs/NAND", "fs/NAND/APPS", "fs/NAND/APPS/MelTask.exe",
                                      "fs/flashdisk", "fs/windows", "fs/windows/Q7T5KFunctionTest.exe",
                                      "fs/windows/firmware.wav", "fs/windows/reboot.wav", "fs/windows/success.wav",
                                      "fs/windows/update_start.wav", "fs/windows/updatefail.wav"}));
  EXPECT_EQ(tree["device.conf"], DefaultDeviceConfigText(64));
  for (const char* wave : {"firmware", "reboot", "success", "update_start", "updatefail"}) {
    const std::string& w = tree[std::string("fs/windows/") + wave + ".wav"];
    SCOPED_TRACE(wave);
    // The checks below read fixed offsets up to byte 43, so a shorter file has to stop the test
    // here.
    ASSERT_GE(w.size(), 44u);
    EXPECT_EQ(w.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own 8-byte header and the data size leaves out all 44 header
    // bytes. A file with 100 bytes of sound is 144 bytes long and must say 136 here and 100 at
    // offset 40.
    EXPECT_EQ(LoadLe32(w.data() + 4), w.size() - 8);
    EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(w.substr(36, 4), "data");
    EXPECT_EQ(LoadLe32(w.data() + 40), w.size() - 44);
  }
}

TEST_F(InitDeviceTest, RefusesToReplaceADeviceWithoutForce) {
  std::string error;
  ASSERT_TRUE(InitDevice(target(), 64, false, error)) << error;
  // Makes the device differ from a new one in its settings, journal and files, and adds a file
  // that is not part of a device, so that both the refusal and the forced replacement have
  // something to show.
  testsupport::WriteFileBytes(target() / "device.conf", "power.serial = 5\n");
  testsupport::WriteFileBytes(target() / "journal.log", "boot\nexit 0\n");
  testsupport::WriteFileBytes(target() / "fs/flashdisk/Q7M3R-Update/Q7nk_1.bin", "image");
  testsupport::WriteFileBytes(target() / "notes.txt", "mine");
  auto before = SnapshotTree(target());
  EXPECT_FALSE(InitDevice(target(), 64, false, error));
  EXPECT_EQ(error, target().string() + ": already holds a device (use --force to replace it)");
  EXPECT_EQ(SnapshotTree(target()), before);

  // A different chip size proves that the settings were written anew and not kept.
  ASSERT_TRUE(InitDevice(target(), 128, true, error)) << error;
  auto after = SnapshotTree(target());
  EXPECT_EQ(after["device.conf"], DefaultDeviceConfigText(128));
  EXPECT_EQ(after.count("journal.log"), 0u);
  EXPECT_EQ(after.count("fs/flashdisk/Q7M3R-Update"), 0u);
  EXPECT_EQ(after["notes.txt"], "mine");  // not the device's
  for (auto& [name, content] : after) EXPECT_EQ(name.find(".vornsim"), std::string::npos) << name;
}

TEST_F(InitDeviceTest, RefusesAFolderHoldingSomethingElse) {
  testsupport::WriteFileBytes(target() / "photo.jpg", "jpeg");
  std::string error;
  EXPECT_FALSE(InitDevice(target(), 64, false, error));
  EXPECT_EQ(error, target().string() + ": is not empty (use --force to make a device in it anyway)");
  // The refusal comes before anything is created: the photo is still the only entry.
  EXPECT_EQ(SnapshotTree(target()).size(), 1u);
  ASSERT_TRUE(InitDevice(target(), 64, true, error)) << error;
  EXPECT_TRUE(fs::exists(target() / "device.conf"));
  EXPECT_TRUE(fs::exists(target() / "photo.jpg"));

  // Force allows a folder with other contents, but it does not turn a plain file into a folder.
  testsupport::WriteFileBytes(dir_.path() / "plain", "x");
  EXPECT_FALSE(InitDevice(dir_.path() / "plain", 64, true, error));
  EXPECT_EQ(error, (dir_.path() / "plain").string() + ": exists and is not a folder");
}

TEST_F(InitDeviceTest, RefusesAChipSizeOutsideTheRange) {
  std::string error;
  // 6 and 65537 are the nearest values outside the range. The limits belong to InitDevice: the
  // flash driver's own check accepts from 1 up to 2^26 blocks.
  EXPECT_FALSE(InitDevice(target(), 6, false, error));
  EXPECT_EQ(error, "a chip of 6 blocks is outside 7..65536");
  EXPECT_FALSE(InitDevice(target(), 65537, false, error));
  // The size is checked before the folder is created, so a refused call leaves no trace.
  EXPECT_FALSE(fs::exists(target()));
}

}  // namespace
}  // namespace device
