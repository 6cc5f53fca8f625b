#include <algorithm>
#include <cstring>
#include <set>

#include "recording_driver.h"
#include "test_support.h"
#include "update_test_fixture.h"
#include "vorn_build_settings.h"
#include "vornshell.h"

namespace {

using testsupport::RecordingDriver;

// The request codes are literals here, so a shell that sends a different code fails the
// comparisons instead of changing both sides at once.
constexpr DWORD kSetOsUpdateMode = 0x415;
constexpr DWORD kReboot = 0x237;
constexpr DWORD kGetBootKey = 0x235;
constexpr DWORD kSetAppExecute = 0x305;
constexpr DWORD kGetSerial = 0x501;
constexpr DWORD kHkpPower = 0x4E4C;
constexpr DWORD kHkpReset = 0x4E54;

// Reads a request's input as one DWORD in the machine's byte order. Input of any other size than
// four bytes gives 0.
DWORD Word(const std::string& bytes) {
  DWORD v = 0;
  if (bytes.size() == 4) std::memcpy(&v, bytes.data(), 4);
  return v;
}

// A power driver with the answers a test asks for.
struct PowerAnswers {
  // 0x10 asks for the factory test; the tests use 0x00 and 0x11 as values that do not.
  BYTE bootKey = 0;
  DWORD serial = 0;
  // Request codes that are answered with ERROR_GEN_FAILURE. The driver still records such
  // requests, so they appear in Codes().
  std::set<DWORD> failing;
};

class BootSequenceTest : public testsupport::PlatformTest {
 protected:
  // Tests that loop over cases call this again after host::ResetPlatform, so it must clear
  // whatever an earlier boot left in the fixture. It leaves power_ and hkp_ alone: a test
  // registers them anew or resets them itself.
  void SetUp() override {
    PlatformTest::SetUp();
    journal_.clear();
    trace_.clear();
    answers_ = {};
    // This is a global of the shell and outlives a boot within the test process. A 0x10 left by
    // one test would otherwise still be there for a test whose boot key request fails.
    gbBootKeyStat = 0;
    MakeFolder("\\flashdisk");
    // Both programs exist by default; a test about a missing one removes it after SetUp.
    MakeFile("\\NAND\\APPS\\MelTask.exe");
    MakeFile("\\windows\\Q7T5KFunctionTest.exe");
  }

  void AddPower() {
    // The callback reads answers_ when a request arrives, not when the driver is registered, so a
    // test may set the answers after this call as long as it does so before the boot.
    power_ = RecordingDriver::Register(
        u"PWR1:", [this](DWORD code, const void*, DWORD, void* out, DWORD outSize, DWORD* returned) -> DWORD {
          // Checked before any output is written, so a failing request leaves the caller's buffer
          // untouched.
          if (answers_.failing.count(code)) return ERROR_GEN_FAILURE;
          // The boot key is a single byte, whereas the serial number below takes four. A buffer
          // that is too small gets no data, yet the request still succeeds.
          if (code == kGetBootKey && outSize >= 1) {
            *static_cast<BYTE*>(out) = answers_.bootKey;
            if (returned) *returned = 1;
          }
          if (code == kGetSerial && outSize >= 4) {
            std::memcpy(out, &answers_.serial, 4);
            if (returned) *returned = 4;
          }
          return ERROR_SUCCESS;
        });
  }

  // Unlike the power driver's answers, the set of failing codes is copied into the callback and
  // stays fixed once the driver is registered.
  void AddHkp(std::set<DWORD> failing = {}) {
    hkp_ = RecordingDriver::Register(u"HKP1:", [failing](DWORD code, const void*, DWORD, void*, DWORD, DWORD*) {
      return failing.count(code) ? DWORD{ERROR_GEN_FAILURE} : DWORD{ERROR_SUCCESS};
    });
  }

