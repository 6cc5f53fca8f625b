// The update steps of whole boots: the built vornshell on a device made by
// vornsim init, read back through the device's journal, trace and files.
#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "appupdate_test_util.h"
#include "vornshell.h"

namespace {

namespace fs = std::filesystem;
using apptest::ReadTree;
using apptest::Tree;
using testsupport::BuiltProgram;
using testsupport::RunProgram;

// Relative to the host folder that holds the device's file system, hence the forward slashes.
const char kAppData[] = "flashdisk/Q7M3R-Update/APP_DATA";
// Journal lines, compared as whole text.
const char kModeSet[] = "power os_update_mode 0x5aa5c33c";
const char kModeClear[] = "power os_update_mode 0x0";

// Runs the built programs as separate processes on a device folder of its own for each test. The
// tests reach the device only through its configuration, its files and its journal.
class DeviceBootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    // Stops the test here, as nothing below can work without a device.
    ASSERT_EQ(RunProgram({BuiltProgram("vornsim"), "init", dev().string(), "--blocks", "16"}, nullptr, &err), 0) << err;
    // A virtual clock with a fixed start keeps the boots independent of the host's time.
    SetConf("clock", "virtual");
    SetConf("clock.start", "2026-12-20 08:30:15");
  }

  fs::path dev() const { return dir_.path() / "dev"; }
  fs::path Fs(const std::string& relative) const { return dev() / "fs" / relative; }

  // Replaces the value of one key of device.conf.
  void SetConf(const std::string& key, const std::string& value) {
    std::ifstream in(dev() / "device.conf");
    std::ostringstream out;
    bool found = false;
    for (std::string line; std::getline(in, line);) {
      // The " =" belongs to the match: without it the key clock would also hit the line of
      // clock.start.
      if (line.rfind(key + " =", 0) == 0) {
        line = key + " = " + value;
        found = true;
      }
      out << line << "\n";
    }
    // A key the file does not have yet is added at its end.
    if (!found) out << key << " = " << value << "\n";
    // The file has been read completely by now and is closed before it is written again under the
    // same name.
    in.close();
    testsupport::WriteFileBytes(dev() / "device.conf", out.str());
  }

  void Put(const std::string& relative, const std::string& bytes) { testsupport::WriteFileBytes(Fs(relative), bytes); }
  // Folder entries are skipped, so a folder appears only through a file below it.
  void PutTree(const std::string& relative, const Tree& tree) {
    for (auto& [path, bytes] : tree)
      if (path.back() != '/') Put(relative + "/" + path, bytes);
  }
  std::optional<Tree> TreeAt(const std::string& relative) const {
    if (!fs::exists(Fs(relative))) return std::nullopt;
    return ReadTree(Fs(relative));
  }
  // \NAND\apps, whatever the case of its name on the host.
  std::optional<Tree> Apps() const {
    // The spelling depends on whether the update has made the folder anew, so both are tried.
    auto tree = TreeAt("NAND/apps");
    return tree ? tree : TreeAt("NAND/APPS");
  }

  // One run of the device program; the journal lines of this run only.
  int Boot(std::vector<std::string>* journal = nullptr) {
    // The journal grows from boot to boot; the number of lines before the run marks where this
    // run's part begins.
    size_t before = testsupport::ReadLines(dev() / "journal.log").size();
    std::string out, err;
    int code = RunProgram({BuiltProgram("vornshell"), "--device", dev().string()}, &out, &err);
    // 3 is the exit code of a boot ended by a simulated power cut; other codes except 0 count as a
    // failure of the program.
    EXPECT_TRUE(code == 0 || code == 3) << err;
    if (journal) {
      auto all = testsupport::ReadLines(dev() / "journal.log");
      // The limit keeps the start within the vector should the journal have become shorter during
      // the run.
      journal->assign(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
    }
    return code;
  }

  // Keeps the order of the journal, so callers can check sequences as well as presence.
  static std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> found;
    for (auto& l : lines)
      if (l.rfind(prefix, 0) == 0) found.push_back(l);
    return found;
  }
  // Finds the first line equal to the whole text. The -1 for a missing line sorts before every
  // real position, which the order checks rely on.
  static long IndexOf(const std::vector<std::string>& lines, const std::string& line) {
    auto it = std::find(lines.begin(), lines.end(), line);
    return it == lines.end() ? -1 : it - lines.begin();
  }

  testsupport::TempDir dir_;
};

