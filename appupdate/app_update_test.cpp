/*
 * Runs the application update on a device file system kept in a host folder and judges it by what
 * it leaves behind. The fixture puts an old "apps" tree on \NAND; a test adds source files, may
 * arrange a disturbance, and calls Update(), which has IsExistAPPS fill gdwAppFolderFlag before
 * CopyAPPFiles reads it. The checks then look at the trees on disk, at the debug trace and at the
 * rows sent to BRL1:. A table of cases covers comparing, copying again and restoring "apps"; the
 * tests after it pin whole traces, the folder bits, the storage selectors and the progress rows.
 */
#include <functional>
#include <optional>

#include "appupdate_test_util.h"

namespace {

using apptest::ReadTree;
using apptest::Row;
using apptest::Tree;

const char kSource[] = "\\flashdisk\\Q7M3R-Update\\APP_DATA\\";
const char kSourceApps[] = "\\flashdisk\\Q7M3R-Update\\APP_DATA\\apps\\";
// Matches only a comparison of the whole "apps" tree: in the line for a sub-folder the source path
// goes on with "data\" where this text has a blank. Counting it therefore counts passes of the
// loop in CopyAPPFiles, not folders visited.
const char kAppsComparison[] =
    "OSUPDATE: +CheckExeFile \\flashdisk\\Q7M3R-Update\\APP_DATA\\apps\\ \\NAND\\apps\\ \r\n";
// Traced both when the walk of the whole update descends into "apps" and when the loop copies
// "apps" again, so its count is the first copy plus the further ones.
const char kAppsCopy[] = "OSUPDATE: +CopyExeFile \\flashdisk\\Q7M3R-Update\\APP_DATA\\apps\\ \\NAND\\apps\\ \r\n";

// The "apps" tree on the device before the update, and the one the update brings.
const Tree kOldApps{
    {"MelTask.exe", "old app"}, {"data/", ""}, {"data/cfg.ini", "old cfg"}, {"old-only.txt", "only in the old tree"}};
// Differs from the old tree in each way that matters: lib.dll is new, old-only.txt is gone, and
// the shared files have other bytes at the same length of 7. A replaced, a restored and a merged
// "apps" can so be told apart, and a mismatch in cfg.ini shows up in the bytes alone.
const Tree kNewApps{{"MelTask.exe", "new app"}, {"data/", ""}, {"data/cfg.ini", "new cfg"}, {"lib.dll", "new lib"}};

// Base of all the tests here: an old "apps" on \NAND and an empty update. A test adds the source
// files it needs before calling Update(), because the files present at that moment decide the
// folder bits.
class CopyAppFilesTest : public apptest::AppUpdateTest {
 protected:
  void SetUp() override {
    AppUpdateTest::SetUp();
    MakeFile("\\NAND\\APPS\\MelTask.exe", "old app");
    MakeFile("\\NAND\\APPS\\data\\cfg.ini", "old cfg");
    MakeFile("\\NAND\\APPS\\old-only.txt", "only in the old tree");
    // Stops the test at once if the starting tree is not the expected one, since "restored" and
    // "left alone" are later judged against kOldApps.
    ASSERT_EQ(ReadTree(HostPath("\\NAND\\APPS")), kOldApps);
  }

  void TearDown() override {
    // The hook is not a member of the fixture, so it is taken out here; otherwise it would go on
    // counting the writes of the next test.
    host::SetFileWriteHook(nullptr);
    AppUpdateTest::TearDown();
  }

  void AddNewApps() {
    // Entries ending in '/' are skipped: MakeFile creates the folders on the way to a file, so
    // "data/" comes into being with data/cfg.ini.
    for (auto& [path, bytes] : kNewApps)
      if (path.back() != '/') MakeSource("apps\\" + path, bytes);
  }
  void MakeSource(std::string relative, const std::string& bytes) {
    // Tree keys use '/' but device paths use '\', so "apps\data/cfg.ini" becomes
    // "apps\data\cfg.ini". The string is taken by value because it is changed in place.
    for (char& c : relative)
      if (c == '/') c = '\\';
    MakeFile(kSource + relative, bytes);
  }

  // Finds the application data as the boot sequence does, then updates.
  DWORD Update() {
    // Must come first: it sets gdwAppFolderFlag from the folders found in the update, and
    // CopyAPPFiles empties and compares according to those bits.
    EXPECT_EQ(IsExistAPPS(1), 1u);
    // Drops what the search has traced, so that an exact comparison of trace_ starts at
    // "CopyAPPFiles ++".
    trace_.clear();
    return CopyAPPFiles(1);
  }

