#include "appupdate_test_util.h"

namespace {

using apptest::ReadTree;
using apptest::Tree;
using apptest::W;

class TreeRoutinesTest : public apptest::AppUpdateTest {};

// ------------------------------------------------------------- IsExistAPPS

struct AppsProbeCase {
  // Also becomes the suffix of the test name, so it must be unique in the table and hold nothing
  // but letters, digits and underscores.
  const char* name;
  DWORD selector;
  // Handed over whole, so an entry starts at the device root and may also lie outside the update
  // folder.
  std::vector<std::string> entries;  // below the selector's update folder; "x/" is a folder
  DWORD expectResult;
  // A sum of the probe bits: 1 for apps, 2 for melhelp, 4 for manual and 8 for sound, so 9 means
  // apps and sound.
  DWORD expectFlag;  // 0x55 stands for "not touched"
  const char* expectTrace;
};
// GoogleTest finds this by argument type and prints the case name in a failure instead of the raw
// bytes of the struct.
void PrintTo(const AppsProbeCase& c, std::ostream* os) { *os << c.name; }

class IsExistAppsTest : public TreeRoutinesTest, public ::testing::WithParamInterface<AppsProbeCase> {};

TEST_P(IsExistAppsTest, FindsTheApplicationDataAndItsFolders) {
  const AppsProbeCase& c = GetParam();
  for (const std::string& e : c.entries) {
    // back() needs a non-empty entry.
    if (e.back() == '/')
      MakeFolder(e);
    else
      MakeFile(e);
  }
  // The routine clears the flag after it has found the application data, so a failed lookup must
  // leave this value standing. It lies above 15, the highest sum the four probes can give, and
  // cannot be mistaken for a result.
  gdwAppFolderFlag = 0x55;
  EXPECT_EQ(IsExistAPPS(c.selector), c.expectResult);
  EXPECT_EQ(gdwAppFolderFlag, c.expectFlag);
  // The messages follow the order of the probe table, not that of the entries: AppsAndSound
  // creates sound first and still expects apps first.
  EXPECT_EQ(trace_, c.expectTrace);
}

// Trace of a lookup that succeeds without finding any of the four names.
const char* kFound = "VornShell: +IsExistAPPS \r\nVornShell: -IsExistAPPS \r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, IsExistAppsTest,
    ::testing::Values(
        AppsProbeCase{"NoUpdateFolder",
                      1,
                      {"\\flashdisk/"},
                      0,
                      0x55,
                      "VornShell: +IsExistAPPS \r\nVornShell: -IsExistAPPS FALSE\r\n"},
        AppsProbeCase{"UpdateWithoutApplicationData",
                      1,
                      {"\\flashdisk\\Q7M3R-Update\\Q7nk_1.bin"},
                      0,
                      0x55,
                      "VornShell: +IsExistAPPS \r\nVornShell: -IsExistAPPS FALSE\r\n"},
        AppsProbeCase{"EmptyApplicationData", 1, {"\\flashdisk\\Q7M3R-Update\\APP_DATA/"}, 1, 0, kFound},
        AppsProbeCase{"AppsAndSound",
                      1,
                      {"\\flashdisk\\Q7M3R-Update\\APP_DATA\\sound/", "\\flashdisk\\Q7M3R-Update\\APP_DATA\\apps/",
                       "\\flashdisk\\Q7M3R-Update\\APP_DATA\\fonts/"},
                      1,
                      9,
                      "VornShell: +IsExistAPPS \r\nVornShell: apps folder is exist \r\n"
                      "VornShell: sound folder is exist \r\nVornShell: -IsExistAPPS \r\n"},
        AppsProbeCase{"PlainFileNamedManual",
                      1,
                      {"\\flashdisk\\Q7M3R-Update\\APP_DATA\\manual"},
                      1,
                      4,
                      "VornShell: +IsExistAPPS \r\nVornShell: manual folder is exist \r\nVornShell: -IsExistAPPS \r\n"},
        AppsProbeCase{"AllFourAnyCase",
                      1,
                      {"\\flashdisk\\Q7M3R-Update\\app_data\\APPS/", "\\flashdisk\\Q7M3R-Update\\app_data\\MelHelp/",
                       "\\flashdisk\\Q7M3R-Update\\app_data\\Manual/", "\\flashdisk\\Q7M3R-Update\\app_data\\Sound/"},
                      1,
                      15,
                      "VornShell: +IsExistAPPS \r\nVornShell: apps folder is exist \r\n"
                      "VornShell: melhelp folder is exist \r\nVornShell: manual folder is exist \r\n"
                      "VornShell: sound folder is exist \r\nVornShell: -IsExistAPPS \r\n"},
        AppsProbeCase{"SelectorTwoIsUsb",
                      2,
                      {"\\USB\\Q7M3R-Update\\APP_DATA\\apps/"},
                      1,
                      1,
                      "VornShell: +IsExistAPPS \r\nVornShell: apps folder is exist \r\nVornShell: -IsExistAPPS \r\n"},
        AppsProbeCase{"SelectorTwoIgnoresTheFlashDisk",
                      2,
                      {"\\flashdisk\\Q7M3R-Update\\APP_DATA/"},
                      0,
                      0x55,
                      "VornShell: +IsExistAPPS \r\nVornShell: -IsExistAPPS FALSE\r\n"},
        AppsProbeCase{"SelectorThreeIsSd", 3, {"\\SD\\Q7M3R-Update\\APP_DATA/"}, 1, 0, kFound},
        AppsProbeCase{"OtherSelectorsAreTheFlashDisk", 7, {"\\flashdisk\\Q7M3R-Update\\APP_DATA/"}, 1, 0, kFound}),
    [](const auto& info) { return std::string(info.param.name); });