  // Runs one whole boot and keeps what it printed to stdout. That output is captured apart from
  // the debug trace because the HKP1: exchange reports there.
  int Boot() {
    ::testing::internal::CaptureStdout();
    int result = WinMain(nullptr, nullptr, nullptr, 0);
    // Text still in the stdio buffer is pushed out while the capture is on, so that it counts for
    // this boot.
    fflush(stdout);
    stdout_ = ::testing::internal::GetCapturedStdout();
    return result;
  }

  // The value sent with SET_APP_EXECUTE_FLAG, or -1 when none was sent.
  int64_t AppExecuteValue() const {
    // Needs AddPower first, since power_ is used without a check. The 64-bit result keeps "nothing
    // sent" (-1) apart from every DWORD, including a 0 that was sent and 0xFFFFFFFF.
    for (auto& r : power_->Requests())
      if (r.code == kSetAppExecute) return Word(r.input);
    return -1;
  }

  std::vector<std::string> Processes() const {
    std::vector<std::string> started;
    // The prefix "process " has eight characters, so substr(8) leaves the bare path. The programs
    // stay in the order in which they were started.
    for (auto& line : journal_)
      if (line.rfind("process ", 0) == 0) started.push_back(line.substr(8));
    return started;
  }

  bool TraceHas(const std::string& text) const { return trace_.find(text) != std::string::npos; }
  size_t TraceCount(const std::string& text) const {
    size_t n = 0;
    for (size_t at = trace_.find(text); at != std::string::npos; at = trace_.find(text, at + 1)) n++;
    return n;
  }