  // Runs `action` at the n-th write to the file system (a chunk of a copy).
  void AtWrite(int n, std::function<void()> action) {
    // Counts from 1 and runs the action once, at equality. The counter sits behind a shared
    // pointer because the hook may be copied and its call operator is const; all copies then
    // advance the same number.
    auto count = std::make_shared<int>(0);
    host::SetFileWriteHook([count, n, action] {
      if (++*count == n) action();
    });
  }

  // Notes what \NAND\apps holds each time a copy of the "apps" tree begins.
  void WatchAppsAtEachCopy() {
    // This sink takes the place of the one that fills trace_, so it has to append the text itself
    // or the later trace checks would find nothing. The tree is read while the copy is still at
    // its first line, before it has written a file.
    host::SetTraceSink([this](const std::string& text) {
      trace_ += text;
      if (text == kAppsCopy) appsAtCopy_.push_back(Apps());
    });
  }
  // One entry per copy, in order. An empty tree means that the folder was there without content,
  // nullopt that there was no folder.
  std::vector<std::optional<Tree>> appsAtCopy_;

  std::optional<Tree> TreeAt(const std::string& devicePath) {
    // ReadTree gives an empty tree for a missing folder as well, so absence is settled first and
    // reported as nullopt.
    if (!std::filesystem::exists(HostPath(devicePath))) return std::nullopt;
    return ReadTree(HostPath(devicePath));
  }
  // \NAND\apps, whatever the case of its name on the host.
  std::optional<Tree> Apps() {
    // SetUp writes "APPS" while the update creates or moves back "apps". On a host that tells case
    // apart these are two names, and the first one that exists is read.
    for (const char* name : {"\\NAND\\APPS", "\\NAND\\apps"})
      if (std::filesystem::exists(HostPath(name))) return ReadTree(HostPath(name));
    return std::nullopt;
  }
};

// ----------------------------------------------------------- the outcomes

class CopyAppFilesOutcomeTest;

// One row of the outcome table. The fixture is declared ahead because the functions here take it
// by reference, while the fixture itself needs this type as its parameter.
struct OutcomeCase {
  const char* name;
  // Runs after BRL1: and the new "apps" files are in place and before the update, so it adds to or
  // disturbs a standard update. May be null.
  std::function<void(CopyAppFilesOutcomeTest&)> arrange;
  DWORD expectResult;
  std::optional<Tree> expectApps;    // nullopt: no \NAND\apps afterwards
  std::optional<Tree> expectBackup;  // nullopt: no \NAND\apps_bk afterwards
  // Comparisons of the whole "apps" tree. At least 1 here, because each row brings "apps", and at
  // most the 5 at which CopyAPPFiles gives up.
  size_t expectComparisons;
  // Runs after the common checks, with the trace and the file system as the update left them. May
  // be null.
  std::function<void(CopyAppFilesOutcomeTest&)> check;  // what else the case shows
};
// GoogleTest picks this up to print a parameter; it keeps failure messages to the case name
// instead of a dump of the object's bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

// The using-declarations turn protected members of the base into public ones, because the
// functions in the table are not members of the fixture and could not call them otherwise.
class CopyAppFilesOutcomeTest : public CopyAppFilesTest, public ::testing::WithParamInterface<OutcomeCase> {
 public:
  using CopyAppFilesTest::appsAtCopy_;
  using CopyAppFilesTest::AtWrite;
  using CopyAppFilesTest::HostPath;
  using CopyAppFilesTest::MakeFile;
  using CopyAppFilesTest::MakeFolder;
  using CopyAppFilesTest::MakeSource;
  using CopyAppFilesTest::TraceCount;
  using CopyAppFilesTest::TraceHas;
  using CopyAppFilesTest::TreeAt;
  using CopyAppFilesTest::WatchAppsAtEachCopy;
};

TEST_P(CopyAppFilesOutcomeTest, LeavesAppsAndItsBackupAsExpected) {
  const OutcomeCase& c = GetParam();
  AddBrl();
  AddNewApps();
  if (c.arrange) c.arrange(*this);
  // Taken after the case is arranged, so a different number at the end can only come from the
  // update itself.
  size_t blocks = host::LiveLocalBlocks();

  EXPECT_EQ(Update(), c.expectResult);
  EXPECT_EQ(Apps(), c.expectApps);
  EXPECT_EQ(TreeAt("\\NAND\\apps_bk"), c.expectBackup);
  EXPECT_EQ(TraceCount(kAppsComparison), c.expectComparisons);
  if (c.check) c.check(*this);

  // 28 is the length of the closing line, counting its blank and "\r\n", so this holds only if
  // that line ends the trace.
  EXPECT_TRUE(trace_.rfind("OSUPDATE: CopyAPPFiles -- \r\n") == trace_.size() - 28) << trace_;
  EXPECT_EQ(ghBrlDevice, INVALID_HANDLE_VALUE);
  EXPECT_EQ(brl_->OpenSessions(), 0) << "BRL1: is closed at the end";
  // An assertion rather than an expectation, because back() on an empty vector is undefined. The
  // row of 100 is due in failed cases too: CopyAPPFiles shows it on each path that gets past the
  // \NAND check.
  ASSERT_FALSE(Rows().empty());
  EXPECT_EQ(Rows().back(), Row("08 C4 C4")) << "the last row shows 100";
  EXPECT_EQ(host::LiveLocalBlocks(), blocks);
}

// Each copy of the new "apps" writes its three files in one chunk each,
// data\cfg.ini first.
constexpr int kAppsFiles = 3;

// A result of 1 needs both a complete first walk and an "apps" that compares equal; either failure
// alone gives 0. The backup is gone in each row, deleted after a match or moved back after giving
// up. In the row with a leftover backup the comparison passes although old-only.txt is still
// there, so extra files on \NAND are no mismatch.
const OutcomeCase kOutcomes[] = {
    {"EqualAtTheFirstComparison", nullptr, 1, kNewApps, std::nullopt, 1,
     [](CopyAppFilesOutcomeTest& o) {
       // Joining consecutive trace lines into one text also proves that nothing was traced between
       // them.
       EXPECT_TRUE(o.TraceHas("VornShell: delete apps folder \r\n"
                              "CopyAPPFiles: MoveFile \\NAND\\apps -> \\NAND\\apps_bk \r\n"));
       EXPECT_TRUE(o.TraceHas("CopyAPPFiles: gdwAppFolderFlag 0x1 \r\n" + std::string(kAppsComparison)));
       // The backup may go only after a comparison has succeeded; until then it is the one intact
       // copy of the old application.
       EXPECT_TRUE(o.TraceHas("OSUPDATE: -CheckExeFile \r\n"
                              "CopyAPPFiles: DeleteAllFile \\NAND\\apps_bk \r\n"
                              "OSUPDATE: CopyAPPFiles -- \r\n"));
     }},
    {"EqualAtTheSecondComparison",
     [](CopyAppFilesOutcomeTest&) { host::CorruptCopiesOf(u"cfg.ini", host::CopyCorruption::Once); }, 1, kNewApps,
     std::nullopt, 2,
     [](CopyAppFilesOutcomeTest& o) {
       EXPECT_EQ(o.TraceCount("CopyAPPFiles: CheckExeFile fail \r\n"), 1u);
       EXPECT_EQ(o.TraceCount(kAppsCopy), 2u) << "the first copy and one more";
     }},
    {"EqualAtTheFifthComparison",
     [](CopyAppFilesOutcomeTest& o) {
       // Write 4 * 3 + 1 = 13 is the first of the fifth copy, and that is data\cfg.ini, the very
       // file being corrupted. Turning corruption off there leaves four bad copies and one good
       // one.
       host::CorruptCopiesOf(u"cfg.ini", host::CopyCorruption::Always);
       // Copies 1 to 4 are corrupted; the fifth, made after the fourth failed comparison, is not.
       o.AtWrite(4 * kAppsFiles + 1, [] { host::CorruptCopiesOf(u"cfg.ini", host::CopyCorruption::Off); });
     },
     1, kNewApps, std::nullopt, 5,
     [](CopyAppFilesOutcomeTest& o) {
       // Four failures stay below the limit of 5, so the loop still makes a copy and compares it.
       // A fifth failure would restore the backup without copying again.
       EXPECT_EQ(o.TraceCount("CopyAPPFiles: CheckExeFile fail \r\n"), 4u);
       EXPECT_FALSE(o.TraceHas("MoveFile \\NAND\\apps_bk -> \\NAND\\apps"));
     }},
    {"FiveComparisonsFailAndTheBackupIsMovedBack",
     [](CopyAppFilesOutcomeTest& o) {
       host::CorruptCopiesOf(u"cfg.ini", host::CopyCorruption::Always);
       o.WatchAppsAtEachCopy();
     },
     0, kOldApps, std::nullopt, 5,
     [](CopyAppFilesOutcomeTest& o) {
       EXPECT_EQ(o.TraceCount("CopyAPPFiles: CheckExeFile fail \r\n"), 5u);
       EXPECT_EQ(o.TraceCount(kAppsCopy), 5u) << "the first copy and four more";
       // Each copy, the first one too, starts on an empty folder.
       EXPECT_EQ(o.appsAtCopy_, std::vector<std::optional<Tree>>(5, Tree{}));
       // The move follows the fifth failure directly: no further copy starts once the limit is
       // reached, which is why five failures go with five copies and not six.
       EXPECT_TRUE(o.TraceHas("CopyAPPFiles: CheckExeFile fail \r\n"
                              "CopyAPPFiles: MoveFile \\NAND\\apps_bk -> \\NAND\\apps \r\n"
                              "OSUPDATE: CopyAPPFiles -- \r\n"));
     }},
    {"AFurtherCopyFails",
     [](CopyAppFilesOutcomeTest& o) {
       // The single corruption makes the first comparison fail at cfg.ini, which leads to the
       // further copy. That copy fails before a second comparison, hence the count of 1.
       host::CorruptCopiesOf(u"cfg.ini", host::CopyCorruption::Once);
       // Once the first copy has taken lib.dll, its source can no longer be read.
       o.AtWrite(2, [] { host::SetHeldFiles({u"\\flashdisk\\Q7M3R-Update\\APP_DATA\\apps\\lib.dll"}); });
     },
     // The partly copied tree goes; the old application comes back.
     0, kOldApps, std::nullopt, 1,
     [](CopyAppFilesOutcomeTest& o) {
       EXPECT_TRUE(o.TraceHas("VornShell: CopyExeFile SetFileAttributes \\NAND\\apps\\lib.dll fail \r\n"
                              "CopyAPPFiles: CopyExeFile fail \r\n"
                              "CopyAPPFiles: MoveFile \\NAND\\apps_bk -> \\NAND\\apps \r\n"
                              "OSUPDATE: CopyAPPFiles -- \r\n"));
     }},
    // Names \NAND cannot hold fail the first copy and the further one alike.
    {"ANameTooLongForTheDeviceFailsEveryCopy",
     [](CopyAppFilesOutcomeTest& o) { o.MakeSource("apps\\" + std::string(240, 'n'), "x"); }, 0, kOldApps, std::nullopt,
     1,
     [](CopyAppFilesOutcomeTest& o) {
       // The failed first copy does not end the update: "apps" is still compared, found different
       // and copied once more, and that failure restores the backup. The source path has 38 + 240
       // = 278 characters, more than the 260 of the buffer BuildPath fills.
       EXPECT_EQ(o.TraceCount("CopyAPPFiles: CopyExeFile fail \r\n"), 2u);
       EXPECT_TRUE(o.TraceHas("CopyAPPFiles: MoveFile \\NAND\\apps_bk -> \\NAND\\apps \r\n"
                              "OSUPDATE: CopyAPPFiles -- \r\n"));
     }},
#if !defined(_WIN32)  // a Windows file system holds no such name to begin with
    {"ANameWithABackslashFailsEveryCopy",
     [](CopyAppFilesOutcomeTest& o) { testsupport::WriteFileBytes(o.HostPath(kSourceApps) / "a\\b.txt", "x"); }, 0,
     kOldApps, std::nullopt, 1,
     [](CopyAppFilesOutcomeTest& o) {
       // The same two failures. The file is made through its host path because in a device path
       // the backslash would separate a folder "a" from a file "b.txt".
       EXPECT_EQ(o.TraceCount("CopyAPPFiles: CopyExeFile fail \r\n"), 2u);
       EXPECT_TRUE(o.TraceHas("CopyAPPFiles: MoveFile \\NAND\\apps_bk -> \\NAND\\apps \r\n"
                              "OSUPDATE: CopyAPPFiles -- \r\n"));
     }},
#endif
    {"BackupLeftFromAnEarlierUpdate",
     [](CopyAppFilesOutcomeTest& o) { o.MakeFile("\\NAND\\apps_bk\\stale.exe", "earlier"); }, 1,
     // The move fails, so the new files land on the old tree.
     Tree{{"MelTask.exe", "new app"},
          {"data/", ""},
          {"data/cfg.ini", "new cfg"},
          {"lib.dll", "new lib"},
          {"old-only.txt", "only in the old tree"}},
     std::nullopt, 1, nullptr},
    {"ExtraFolderIsCopiedWithoutEmptying",
     [](CopyAppFilesOutcomeTest& o) {
       // "fonts" has no bit in gdwAppFolderFlag, so nothing empties it: old.ttf has to survive,
       // both.ttf to be overwritten and new.ttf to be added.
       o.MakeFile("\\NAND\\fonts\\old.ttf", "old font");
       o.MakeFile("\\NAND\\fonts\\both.ttf", "old both");
       o.MakeSource("fonts\\new.ttf", "new font");
       o.MakeSource("fonts\\both.ttf", "new both");
       o.MakeSource("top.txt", "at the top");
     },
     1, kNewApps, std::nullopt, 1,
     [](CopyAppFilesOutcomeTest& o) {
       EXPECT_EQ(*o.TreeAt("\\NAND\\fonts"),
                 (Tree{{"both.ttf", "new both"}, {"new.ttf", "new font"}, {"old.ttf", "old font"}}));
       EXPECT_EQ(testsupport::ReadFileBytes(o.HostPath("\\NAND\\top.txt")), "at the top");
     }},
    {"ReadOnlyDestinationFileIsReplaced",
     [](CopyAppFilesOutcomeTest& o) {
       o.MakeFile("\\NAND\\fonts\\a.ttf", "old font");
       // CopyFileExW does not overwrite a read-only file, so the attribute has to be lifted before
       // the new bytes can land.
       apptest::MakeReadOnly(o.HostPath("\\NAND\\fonts\\a.ttf"));
       o.MakeSource("fonts\\a.ttf", "new font");
     },
     1, kNewApps, std::nullopt, 1,
     [](CopyAppFilesOutcomeTest& o) {
       EXPECT_EQ(testsupport::ReadFileBytes(o.HostPath("\\NAND\\fonts\\a.ttf")), "new font");
       // Searches the whole trace, so it also rules out a failure that was traced and then made
       // good by a further copy.
       EXPECT_FALSE(o.TraceHas("fail"));
     }},
    {"DestinationFolderCannotBeCreated",
     [](CopyAppFilesOutcomeTest& o) {
       // The walk takes "apps", then "fonts", then "sound". A plain file in the way of the second
       // stops it after "apps" is complete and before "sound" is reached.
       o.MakeFile("\\NAND\\fonts", "a plain file where the folder goes");
       o.MakeSource("fonts\\a.ttf", "new font");
       o.MakeSource("sound\\beep.wav", "new beep");
       o.MakeFile("\\NAND\\sound\\beep.wav", "old beep");
     },
     // "apps" compares equal, but the walk stopped at fonts and never refilled
     // the emptied sound folder: the update has failed.
     0, kNewApps, std::nullopt, 1,
     [](CopyAppFilesOutcomeTest& o) {
       // The failure climbs from the file through the nested walk to CopyAPPFiles. The flag is 0x1
       // | 0x8 = 0x9 for "apps" and "sound"; "fonts" adds nothing.
       EXPECT_TRUE(o.TraceHas("Copy: \\flashdisk\\Q7M3R-Update\\APP_DATA\\fonts\\a.ttf \r\n"
                              "VornShell: CopyExeFile SetFileAttributes \\NAND\\fonts\\a.ttf fail \r\n"
                              "CopyExeFile: CopyExeFile fail \r\n"
                              "CopyAPPFiles: CopyExeFile fail \r\n"
                              "CopyAPPFiles: gdwAppFolderFlag 0x9 \r\n"));
       // DeleteAllFile empties a folder but keeps it, so there is a tree to dereference and it is
       // empty.
       EXPECT_EQ(*o.TreeAt("\\NAND\\sound"), Tree{});
     }},
};

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CopyAppFilesOutcomeTest, ::testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

// Pins the complete trace of one repeat, and with it the order of the steps. Only "apps" is copied
// again; "sound" appears once. The first comparison stops at cfg.ini, before MelTask.exe, and
// "size 7 - 7" shows that the bytes differ and not the length.
TEST_F(CopyAppFilesTest, TraceOfAnUpdateThatComparesEqualAtTheSecondComparison) {
  MakeSource("apps\\MelTask.exe", "new app");
  MakeSource("apps\\data\\cfg.ini", "new cfg");
  MakeSource("sound\\beep.wav", "beep");
  host::CorruptCopiesOf(u"cfg.ini", host::CopyCorruption::Once);
  EXPECT_EQ(Update(), 1u);
  EXPECT_EQ(trace_,
            "VornShell: CopyAPPFiles ++ \r\n"
            "VornShell: delete apps folder \r\n"
            "CopyAPPFiles: MoveFile \\NAND\\apps -> \\NAND\\apps_bk \r\n"
            "VornShell: delete sound folder \r\n"
            "OSUPDATE: +CopyExeFile \\flashdisk\\Q7M3R-Update\\APP_DATA\\ \\NAND\\ \r\n"
            "OSUPDATE: +CopyExeFile \\flashdisk\\Q7M3R-Update\\APP_DATA\\apps\\ \\NAND\\apps\\ \r\n"
            "OSUPDATE: +CopyExeFile \\flashdisk\\Q7M3R-Update\\APP_DATA\\apps\\data\\ \\NAND\\apps\\data\\ \r\n"
            "Copy: \\flashdisk\\Q7M3R-Update\\APP_DATA\\apps\\data\\cfg.ini \r\n"
            "OSUPDATE: -CopyExeFile \r\n"
            "Copy: \\flashdisk\\Q7M3R-Update\\APP_DATA\\apps\\MelTask.exe \r\n"
            "OSUPDATE: -CopyExeFile \r\n"
            "OSUPDATE: +CopyExeFile \\flashdisk\\Q7M3R-Update\\APP_DATA\\sound\\ \\NAND\\sound\\ \r\n"
            "Copy: \\flashdisk\\Q7M3R-Update\\APP_DATA\\sound\\beep.wav \r\n"
            "OSUPDATE: -CopyExeFile \r\n"
            "OSUPDATE: -CopyExeFile \r\n"
            "CopyAPPFiles: gdwAppFolderFlag 0x9 \r\n"
            "OSUPDATE: +CheckExeFile \\flashdisk\\Q7M3R-Update\\APP_DATA\\apps\\ \\NAND\\apps\\ \r\n"
            "OSUPDATE: +CheckExeFile \\flashdisk\\Q7M3R-Update\\APP_DATA\\apps\\data\\ \\NAND\\apps\\data\\ \r\n"
            "CheckExeFile: size 7 - 7 \r\n"
            "CheckExeFile: Two files are not same \\flashdisk\\Q7M3R-Update\\APP_DATA\\apps\\data\\cfg.ini and "
            "\\NAND\\apps\\data\\cfg.ini fail \r\n"
            "CheckExeFile: CheckExeFile fail \r\n"
            "CopyAPPFiles: CheckExeFile fail \r\n"
            "OSUPDATE: +CopyExeFile \\flashdisk\\Q7M3R-Update\\APP_DATA\\apps\\ \\NAND\\apps\\ \r\n"
            "OSUPDATE: +CopyExeFile \\flashdisk\\Q7M3R-Update\\APP_DATA\\apps\\data\\ \\NAND\\apps\\data\\ \r\n"
            "Copy: \\flashdisk\\Q7M3R-Update\\APP_DATA\\apps\\data\\cfg.ini \r\n"
            "OSUPDATE: -CopyExeFile \r\n"
            "Copy: \\flashdisk\\Q7M3R-Update\\APP_DATA\\apps\\MelTask.exe \r\n"
            "OSUPDATE: -CopyExeFile \r\n"
            "OSUPDATE: +CheckExeFile \\flashdisk\\Q7M3R-Update\\APP_DATA\\apps\\ \\NAND\\apps\\ \r\n"
            "OSUPDATE: +CheckExeFile \\flashdisk\\Q7M3R-Update\\APP_DATA\\apps\\data\\ \\NAND\\apps\\data\\ \r\n"
            "CheckExeFile: size 7 - 7 \r\n"
            "OSUPDATE: -CheckExeFile \r\n"
            "CheckExeFile: size 7 - 7 \r\n"
            "OSUPDATE: -CheckExeFile \r\n"
            "CopyAPPFiles: DeleteAllFile \\NAND\\apps_bk \r\n"
            "OSUPDATE: CopyAPPFiles -- \r\n");
}

TEST_F(CopyAppFilesTest, WithoutAppsBitAFailedCopyFailsTheUpdate) {
  // Nothing compares the tree, yet the walk stopped at fonts and never
  // refilled the emptied sound folder.
  AddBrl();
  MakeSource("fonts\\a.ttf", "new font");
  MakeSource("sound\\beep.wav", "new beep");
  MakeFile("\\NAND\\fonts", "a plain file where the folder goes");
  MakeFile("\\NAND\\sound\\beep.wav", "old beep");
  // With no "apps" to compare, the result rests on the first walk alone.
  EXPECT_EQ(Update(), 0u);
  EXPECT_EQ(gdwAppFolderFlag, APP_FOLDER_SOUND);
  EXPECT_EQ(*TreeAt("\\NAND\\sound"), Tree{});
  EXPECT_EQ(Apps(), kOldApps);
  // The closing line follows the flag line directly, so no comparison and no further copy took
  // place.
  EXPECT_TRUE(TraceHas("CopyAPPFiles: CopyExeFile fail \r\n"
                       "CopyAPPFiles: gdwAppFolderFlag 0x8 \r\n"
                       "OSUPDATE: CopyAPPFiles -- \r\n"))
      << trace_;
  EXPECT_EQ(Rows().back(), Row("08 C4 C4"));
}

TEST_F(CopyAppFilesTest, WithoutNandNothingIsTouched) {
  AddBrl();
  AddNewApps();
  // Removed after SetUp has filled it. The update source stays, so IsExistAPPS still answers 1 and
  // it is CopyAPPFiles that turns back.
  std::filesystem::remove_all(HostPath("\\NAND"));
  Tree before = ReadTree(fs_);
  EXPECT_EQ(Update(), 0u);
  // The early return leaves out the closing "--" line that the other paths trace.
  EXPECT_EQ(trace_, "VornShell: CopyAPPFiles ++ \r\nVornShell: CopyAppFiles NAND is not exist \r\n");
  EXPECT_EQ(ReadTree(fs_), before);
  // BRL1: is opened only after the \NAND check, so on this path it is never opened and no row is
  // shown.
  EXPECT_EQ(brl_->Opens(), 0);
}

TEST_F(CopyAppFilesTest, WithoutAppsBitAppsIsLeftAloneAndNotCompared) {
  AddBrl();
  MakeSource("melhelp\\help.htm", "new help");
  MakeFile("\\NAND\\melhelp\\old.htm", "old help");
  EXPECT_EQ(Update(), 1u);
  EXPECT_EQ(gdwAppFolderFlag, 2u);
  EXPECT_EQ(Apps(), kOldApps);
  EXPECT_EQ(TreeAt("\\NAND\\apps_bk"), std::nullopt);
  EXPECT_EQ(*TreeAt("\\NAND\\melhelp"), (Tree{{"help.htm", "new help"}}));
  // Only "apps" is verified after copying; the other folders rely on the result of the copy.
  EXPECT_FALSE(TraceHas("CheckExeFile"));
  EXPECT_EQ(trace_, "VornShell: CopyAPPFiles ++ \r\n"
                    "VornShell: delete melhelp folder \r\n"
                    "OSUPDATE: +CopyExeFile \\flashdisk\\Q7M3R-Update\\APP_DATA\\ \\NAND\\ \r\n"
                    "OSUPDATE: +CopyExeFile \\flashdisk\\Q7M3R-Update\\APP_DATA\\melhelp\\ \\NAND\\melhelp\\ \r\n"
                    "Copy: \\flashdisk\\Q7M3R-Update\\APP_DATA\\melhelp\\help.htm \r\n"
                    "OSUPDATE: -CopyExeFile \r\n"
                    "OSUPDATE: -CopyExeFile \r\n"
                    "CopyAPPFiles: gdwAppFolderFlag 0x2 \r\n"
                    "OSUPDATE: CopyAPPFiles -- \r\n");
}

TEST_F(CopyAppFilesTest, UpdateWithOnlySound) {
  AddBrl();
  MakeSource("sound\\a.wav", "new a");
  MakeFile("\\NAND\\sound\\old.wav", "old");
  // A file in a sub-folder, to show that emptying reaches below the top level.
  MakeFile("\\NAND\\sound\\deep\\old.wav", "old");
  EXPECT_EQ(Update(), 1u);
  EXPECT_EQ(*TreeAt("\\NAND\\sound"), (Tree{{"a.wav", "new a"}})) << "emptied, sub-folders too";
  EXPECT_TRUE(TraceHas("VornShell: delete sound folder \r\n"));
  EXPECT_FALSE(TraceHas("CheckExeFile"));
  EXPECT_EQ(Apps(), kOldApps);
  // 0 % before the first byte, 100 % after the only chunk, and the final 100 %.
  EXPECT_EQ(Rows(), (std::vector<std::string>{Row("C4"), Row("08 C4 C4"), Row("08 C4 C4")}));
}

TEST_F(CopyAppFilesTest, AllFourFoldersAreMadeRoomForInOrder) {
  AddNewApps();
  for (const char* f : {"melhelp", "manual", "sound"}) {
    MakeSource(std::string(f) + "\\new", "new");
    MakeFile(std::string("\\NAND\\") + f + "\\old", "old");
  }
  EXPECT_EQ(Update(), 1u);
  // 1 + 2 + 4 + 8, all four bits.
  EXPECT_EQ(gdwAppFolderFlag, 15u);
  // Position 0 makes this the start of the trace: each folder is moved away or emptied before the
  // first file is copied.
  EXPECT_EQ(trace_.find("VornShell: CopyAPPFiles ++ \r\n"
                        "VornShell: delete apps folder \r\n"
                        "CopyAPPFiles: MoveFile \\NAND\\apps -> \\NAND\\apps_bk \r\n"
                        "VornShell: delete melhelp folder \r\n"
                        "VornShell: delete manual folder \r\n"
                        "VornShell: delete sound folder \r\n"
                        "OSUPDATE: +CopyExeFile \\flashdisk\\Q7M3R-Update\\APP_DATA\\ \\NAND\\ \r\n"),
            0u)
      << trace_;
  for (const char* f : {"melhelp", "manual", "sound"})
    EXPECT_EQ(*TreeAt(std::string("\\NAND\\") + f), (Tree{{"new", "new"}})) << f;
}

// Calls the two functions itself, since Update() is fixed to selector 1. For selector 2 the folder
// that is probed and the one that is copied from lie on different media.
TEST_F(CopyAppFilesTest, OtherSelectorsReadTheirOwnMedium) {
  struct Case {
    DWORD selector;
    const char* probed;  // where IsExistAPPS looks
    const char* copied;  // where CopyAPPFiles copies from
  };
  for (const Case& c : {Case{2, "\\USB\\Q7M3R-Update\\APP_DATA\\", "\\SMD\\Q7M3R-Update\\APP_DATA\\"},
                        Case{3, "\\SD\\Q7M3R-Update\\APP_DATA\\", "\\SD\\Q7M3R-Update\\APP_DATA\\"}}) {
    MakeFolder(c.probed);
    // The file holds its own source path, so reading it back from \NAND tells which medium it came
    // from.
    MakeFile(std::string(c.copied) + "sound\\s.wav", c.copied);
    EXPECT_EQ(IsExistAPPS(c.selector), 1u);
    // Set by hand because for selector 2 the probed folder is empty and gives no bit, while the
    // "sound" folder lies on the other medium.
    gdwAppFolderFlag = APP_FOLDER_SOUND;
    EXPECT_EQ(CopyAPPFiles(c.selector), 1u);
    EXPECT_EQ(testsupport::ReadFileBytes(HostPath("\\NAND\\sound\\s.wav")), c.copied);
  }
}

// ------------------------------------------------------- the progress rows

TEST_F(CopyAppFilesTest, RowsGoFromZeroToOneHundredOncePerPercentage) {
  AddBrl();
  // 1 MiB in 16 chunks of 64 KiB: 6.25 % a chunk.
  MakeSource("apps\\big.bin", std::string(1 << 20, 'b'));
  // Spoils the first copy only, so that the file is copied a second time and the percentage runs
  // past 100.
  host::CorruptCopiesOf(u"big.bin", host::CopyCorruption::Once);
  EXPECT_EQ(Update(), 1u);
  EXPECT_EQ(TraceCount(kAppsComparison), 2u);

  std::vector<std::string> rows = Rows();
  std::vector<std::string> expect{Row("C4")};
  // One row per chunk, fractions cut off: chunk 1 gives 6.25, shown as 6, chunk 2 gives 12.5,
  // shown as 12, and chunk 16 gives 100.
  for (const char* p : {"8C", "08 0C", "08 4C", "0C 48", "88 08", "88 CC", "C8 88", "48 C4", "48 8C", "8C 0C", "8C 4C",
                        "CC 48", "4C 08", "4C CC", "84 88", "08 C4 C4"})
    expect.push_back(Row(p));
  // The copy made again after the failed comparison goes on counting, from
  // 106 to 200 %: one row per percentage, each shown as 100. The final row
  // shows 100 once more.
  for (int chunk = 0; chunk < 16 + 1; ++chunk) expect.push_back(Row("08 C4 C4"));
  // 34 rows in all: 1 at the start, 16 for the first copy, 16 for the second and the final one.
  EXPECT_EQ(rows, expect);
  // Ten cells of three characters each come before the number, hence offset 30; six cells take 17
  // characters. A single digit is not padded: the cells after it move up.
  EXPECT_EQ(rows[0].substr(30, 17), "C4 80 44 8E 00 00");
  // The byte count is not reset for a further copy, so 2 MiB copied of a total of 1 MiB gives 200.
  // The final ShowCopyProgress(100) leaves this value alone.
  EXPECT_EQ(gnLastPercent, 200);
}

TEST_F(CopyAppFilesTest, WithoutTheDisplayTheUpdateRunsAlike) {
  AddNewApps();
  EXPECT_EQ(Update(), 1u);
  EXPECT_EQ(Apps(), kNewApps);
  EXPECT_EQ(ghBrlDevice, INVALID_HANDLE_VALUE);
  // The percentage is still counted when there is no device to show it on.
  EXPECT_EQ(gnLastPercent, 100);
}

}  // namespace
