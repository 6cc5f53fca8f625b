/*
 * Exercises the wildcard search calls against a real folder tree on the host: which names a
 * pattern yields and in what order, the last error each failure leaves, and how a search handle
 * ends. Each test starts from the tree the fixture builds and adds its own entries under NAND.
 * Later tests change files and folders while a search is open, since an open search alters how
 * paths resolve: folders stay open and a folder's names may be kept in memory. Those tests check
 * that ordinary file calls still see the current state.
 */
#include <unistd.h>

#include <cstring>

#include "fs_internal.h"
#include "fs_test_util.h"
#include "host/host_platform.h"
#include "leak_check.h"

namespace {

using fstest::Find;
using fstest::W;
using Names = std::vector<std::string>;

class FindFilesTest : public testsupport::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The mixed spellings matter: `q7NK_x.BIN` must match a pattern written in another case and
    // still come back with its own spelling.
    for (const char* f :
         {"Q7nk_150312.bin", "Q7nk_150401.bin", "q7NK_x.BIN", "Q7boot_1.nb0", "Q7boot_1.nb0.crc", "readme", "a.b.c"})
      MakeFile(std::string("flashdisk/Q7M3R-Update/") + f, "12345");
    MakeFolder("flashdisk/Q7M3R-Update/APP_DATA");
    MakeFolder("flashdisk/Q7M3R-Update/empty");
    MakeFolder("NAND");
  }
};