// ------------------------------------------------------------ the cue table

// True once the update probe and vornpack are the real ones: the probe then
// finds an image in the update folder.
bool OsUpdateIsBuilt() {
  // Asks the probe linked into this test, on a throwaway root. The platform is reset before and
  // after, so no root or clock is left behind for other tests.
  testsupport::TempDir d;
  host::ResetPlatform();
  host::SetFileSystemRoot(d.path());
  testsupport::WriteFileBytes(d.path() / "flashdisk/Q7M3R-Update/Q7nk_1.bin", "x");
  // SYSTEMTIME puts the day of the week third, before the day of the month.
  host::UseVirtualClock(SYSTEMTIME{2026, 12, 0, 20, 8, 30, 15, 0});
  bool found = IsExistImageFile(1) == 1;
  host::ResetPlatform();
  return found && fs::exists(BuiltProgram("vornpack"));
}

// None puts no image on the medium; Failed puts one there that cannot be used, so the update is
// attempted and fails.
enum class Os { None, Written, Failed };
enum class App { None, Succeeds, Fails };

// One combination of the two updates with the cues and the restart it must lead to.
struct CueRow {
  const char* name;
  Os os;
  App app;
  // In the order played, without the firmware.wav cue, which the test filters out.
  std::vector<std::string> cues;
  bool restart;
};
void PrintTo(const CueRow& c, std::ostream* os) { *os << c.name; }

// Adds the making of an OS image to the device; the application files come from PutTree.
class CueTableTest : public DeviceBootTest, public ::testing::WithParamInterface<CueRow> {
 protected:
  void PutOsImage(bool valid) {
    const std::string image = "flashdisk/Q7M3R-Update/Q7nk_150401.bin";
    if (!valid) {
      Put(image, std::string(4096, '\x5a'));  // no BIN header, no trailer
      return;
    }
    // A valid image is packed from 64 KiB of filler by the real tool, so header and trailer are
    // what that tool writes.
    testsupport::WriteFileBytes(dir_.path() / "raw.bin", std::string(64 * 1024, '\xa5'));
    std::string err;
    ASSERT_EQ(RunProgram({BuiltProgram("vornpack"), "os", (dir_.path() / "raw.bin").string(), "--start", "0x80020000",
                          "--launch", "0x80021000", "--version", "150401", "--language", "1", "-o", Fs(image).string()},
                         nullptr, &err),
              0)
        << err;
  }
};

const Tree kOld{{"MelTask.exe", "old app"}, {"old.dll", "old lib"}};
const Tree kNew{{"MelTask.exe", "new app"}, {"new.dll", "new lib"}};

TEST_P(CueTableTest, CuesRestartAndOsUpdateModeFollowTheOutcomes) {
  const CueRow& row = GetParam();
  if (row.os != Os::None && !OsUpdateIsBuilt())
    GTEST_SKIP() << "needs the OS update: IsExistImageFile and UpdateSystemImage are still the placeholders of "
                    "shell/pending_steps.cpp (or vornpack is not built)";
  SetConf("power.reboot", "return");  // the boot goes on after the restart request, to step 7
  fs::remove_all(Fs("NAND/APPS"));
  PutTree("NAND/APPS", kOld);
  if (row.os != Os::None) PutOsImage(row.os == Os::Written);
  if (row.app != App::None) PutTree(std::string(kAppData) + "/apps", kNew);
  // A source file that cannot be read: the copy and every comparison fail.
  if (row.app == App::Fails) SetConf("files.held", "\\flashdisk\\Q7M3R-Update\\APP_DATA\\apps\\new.dll");

  std::vector<std::string> journal;
  ASSERT_EQ(Boot(&journal), 0);

  std::vector<std::string> cues;
  for (auto& l : Starting(journal, "sound "))
    if (l != "sound \\windows\\firmware.wav") cues.push_back(l.substr(6));
  EXPECT_EQ(cues, row.cues);
  EXPECT_EQ(IndexOf(journal, "power reboot") >= 0, row.restart);

  // Set once, right before the first update_start cue; cleared on every boot, after the cues.
  std::vector<std::string> modes = Starting(journal, "power os_update_mode");
  bool update = row.os != Os::None || row.app != App::None;
  std::vector<std::string> expectModes{kModeClear};
  if (update) expectModes.insert(expectModes.begin(), kModeSet);
  EXPECT_EQ(modes, expectModes);
  if (update) {
    long start = IndexOf(journal, "sound \\windows\\update_start.wav");
    EXPECT_EQ(IndexOf(journal, kModeSet), start - 1);
  }
  long lastCue = -1;
  for (size_t i = 0; i < journal.size(); ++i)
    if (journal[i].rfind("sound ", 0) == 0 || journal[i] == "power reboot") lastCue = static_cast<long>(i);
  EXPECT_GT(IndexOf(journal, kModeClear), lastCue);

  if (row.app == App::Succeeds) {
    EXPECT_EQ(Apps(), kNew);
    EXPECT_EQ(TreeAt("NAND/apps_bk"), std::nullopt);
  } else if (row.app == App::Fails) {
    // The copy made again after the failed comparison failed too: the
    // backup is moved back, and the old application starts.
    EXPECT_EQ(Apps(), kOld);
    EXPECT_EQ(TreeAt("NAND/apps_bk"), std::nullopt);
    EXPECT_GE(IndexOf(journal, "process \\NAND\\APPS\\MelTask.exe"), 0);
  } else {
    EXPECT_EQ(Apps(), kOld);
  }
  EXPECT_EQ(journal.back(), "exit 0");
}

