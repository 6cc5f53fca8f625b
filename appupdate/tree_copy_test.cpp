/*
 * Tests the tree copy, its verification and the progress row of the update against a host file
 * system and a recorded display device. The progress tests feed byte counts straight into the copy
 * callback and compare the rows that reach the device, so they depend on the global counters
 * starting afresh: nothing copied and a last percentage of -1. The copy and check tests build
 * folders, run CopyExeFile or CheckExeFile on them and mostly compare the whole debug trace, which
 * pins the order of the walk and the point where a failure stops it. The check tests also look for
 * leaked buffers and file handles.
 */
#include <climits>

#include "appupdate_test_util.h"

namespace {

using apptest::Hex;
using apptest::ReadTree;
using apptest::Row;
using apptest::Tree;
using apptest::W;

// Shared by the progress, copy and check tests. A test that expects rows has to open the display
// first; without that, ghBrlDevice stays invalid and the callback only updates its counters.
class TreeCopyTest : public apptest::AppUpdateTest {
 protected:
  // The handle goes into the global that the progress code writes to, not into a member. ASSERT_NE
  // needs a void function and leaves only this helper when it fails, so the calling test would
  // still run on.
  void OpenBrl() {
    // The device has to be registered before CreateFileW can open it by name.
    AddBrl();
    ghBrlDevice = CreateFileW(TEXT("BRL1:"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(ghBrlDevice, INVALID_HANDLE_VALUE);
  }

  // One notification of the platform's copy with `transferred` bytes of the current file.
  DWORD Notify(uint64_t transferred) {
    LARGE_INTEGER zero, done;
    zero.QuadPart = 0;
    done.QuadPart = static_cast<LONGLONG>(transferred);
    // CopyExeFileProgress reads only the total transferred so far, so the sizes, the stream
    // numbers and the handles can be dummies. The update's total comes from gllTotalFileSize, not
    // from the file size passed here.
    return CopyExeFileProgress(zero, done, zero, zero, 1, CALLBACK_CHUNK_FINISHED, INVALID_HANDLE_VALUE,
                               INVALID_HANDLE_VALUE, nullptr);
  }

  // True when the file can be opened without sharing: no handle is left on it.
  bool NotOpen(const std::string& devicePath) {
    // Share mode 0 makes the open fail while another handle to the file exists. A missing file
    // gives false as well, so the tests ask this only about files they have made.
    HANDLE h = CreateFileW(testsupport::AsWide(W(devicePath)), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
  }
};

// A device folder of 257 characters (with its backslash): "*.*" no longer fits.
std::string FolderWithoutRoomForAPattern() {
  // 3 + 100 + 1 + 100 + 1 + 51 + 1 = 257 characters. The pattern brings that to 260, and the
  // closing null would be number 261 in a MAX_PATH buffer of 260. The folder names stay short
  // enough individually; only the whole path is too long.
  return "\\s\\" + std::string(100, 'a') + "\\" + std::string(100, 'b') + "\\" + std::string(51, 'c') + "\\";
}

// A device folder of 240 characters: a name of 19 fits below it, one of 20 does not.
std::string FolderWithRoomForShortNames() {
  // 3 + 120 + 1 + 115 + 1 = 240 characters. A name of 19 makes 259, which with the null just fills
  // MAX_PATH; a name of 20 needs 261. The pattern "*.*" still fits, so the failure comes from a
  // single entry and not from the search.
  return "\\d\\" + std::string(120, 'a') + "\\" + std::string(115, 'b') + "\\";
}

// ------------------------------------------------------------ the cell row

TEST(ProgressCellsTest, RowForEachKindOfPercentage) {
  // Only the digit cells are listed; Row adds the fixed cells around them. For 42 these are the
  // entries for 4 and 2, C8 and 0C; below 10 there is no leading zero, so 7 is just CC.
  struct Case {
    INT percent;
    const char* digits;
  };
  for (const Case& c :
       {Case{0, "C4"}, Case{7, "CC"}, Case{10, "08 C4"}, Case{42, "C8 0C"}, Case{99, "84 84"}, Case{100, "08 C4 C4"},
        // Outside 0..100 the row stays within the digit table.
        Case{101, "08 C4 C4"}, Case{250, "08 C4 C4"}, Case{INT_MAX, "08 C4 C4"}, Case{-1, "C4"}, Case{INT_MIN, "C4"}}) {
    // The four extra bytes are a guard behind the row. Filling everything with 0xEE also shows
    // that BuildProgressCells clears the cells it does not use, since stale 0xEE bytes would spoil
    // the comparison.
    BYTE cells[BRL_CELL_COUNT + 4];
    memset(cells, 0xEE, sizeof(cells));
    BuildProgressCells(c.percent, cells);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(cells), BRL_CELL_COUNT)), Row(c.digits)) << c.percent;
    EXPECT_EQ(cells[BRL_CELL_COUNT], 0xEE) << "nothing past the row";
  }
}

// ----------------------------------------------------------- the progress

TEST_F(TreeCopyTest, FirstNotificationShowsZeroPercent) {
  // Zero percent is shown only because the last percentage starts at -1; starting at 0, the
  // callback would take it for no change and write nothing.
  OpenBrl();
  gllTotalFileSize = 1000;
  EXPECT_EQ(Notify(0), static_cast<DWORD>(PROGRESS_CONTINUE));
  ASSERT_EQ(Rows(), std::vector<std::string>{Row("C4")});
  // Each cell takes three characters in the text, so offset 30 is cell 10, the first one after the
  // prefix. The 17 characters are six cells: one digit and the five of the suffix, which follows
  // the digits directly and is not at a fixed place.
  EXPECT_EQ(Rows()[0].substr(30, 17), "C4 80 44 8E 00 00");
  EXPECT_EQ(gnLastPercent, 0);
}

// A row goes out only when the whole percentage changes. Ten notifications give six rows: 0, 41,
// 60, 69, 99 and 100. The start of the second file writes none, because the sum is still 600 and
// the percentage still 60.
TEST_F(TreeCopyTest, OneRowPerChangeOfPercentageOverTheFilesOfAnUpdate) {
  OpenBrl();
  gllTotalFileSize = 1000;
  // First file: 600 bytes in chunks; 411 to 420 all show 41.
  for (uint64_t t : {0, 411, 415, 419, 420, 600}) Notify(t);
  // The second file counts again from 0; its 400 bytes bring the update to 100 %.
  for (uint64_t t : {0, 100, 399, 400}) Notify(t);
  // 600 bytes of the first file and 400 of the second: the sum runs across files, while the last
  // count below belongs to the current file alone.
  EXPECT_EQ(gllCopiedFileSize, 1000u);
  EXPECT_EQ(gllLastTransferred, 400u);
  // 700 of 1000 in single precision is 69.99999..., shown as 69.
  EXPECT_EQ(Rows(), (std::vector<std::string>{Row("C4"), Row("C8 08"), Row("8C C4"), Row("8C 84"), Row("84 84"),
                                              Row("08 C4 C4")}));
  EXPECT_EQ(gnLastPercent, 100);
}

// Counts of 50, 50 and 20 leave the sum at 50, but the 20 becomes the new base. The following 30
// therefore adds 10, not 30, and the sum is 60.
TEST_F(TreeCopyTest, ACountThatDoesNotGrowAddsNothing) {
  OpenBrl();
  gllTotalFileSize = 100;
  Notify(50);
  Notify(50);
  Notify(20);  // lowers the last count only
  EXPECT_EQ(gllCopiedFileSize, 50u);
  Notify(30);
  EXPECT_EQ(gllCopiedFileSize, 60u);
  EXPECT_EQ(Rows(), (std::vector<std::string>{Row("48 C4"), Row("8C C4")}));
}

// The kept percentage is not clamped, only the row is. So 200, 250 and INT_MAX each count as a
// change and each send another row for 100.
TEST_F(TreeCopyTest, MoreBytesThanCountedKeepTheirPercentageAndShowOneHundred) {
  OpenBrl();
  gllTotalFileSize = 10;
  Notify(0);
  Notify(10);
  // A copy made again after a failed comparison: its first notification
  // adds nothing and writes no row; 200 % is a new percentage, shown as 100.
  Notify(0);
  // The sum goes from 10 to 20 of a total of 10, hence 200 %. The next count of 15 adds 5 more,
  // which makes 25 of 10, or 250 %.
  Notify(10);
  EXPECT_EQ(gnLastPercent, 200);
  Notify(15);
  EXPECT_EQ(gnLastPercent, 250);
  // Far beyond what an integer percentage can hold: the largest one, once.
  gllTotalFileSize = 1;
  // Truncating this ratio straight to an INT would overflow, so the callback caps it at INT_MAX.
  // The larger count after it lands on the same cap and so writes no further row: five rows in
  // all.
  Notify(1ull << 62);
  EXPECT_EQ(gnLastPercent, INT_MAX);
  // As a signed LONGLONG this count is negative; the callback turns it back into an unsigned
  // value, so it still counts as growth over the previous one.
  Notify(1ull << 63);
  EXPECT_EQ(gnLastPercent, INT_MAX);
  EXPECT_EQ(Rows(),
            (std::vector<std::string>{Row("C4"), Row("08 C4 C4"), Row("08 C4 C4"), Row("08 C4 C4"), Row("08 C4 C4")}));
}

// With a total of 0 the callback skips the division and keeps 0 %, while the bytes are still added
// to the sum.
TEST_F(TreeCopyTest, NothingToCountShowsZero) {
  OpenBrl();
  gllTotalFileSize = 0;
  Notify(500);
  EXPECT_EQ(gllCopiedFileSize, 500u);
  EXPECT_EQ(Rows(), std::vector<std::string>{Row("C4")});
}

// The callback stores the new percentage before it checks for the display: 1 of 4 bytes gives 25.
// ShowCopyProgress without a device does nothing and must not touch that value.
TEST_F(TreeCopyTest, WithoutTheDisplayThePercentageIsStillKept) {
  gllTotalFileSize = 4;
  EXPECT_EQ(Notify(1), static_cast<DWORD>(PROGRESS_CONTINUE));
  EXPECT_EQ(gnLastPercent, 25);
  ShowCopyProgress(100);
  EXPECT_EQ(gnLastPercent, 25);
}

// Unlike the callback, ShowCopyProgress does not compare with the last percentage, so two calls
// with 100 send two equal rows. It does not store its value either, which is why 37 survives.
TEST_F(TreeCopyTest, ShowCopyProgressWritesTheRowAndLeavesTheLastPercentage) {
  OpenBrl();
  gnLastPercent = 37;
  ShowCopyProgress(100);
  ShowCopyProgress(100);
  ShowCopyProgress(7);
  EXPECT_EQ(Rows(), (std::vector<std::string>{Row("08 C4 C4"), Row("08 C4 C4"), Row("CC")}));
  EXPECT_EQ(gnLastPercent, 37);
}

// The driver answers each request with an error. The callback must still return PROGRESS_CONTINUE,
// since another answer could end the copy of the file; the second row shows that writing goes on
// after a refusal.
TEST_F(TreeCopyTest, ARefusedRowDoesNotStopTheProgress) {
  brl_ = testsupport::RecordingDriver::Register(
      u"BRL1:", [](DWORD, const void*, DWORD, void*, DWORD, DWORD*) -> DWORD { return ERROR_GEN_FAILURE; });
  ghBrlDevice = CreateFileW(TEXT("BRL1:"), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  gllTotalFileSize = 2;
  EXPECT_EQ(Notify(1), static_cast<DWORD>(PROGRESS_CONTINUE));
  EXPECT_EQ(Notify(2), static_cast<DWORD>(PROGRESS_CONTINUE));
  EXPECT_EQ(Rows().size(), 2u);
}

// ------------------------------------------------------------- CopyExeFile

TEST_F(TreeCopyTest, CopyTakesTheWholeTreeAndLeavesExtraDestinationEntries) {
  MakeFile("\\src\\a.txt", "alpha");
  MakeFile("\\src\\sub\\b.txt", "beta");
  MakeFile("\\src\\sub\\deeper\\c.txt", "");
  MakeFolder("\\src\\empty");
  MakeFile("\\dst\\extra.txt", "stays");
  MakeFile("\\dst\\a.txt", "old alpha, longer");
  MakeFolder("\\dst\\sub");  // exists already: its creation fails quietly

  // Both folder arguments end in a backslash, because names and the search pattern are appended to
  // them directly.
  EXPECT_EQ(CopyExeFile(TEXT("\\src\\"), TEXT("\\dst\\")), 1u);
  EXPECT_EQ(trace_, "OSUPDATE: +CopyExeFile \\src\\ \\dst\\ \r\n"
                    "Copy: \\src\\a.txt \r\n"
                    "OSUPDATE: +CopyExeFile \\src\\empty\\ \\dst\\empty\\ \r\n"
                    "OSUPDATE: -CopyExeFile \r\n"
                    "OSUPDATE: +CopyExeFile \\src\\sub\\ \\dst\\sub\\ \r\n"
                    "Copy: \\src\\sub\\b.txt \r\n"
                    "OSUPDATE: +CopyExeFile \\src\\sub\\deeper\\ \\dst\\sub\\deeper\\ \r\n"
                    "Copy: \\src\\sub\\deeper\\c.txt \r\n"
                    "OSUPDATE: -CopyExeFile \r\n"
                    "OSUPDATE: -CopyExeFile \r\n"
                    "OSUPDATE: -CopyExeFile \r\n");
  EXPECT_EQ(ReadTree(HostPath("\\dst")), (Tree{{"a.txt", "alpha"},
                                               {"empty/", ""},
                                               {"extra.txt", "stays"},
                                               {"sub/", ""},
                                               {"sub/b.txt", "beta"},
                                               {"sub/deeper/", ""},
                                               {"sub/deeper/c.txt", ""}}));
  // 5 bytes of "alpha", 4 of "beta" and none of the empty file. The 4 count only because a new
  // file is first reported with 0; against the 5 left by the file before, they would not be
  // growth.
  EXPECT_EQ(gllCopiedFileSize, 9u) << "the progress routine saw every byte";
}

// A source that is not there is walked like an empty folder, so the result is 1. Callers that need
// the source to exist have to check that themselves.
TEST_F(TreeCopyTest, CopyOfAMissingSourceSucceedsWithNothingDone) {
  EXPECT_EQ(CopyExeFile(TEXT("\\nothing\\"), TEXT("\\dst\\")), 1u);
  EXPECT_EQ(trace_, "OSUPDATE: +CopyExeFile \\nothing\\ \\dst\\ \r\nOSUPDATE: -CopyExeFile \r\n");
}

// The first CopyFileExW is refused, the attributes are cleared and the second attempt succeeds.
// The retry leaves no mark in the trace: the "Copy:" line is printed once, before the first
// attempt.
TEST_F(TreeCopyTest, CopyReplacesAReadOnlyDestinationFile) {
  MakeFile("\\src\\a.exe", "new");
  MakeFile("\\dst\\a.exe", "old");
  apptest::MakeReadOnly(HostPath("\\dst\\a.exe"));
  EXPECT_EQ(CopyExeFile(TEXT("\\src\\"), TEXT("\\dst\\")), 1u);
  EXPECT_EQ(testsupport::ReadFileBytes(HostPath("\\dst\\a.exe")), "new");
  EXPECT_EQ(trace_, "OSUPDATE: +CopyExeFile \\src\\ \\dst\\ \r\nCopy: \\src\\a.exe \r\nOSUPDATE: -CopyExeFile \r\n");
}

// CopyEntry ignores the result of CreateDirectoryW, as the folder may exist already. A real
// failure therefore shows up one level down, when b.txt can be neither copied nor given new
// attributes. The walk then stops at both levels, so z.txt is never reached, and nothing already
// copied is undone.
TEST_F(TreeCopyTest, CopyIntoAFolderThatCannotBeCreatedFailsAtItsFirstFile) {
  MakeFile("\\src\\a.txt", "a");
  MakeFile("\\src\\sub\\b.txt", "b");
  MakeFile("\\src\\z.txt", "z");
  MakeFile("\\dst\\sub", "a plain file where the folder should be");
  EXPECT_EQ(CopyExeFile(TEXT("\\src\\"), TEXT("\\dst\\")), 0u);
  EXPECT_EQ(trace_, "OSUPDATE: +CopyExeFile \\src\\ \\dst\\ \r\n"
                    "Copy: \\src\\a.txt \r\n"
                    "OSUPDATE: +CopyExeFile \\src\\sub\\ \\dst\\sub\\ \r\n"
                    "Copy: \\src\\sub\\b.txt \r\n"
                    "VornShell: CopyExeFile SetFileAttributes \\dst\\sub\\b.txt fail \r\n"
                    "CopyExeFile: CopyExeFile fail \r\n");
  EXPECT_TRUE(std::filesystem::exists(HostPath("\\dst\\a.txt"))) << "files copied before stay";
  EXPECT_FALSE(std::filesystem::exists(HostPath("\\dst\\z.txt")));
}

// Holding the source, not the destination, lets SetFileAttributesW succeed between the attempts,
// so this reaches the failure of the second copy and not that of the attribute change.
TEST_F(TreeCopyTest, CopyFailsWhenTheSecondAttemptFailsToo) {
  MakeFile("\\src\\a.txt", "new");
  MakeFile("\\dst\\a.txt", "old");
  host::SetHeldFiles({u"\\src\\a.txt"});
  EXPECT_EQ(CopyExeFile(TEXT("\\src\\"), TEXT("\\dst\\")), 0u);
  EXPECT_EQ(trace_, "OSUPDATE: +CopyExeFile \\src\\ \\dst\\ \r\n"
                    "Copy: \\src\\a.txt \r\n"
                    "VornShell: CopyExeFile CopyFileEx \\src\\a.txt fail \r\n");
  EXPECT_EQ(testsupport::ReadFileBytes(HostPath("\\dst\\a.txt")), "old");
}

TEST_F(TreeCopyTest, CopyFailsWhenAPathDoesNotFitInsteadOfCuttingIt) {
  std::string folder = FolderWithoutRoomForAPattern();
  ASSERT_EQ(folder.size(), 257u);
  MakeFile(folder + "x.txt");
  // Result 0 matters here: a folder that cannot be searched must not pass for an empty one, which
  // would give 1.
  EXPECT_EQ(CopyExeFile(testsupport::AsWide(W(folder)), TEXT("\\dst\\")), 0u);
  EXPECT_FALSE(std::filesystem::exists(HostPath("\\dst\\x.txt")));

  // A destination path that does not fit; the cut one would name another file.
  trace_.clear();
  std::string name(20, 'n');
  MakeFile("\\src\\" + name, "new");
  std::string dst = FolderWithRoomForShortNames();
  // A neighbour with the same beginning, 17 characters long. It must keep its bytes, and no
  // further file may appear beside it.
  MakeFile(dst + name.substr(0, 17), "other");
  EXPECT_EQ(CopyExeFile(TEXT("\\src\\"), testsupport::AsWide(W(dst))), 0u);
  // There is no "Copy:" line, because both paths are built before it is printed. The message names
  // the source, the path that did fit.
  EXPECT_EQ(trace_, "OSUPDATE: +CopyExeFile \\src\\ " + dst + " \r\nVornShell: CopyExeFile CopyFileEx \\src\\" + name +
                        " fail \r\n");
  EXPECT_EQ(ReadTree(HostPath(dst)), (Tree{{name.substr(0, 17), "other"}}));
}

// ------------------------------------------------------------ CheckExeFile

struct CheckCase {
  const char* name;
  // The bytes are given for both trees; a path listed under only one of them is missing from the
  // other.
  std::vector<std::pair<std::string, std::string>> files;  // device path -> bytes
  DWORD expectResult;
  // The whole trace, not a part of it, so it also fixes the order of the entries and the place
  // where the check ends.
  const char* expectTrace;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckExeFileTest : public TreeCopyTest, public ::testing::WithParamInterface<CheckCase> {};

// Runs one check and then looks at what it leaves behind. CheckOneFile goes through a single exit
// for success and failure alike, so the number of live blocks must be unchanged and each file must
// open without sharing, whichever way the case ended.
TEST_P(CheckExeFileTest, ComparesEverySourceFileWithItsCopy) {
  const CheckCase& c = GetParam();
  for (auto& [path, bytes] : c.files) MakeFile(path, bytes);
  size_t blocks = host::LiveLocalBlocks();
  EXPECT_EQ(CheckExeFile(TEXT("\\src\\"), TEXT("\\dst\\")), c.expectResult);
  EXPECT_EQ(trace_, c.expectTrace);
  EXPECT_EQ(host::LiveLocalBlocks(), blocks);
  for (auto& [path, bytes] : c.files) EXPECT_TRUE(NotOpen(path)) << path << " is still open";
}

// The walk follows the source tree, so an extra file in the destination is not noticed and a
// missing source gives 1. The first failure ends the check: in the sub-folder case z.bin has no
// copy at all but is never reached. The failure line appears there twice, once for each folder
// level, "t" and then "s", on the way out.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckExeFileTest,
    ::testing::Values(CheckCase{"EqualTrees",
                                {{"\\src\\a.bin", "abc"},
                                 {"\\src\\e.bin", ""},
                                 {"\\src\\s\\b.bin", "b"},
                                 {"\\dst\\a.bin", "abc"},
                                 {"\\dst\\e.bin", ""},
                                 {"\\dst\\s\\b.bin", "b"},
                                 {"\\dst\\only-here.bin", "not looked at"}},
                                1,
                                "OSUPDATE: +CheckExeFile \\src\\ \\dst\\ \r\n"
                                "CheckExeFile: size 3 - 3 \r\n"
                                "CheckExeFile: size 0 - 0 \r\n"
                                "OSUPDATE: +CheckExeFile \\src\\s\\ \\dst\\s\\ \r\n"
                                "CheckExeFile: size 1 - 1 \r\n"
                                "OSUPDATE: -CheckExeFile \r\n"
                                "OSUPDATE: -CheckExeFile \r\n"},
                      CheckCase{"MissingSource",
                                {{"\\dst\\a.bin", "a"}},
                                1,
                                "OSUPDATE: +CheckExeFile \\src\\ \\dst\\ \r\nOSUPDATE: -CheckExeFile \r\n"},
                      CheckCase{"DestinationOneByteShorter",
                                {{"\\src\\a.bin", "abcd"}, {"\\dst\\a.bin", "abc"}},
                                0,
                                "OSUPDATE: +CheckExeFile \\src\\ \\dst\\ \r\n"
                                "CheckExeFile: size 4 - 3 \r\n"
                                "CheckExeFile: file size is not match \r\n"},
                      CheckCase{"DestinationMissing",
                                {{"\\src\\a.bin", "a"}, {"\\src\\b.bin", "b"}, {"\\dst\\a.bin", "a"}},
                                0,
                                "OSUPDATE: +CheckExeFile \\src\\ \\dst\\ \r\n"
                                "CheckExeFile: size 1 - 1 \r\n"
                                "CheckExeFile: CreateFile fail \\src\\b.bin \r\n"},
                      CheckCase{"OneByteDiffers",
                                {{"\\src\\a.bin", "abcdef"}, {"\\dst\\a.bin", "abcdeF"}},
                                0,
                                "OSUPDATE: +CheckExeFile \\src\\ \\dst\\ \r\n"
                                "CheckExeFile: size 6 - 6 \r\n"
                                "CheckExeFile: Two files are not same \\src\\a.bin and \\dst\\a.bin fail \r\n"},
                      CheckCase{
                          "DifferenceInASubFolder",
                          {{"\\src\\s\\t\\a.bin", "1"}, {"\\dst\\s\\t\\a.bin", "2"}, {"\\src\\z.bin", "z"}},
                          0,
                          "OSUPDATE: +CheckExeFile \\src\\ \\dst\\ \r\n"
                          "OSUPDATE: +CheckExeFile \\src\\s\\ \\dst\\s\\ \r\n"
                          "OSUPDATE: +CheckExeFile \\src\\s\\t\\ \\dst\\s\\t\\ \r\n"
                          "CheckExeFile: size 1 - 1 \r\n"
                          "CheckExeFile: Two files are not same \\src\\s\\t\\a.bin and \\dst\\s\\t\\a.bin fail \r\n"
                          "CheckExeFile: CheckExeFile fail \r\n"
                          "CheckExeFile: CheckExeFile fail \r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The source is opened first and the destination then fails, so the source handle must still be
// closed. The message names the source even though the destination is the file that is held.
TEST_F(TreeCopyTest, CheckFailsWhenAFileIsHeldElsewhere) {
  MakeFile("\\src\\a.bin", "a");
  MakeFile("\\dst\\a.bin", "a");
  host::SetHeldFiles({u"\\dst\\a.bin"});
  EXPECT_EQ(CheckExeFile(TEXT("\\src\\"), TEXT("\\dst\\")), 0u);
  EXPECT_EQ(trace_, "OSUPDATE: +CheckExeFile \\src\\ \\dst\\ \r\nCheckExeFile: CreateFile fail \\src\\a.bin \r\n");
  host::SetHeldFiles({});
  EXPECT_TRUE(NotOpen("\\src\\a.bin"));
}

TEST_F(TreeCopyTest, CheckFailsWhenABufferCannotBeAllocated) {
  MakeFile("\\src\\a.bin", "abc");
  MakeFile("\\dst\\a.bin", "abc");
  // The first allocation is the buffer for the source, the second the one for the copy. Both are
  // requested before either is tested, so in each round one block exists and has to be freed.
  for (unsigned nth : {1u, 2u}) {
    trace_.clear();
    size_t blocks = host::LiveLocalBlocks();
    host::FailAllocation(nth);
    EXPECT_EQ(CheckExeFile(TEXT("\\src\\"), TEXT("\\dst\\")), 0u) << nth;
    EXPECT_EQ(trace_, "OSUPDATE: +CheckExeFile \\src\\ \\dst\\ \r\n"
                      "CheckExeFile: size 3 - 3 \r\n"
                      "CheckExeFile: malloc fail \r\n")
        << nth;
    EXPECT_EQ(host::LiveLocalBlocks(), blocks) << nth;
    EXPECT_TRUE(NotOpen("\\src\\a.bin") && NotOpen("\\dst\\a.bin")) << nth;
  }
  // Switches the failure off again; the same files then compare equal, so the zeros above came
  // from the allocations alone.
  host::FailAllocation(0);
  EXPECT_EQ(CheckExeFile(TEXT("\\src\\"), TEXT("\\dst\\")), 1u);
}

// Files are compared a piece at a time: a difference in any piece, the last
// one cut short included, is found, and equal files of several pieces pass.
TEST_F(TreeCopyTest, CheckComparesEveryPieceOfALargeFile) {
  // Must equal COMPARE_PIECE_SIZE, which is private to tree_copy.cpp. If only one of them changes,
  // the flipped bytes below no longer lie on the edges of a piece.
  const size_t kPiece = 0x40000;
  // 525522 bytes: two full pieces of 262144 and a last one of 1234, so three rounds of the compare
  // loop.
  std::string bytes(2 * kPiece + 1234, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  struct Case {
    const char* name;
    size_t flipAt;  // npos: the copy is equal
  } cases[] = {{"equal", std::string::npos},
               {"first byte", 0},
               {"last byte of the first piece", kPiece - 1},
               {"first byte of the second piece", kPiece},
               {"last byte of the short last piece", bytes.size() - 1}};
  for (const auto& c : cases) {
    trace_.clear();
    std::string copy = bytes;
    // Flipping one bit makes the byte differ whatever its value, and the size stays the same, so
    // only the comparison of contents can find it.
    if (c.flipAt != std::string::npos) copy[c.flipAt] = static_cast<char>(copy[c.flipAt] ^ 0x20);
    MakeFile("\\src\\a.bin", bytes);
    MakeFile("\\dst\\a.bin", copy);
    const size_t blocks = host::LiveLocalBlocks();
    EXPECT_EQ(CheckExeFile(TEXT("\\src\\"), TEXT("\\dst\\")), c.flipAt == std::string::npos ? 1u : 0u) << c.name;
    if (c.flipAt != std::string::npos) {
      EXPECT_NE(trace_.find("CheckExeFile: Two files are not same \\src\\a.bin and \\dst\\a.bin fail \r\n"),
                std::string::npos)
          << c.name << "\n"
          << trace_;
    }
    EXPECT_EQ(host::LiveLocalBlocks(), blocks) << c.name;
    EXPECT_TRUE(NotOpen("\\src\\a.bin") && NotOpen("\\dst\\a.bin")) << c.name;
  }
}

// GetFileSize gives the size in two halves. 4 GiB + 1 has a low half of 1, the same as the
// one-byte file, so only the high halves tell them apart; the trace prints the low ones, hence "1
// - 1" before the mismatch.
TEST_F(TreeCopyTest, FilesOfFourGibibytesOrMoreNeverCompareEqualToAnotherFile) {
  // The same low 32 bits of the size: 4 GiB + 1 against 1 byte.
  apptest::MakeSparse(HostPath("\\src\\big.bin"), (4ull << 30) + 1);
  MakeFile("\\dst\\big.bin", std::string(1, '\0'));
  EXPECT_EQ(CheckExeFile(TEXT("\\src\\"), TEXT("\\dst\\")), 0u);
  EXPECT_EQ(trace_, "OSUPDATE: +CheckExeFile \\src\\ \\dst\\ \r\n"
                    "CheckExeFile: size 1 - 1 \r\n"
                    "CheckExeFile: file size is not match \r\n");

  // Two files of one size above 4 GiB cannot be held for the comparison:
  // they are not taken as equal, and nothing is allocated.
  trace_.clear();
  apptest::MakeSparse(HostPath("\\dst\\big.bin"), (4ull << 30) + 1);
  // Taken just before the check. With a high half other than 0 the buffers are never requested and
  // stay null, which leads to the same "malloc fail" line as a failed allocation; the count tells
  // the two apart.
  uint64_t allocations = host::LocalAllocCount();
  EXPECT_EQ(CheckExeFile(TEXT("\\src\\"), TEXT("\\dst\\")), 0u);
  EXPECT_EQ(trace_, "OSUPDATE: +CheckExeFile \\src\\ \\dst\\ \r\n"
                    "CheckExeFile: size 1 - 1 \r\n"
                    "CheckExeFile: malloc fail \r\n");
  EXPECT_EQ(host::LocalAllocCount(), allocations);
}

// The counterpart of the copy test: a path that does not fit has to count as a difference, in the
// search pattern as well as in a single name.
TEST_F(TreeCopyTest, CheckFailsWhenAPathDoesNotFitInsteadOfCuttingIt) {
  std::string folder = FolderWithoutRoomForAPattern();
  MakeFile(folder + "x.txt", "1");
  EXPECT_EQ(CheckExeFile(testsupport::AsWide(W(folder)), TEXT("\\dst\\")), 0u);

  // The cut destination path would name an equal file.
  trace_.clear();
  std::string name(20, 'n');
  MakeFile("\\src\\" + name, "same");
  std::string dst = FolderWithRoomForShortNames();
  MakeFile(dst + name.substr(0, 17), "same");
  EXPECT_EQ(CheckExeFile(TEXT("\\src\\"), testsupport::AsWide(W(dst))), 0u);
  // The "CreateFile fail" line comes from CheckEntry here, before any file is opened, which is why
  // no line with sizes precedes it.
  EXPECT_EQ(trace_,
            "OSUPDATE: +CheckExeFile \\src\\ " + dst + " \r\nCheckExeFile: CreateFile fail \\src\\" + name + " \r\n");
}

}  // namespace