  PowerAnswers answers_;
  std::shared_ptr<RecordingDriver> power_;
  // Stays null unless AddHkp was called, which tells a test whether there is a recorder to look
  // at.
  std::shared_ptr<RecordingDriver> hkp_;
  std::string stdout_;
};

TEST_F(BootSequenceTest, NormalBootTracesEveryStepAndStartsTheProductApplication) {
  AddPower();
  AddHkp();
  answers_.serial = 1234;
  EXPECT_EQ(Boot(), 0);

  EXPECT_EQ(trace_, "VornShell Start 08:30:15 \r\n"
                    "[VornShell]IsExistImageFile ++ \r\n"
                    "Find flashdisk success \r\n"
                    "DirPath== \\flashdisk\\Q7M3R-Update \r\n"
                    "ERROR(2)- Cannot find Image Path \r\n"
                    "VornShell: +IsExistAPPS \r\n"
                    "VornShell: -IsExistAPPS FALSE\r\n"
                    "******** RemoveDirectory \\flashdisk\\Q7M3R-Update fail \r\n"
                    "[VornShell]CheckSystemInfo: CreateFile DSK1 fail \r\n"
                    "[VornShell] BootKeyStat 0 \r\n"
                    "Run Application 08:30:15 \r\n"
                    "[VORNSHELL] DeviceIoControl PWR PWR_IOCTL_GET_SN success. SN: 1234 \r\n"
                    "VornShell End \r\n");
  EXPECT_EQ(Processes(), std::vector<std::string>{"\\NAND\\APPS\\MelTask.exe"});
  // No update was found, so the mode is never switched on: the one SetOsUpdateMode request is the
  // clearing that WinMain does on the way to CheckBINFS. For the same reason there is no restart
  // request.
  EXPECT_EQ(power_->Codes(), (std::vector<DWORD>{kSetOsUpdateMode, kGetBootKey, kSetAppExecute, kGetSerial}));
  EXPECT_EQ(Word(power_->Requests()[0].input), 0u) << "the OS update mode is cleared on every boot";
  EXPECT_EQ(AppExecuteValue(), DRIVER_FLAG_KEY);
  EXPECT_EQ(power_->OpenSessions(), 0) << "every exchange closes the device";
  EXPECT_TRUE(hkp_->Requests().empty());
  // The first probe finds the product application, so none of the 100 ms waits is run.
  EXPECT_EQ(host::ClockElapsedMs(), 0u);
}

TEST_F(BootSequenceTest, FactoryTestBootStartsTheTestProgramAndEndsAtOnce) {
  AddPower();
  AddHkp();
  // 0x10 is the value WinMain compares with, and the trace shows it in decimal as 16.
  answers_.bootKey = 0x10;
  EXPECT_EQ(Boot(), 0);

  EXPECT_EQ(Processes(), std::vector<std::string>{"\\windows\\Q7T5KFunctionTest.exe"});
  ASSERT_EQ(hkp_->Codes(), (std::vector<DWORD>{kHkpPower, kHkpReset}));
  // The call SetHkpControl(9, 1) packs the device above the control value: 9 * 256 + 1 = 0x901.
  // The reset request that follows carries the device number alone.
  EXPECT_EQ(Word(hkp_->Requests()[0].input), 0x901u);
  EXPECT_EQ(Word(hkp_->Requests()[1].input), 9u);
  EXPECT_EQ(stdout_, "device = 9h, control = 1h\r\n");
  EXPECT_TRUE(TraceHas("[VornShell] BootKeyStat 16 \r\n[VornShell] Check and Run ProductShell \r\n"
                       "Run ProductShell 08:30:15 \r\n"));
  // WinMain returns as soon as RunExeFile succeeds, so neither the product application nor the
  // final report nor the end line is reached.
  EXPECT_FALSE(TraceHas("VornShell End")) << trace_;
  EXPECT_EQ(AppExecuteValue(), -1) << "no final report after the test program started";
}

// Boots that end as normal boots although the boot key asked for the test program.
TEST_F(BootSequenceTest, FactoryTestFallsBackToANormalBoot) {
  struct Case {
    const char* name;
    BYTE bootKey;
    bool factoryProgramPresent;
    bool expectCheckLine;
  };
  // 0x11 contains the bits of 0x10, but WinMain tests for equality, so that boot does not even
  // trace the check line. With the program missing, the line is traced and the search then fails.
  for (const Case& c : {Case{"key 0x11", 0x11, true, false}, Case{"key 0x00", 0x00, true, false},
                        Case{"test program missing", 0x10, false, true}}) {
    SCOPED_TRACE(c.name);
    host::ResetPlatform();
    // The order matters: SetUp has to come after the reset because it makes the files again, and
    // the drivers and the removal of the test program have to come after SetUp.
    SetUp();
    AddPower();
    AddHkp();
    answers_.bootKey = c.bootKey;
    if (!c.factoryProgramPresent) std::filesystem::remove(HostPath("\\windows\\Q7T5KFunctionTest.exe"));
    EXPECT_EQ(Boot(), 0);

    EXPECT_EQ(TraceHas("[VornShell] Check and Run ProductShell \r\n"), c.expectCheckLine);
    EXPECT_EQ(stdout_, "");
    // The HKP1: exchange takes place only once the test program has been found.
    EXPECT_TRUE(hkp_->Requests().empty());
    EXPECT_TRUE(TraceHas("VornShell End \r\n"));
    EXPECT_EQ(AppExecuteValue(), DRIVER_FLAG_KEY);
    EXPECT_EQ(Processes(), std::vector<std::string>{"\\NAND\\APPS\\MelTask.exe"});
    EXPECT_EQ(host::ClockElapsedMs(), 0u) << "the factory test probes do not wait";
  }
}

// The HKP1: exchange is only reported; the test program starts whatever it answers.
TEST_F(BootSequenceTest, HkpFailuresDoNotStopTheFactoryTest) {
  struct Case {
    const char* name;
    bool hkpPresent;
    std::set<DWORD> failing;
    const char* expectStdout;
    std::vector<DWORD> expectCodes;
  };
  // A driver that is absent gives no failure line, only the announcement. A failed power request
  // ends the exchange, so the reset request is not sent; a failed reset request comes after a
  // power request that went through.
  for (const Case& c : {Case{"absent", false, {}, "device = 9h, control = 1h\r\n", {}},
                        Case{"power request fails",
                             true,
                             {kHkpPower},
                             "device = 9h, control = 1h\r\ndeviceio POWER control fail\r\n",
                             {kHkpPower}},
                        Case{"reset request fails",
                             true,
                             {kHkpReset},
                             "device = 9h, control = 1h\r\ndeviceio RESET control fail\r\n",
                             {kHkpPower, kHkpReset}}}) {
    SCOPED_TRACE(c.name);
    host::ResetPlatform();
    SetUp();
    // Drops the recorder of the previous case, so that a case without the driver does not check
    // requests it never made.
    hkp_.reset();
    AddPower();
    if (c.hkpPresent) AddHkp(c.failing);
    answers_.bootKey = 0x10;
    Boot();
    EXPECT_EQ(stdout_, c.expectStdout);
    if (hkp_) {
      EXPECT_EQ(hkp_->Codes(), c.expectCodes);
    }
    EXPECT_EQ(Processes(), std::vector<std::string>{"\\windows\\Q7T5KFunctionTest.exe"});
  }
}

TEST_F(BootSequenceTest, FactoryTestProgramThatFailsToStartFallsBackToTheProductApplication) {
  AddPower();
  AddHkp();
  answers_.bootKey = 0x10;
  // A folder of that name is found by the directory probe but cannot be started.
  std::filesystem::remove(HostPath("\\windows\\Q7T5KFunctionTest.exe"));
  MakeFolder("\\windows\\Q7T5KFunctionTest.exe");
  Boot();
  // The first line is traced before the start is attempted, so on its own it does not prove that
  // the program ran.
  EXPECT_TRUE(TraceHas("Run ProductShell 08:30:15 \r\nRun ProductShell fail \r\n"));
  EXPECT_EQ(Processes(), std::vector<std::string>{"\\NAND\\APPS\\MelTask.exe"});
  EXPECT_TRUE(TraceHas("VornShell End \r\n"));
}

// Needs the host build: in the Windows build, SetMountDelay aborts the process for any delay other
// than 0.
TEST_F(BootSequenceTest, ProductApplicationAppearingLateIsFoundByALaterProbe) {
  AddPower();
  host::SetMountDelay(u"NAND", 1500);
  Boot();
  EXPECT_EQ(host::ClockElapsedMs(), 1500u) << "found by the 16th probe, after 15 waits of 100 ms";
  // The boot starts at 08:30:15 and 1.5 seconds pass in the waits; the trace shows whole seconds,
  // hence 16.
  EXPECT_TRUE(TraceHas("Run Application 08:30:16 \r\n"));
  EXPECT_EQ(AppExecuteValue(), DRIVER_FLAG_KEY);
}

TEST_F(BootSequenceTest, ProductApplicationNeverAppearing) {
  AddPower();
  std::filesystem::remove(HostPath("\\NAND\\APPS\\MelTask.exe"));
  Boot();
  EXPECT_EQ(host::ClockElapsedMs(), 2000u) << "20 probes, each followed by 100 ms";
  EXPECT_FALSE(TraceHas("Run Application"));
  // The report is sent even when no application was started. It then carries 0, which differs from
  // the -1 that AppExecuteValue gives when no report was sent.
  EXPECT_EQ(AppExecuteValue(), 0);
  EXPECT_TRUE(Processes().empty());
  EXPECT_TRUE(TraceHas("VornShell End \r\n"));
}

// power_ is null in this test, so AppExecuteValue and the recorded requests cannot be used; the
// trace has to show how far the boot came.
TEST_F(BootSequenceTest, PowerDriverAbsent) {
  AddHkp();
  Boot();
  EXPECT_EQ(TraceCount("[VORNSHELL] CreateFile PWR fail \r\n"), 3u)
      << "update mode, boot key and final report each say so; the restart says nothing";
  EXPECT_TRUE(TraceHas("[VornShell] BootKeyStat 0 \r\n"));
  EXPECT_TRUE(TraceHas("VornShell End \r\n"));
}

TEST_F(BootSequenceTest, FailingPowerRequestsAreReportedAndTheBootGoesOn) {
  AddPower();
  // The serial number request is left out of the set, which shows that a failed execute flag does
  // not keep SendFinalReport from making its second request.
  answers_.failing = {kSetOsUpdateMode, kGetBootKey, kSetAppExecute};
  answers_.bootKey = 0x10;  // never read: the request fails
  Boot();
  EXPECT_TRUE(TraceHas("[VORNSHELL] DeviceIoControl PWR SET_OS_UPDATE_MODE fail \r\n"));
  EXPECT_TRUE(TraceHas("[VORNSHELL] DeviceIoControl PWR PWR_IOCTL_GET_BOOT_KEY_STATUS fail \r\n"
                       "[VornShell] BootKeyStat 0 \r\n"));
  EXPECT_TRUE(TraceHas("[VORNSHELL] DeviceIoControl PWR SET_APP_EXECUTE_FLAG fail \r\n"
                       "[VORNSHELL] DeviceIoControl PWR PWR_IOCTL_GET_SN success. SN: 0 \r\n"));
  auto codes = power_->Codes();
  EXPECT_EQ(codes.back(), kGetSerial) << "the serial number is still asked for";
  // Four requests but three opens: clearing the update mode, reading the boot key, and the final
  // report, whose two requests share one session.
  EXPECT_EQ(power_->Opens(), 3) << "one open for the final report's two requests";
}

TEST_F(BootSequenceTest, SerialNumberRequest) {
  struct Case {
    DWORD serial;
    bool fails;
    const char* line;
  };
  // The serial number is printed as a signed number, so 0xFFFFFFFF comes out as -1, while
  // 0x7FFFFFFF is the largest value that still prints as positive.
  for (const Case& c :
       {Case{0xFFFFFFFFu, false, "[VORNSHELL] DeviceIoControl PWR PWR_IOCTL_GET_SN success. SN: -1 \r\n"},
        Case{0x7FFFFFFFu, false, "SN: 2147483647 \r\n"},
        Case{5, true, "[VORNSHELL] DeviceIoControl PWR PWR_IOCTL_GET_SN fail \r\n"}}) {
    trace_.clear();
    answers_ = {};
    answers_.serial = c.serial;
    // Only the serial request fails here; the execute flag sent before it still succeeds.
    if (c.fails) answers_.failing = {kGetSerial};
    AddPower();
    SendFinalReport(0);
    EXPECT_TRUE(TraceHas(c.line)) << trace_;
  }
}

// The driver answers the restart request without restarting, so RebootSystem comes back to its
// caller. It sends the value 1 and adds nothing to the trace.
TEST_F(BootSequenceTest, RebootThatReturnsLetsTheBootGoOn) {
  AddPower();
  RebootSystem();
  ASSERT_EQ(power_->Codes(), std::vector<DWORD>{kReboot});
  EXPECT_EQ(Word(power_->Requests()[0].input), 1u);
  EXPECT_TRUE(trace_.empty());
}

TEST_F(BootSequenceTest, OsUpdateModeCarriesTheKey) {
  AddPower();
  // TRUE is not passed on as 1: the driver is sent OS_UPDATE_MODE_KEY to switch the mode on and 0
  // to switch it off.
  SetOsUpdateMode(TRUE);
  SetOsUpdateMode(FALSE);
  auto requests = power_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Word(requests[0].input), OS_UPDATE_MODE_KEY);
  EXPECT_EQ(Word(requests[1].input), 0u);
}

