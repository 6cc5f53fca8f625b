/*
 * Runs IsExistImageFile against a host folder tree that stands for the device's storage and checks
 * the result, the trace text and the virtual time spent. Tests create files or folders under a
 * root, call Probe and compare. Time matters because the probe waits for storage to be mounted, so
 * the waiting tests restart the virtual clock and set a mount delay before the call.
 */
#include "test_support.h"
#include "vornshell.h"

namespace {

class UpdateProbeTest : public testsupport::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    trace_.clear();
  }
  // Clears the trace first, so trace_ holds the lines of this one call. Selector 1 is the
  // flashdisk root.
  DWORD Probe(DWORD selector = 1) {
    trace_.clear();
    return IsExistImageFile(selector);
  }
};

constexpr const char* kFoundLines = "[VornShell]IsExistImageFile ++ \r\n"
                                    "Find flashdisk success \r\n"
                                    "DirPath== \\flashdisk\\Q7M3R-Update \r\n"
                                    "Found Image Path! \r\n"
                                    "Find NK Image Path==\\flashdisk\\Q7M3R-Update\\Q7nk_*.bin \r\n"
                                    "[VornShell]IsExistImageFile Found OS NK Image! \r\n";

TEST_F(UpdateProbeTest, AnOsImageInTheUpdateFolderIsFound) {
  MakeFile("\\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin");
  EXPECT_EQ(Probe(), 1u);
  EXPECT_EQ(trace_, kFoundLines);
  EXPECT_EQ(host::ClockElapsedMs(), 0u);
}

TEST_F(UpdateProbeTest, AnyNameOfTheFormQ7nkStarBinCounts) {
  // The star may match nothing, a dot or spaces, and letter case does not count.
  for (const char* name : {"Q7nk_.bin", "Q7nk_x.y.bin", "q7NK_150401.BIN", "Q7nk_ a b .bin"}) {
    // Without this the file of the previous name would still match and hide a miss.
    std::filesystem::remove_all(HostPath("\\flashdisk"));
    MakeFile(std::string("\\flashdisk\\Q7M3R-Update\\") + name);
    EXPECT_EQ(Probe(), 1u) << name;
  }
}

TEST_F(UpdateProbeTest, NegativeOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // folders end with a backslash
    std::string tail;
  } cases[] = {
      {"no update folder",
       {"\\flashdisk\\"},
       "DirPath== \\flashdisk\\Q7M3R-Update \r\nERROR(2)- Cannot find Image Path \r\n"},
      {"only a boot loader image",
       {"\\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0", "\\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0.crc"},
       "Find NK Image Path==\\flashdisk\\Q7M3R-Update\\Q7nk_*.bin \r\nERROR(2)- Cannot find NK image file \r\n"},
      {"an empty update folder",
       {"\\flashdisk\\Q7M3R-Update\\"},
       "Find NK Image Path==\\flashdisk\\Q7M3R-Update\\Q7nk_*.bin \r\nERROR(2)- Cannot find NK image file \r\n"},
      {"near misses",
       {"\\flashdisk\\Q7M3R-Update\\Q7nk150401.bin", "\\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin.old"},
       "ERROR(2)- Cannot find NK image file \r\n"},
  };
  for (auto& c : cases) {
    std::filesystem::remove_all(HostPath("\\flashdisk"));
    for (auto& f : c.files) {
      if (f.back() == '\\')
        MakeFolder(f);
      else
        MakeFile(f);
    }
    EXPECT_EQ(Probe(), 0u) << c.name;
    // The min keeps the start from wrapping below zero when the trace is shorter than the expected
    // tail; the comparison then simply fails.
    EXPECT_EQ(trace_.substr(trace_.size() - std::min(trace_.size(), c.tail.size())), c.tail) << c.name << "\n"
                                                                                             << trace_;
  }
}

TEST_F(UpdateProbeTest, WaitsUpTo29ProbesForTheRoot) {
  // Never there: 29 searches, each followed by 100 ms.
  EXPECT_EQ(Probe(), 0u);
  EXPECT_EQ(trace_, "[VornShell]IsExistImageFile ++ \r\nOSUPDATE: No Update Folder \r\n");
  // The wait after the last search counts too: 29 times 100 is 2900, though that search ran at
  // 2800.
  EXPECT_EQ(host::ClockElapsedMs(), 2900u);

  // Mounted one second after the call begins: the eleventh search finds it.
  MakeFile("\\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin");
  // Starts the elapsed time at 0 again; the first call has already used 2900 ms.
  host::UseVirtualClock(SYSTEMTIME{2026, 12, 0, 20, 8, 30, 15, 0});
  host::SetMountDelay(u"flashdisk", 1000);
  EXPECT_EQ(Probe(), 1u);
  EXPECT_EQ(trace_, kFoundLines);
  EXPECT_EQ(host::ClockElapsedMs(), 1000u);

  // Mounted just after the last search: too late.
  host::UseVirtualClock(SYSTEMTIME{2026, 12, 0, 20, 8, 30, 15, 0});
  // The last search runs at 2800 ms, one millisecond before the mount, and the final 100 ms wait
  // is not followed by another.
  host::SetMountDelay(u"flashdisk", 2801);
  EXPECT_EQ(Probe(), 0u);
  EXPECT_EQ(host::ClockElapsedMs(), 2900u);
}

// Selectors 0 and 4 stand for values without a root of their own: they fall back to flashdisk.
TEST_F(UpdateProbeTest, SelectorsChooseTheRoot) {
  struct Case {
    DWORD selector;
    const char* root;
  } cases[] = {{2, "USB"}, {3, "SD"}, {1, "flashdisk"}, {0, "flashdisk"}, {4, "flashdisk"}};
  for (auto& c : cases) {
    // Empties each root, since the decoy of one row can lie under the root of the next.
    for (const char* r : {"flashdisk", "USB", "SD", "SMD"})
      std::filesystem::remove_all(HostPath(std::string("\\") + r));
    MakeFile(std::string("\\") + c.root + "\\Q7M3R-Update\\Q7nk_150401.bin");
    // A decoy under another root is not looked at.
    MakeFile(std::string("\\") + (std::string(c.root) == "SD" ? "USB" : "SD") + "\\Q7M3R-Update\\Q7nk_1.bin");
    host::UseVirtualClock(SYSTEMTIME{2026, 12, 0, 20, 8, 30, 15, 0});
    EXPECT_EQ(Probe(c.selector), 1u) << c.selector;
    std::string root = c.root;
    EXPECT_EQ(trace_, "[VornShell]IsExistImageFile ++ \r\nFind " + root + " success \r\nDirPath== \\" + root +
                          "\\Q7M3R-Update \r\nFound Image Path! \r\nFind NK Image Path==\\" + root +
                          "\\Q7M3R-Update\\Q7nk_*.bin \r\n[VornShell]IsExistImageFile Found OS NK Image! \r\n")
        << c.selector;
  }
  // Selector 2 is USB here, never SMD.
  for (const char* r : {"USB", "SD"}) std::filesystem::remove_all(HostPath(std::string("\\") + r));
  // An image under SMD alone must not count, so the probe waits for USB and gives up.
  MakeFile("\\SMD\\Q7M3R-Update\\Q7nk_150401.bin");
  EXPECT_EQ(Probe(2), 0u);
  EXPECT_NE(trace_.find("OSUPDATE: No Update Folder \r\n"), std::string::npos);
}

}  // namespace