// The paths as they read once the "sound " prefix is off.
const std::string kStart = "\\windows\\update_start.wav";
const std::string kSuccess = "\\windows\\success.wav";
const std::string kFail = "\\windows\\updatefail.wav";
const std::string kReboot = "\\windows\\reboot.wav";

// One start cue and one result cue cover both updates, and success is played only if nothing
// attempted has failed. The restart depends on the OS alone: OsWrittenAppFails plays the failure
// cue and still restarts, while no row with a failed OS does.
INSTANTIATE_TEST_SUITE_P(
    Rows, CueTableTest,
    ::testing::Values(CueRow{"NoUpdate", Os::None, App::None, {}, false},
                      CueRow{"AppOnlySucceeds", Os::None, App::Succeeds, {kStart, kSuccess}, false},
                      CueRow{"AppOnlyFails", Os::None, App::Fails, {kStart, kFail}, false},
                      CueRow{"OsWrittenNoApp", Os::Written, App::None, {kStart, kSuccess, kReboot}, true},
                      CueRow{"OsWrittenAppSucceeds", Os::Written, App::Succeeds, {kStart, kSuccess, kReboot}, true},
                      CueRow{"OsWrittenAppFails", Os::Written, App::Fails, {kStart, kFail, kReboot}, true},
                      CueRow{"OsFailsNoApp", Os::Failed, App::None, {kStart, kFail}, false},
                      CueRow{"OsFailsAppSucceeds", Os::Failed, App::Succeeds, {kStart, kFail}, false},
                      CueRow{"OsFailsAppFails", Os::Failed, App::Fails, {kStart, kFail}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------- the rows

TEST_F(DeviceBootTest, RowsOfTheUpdateAreJournaledAndAbsentWithoutTheDisplay) {
  // 256 KiB in chunks of 64 KiB: 0, 25, 50, 75 and 100 %, then the final 100.
  PutTree(std::string(kAppData) + "/apps", Tree{{"MelTask.exe", std::string(256 * 1024, 'm')}});
  std::vector<std::string> journal;
  ASSERT_EQ(Boot(&journal), 0);
  // The journal writes the cells as lower-case hex without blanks, unlike the Row helper.
  auto row = [](const std::string& digits) { return "brl 8e4e4acc4e48868600e2" + digits; };
  std::vector<std::string> expect;
  for (std::string d : {"c4", "0c48", "48c4", "cc48", "08c4c4", "08c4c4"}) {
    std::string r = row(d) + "80448e0000";
    // A full line is the 4 characters of "brl " plus 32 cells of two digits. The row for 0 has 36
    // characters so far and gets 32 zeros.
    expect.push_back(r + std::string(4 + 64 - r.size(), '0'));
  }
  EXPECT_EQ(Starting(journal, "brl"), expect);

  SetConf("brl.present", "0");
  // The first boot has used up its update, so the second needs files of its own.
  PutTree(std::string(kAppData) + "/apps", Tree{{"MelTask.exe", "newer"}});
  ASSERT_EQ(Boot(&journal), 0);
  EXPECT_EQ(Starting(journal, "brl"), std::vector<std::string>{});
  EXPECT_EQ(Starting(journal, "sound"),
            (std::vector<std::string>{"sound \\windows\\update_start.wav", "sound \\windows\\success.wav"}));
  EXPECT_EQ(testsupport::ReadFileBytes(Fs("NAND/apps/MelTask.exe")), "newer");
}

// ---------------------------------------------------------- power cuts

// The old and the new "apps", each file in several chunks of a copy.
Tree BigTree(char fill, const std::vector<std::string>& names) {
  Tree t;
  size_t size = 100 * 1024;
  // Sizes grow by 7 from 102400: 102407, 102414 and so on. They stay between one and two chunks of
  // 64 KiB, so each file takes two writes and the second is a partial one.
  for (auto& n : names) t[n] = std::string(size += 7, fill);
  return t;
}

TEST_F(DeviceBootTest, PowerCutDuringTheCopyLosesNoFileAndTheNextBootCompletesTheUpdate) {
  const Tree oldApps = BigTree('o', {"MelTask.exe", "old.dll", "shared.dat"});
  const Tree newApps = BigTree('n', {"MelTask.exe", "new.dll", "shared.dat", "sub/deep.bin"});
  Tree newTree = newApps;
  // ReadTree lists the folder as an entry of its own, so the expected tree needs it, while the
  // tree used for writing does not.
  newTree["sub/"] = "";
  // 70000 bytes are just over 65536, hence two chunks.
  const Tree sound{{"beep.wav", std::string(70000, 's')}};
  // 4 files of 2 chunks in apps, 1 of 2 in sound: the update writes 10 chunks.
  constexpr int kWrites = 10;

  // Cuts 1 to 8 fall into "apps", 9 and 10 into sound. Each comes before the comparison, which
  // starts only after the whole walk, so the backup cannot have been deleted yet.
  for (int cut = 1; cut <= kWrites; ++cut) {
    SCOPED_TRACE("power cut after write " + std::to_string(cut));
    // Both trees are laid out afresh, since the round before ended with a completed update.
    fs::remove_all(Fs("NAND"));
    fs::remove_all(Fs("flashdisk/Q7M3R-Update"));
    PutTree("NAND/APPS", oldApps);
    PutTree(std::string(kAppData) + "/apps", newApps);
    PutTree(std::string(kAppData) + "/sound", sound);
    SetConf("fs.power_cut_after_writes", std::to_string(cut));

    std::vector<std::string> journal;
    ASSERT_EQ(Boot(&journal), 3);
    ASSERT_EQ(
        journal.back(), "fs power_cut 0x" + [&] {
          // The line gives the count in hex and then in decimal: cut 10 reads 0xa and then 10.
          std::ostringstream s;
          s << std::hex << cut;
          return s.str();
        }() + " write " + std::to_string(cut));
    // Between the boots the old tree is whole in the backup.
    EXPECT_EQ(TreeAt("NAND/apps_bk"), oldApps);
    ASSERT_TRUE(fs::exists(Fs(kAppData))) << "the update is still there for the next boot";

    // An empty value lifts the cut for the second boot.
    SetConf("fs.power_cut_after_writes", "");
    ASSERT_EQ(Boot(&journal), 0);
    EXPECT_EQ(Starting(journal, "sound"),
              (std::vector<std::string>{"sound \\windows\\update_start.wav", "sound \\windows\\success.wav"}));
    // On this boot the move to apps_bk fails because the backup is there, so the files land on
    // what the cut copy left. That holds only new files, and the result is exactly the new tree.
    EXPECT_EQ(Apps(), newTree);
    EXPECT_EQ(TreeAt("NAND/apps_bk"), std::nullopt);
    EXPECT_EQ(TreeAt("NAND/sound"), sound);
    // A finished update is removed from its medium, or the next boot would run it again.
    EXPECT_FALSE(fs::exists(Fs("flashdisk/Q7M3R-Update")));
    EXPECT_EQ(IndexOf(journal, "process \\NAND\\APPS\\MelTask.exe") >= 0, true);
  }

  // One write more than the update makes: the boot is not cut.
  fs::remove_all(Fs("NAND"));
  PutTree("NAND/APPS", oldApps);
  PutTree(std::string(kAppData) + "/apps", newApps);
  PutTree(std::string(kAppData) + "/sound", sound);
  // If the update made more than 10 writes, this boot would be cut and return 3; if it made fewer,
  // the last round of the loop would not have been cut.
  SetConf("fs.power_cut_after_writes", std::to_string(kWrites + 1));
  EXPECT_EQ(Boot(), 0) << "the count of writes above is the whole update";
}

}  // namespace