TEST_F(BootSequenceTest, UpdateFolderIsEmptiedAndRemovedOnEveryBoot) {
  AddPower();
  MakeFolder("\\flashdisk\\Q7M3R-Update");
  Boot();
  // WinMain names RemoveDirectory in the trace only when the removal fails, so the missing text
  // means that it worked.
  EXPECT_FALSE(TraceHas("RemoveDirectory"));
  EXPECT_FALSE(std::filesystem::exists(HostPath("\\flashdisk\\Q7M3R-Update")));
}

// The probes of the boot sequence.
class ProbeTest : public testsupport::PlatformTest {};

// IsExistPath accepts folders, files and wildcard patterns, ignores case, and takes a name without
// a leading backslash from the root. On failure the error tells a missing name in an existing
// folder (file not found) from a missing folder (path not found).
TEST_F(ProbeTest, PathProbeFindsFoldersFilesAndPatterns) {
  MakeFile("\\NAND\\V8ALTO_0123456789.sys");
  MakeFolder("\\flashdisk\\Q7M3R-Update");
  struct Case {
    LPCWSTR path;
    BOOL found;
    DWORD error;
  };
  for (const Case& c :
       {Case{TEXT("\\flashdisk\\Q7M3R-Update"), TRUE, 0}, Case{TEXT("flashdisk"), TRUE, 0},
        Case{TEXT("\\NAND\\V8ALTO_*.sys"), TRUE, 0}, Case{TEXT("\\nand\\v8alto_0123456789.SYS"), TRUE, 0},
        Case{TEXT("\\NAND\\Q7nk_*.bin"), FALSE, ERROR_FILE_NOT_FOUND},
        Case{TEXT("\\missing\\Q7nk_*.bin"), FALSE, ERROR_PATH_NOT_FOUND}}) {
    // Clears the error of the case before, which could otherwise pass for the error of this one.
    SetLastError(0);
    EXPECT_EQ(IsExistPath(c.path), c.found) << host::ToUtf8(testsupport::AsU16(c.path));
    if (!c.found) {
      EXPECT_EQ(GetLastError(), c.error) << host::ToUtf8(testsupport::AsU16(c.path));
    }
  }
}