// -------------------------------------------------------- GetTotalFileSize

// A device folder path of exactly `length` characters, ending with a
// backslash, made of 50-character components below \deep.
std::string LongFolder(size_t length) {
  // The path starts with 6 characters and grows by 51 per round. For 257 it goes 57, 108, 159, 210
  // and stops, as 261 would be too long; 46 letters and the closing backslash fill the rest. The
  // subtraction below is unsigned, so length must be greater than the 6 characters of the start.
  std::string path = "\\deep\\";
  while (path.size() + 51 < length) path += std::string(50, 'd') + "\\";
  path += std::string(length - path.size() - 1, 'e') + "\\";
  return path;
}

// The sum is 5 + 7 + 1, and the empty folder adds nothing. The folder arguments end with a
// backslash because the routine appends its pattern directly to them.
TEST_F(TreeRoutinesTest, TotalSizeAddsEveryFileOfTheTree) {
  MakeFile("\\src\\a.bin", "12345");
  MakeFile("\\src\\b.bin", "1234567");
  MakeFile("\\src\\sub\\c.bin", "1");
  MakeFolder("\\src\\empty");
  EXPECT_EQ(GetTotalFileSize(TEXT("\\src\\")), 13u);
  EXPECT_EQ(GetTotalFileSize(TEXT("\\src\\sub\\")), 1u);
  // A search that cannot start leaves the total at zero and prints nothing, so a missing folder
  // looks the same as an empty one.
  EXPECT_EQ(GetTotalFileSize(TEXT("\\missing\\")), 0u);
  EXPECT_EQ(trace_, "");
}

TEST_F(TreeRoutinesTest, TotalSizeCountsAFileOfFiveGibibytesWithItsFullSize) {
  // This size needs more than 32 bits: the high half is 1 and the low half is 1 GiB. A sum that
  // dropped the high half would come out 4 GiB short.
  apptest::MakeSparse(HostPath("\\src\\big.bin"), 5ull << 30);
  MakeFile("\\src\\small.bin", "12");
  EXPECT_EQ(GetTotalFileSize(TEXT("\\src\\")), (5ull << 30) + 2);
}

