// Updates interrupted by a power cut, booted in this process: a cut boot runs
// in a child process that ends at once at the chosen write, as the device
// does, and leaves the file system as it was at that moment.
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "appupdate_test_util.h"
#include "vornshell.h"

namespace {

using apptest::ReadTree;
using apptest::Tree;

// Each file takes two chunks of a copy.
const Tree kOld{{"MelTask.exe", std::string(70000, 'o')}, {"old.dll", std::string(70001, 'o')}};
const Tree kNew{{"MelTask.exe", std::string(70000, 'n')},
                {"cfg.ini", std::string(70002, 'n')},
                {"zz.dll", std::string(70003, 'n')}};

class InterruptedUpdateTest : public apptest::AppUpdateTest {
 protected:
  void SetUp() override {
    AppUpdateTest::SetUp();
    gbBootKeyStat = 0;
    MakeFolder("\\flashdisk");
  }
  void TearDown() override {
    host::SetFileWriteHook(nullptr);
    AppUpdateTest::TearDown();
  }

  void Arrange() {
    std::filesystem::remove_all(HostPath("\\NAND"));
    std::filesystem::remove_all(HostPath("\\flashdisk\\Q7M3R-Update"));
    for (auto& [name, bytes] : kOld) MakeFile("\\NAND\\APPS\\" + name, bytes);
    for (auto& [name, bytes] : kNew) MakeFile("\\flashdisk\\Q7M3R-Update\\APP_DATA\\apps\\" + name, bytes);
  }

  void Boot() { WinMain(nullptr, nullptr, nullptr, 0); }

  // One boot in a child process whose power is cut right after the n-th
  // write to the file system. False when the boot ended before that write.
  bool BootCutAfterWrite(int n) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int writes = 0;
      host::SetFileWriteHook([&writes, n] {
        if (++writes == n) _exit(3);
      });
      Boot();
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 3;
  }

  std::optional<Tree> TreeAt(const std::string& devicePath) {
    if (!std::filesystem::exists(HostPath(devicePath))) return std::nullopt;
    return ReadTree(HostPath(devicePath));
  }
  std::optional<Tree> Apps() {
    auto tree = TreeAt("\\NAND\\apps");
    return tree ? tree : TreeAt("\\NAND\\APPS");
  }
};

struct CutCase {
  const char* name;
  host::CopyCorruption cutBoot;   // copies of cfg.ini in the boot that is cut
  host::CopyCorruption nextBoot;  // and in the boot after it
  Tree expectApps;                // "apps" once the next boot has ended
  int minWrites;                  // the writes of an uncut boot, at least
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class PowerCutTest : public InterruptedUpdateTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(PowerCutTest, NoFileOfEitherTreeIsLostAndTheNextBootFinishes) {
  const CutCase& c = GetParam();
  int cut = 1;
  for (;; ++cut) {
    SCOPED_TRACE("power cut after write " + std::to_string(cut));
    Arrange();
    host::CorruptCopiesOf(u"cfg.ini", c.cutBoot);
    if (!BootCutAfterWrite(cut)) break;
    // Every write of the update comes after the backup was made.
    ASSERT_EQ(TreeAt("\\NAND\\apps_bk"), kOld);
    ASSERT_TRUE(std::filesystem::exists(HostPath("\\flashdisk\\Q7M3R-Update\\APP_DATA\\apps")));

    host::CorruptCopiesOf(u"cfg.ini", c.nextBoot);
    Boot();
    EXPECT_EQ(Apps(), c.expectApps);
    EXPECT_EQ(TreeAt("\\NAND\\apps_bk"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(HostPath("\\flashdisk\\Q7M3R-Update")));
    host::CorruptCopiesOf(u"cfg.ini", host::CopyCorruption::Off);
  }
  EXPECT_GE(cut - 1, c.minWrites) << "the boot was cut at every write of its update";
}

INSTANTIATE_TEST_SUITE_P(Cases, PowerCutTest,
                         ::testing::Values(CutCase{"DuringTheCopy", host::CopyCorruption::Off,
                                                   host::CopyCorruption::Off, kNew, 6},
                                           CutCase{"DuringTheCopyAfterAFailedComparison", host::CopyCorruption::Once,
                                                   host::CopyCorruption::Off, kNew, 12},
                                           CutCase{"DuringTheFurtherCopiesOfAnUpdateThatNeverCompares",
                                                   host::CopyCorruption::Always, host::CopyCorruption::Off, kNew, 30},
                                           // The next boot cannot compare equal either: it restores the backup
                                           // that the cut boot made, byte for byte.
                                           CutCase{"BeforeTheRestore", host::CopyCorruption::Always,
                                                   host::CopyCorruption::Always, kOld, 30}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InterruptedUpdateTest, AnUpdateFolderEmptiedOnlyInPartIsNotTakenForANewUpdate) {
  Arrange();
  // A file held open elsewhere stops the emptying of the update folder part
  // way, where a power cut could stop it too. Were what is left still named
  // APP_DATA, the next boot would copy it as an update of its own and then
  // discard the backup of the whole new "apps".
  host::SetTraceSink([this](const std::string& text) {
    trace_ += text;
    if (text == "OSUPDATE: CopyAPPFiles -- \r\n")
      host::SetHeldFiles({u"\\flashdisk\\Q7M3R-Update\\APP_DATA.del\\apps\\zz.dll"});
  });
  Boot();
  ASSERT_EQ(Apps(), kNew);
  EXPECT_TRUE(TraceHas("DeleteAllFile: DeleteFile \\flashdisk\\Q7M3R-Update\\APP_DATA.del\\apps\\zz.dll fail \r\n"));
  EXPECT_EQ(TreeAt("\\flashdisk\\Q7M3R-Update"),
            (Tree{{"APP_DATA.del/", ""}, {"APP_DATA.del/apps/", ""}, {"APP_DATA.del/apps/zz.dll", kNew.at("zz.dll")}}));

  host::SetHeldFiles({});
  trace_.clear();
  Boot();
  EXPECT_TRUE(TraceHas("VornShell: -IsExistAPPS FALSE\r\n"));
  EXPECT_FALSE(TraceHas("CopyAPPFiles"));
  EXPECT_EQ(Apps(), kNew);
  EXPECT_FALSE(std::filesystem::exists(HostPath("\\flashdisk\\Q7M3R-Update"))) << "removed by the next boot";
}

TEST_F(InterruptedUpdateTest, ARetiredApplicationDataLeftBehindMakesWayForANewOne) {
  Arrange();
  MakeFile("\\flashdisk\\Q7M3R-Update\\APP_DATA.del\\apps\\left.dll", "left by a power cut");
  host::SetTraceSink([this](const std::string& text) {
    trace_ += text;
    if (text == "OSUPDATE: CopyAPPFiles -- \r\n")
      host::SetHeldFiles({u"\\flashdisk\\Q7M3R-Update\\APP_DATA.del\\apps\\zz.dll"});
  });
  Boot();
  EXPECT_EQ(Apps(), kNew);
  // The new application data took the retired name before its emptying stopped.
  EXPECT_EQ(TreeAt("\\flashdisk\\Q7M3R-Update"),
            (Tree{{"APP_DATA.del/", ""}, {"APP_DATA.del/apps/", ""}, {"APP_DATA.del/apps/zz.dll", kNew.at("zz.dll")}}));
}

}  // namespace