// The two probes differ here: IsExistPath still sees a file that another holder has open without
// sharing, whereas IsExistExeFile fails on it. WinMain uses the second for the product
// application, so a file that is still held counts as not there yet and is probed again.
TEST_F(ProbeTest, FileHeldElsewhereIsSeenButCannotBeOpened) {
  MakeFile("\\NAND\\APPS\\MelTask.exe");
  host::SetHeldFiles({u"\\NAND\\APPS\\MelTask.exe"});
  EXPECT_TRUE(IsExistPath(TEXT("\\NAND\\APPS\\MelTask.exe")));
  EXPECT_FALSE(IsExistExeFile(TEXT("\\NAND\\APPS\\MelTask.exe")));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

TEST_F(ProbeTest, RunningAProgram) {
  MakeFile("\\windows\\tool.exe");
  EXPECT_TRUE(RunExeFile(TEXT("\\windows\\tool.exe"), nullptr));
  EXPECT_FALSE(RunExeFile(TEXT("\\windows\\missing.exe"), nullptr));
  // A failed start leaves no journal line, so the list holds the one program that did start.
  EXPECT_EQ(journal_, std::vector<std::string>{"process \\windows\\tool.exe"});
}

// ------------------------------------------------- a boot that writes an OS image

class BootWithOsImageTest : public testsupport::UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    gbBootKeyStat = 0;
    for (const char* cue : {"update_start", "success", "updatefail", "reboot", "firmware"})
      MakeFile(std::string("\\windows\\") + cue + ".wav", "RIFF");
    MakeFile("\\NAND\\APPS\\MelTask.exe");
    // The clock time of each journal line, to see the waits between them.
    host::SetJournalSink([this](const std::string& line) {
      // Both lists grow together, one entry each per line, because MsAt uses the position found in
      // journal_ as the index into journalMs_.
      journal_.push_back(line);
      journalMs_.push_back(host::ClockElapsedMs());
    });
  }

  // Gives the time of the first line that matches exactly. The largest uint64_t stands for a line
  // that is not in the journal; a caller has to rule it out before calculating with the result.
  uint64_t MsAt(const std::string& line) const {
    auto it = std::find(journal_.begin(), journal_.end(), line);
    return it == journal_.end() ? ~uint64_t{0} : journalMs_[static_cast<size_t>(it - journal_.begin())];
  }

  std::vector<uint64_t> journalMs_;
};