TEST_F(TreeRoutinesTest, TotalSizeCountsAFolderWhosePatternDoesNotFitAsEmpty) {
  // 257 characters + "*.*" is one more than a path buffer holds; a pattern cut
  // to fit would search something else.
  std::string folder = LongFolder(257);
  ASSERT_EQ(folder.size(), 257u);
  MakeFile(folder + "a.bin", "12345");
  MakeFile("\\deep\\top.bin", "123");
  EXPECT_EQ(GetTotalFileSize(testsupport::AsWide(W(folder))), 0u);
  // Here the walk reaches the long folder by recursion. Its own path still fits, its pattern does
  // not, so it adds 0 and the 3 bytes of top.bin remain.
  EXPECT_EQ(GetTotalFileSize(TEXT("\\deep\\")), 3u);

  // 256 characters, the pattern's 3 and the terminator make exactly 260. The file's full path
  // would be too long, but its size comes from the search entry and needs no path.
  std::string fits = LongFolder(256);
  MakeFile(fits + "b.bin", "1234");
  EXPECT_EQ(GetTotalFileSize(testsupport::AsWide(W(fits))), 4u);
}

// ------------------------------------------------------------ DeleteAllFile

TEST_F(TreeRoutinesTest, DeleteEmptiesTheTreeAndKeepsTheFolder) {
  MakeFile("\\NAND\\sound\\a.wav");
  MakeFile("\\NAND\\sound\\deep\\er\\b.wav");
  MakeFile("\\NAND\\sound\\ro.wav");
  // Read-only files on two levels check that attributes are cleared before each delete, also
  // inside the recursion.
  apptest::MakeReadOnly(HostPath("\\NAND\\sound\\ro.wav"));
  apptest::MakeReadOnly(HostPath("\\NAND\\sound\\deep\\er\\b.wav"));
  MakeFolder("\\NAND\\sound\\empty");
  MakeFile("\\NAND\\other.txt");

  // Unlike for the size routine, the folder is given without a closing backslash, since the
  // pattern brings its own.
  EXPECT_EQ(DeleteAllFile(TEXT("\\NAND\\sound")), TRUE);
  EXPECT_EQ(ReadTree(HostPath("\\NAND")), (Tree{{"other.txt", "x"}, {"sound/", ""}}));
  EXPECT_EQ(trace_, "");
}

TEST_F(TreeRoutinesTest, DeleteOfAMissingFolderSucceedsQuietly) {
  // A search that cannot start is not a stopped walk, and only a stopped walk counts as failure.
  EXPECT_EQ(DeleteAllFile(TEXT("\\NAND\\nothing")), TRUE);
  EXPECT_EQ(DeleteAllFile(TEXT("\\nowhere\\at\\all")), TRUE);
  EXPECT_EQ(trace_, "");
}

// The expected tree relies on entries being listed by name: a.exe goes before lib is entered, and
// held.dll stops the walk ahead of z.dll and zz.exe.
TEST_F(TreeRoutinesTest, DeleteStopsAtAFileThatCannotBeDeleted) {
  MakeFile("\\NAND\\apps\\a.exe");
  MakeFile("\\NAND\\apps\\lib\\held.dll");
  MakeFile("\\NAND\\apps\\lib\\z.dll");
  MakeFile("\\NAND\\apps\\zz.exe");
  host::SetHeldFiles({u"\\NAND\\apps\\lib\\held.dll"});

  EXPECT_EQ(DeleteAllFile(TEXT("\\NAND\\apps")), FALSE);
  // The inner call reports the file, then the outer one reports that emptying lib failed, so the
  // trace runs from the innermost level outwards.
  EXPECT_EQ(trace_, "DeleteAllFile: DeleteFile \\NAND\\apps\\lib\\held.dll fail \r\n"
                    "DeleteAllFile: DeleteAllFile fail \r\n");
  // What came before stays deleted; nothing after the failure is touched.
  host::SetHeldFiles({});  // a file held elsewhere cannot be read either
  EXPECT_EQ(ReadTree(HostPath("\\NAND\\apps")),
            (Tree{{"lib/", ""}, {"lib/held.dll", "x"}, {"lib/z.dll", "x"}, {"zz.exe", "x"}}));
}