TEST_F(FindFilesTest, PatternsAndWhatTheyYield) {
  const std::string dir = "\\flashdisk\\Q7M3R-Update\\";
  // Order is ordinal on the upper-case forms, whatever the spelling: "A.B.C" comes before
  // "APP_DATA" because '.' (0x2E) is below 'P', and "Q7NK_150401" before "Q7NK_X" because digits
  // are below letters.
  const Names all = {".",
                     "..",
                     "a.b.c",
                     "APP_DATA",
                     "empty",
                     "Q7boot_1.nb0",
                     "Q7boot_1.nb0.crc",
                     "Q7nk_150312.bin",
                     "Q7nk_150401.bin",
                     "q7NK_x.BIN",
                     "readme"};
  struct Case {
    std::string pattern;
    Names names;
  } cases[] = {
      {dir + "*", all},
      {dir + "*.*", all},  // also the names without a dot
      {dir + "Q7nk_*.bin", {"Q7nk_150312.bin", "Q7nk_150401.bin", "q7NK_x.BIN"}},
      {dir + "q7BOOT_*.NB0", {"Q7boot_1.nb0"}},
      {dir + "?eadm?", {"readme"}},
      {dir + "*.crc", {"Q7boot_1.nb0.crc"}},
      {dir + "*_1.*", {"Q7boot_1.nb0", "Q7boot_1.nb0.crc"}},
      {dir + "readme", {"readme"}},      // no wildcard: the one entry
      {dir + "app_data", {"APP_DATA"}},  // a folder too, with its own spelling
      {dir + "empty\\*", {".", ".."}},
      {"\\flashdisk\\Q7M3R-Update", {"Q7M3R-Update"}},
      {"flashdisk", {"flashdisk"}},    // the bare top folder name
      {"\\*", {"flashdisk", "NAND"}},  // the root has no "." and ".."
      {"*", {"flashdisk", "NAND"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(c.pattern), c.names) << c.pattern;
}

TEST_F(FindFilesTest, LastErrors) {
  // The split is on the folder holding the last component: if it exists the error is
  // ERROR_FILE_NOT_FOUND, if it is missing or is itself a file it is ERROR_PATH_NOT_FOUND.
  struct Case {
    const char* pattern;
    DWORD error;
  } cases[] = {
      {"\\flashdisk\\Q7M3R-Update\\Q7nk_*.nb0", ERROR_FILE_NOT_FOUND},  // folder there, nothing matches
      {"\\flashdisk\\Q7M3R-Update\\nothing", ERROR_FILE_NOT_FOUND},
      {"\\flashdisk\\nothing", ERROR_FILE_NOT_FOUND},
      {"\\flashdisk\\Q7M3R-Update\\", ERROR_FILE_NOT_FOUND},
      {"\\", ERROR_FILE_NOT_FOUND},
      {"\\SD\\Q7M3R-Update\\Q7nk_*.bin", ERROR_PATH_NOT_FOUND},  // folder missing
      {"\\SD\\Q7M3R-Update", ERROR_PATH_NOT_FOUND},
      {"\\flashdisk\\Q7M3R-Update\\readme\\*", ERROR_PATH_NOT_FOUND},
      {"\\flash*\\Q7M3R-Update\\*", ERROR_INVALID_NAME},
      {"\\..\\*", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Find(c.pattern).empty()) << c.pattern;
    // Reads the error left by the search just made, so no other platform call may come between the
    // two.
    EXPECT_EQ(GetLastError(), c.error) << c.pattern;
  }
  WIN32_FIND_DATAW data;
  // The pattern itself is valid, so only the null data pointer can cause the refusal.
  EXPECT_EQ(FindFirstFileW(u"\\*", nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // One backslash and 259 stars make 260 characters, one more than the MAX_PATH - 1 that path
  // resolution accepts.
  std::u16string tooLong = u"\\" + std::u16string(259, u'*');
  EXPECT_EQ(FindFirstFileW(tooLong.c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(FindFilesTest, EndOfSearchAndClosing) {
  testsupport::MisuseFailsQuietly quiet;  // the refusals are what this test is about
  WIN32_FIND_DATAW data;
  // Without a wildcard there is a single entry, delivered by the first call, so the very next step
  // is already the end.
  HANDLE h = FindFirstFileW(u"\\flashdisk\\Q7M3R-Update\\readme", &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(FindNextFileW(h, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  // Reaching the end neither closes the handle nor changes the answer: asking again gives the same
  // error.
  EXPECT_FALSE(FindNextFileW(h, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_FALSE(CloseHandle(h));  // a search has its own close
  EXPECT_TRUE(FindClose(h));
  EXPECT_FALSE(FindClose(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(FindNextFileW(h, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  HANDLE file = fstest::Open("\\NAND\\f", GENERIC_WRITE, 0, CREATE_NEW);
  // A file handle is refused here and must survive the attempt, which the successful CloseHandle
  // below shows.
  EXPECT_FALSE(FindClose(file));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(CloseHandle(file));
}

TEST_F(FindFilesTest, NameOrderIsOrdinalIgnoringCase) {
  // Folding to lower case would put "_x" before the letters, since 0x5F is below 'a' (0x61); this
  // set tells the two foldings apart.
  for (const char* f : {"b", "_x", "A", "B2", "a1", "~", "Z"}) MakeFile(std::string("NAND/order/") + f);
  // Upper-case folding: '_' (0x5F) and '~' come after the letters.
  EXPECT_EQ(Find("\\NAND\\order\\*"), (Names{".", "..", "A", "a1", "b", "B2", "Z", "_x", "~"}));
}

TEST_F(FindFilesTest, EntriesComeFromASnapshotSoDeletingDuringTheSearchIsSafe) {
  for (const char* f : {"1", "2", "3", "4"}) MakeFile(std::string("NAND/del/") + f);
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(u"\\NAND\\del\\*.*", &data);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Names seen;
  // The first entry arrives with the opening call, so the body has to run once before the search
  // is advanced.
  do {
    std::string name = fstest::Narrow(data.cFileName);
    seen.push_back(name);
    if (name != "." && name != "..") {
      EXPECT_TRUE(DeleteFileW(W("\\NAND\\del\\" + name).c_str()));
    }
    if (name == "1") MakeFile("NAND/del/0");  // created after the start: not seen
  } while (FindNextFileW(h, &data));
  FindClose(h);
  EXPECT_EQ(seen, (Names{".", "..", "1", "2", "3", "4"}));
}

TEST_F(FindFilesTest, FindDataCarriesAttributesSizeHalvesAndName) {
  MakeFile("NAND/five.bin");
  // 5 << 30 is 0x140000000, which splits into a high half of 1 and a low half of 0x40000000.
  ASSERT_EQ(truncate(HostPath("NAND/five.bin").c_str(), 5LL << 30), 0);  // sparse
  MakeFile("NAND/small.txt", "1234567");
  ASSERT_TRUE(SetFileAttributesW(u"\\NAND\\small.txt", FILE_ATTRIBUTE_READONLY));
  MakeFolder("NAND/sub");

  struct Case {
    const char16_t* pattern;
    DWORD attributes, high, low;
    const char* name;
  } cases[] = {
      {u"\\NAND\\FIVE.BIN", FILE_ATTRIBUTE_ARCHIVE, 1, 0x40000000, "five.bin"},
      {u"\\NAND\\small*", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY, 0, 7, "small.txt"},
      {u"\\NAND\\SUB", FILE_ATTRIBUTE_DIRECTORY, 0, 0, "sub"},
      {u"\\NAND\\*", FILE_ATTRIBUTE_DIRECTORY, 0, 0, "."},
  };
  for (const auto& c : cases) {
    WIN32_FIND_DATAW data;
    // Filled with a non-zero pattern so that a size half the call failed to write could not pass
    // for the expected 0.
    std::memset(&data, 0xCC, sizeof data);
    HANDLE h = FindFirstFileW(c.pattern, &data);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    FindClose(h);
    EXPECT_EQ(data.dwFileAttributes, c.attributes) << c.name;
    EXPECT_EQ(data.nFileSizeHigh, c.high) << c.name;
    EXPECT_EQ(data.nFileSizeLow, c.low) << c.name;
    EXPECT_EQ(fstest::Narrow(data.cFileName), c.name);
    EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);
  }
}

TEST_F(FindFilesTest, HeldFilesAreFound) {
  MakeFile("NAND/APPS/MelTask.exe");
  host::SetHeldFiles({u"\\NAND\\APPS\\MelTask.exe"});
  EXPECT_EQ(Find("\\NAND\\APPS\\MelTask.exe"), Names{"MelTask.exe"});
  EXPECT_EQ(Find("\\NAND\\APPS\\*.exe"), Names{"MelTask.exe"});
}

TEST_F(FindFilesTest, WildcardsBacktrackWithoutBlowingUp) {
  // The name holds no 'b', so the pattern can never match. A matcher that tried each way of
  // placing twenty 'a's among 200 would face about 10^27 of them.
  MakeFile("NAND/" + std::string(200, 'a'));
  std::string pattern = "\\NAND\\";
  for (int i = 0; i < 20; ++i) pattern += "*a";
  pattern += "*b";
  EXPECT_TRUE(Find(pattern).empty());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Needs at least three characters: two 'a's and one more for the '?'.
  EXPECT_EQ(Find("\\NAND\\*a*a*?"), Names{std::string(200, 'a')});
}

}  // namespace

namespace {

// While a search is open the folders on the way stay open: a folder moved
// or removed and made anew through the platform is the new one for the next
// call, and once the search is closed so is one renamed on the host.
TEST_F(FindFilesTest, PathsDuringASearchFollowFoldersMovedOrRemadeThroughThePlatform) {
  MakeFile("NAND/apps/old.bin", "old");
  WIN32_FIND_DATAW data;
  // The search is in another top folder on purpose: an open search anywhere keeps the folders of
  // later paths open, NAND included.
  HANDLE search = FindFirstFileW(u"\\flashdisk\\Q7M3R-Update\\*.*", &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_NE(GetFileAttributesW(u"\\NAND\\apps\\old.bin"), INVALID_FILE_ATTRIBUTES);  // NAND held open

  ASSERT_TRUE(MoveFileW(u"\\NAND\\apps", u"\\NAND\\apps_bk"));
  // The missing part is the folder, not the file, hence the path error below. A descriptor still
  // held for the moved folder would wrongly find the file.
  EXPECT_EQ(GetFileAttributesW(u"\\NAND\\apps\\old.bin"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  ASSERT_TRUE(CreateDirectoryW(u"\\NAND\\apps", nullptr));
  HANDLE file = fstest::Open("\\NAND\\apps\\new.bin", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  // Looks on the host directly, to prove the file landed in the new folder and not in the one now
  // called `apps_bk`.
  EXPECT_TRUE(std::filesystem::exists(HostPath("NAND/apps/new.bin")));
  EXPECT_NE(GetFileAttributesW(u"\\NAND\\apps_bk\\old.bin"), INVALID_FILE_ATTRIBUTES);

  ASSERT_TRUE(DeleteFileW(u"\\NAND\\apps\\new.bin"));
  ASSERT_TRUE(RemoveDirectoryW(u"\\NAND\\apps"));
  ASSERT_TRUE(MoveFileW(u"\\NAND\\apps_bk", u"\\NAND\\apps"));
  EXPECT_NE(GetFileAttributesW(u"\\NAND\\apps\\old.bin"), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(FindClose(search));

  // Renamed behind the platform's back, so it must come after FindClose: outside changes to the
  // folders themselves are not followed while a search is open.
  std::filesystem::rename(HostPath("NAND/apps"), HostPath("NAND/moved"));
  EXPECT_EQ(GetFileAttributesW(u"\\NAND\\apps\\old.bin"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW(u"\\NAND\\moved\\old.bin"), INVALID_FILE_ATTRIBUTES);
}

}  // namespace

namespace {

// A folder filled during a walk keeps its names; what another program makes
// or removes in it still shows in the very next call.
TEST_F(FindFilesTest, AFolderFilledDuringASearchSeesChangesMadeFromOutside) {
  MakeFolder("NAND/fill");
  WIN32_FIND_DATAW data;
  HANDLE search = FindFirstFileW(u"\\NAND\\*.*", &data);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  // A new name has no exact match, so it is looked up ignoring case, which lists the folder. At 16
  // listings before names are kept, 32 creates go well past the switch to kept names.
  for (unsigned i = 0; i < 2 * host::detail::kListingsBeforeKeepingNames; ++i) {
    HANDLE h = fstest::Open("\\NAND\\fill\\f" + std::to_string(i), GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << i;
    CloseHandle(h);
  }
  MakeFile("NAND/fill/Outside.bin", "x");
  EXPECT_NE(GetFileAttributesW(u"\\NAND\\fill\\Outside.bin"), INVALID_FILE_ATTRIBUTES);
  // The exact spelling above can be answered by the kernel alone; this one depends on the folded
  // names including the file just made.
  EXPECT_NE(GetFileAttributesW(u"\\NAND\\fill\\OUTSIDE.BIN"), INVALID_FILE_ATTRIBUTES);
  // The host could hold both spellings side by side, so the refusal must come from the lookup that
  // ignores case.
  EXPECT_EQ(fstest::Open("\\NAND\\fill\\outside.bin", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  std::filesystem::remove(HostPath("NAND/fill/Outside.bin"));
  // A kept name that outlived the removal would show up here as a file still present.
  EXPECT_EQ(GetFileAttributesW(u"\\NAND\\fill\\Outside.bin"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(FindClose(search));
}

}  // namespace