TEST_F(BootWithOsImageTest, RebootCueThenOneSecondThenTheRestartRequestAndARestartThatReturnsGoesOn) {
  StartChip();
  PutUpdateFile("Q7nk_150401.bin", testsupport::OsImage(testsupport::Pattern(70000)));
  uint64_t rebootMs = 0;
  std::vector<DWORD> codes;
  std::vector<DWORD> modes;
  // The callback refers to the locals above, so it may serve only requests made while this test is
  // running.
  RecordingDriver::Register(u"PWR1:", [&](DWORD code, const void* in, DWORD inSize, void*, DWORD, DWORD*) -> DWORD {
    codes.push_back(code);
    if (code == kReboot) rebootMs = host::ClockElapsedMs();
    if (code == kSetOsUpdateMode && inSize == 4) modes.push_back(*static_cast<const DWORD*>(in));
    return ERROR_SUCCESS;  // the restart request returns without restarting
  });

  EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, 0), 0);

  std::vector<std::string> cues;
  // The firmware cue is not one that WinMain plays, so it is taken out to leave the cues of the
  // boot sequence itself.
  for (auto& l : journal_)
    if (l.rfind("sound ", 0) == 0 && l != "sound \\windows\\firmware.wav") cues.push_back(l);
  EXPECT_EQ(cues, (std::vector<std::string>{"sound \\windows\\update_start.wav", "sound \\windows\\success.wav",
                                            "sound \\windows\\reboot.wav"}));
  // Without this check, a missing cue would give the largest uint64_t, and the unsigned
  // subtraction below would wrap round to a meaningless wait.
  ASSERT_NE(MsAt("sound \\windows\\reboot.wav"), ~uint64_t{0});
  EXPECT_EQ(rebootMs - MsAt("sound \\windows\\reboot.wav"), 1000u);
  // The mode goes on before the image is written, and the restart is asked for after that. As the
  // request returns, the rest follows as in a normal boot: mode off, boot key, execute flag,
  // serial number.
  EXPECT_EQ(codes,
            (std::vector<DWORD>{kSetOsUpdateMode, kReboot, kSetOsUpdateMode, kGetBootKey, kSetAppExecute, kGetSerial}));
  EXPECT_EQ(modes, (std::vector<DWORD>{OS_UPDATE_MODE_KEY, 0}));
  EXPECT_NE(std::find(journal_.begin(), journal_.end(), "process \\NAND\\APPS\\MelTask.exe"), journal_.end());
  EXPECT_TRUE(TraceInOrder({"[VornShell]IsExistImageFile Found OS NK Image! \r\n",
                            "*********************[VornShell]UpdateSystemImage -- 1 \r\n",
                            "[VornShell] BootKeyStat 0 \r\n", "VornShell End \r\n"}))
      << trace_;
  // WinMain empties the folder before it asks for the restart; an image left there would be found
  // again on the next boot and written once more.
  EXPECT_FALSE(Exists(kFolder)) << "the update folder is removed";
}

TEST_F(BootWithOsImageTest, AFileThatCannotBeDeletedLeavesNoOlderOsImageBehind) {
  StartChip();
  PutUpdateFile("Q7nk_150401.bin", testsupport::OsImage(testsupport::Pattern(70000, 1)));
  PutUpdateFile("Q7nk_150101.bin", testsupport::OsImage(testsupport::Pattern(70000, 2)));
  PutUpdateFile("A.txt", "held open elsewhere");  // found before the older image
  host::SetHeldFiles({u"\\flashdisk\\Q7M3R-Update\\A.txt"});

  EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, 0), 0);

  EXPECT_TRUE(TraceHas("*********************[VornShell]UpdateSystemImage -- 1 \r\n"));
  EXPECT_TRUE(TraceHas("DeleteAllFile: DeleteFile \\flashdisk\\Q7M3R-Update\\A.txt fail \r\n"
                       "******** RemoveDirectory \\flashdisk\\Q7M3R-Update fail \r\n"));
  EXPECT_FALSE(Exists(std::string(kFolder) + "\\Q7nk_150101.bin")) << "the next boot would write it";
  EXPECT_TRUE(Exists(std::string(kFolder) + "\\A.txt"));
}

}  // namespace