TEST_F(TreeRoutinesTest, DeletePastFailuresGoesOnAfterAFileThatCannotBeDeleted) {
  MakeFile("\\NAND\\apps\\a.exe");
  MakeFile("\\NAND\\apps\\lib\\held.dll");
  MakeFile("\\NAND\\apps\\lib\\z.dll");
  MakeFile("\\NAND\\apps\\zz.exe");
  host::SetHeldFiles({u"\\NAND\\apps\\lib\\held.dll"});

  EXPECT_EQ(DeleteAllFilePastFailures(TEXT("\\NAND\\apps")), FALSE);
  EXPECT_EQ(trace_, "DeleteAllFile: DeleteFile \\NAND\\apps\\lib\\held.dll fail \r\n"
                    "DeleteAllFile: DeleteAllFile fail \r\n");
  host::SetHeldFiles({});
  EXPECT_EQ(ReadTree(HostPath("\\NAND\\apps")), (Tree{{"lib/", ""}, {"lib/held.dll", "x"}}))
      << "only the file that could not be deleted and its folder stay";

  trace_.clear();
  EXPECT_EQ(DeleteAllFilePastFailures(TEXT("\\NAND\\apps")), TRUE);
  EXPECT_EQ(trace_, "");
  EXPECT_EQ(ReadTree(HostPath("\\NAND\\apps")), Tree{});
}

TEST_F(TreeRoutinesTest, DeleteReportsAFolderThatCannotBeRemovedAndGoesOn) {
  // A link that leads out of the file system is not listed, so the folder
  // holding it is emptied as far as the device sees but cannot be removed.
  MakeFile("\\NAND\\apps\\a\\x.exe");
  MakeFile("\\NAND\\apps\\b.exe");
  std::filesystem::create_directory_symlink(root_.path(), HostPath("\\NAND\\apps\\a\\outside"));

  // A failed folder removal is logged but does not stop the walk, so b.exe is still deleted and
  // the result is TRUE.
  EXPECT_EQ(DeleteAllFile(TEXT("\\NAND\\apps")), TRUE);
  EXPECT_EQ(trace_, "DeleteAllFile: RemoveDirectory \\NAND\\apps\\a fail \r\n");
  EXPECT_FALSE(std::filesystem::exists(HostPath("\\NAND\\apps\\a\\x.exe")));
  EXPECT_FALSE(std::filesystem::exists(HostPath("\\NAND\\apps\\b.exe")));
}

TEST_F(TreeRoutinesTest, DeleteFailsWhenAPathDoesNotFitInsteadOfCuttingIt) {
  // The folder's own pattern does not fit: nothing is deleted and the
  // routine fails instead of reporting an empty folder.
  std::string tooLong = LongFolder(257);  // 256 characters without the backslash
  tooLong.pop_back();
  MakeFile(tooLong + "\\a.txt");
  // 256 characters, the 4 of the pattern and the terminator make 261, one more than the buffer
  // holds.
  EXPECT_EQ(DeleteAllFile(testsupport::AsWide(W(tooLong))), FALSE);
  EXPECT_TRUE(std::filesystem::exists(HostPath(tooLong + "\\a.txt")));

  // An entry whose path does not fit is not deleted under a cut name.
  std::string folder = LongFolder(249);
  folder.pop_back();                           // 248 characters
  MakeFile(folder + "\\abcdefghij");           // 259 characters: fits
  MakeFile(folder + "\\abcdefghijk", "keep");  // 260 characters
  MakeFile(folder + "\\b");
  EXPECT_EQ(DeleteAllFile(testsupport::AsWide(W(folder))), FALSE);
  // The message carries the bare file name because no full path could be built for this entry.
  EXPECT_EQ(trace_, "DeleteAllFile: DeleteFile abcdefghijk fail \r\n");
  EXPECT_FALSE(std::filesystem::exists(HostPath(folder + "\\abcdefghij")));
  EXPECT_EQ(testsupport::ReadFileBytes(HostPath(folder + "\\abcdefghijk")), "keep");
  EXPECT_TRUE(std::filesystem::exists(HostPath(folder + "\\b"))) << "the walk stops at the failure";
}

}  // namespace
