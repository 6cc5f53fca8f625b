/*
 * Checks the platform's file and folder calls against real entries in a host folder. The tests lay
 * out files, make calls with device paths such as \NAND\f, and compare the result and last error
 * with what the host then shows at the matching path. Many of them run a table of cases through
 * one loop; in some tables a row starts from the state that the row before it left, so the order
 * counts. The later tests look at state that lasts between calls: share records, held files,
 * hooks, the kept lookup and open descriptors.
 */
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "fs_test_util.h"
#include "host/host_platform.h"
#include "leak_check.h"

namespace {

using fstest::Open;
using fstest::W;
using testsupport::PlatformTest;

constexpr DWORD kRW = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The content and existence helpers read the host directly, past the calls under test, so a
// mistake in those calls cannot hide itself.
class FilesTest : public PlatformTest {
 protected:
  std::string Content(const std::string& devicePath) { return testsupport::ReadFileBytes(HostPath(devicePath)); }
  bool Exists(const std::string& devicePath) { return std::filesystem::exists(HostPath(devicePath)); }
  void MakeReadOnly(const std::string& devicePath) {
    // A failed ASSERT here returns only from this helper; the test that called it goes on, marked
    // as failed.
    ASSERT_TRUE(SetFileAttributesW(W(devicePath).c_str(), FILE_ATTRIBUTE_READONLY));
  }
};

// Runs the five dispositions, each with and without an existing file. The last error counts on
// success as well: opening an existing file with OPEN_ALWAYS gives a handle and
// ERROR_ALREADY_EXISTS.
TEST_F(FilesTest, DispositionsGiveThePlatformsResultsAndLastErrors) {
  struct Case {
    DWORD disposition;
    bool existsBefore;
    bool opens;
    DWORD lastError;
    const char* contentAfter;  // nullptr: no file
  } cases[] = {
      {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
      {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << " exists " << c.existsBefore);
    // Each row starts from a known state, whatever the row before it left on the host.
    std::filesystem::remove(HostPath("f.bin"));
    if (c.existsBefore) MakeFile("f.bin", "old");
    // A value that no row expects, so a row with ERROR_SUCCESS shows that the call itself set the
    // last error.
    SetLastError(12345);
    // An existing f.bin is opened as F.BIN, which shows that lookup ignores case. A new file is
    // given in small letters, because the check below looks for that exact name on the host.
    HANDLE h = Open(c.existsBefore ? "\\F.BIN" : "\\f.bin", kRW, 0, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
    // Read before CloseHandle, which may change it.
    EXPECT_EQ(GetLastError(), c.lastError);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
    if (c.contentAfter) {
      EXPECT_EQ(Content("f.bin"), c.contentAfter);
    } else {
      EXPECT_FALSE(Exists("f.bin"));
    }
  }
}

TEST_F(FilesTest, OpenErrors) {
  MakeFile("NAND/file", "x");
  // A FIFO without a writer: an open that waited for one would never return.
  ASSERT_EQ(mkfifo(HostPath("NAND/fifo").c_str(), 0666), 0);
  // The dispositions 0 and 6 lie just outside the valid range and are tried on a file that exists,
  // so only the range check can refuse them. \NAND\FIFO with OPEN_ALWAYS must find the FIFO under
  // its other spelling instead of creating a file. A file used as a folder counts as a missing
  // path.
  struct Case {
    const char* path;
    DWORD disposition;
    DWORD error;
  } cases[] = {
      {"\\missing\\f", CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
      {"\\missing\\f", OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {"\\NAND\\file\\f", OPEN_ALWAYS, ERROR_PATH_NOT_FOUND},
      {"\\NAND", OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"\\", OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"\\NAND\\a*b", CREATE_ALWAYS, ERROR_INVALID_NAME},
      {"\\NAND\\a|b", OPEN_ALWAYS, ERROR_INVALID_NAME},
      {"\\NAND\\file", 0, ERROR_INVALID_PARAMETER},
      {"\\NAND\\file", 6, ERROR_INVALID_PARAMETER},
      {"\\NAND\\fifo", OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"\\NAND\\FIFO", OPEN_ALWAYS, ERROR_ACCESS_DENIED},
      {"\\NAND\\fifo", CREATE_ALWAYS, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Open(c.path, GENERIC_READ, 0, c.disposition), INVALID_HANDLE_VALUE) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
  EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A copy is refused for the same reason, and before its target has been created.
  EXPECT_FALSE(CopyFileExW(u"\\NAND\\fifo", u"\\NAND\\copy", nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(Exists("NAND/copy"));
}

// The host has a file of exactly this name, so a handle here would mean that the device name had
// reached the file system.
TEST_F(FilesTest, DeviceNamesGoToTheDeviceManager) {
  MakeFile("ZZZ9:", "a file of that name is never opened");
  EXPECT_EQ(Open("ZZZ9:", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);  // no driver serves it
}

// Each row opens one file twice and tells whether the second open succeeds. In the fifth row the
// writer shares everything, but the reader shares only reading and so refuses the writer already
// there. In the seventh, one shares writing and the other reading, which is just what each of them
// needs.
TEST_F(FilesTest, ShareModesAreEnforcedAmongTheOpenHandles) {
  struct Case {
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool secondOpens;
  } cases[] = {
      {GENERIC_READ, 0, GENERIC_READ, kShareRW, false},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, kShareRW, false},
      {GENERIC_READ, kShareRW, GENERIC_WRITE, kShareRW, true},
      {GENERIC_WRITE, kShareRW, GENERIC_READ, FILE_SHARE_READ, false},  // the second must share the writer
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, kShareRW, true},
      {GENERIC_READ, FILE_SHARE_WRITE, GENERIC_WRITE, FILE_SHARE_READ, true},
      {GENERIC_READ, 0, 0, 0, true},  // no data access: neither restricts nor is restricted
      {0, 0, GENERIC_READ | GENERIC_WRITE, 0, true},
  };
  MakeFile("NAND/shared.bin", "data");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.firstAccess << "/" << c.firstShare << " then " << c.secondAccess << "/"
                                    << c.secondShare);
    HANDLE first = Open("\\NAND\\shared.bin", c.firstAccess, c.firstShare, OPEN_EXISTING);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // Another spelling of the same path: the share rule has to recognise the file, not the text.
    HANDLE second = Open("\\nand\\SHARED.bin", c.secondAccess, c.secondShare, OPEN_EXISTING);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens);
    if (second != INVALID_HANDLE_VALUE) {
      CloseHandle(second);
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    CloseHandle(first);
    // Asks for both accesses and shares nothing, so a data access record left behind by the
    // handles above would refuse it.
    HANDLE again = Open("\\NAND\\shared.bin", kRW, 0, OPEN_EXISTING);  // closing released the share
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
  }
}

// The handle shares reading and writing, yet delete and move are refused, since these calls ask
// only whether the file is open.
TEST_F(FilesTest, AnOpenFileCannotBeDeletedMovedOrReplaced) {
  MakeFile("NAND/open.bin", "data");
  HANDLE h = Open("\\NAND\\open.bin", GENERIC_READ, kShareRW, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileW(u"\\NAND\\open.bin"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileW(u"\\NAND\\open.bin", u"\\NAND\\moved.bin"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // The folder above the open file cannot move either.
  EXPECT_FALSE(MoveFileW(u"\\NAND", u"\\NAND2"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(h);
  // The same move succeeds once the handle is closed, so the handle alone was the reason for the
  // refusal. The delete then uses the new folder name.
  EXPECT_TRUE(MoveFileW(u"\\NAND", u"\\NAND2"));
  EXPECT_TRUE(DeleteFileW(u"\\NAND2\\open.bin"));
}

TEST_F(FilesTest, HeldFilesRefuseEveryOpenButAreStillFound) {
  MakeFile("NAND/APPS/MelTask.exe", "exe");
  MakeFile("NAND/APPS/other.exe", "exe");
  // Given in small letters while the file has capitals: the held list goes by folded path.
  host::SetHeldFiles({u"\\nand\\apps\\meltask.exe"});
  // Access 0 is refused too, although the share rule would let it pass.
  for (DWORD access : {0u, GENERIC_READ, kRW}) {
    EXPECT_EQ(Open("\\NAND\\APPS\\MelTask.exe", access, kShareRW, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  EXPECT_EQ(Open("\\NAND\\APPS\\MelTask.exe", kRW, 0, OPEN_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileW(u"\\NAND\\APPS\\MelTask.exe"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // A held file keeps the folders above it in place as well.
  EXPECT_FALSE(MoveFileW(u"\\NAND\\APPS", u"\\NAND\\apps_bk"));
  // Searching and reading attributes do not open the file, so both still work. The file next to it
  // opens as usual.
  EXPECT_EQ(fstest::Find("\\NAND\\APPS\\MelTask.exe"), std::vector<std::string>{"MelTask.exe"});
  EXPECT_NE(GetFileAttributesW(u"\\NAND\\APPS\\MelTask.exe"), INVALID_FILE_ATTRIBUTES);
  HANDLE other = Open("\\NAND\\APPS\\other.exe", GENERIC_READ, 0, OPEN_EXISTING);
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  CloseHandle(other);

  // The new list replaces the old one, so an empty list releases the file.
  host::SetHeldFiles({});
  HANDLE h = Open("\\NAND\\APPS\\MelTask.exe", GENERIC_READ, 0, OPEN_EXISTING);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// The host would not stop a root user from writing to a file of mode 0444, so the refusals have to
// come from the layer itself.
TEST_F(FilesTest, ReadOnlyIsTheOwnerWriteBitAndTheLayerEnforcesIt) {
  MakeFile("NAND/ro.bin", "keep");
  MakeReadOnly("\\NAND\\ro.bin");
  EXPECT_TRUE(fstest::HostReadOnly(HostPath("NAND/ro.bin")));
  EXPECT_EQ(GetFileAttributesW(u"\\NAND\\ro.bin"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);

  // The third row asks only to read, but CREATE_ALWAYS would empty the file and is refused like a
  // write.
  struct Case {
    DWORD access, disposition;
  } refused[] = {
      {GENERIC_WRITE, OPEN_EXISTING},
      {kRW, OPEN_ALWAYS},
      {GENERIC_READ, CREATE_ALWAYS},
      {GENERIC_WRITE, TRUNCATE_EXISTING},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(Open("\\NAND\\ro.bin", c.access, 0, c.disposition), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  EXPECT_FALSE(DeleteFileW(u"\\NAND\\ro.bin"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // None of the refused calls touched the content, CREATE_ALWAYS and TRUNCATE_EXISTING included.
  EXPECT_EQ(Content("NAND/ro.bin"), "keep");

  HANDLE h = Open("\\NAND\\ro.bin", GENERIC_READ, 0, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(fstest::ReadAll(h), "keep");
  CloseHandle(h);
  EXPECT_TRUE(MoveFileW(u"\\NAND\\ro.bin", u"\\NAND\\ro2.bin"));  // renaming is not writing

  // FILE_ATTRIBUTE_NORMAL lacks the read-only bit, so this gives the owner-write bit back and the
  // delete below goes through.
  EXPECT_TRUE(SetFileAttributesW(u"\\NAND\\ro2.bin", FILE_ATTRIBUTE_NORMAL));
  EXPECT_FALSE(fstest::HostReadOnly(HostPath("NAND/ro2.bin")));
  EXPECT_EQ(GetFileAttributesW(u"\\NAND\\ro2.bin"), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_TRUE(DeleteFileW(u"\\NAND\\ro2.bin"));
}

// Permission bits are checked when a file is opened, not at each write, so the handle that created
// the file can fill it while later opens for writing are refused.
TEST_F(FilesTest, AFileCreatedReadOnlyCanBeWrittenThroughItsOwnHandle) {
  HANDLE h = Open("\\new.bin", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "abc", 3, &n, nullptr));
  CloseHandle(h);
  EXPECT_EQ(Content("new.bin"), "abc");
  EXPECT_TRUE(fstest::HostReadOnly(HostPath("new.bin")));
}

TEST_F(FilesTest, ReadAndWrite) {
  HANDLE h = Open("\\log.txt", kRW, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Not a count that the call could give, so the 11 below must have been stored by WriteFile.
  DWORD n = 99;
  EXPECT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  // Reading and writing share one position, which stands at 11 after the write. Back at 6, a read
  // of 32 bytes finds only the 5 of "world".
  EXPECT_EQ(SetFilePointer(h, 6, nullptr, FILE_BEGIN), 6u);
  char buf[32] = {};
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // short read at the end
  EXPECT_EQ(std::string(buf, n), "world");
  n = 99;
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // at the end: success with 0 bytes
  EXPECT_EQ(n, 0u);
  // A read of no bytes succeeds as well.
  EXPECT_TRUE(ReadFile(h, buf, 0, &n, nullptr));
  CloseHandle(h);

  // The access given at the open binds the handle: a reader can neither write nor cut the file,
  // and a writer cannot read. The content check at the end shows that nothing got through.
  HANDLE ro = Open("\\log.txt", GENERIC_READ, 0, OPEN_EXISTING);
  EXPECT_FALSE(WriteFile(ro, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(SetEndOfFile(ro));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(ro);
  HANDLE wo = Open("\\log.txt", GENERIC_WRITE, 0, OPEN_EXISTING);
  EXPECT_FALSE(ReadFile(wo, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(wo);
  EXPECT_EQ(Content("log.txt"), "hello world");
}

// The position starts at 0 and OPEN_ALWAYS keeps the content, so two bytes replace "01" and the
// other eight stay.
TEST_F(FilesTest, OpenAlwaysWritesAtTheStartWithoutCuttingTheFile) {
  MakeFile("flashdisk/BINFS_CHECK.log", "0123456789");
  HANDLE h = Open("\\flashdisk\\BINFS_CHECK.log", kRW, 0, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, "ab", 2, &n, nullptr));
  CloseHandle(h);
  EXPECT_EQ(Content("flashdisk/BINFS_CHECK.log"), "ab23456789");
}

TEST_F(FilesTest, FilePointerAndSizeWithTheirHighParts) {
  HANDLE h = Open("\\big.bin", kRW, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  // The rows run on one handle and build on each other: 4, then 4+2=6, 6-3=3, and 10-1=9 from the
  // end. High part 1 with low part 0x40000000 is 0x140000000, or 5 GiB, and the last row reads
  // that position back by moving 0.
  struct Case {
    LONG low;
    bool withHigh;
    LONG high;
    DWORD method;
    DWORD result;
    LONG highAfter;
  } cases[] = {
      {4, false, 0, FILE_BEGIN, 4, 0},
      {2, false, 0, FILE_CURRENT, 6, 0},
      {-3, false, 0, FILE_CURRENT, 3, 0},
      {-1, false, 0, FILE_END, 9, 0},
      {-1, true, -1, FILE_END, 9, 0},  // -1 as a 64-bit distance
      {0x40000000, true, 1, FILE_BEGIN, 0x40000000, 1},
      {0, true, 0, FILE_CURRENT, 0x40000000, 1},
  };
  for (const auto& c : cases) {
    // A copy, because the call stores the new high part in it.
    LONG high = c.high;
    EXPECT_EQ(SetFilePointer(h, c.low, c.withHigh ? &high : nullptr, c.method), c.result);
    if (c.withHigh) {
      EXPECT_EQ(high, c.highAfter);
    }
  }
  // Cut the file at 5 GiB (sparse on the host): the size needs its high part.
  ASSERT_TRUE(SetEndOfFile(h));
  DWORD sizeHigh = 0;
  EXPECT_EQ(GetFileSize(h, &sizeHigh), 0x40000000u);
  EXPECT_EQ(sizeHigh, 1u);

  // Errors: before the start, and past 4 GiB without a high part to answer in.
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);

  // A valid position whose low part is all ones is told apart by last error 0.
  LONG high = 0;
  // A leftover error, so the ERROR_SUCCESS below can only come from the call. The value returned
  // is the same as for a failure.
  SetLastError(5);
  EXPECT_EQ(SetFilePointer(h, -1, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);  // 0x00000000FFFFFFFF
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(high, 0);

  // Back to a small size: cutting at 3 keeps the first three of the ten digits.
  EXPECT_EQ(SetFilePointer(h, 3, nullptr, FILE_BEGIN), 3u);
  EXPECT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(GetFileSize(h, nullptr), 3u);
  CloseHandle(h);
  EXPECT_EQ(Content("big.bin"), "012");
}

TEST_F(FilesTest, CallsOnHandlesThatAreNotFiles) {
  testsupport::MisuseFailsQuietly quiet;  // the refusals are what this test is about
  MakeFolder("NAND");
  WIN32_FIND_DATAW data;
  // A live handle of another kind; file calls must refuse it just like the invalid and null
  // values.
  HANDLE find = FindFirstFileW(u"\\NAND", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  char buf[4];
  DWORD n = 0;
  for (HANDLE h : {find, INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
    EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(WriteFile(h, buf, 1, &n, nullptr));
    EXPECT_EQ(GetFileSize(h, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }
  FindClose(find);
  HANDLE h = Open("\\f", kRW, 0, CREATE_NEW);
  // The first close succeeds and the second finds the handle gone.
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FilesTest, WriteHookRunsAfterEveryWrite) {
  int writes = 0;
  host::SetFileWriteHook([&] { ++writes; });
  HANDLE h = Open("\\w.bin", kRW, 0, CREATE_NEW);
  DWORD n = 0;
  WriteFile(h, "a", 1, &n, nullptr);
  WriteFile(h, "bc", 2, &n, nullptr);
  EXPECT_EQ(writes, 2);
  ReadFile(h, nullptr, 0, &n, nullptr);
  // Neither a read nor cutting the file counts as a write, so the number stays at 2.
  SetEndOfFile(h);
  EXPECT_EQ(writes, 2);
  CloseHandle(h);
}

// Every change the file system makes is reported once, after it happened,
// with its folded path; reads, opens of existing files and failed calls are not.
TEST_F(FilesTest, ChangeHookReportsEveryChangeAndNothingElse) {
  std::vector<std::string> changes;
  host::SetFileChangeHook([&](host::FileChange change, const std::u16string& path) {
    changes.push_back(std::string(host::FileChangeName(change)) + " " + host::ToUtf8(path));
  });
  MakeFile("NAND/old.txt", "old");
  // Files made directly on the host are not reported. This one is large enough for the copy at the
  // end to report its content as two writes.
  MakeFile("NAND/src.bin", std::string(70000, 's'));
  DWORD n = 0;
  HANDLE h = Open("\\NAND\\new.txt", kRW, 0, CREATE_NEW);
  WriteFile(h, "ab", 2, &n, nullptr);
  ReadFile(h, nullptr, 0, &n, nullptr);
  // Reported as a truncation, although the file had 2 bytes and keeps them.
  SetEndOfFile(h);
  CloseHandle(h);
  CloseHandle(Open("\\NAND\\old.txt", GENERIC_READ, 0, OPEN_EXISTING));
  // Replacing an existing file counts as truncate, not create_file, while the plain open before it
  // reports nothing.
  CloseHandle(Open("\\NAND\\old.txt", kRW, 0, CREATE_ALWAYS));
  EXPECT_FALSE(CreateDirectoryW(u"\\NAND\\missing\\dir", nullptr));
  EXPECT_TRUE(CreateDirectoryW(u"\\NAND\\Dir", nullptr));
  EXPECT_TRUE(MoveFileW(u"\\NAND\\new.txt", u"\\NAND\\Dir\\moved.txt"));
  EXPECT_TRUE(SetFileAttributesW(u"\\NAND\\Dir\\moved.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_FALSE(DeleteFileW(u"\\NAND\\Dir\\moved.txt"));  // read-only
  EXPECT_TRUE(SetFileAttributesW(u"\\NAND\\Dir\\moved.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(u"\\NAND\\Dir\\moved.txt"));
  // Another spelling of the folder made above; both are reported as NAND\DIR.
  EXPECT_TRUE(RemoveDirectoryW(u"\\NAND\\dir"));
  EXPECT_TRUE(CopyFileExW(u"\\NAND\\src.bin", u"\\NAND\\copy.bin", nullptr, nullptr, nullptr, 0));
  // A move is reported once and under its old path only. The failed CreateDirectoryW and
  // DeleteFileW leave no entry, and the copy ends with its attributes.
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "create_file NAND\\NEW.TXT",
                         "write NAND\\NEW.TXT",
                         "truncate NAND\\NEW.TXT",
                         "truncate NAND\\OLD.TXT",
                         "create_folder NAND\\DIR",
                         "move NAND\\NEW.TXT",
                         "set_attributes NAND\\DIR\\MOVED.TXT",
                         "set_attributes NAND\\DIR\\MOVED.TXT",
                         "delete NAND\\DIR\\MOVED.TXT",
                         "remove_folder NAND\\DIR",
                         "create_file NAND\\COPY.BIN",
                         "write NAND\\COPY.BIN",
                         "write NAND\\COPY.BIN",
                         "set_attributes NAND\\COPY.BIN",
                     }));
}

TEST_F(FilesTest, DeleteFile) {
  MakeFile("NAND/gone.bin");
  MakeFolder("NAND/dir");
  EXPECT_TRUE(DeleteFileW(u"\\nand\\GONE.BIN"));
  EXPECT_FALSE(Exists("NAND/gone.bin"));
  // Folders and the root are refused with ERROR_ACCESS_DENIED. A missing file and a missing folder
  // on the way give different errors.
  struct Case {
    const char16_t* path;
    DWORD error;
  } cases[] = {
      {u"\\NAND\\gone.bin", ERROR_FILE_NOT_FOUND},
      {u"\\nowhere\\gone.bin", ERROR_PATH_NOT_FOUND},
      {u"\\NAND\\dir", ERROR_ACCESS_DENIED},
      {u"\\", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DeleteFileW(c.path));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

// During a walk, DeleteFileW right after a SetFileAttributesW that left the
// file as it was acts on what that call found; any namespace call in
// between, or a new root, makes it look again.
TEST_F(FilesTest, DeleteAfterClearingAttributesSeesEveryChangeMadeInBetween) {
  // A second root with a file at the same device path, so a delete that still acted on the old
  // lookup would remove the wrong one.
  const std::filesystem::path otherRoot = root_.path() / "other";
  std::filesystem::create_directories(otherRoot / "NAND/walk");
  std::ofstream(otherRoot / "NAND/walk/a.bin") << "x";
  HANDLE opened = INVALID_HANDLE_VALUE;
  struct Case {
    const char* name;
    std::function<void()> between;
    DWORD error;       // ERROR_SUCCESS: the delete succeeds
    const char* left;  // the file left in NAND/walk afterwards, or ""
  } cases[] = {
      {"nothing", [] {}, ERROR_SUCCESS, ""},
      {"made read-only", [] { ASSERT_TRUE(SetFileAttributesW(u"\\NAND\\walk\\a.bin", FILE_ATTRIBUTE_READONLY)); },
       ERROR_ACCESS_DENIED, "a.bin"},
      {"opened",
       [&] {
         opened = Open("\\NAND\\walk\\a.bin", GENERIC_READ, kShareRW, OPEN_EXISTING);
         ASSERT_NE(opened, INVALID_HANDLE_VALUE);
       },
       ERROR_SHARING_VIOLATION, "a.bin"},
      {"moved away", [] { ASSERT_TRUE(MoveFileW(u"\\NAND\\walk\\a.bin", u"\\NAND\\walk\\b.bin")); },
       ERROR_FILE_NOT_FOUND, "b.bin"},
      {"another search", [] { EXPECT_FALSE(fstest::Find("\\NAND\\walk\\*.*").empty()); }, ERROR_SUCCESS, ""},
      {"a new root", [&] { host::SetFileSystemRoot(otherRoot); }, ERROR_SUCCESS, "a.bin"},
  };
  for (const auto& c : cases) {
    MakeFile("NAND/walk/a.bin");
    WIN32_FIND_DATAW data;
    // The search holds the folder open, which the kept lookup depends on.
    HANDLE walk = FindFirstFileW(u"\\NAND\\walk\\*.*", &data);
    ASSERT_NE(walk, INVALID_HANDLE_VALUE);
    // The file is writable already, so this call changes nothing and keeps what it found for the
    // delete.
    ASSERT_TRUE(SetFileAttributesW(u"\\NAND\\walk\\a.bin", FILE_ATTRIBUTE_NORMAL)) << c.name;
    // Where this takes the namespace lock, the kept lookup no longer fits. In the read-only case
    // the delete looks again, finds the new mode and refuses; using the old data it would have
    // removed the file.
    c.between();
    const BOOL deleted = DeleteFileW(u"\\NAND\\walk\\a.bin");
    // Saved before the root is set back, since that call might change the last error. The check
    // below then looks at the first root in all cases.
    const DWORD error = GetLastError();
    host::SetFileSystemRoot(fs_);
    EXPECT_EQ(deleted, c.error == ERROR_SUCCESS) << c.name;
    if (!deleted) {
      EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_TRUE(FindClose(walk));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(HostPath("NAND/walk")))
      left.push_back(e.path().filename().string());
    // With the new root the delete succeeds, yet a.bin is still here: the file it removed was the
    // one in the other root.
    EXPECT_EQ(left, c.left[0] ? std::vector<std::string>{c.left} : std::vector<std::string>{}) << c.name;
    if (opened != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(opened));
    }
    // Only one row opens the file; without this the next row would close that handle again.
    opened = INVALID_HANDLE_VALUE;
    std::filesystem::remove_all(HostPath("NAND/walk"));
  }
  EXPECT_FALSE(std::filesystem::exists(otherRoot / "NAND/walk/a.bin"));  // the new root's file went
}

TEST_F(FilesTest, MoveFile) {
  MakeFile("NAND/apps/a.exe", "a");
  MakeFile("NAND/b.bin", "b");
  MakeFolder("NAND/apps_old");
  // Nothing is ever replaced, not even under another spelling or when the target folder is empty.
  // A folder cannot move into itself, and a missing folder on either side gives
  // ERROR_PATH_NOT_FOUND.
  struct Case {
    const char16_t* from;
    const char16_t* to;
    DWORD error;
  } failures[] = {
      {u"\\NAND\\b.bin", u"\\NAND\\APPS\\A.EXE", ERROR_ALREADY_EXISTS},
      {u"\\NAND\\apps", u"\\NAND\\APPS_OLD", ERROR_ALREADY_EXISTS},
      {u"\\NAND\\missing", u"\\NAND\\x", ERROR_FILE_NOT_FOUND},
      {u"\\missing\\x", u"\\NAND\\x", ERROR_PATH_NOT_FOUND},
      {u"\\NAND\\b.bin", u"\\missing\\x", ERROR_PATH_NOT_FOUND},
      {u"\\NAND\\apps", u"\\NAND\\apps\\inner", ERROR_ACCESS_DENIED},
      {u"\\NAND\\b.bin", u"\\NAND\\b?", ERROR_INVALID_NAME},
  };
  for (const auto& c : failures) {
    EXPECT_FALSE(MoveFileW(c.from, c.to));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(Content("NAND/apps/a.exe"), "a");

  EXPECT_TRUE(MoveFileW(u"\\NAND\\APPS", u"\\NAND\\apps_bk"));  // folders move with their contents
  EXPECT_EQ(Content("NAND/apps_bk/a.exe"), "a");
  EXPECT_TRUE(MoveFileW(u"\\nand\\b.bin", u"\\NAND\\apps_bk\\c.bin"));
  EXPECT_EQ(Content("NAND/apps_bk/c.bin"), "b");
  // The target is found, but it is the source itself, so this is no clash. The search below must
  // then show one entry with the new spelling.
  EXPECT_TRUE(MoveFileW(u"\\NAND\\apps_bk\\c.bin", u"\\NAND\\apps_bk\\C.BIN"));  // a change of case only
  EXPECT_EQ(fstest::Find("\\NAND\\apps_bk\\c*"), std::vector<std::string>{"C.BIN"});
}

// Host paths are joined as text: a root given with a trailing slash must
// lead to the same entries, also through the folders a search holds open.
TEST_F(FilesTest, ARootWithATrailingSlashLeadsToTheSameEntries) {
  host::SetFileSystemRoot(fs_.string() + "/");
  MakeFile("NAND/apps/a.exe", "a");
  WIN32_FIND_DATAW found;
  // Kept open until the end, so the calls in between go through a folder that a search holds.
  HANDLE search = FindFirstFileW(u"\\NAND\\apps\\*.*", &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(
      CopyFileExW(u"\\nand\\APPS\\A.EXE", u"\\NAND\\apps\\b.exe", nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS));
  EXPECT_EQ(Content("NAND/apps/b.exe"), "a");
  // Needs the host path of the source and the one built for the target to differ only in the last
  // name.
  EXPECT_TRUE(MoveFileW(u"\\NAND\\apps\\b.exe", u"\\NAND\\apps\\B.EXE"));  // a change of case only
  EXPECT_EQ(fstest::Find("\\NAND\\apps\\b*"), std::vector<std::string>{"B.EXE"});
  EXPECT_TRUE(DeleteFileW(u"\\NAND\\APPS\\b.exe"));
  EXPECT_TRUE(FindClose(search));
  EXPECT_EQ(fstest::Find("\\NAND\\apps\\*.exe"), std::vector<std::string>{"a.exe"});
}

TEST_F(FilesTest, Directories) {
  MakeFile("NAND/full/f");
  MakeFolder("NAND/empty");
  EXPECT_TRUE(CreateDirectoryW(u"\\NAND\\new", nullptr));
  EXPECT_TRUE(std::filesystem::is_directory(HostPath("NAND/new")));
  EXPECT_TRUE(CreateDirectoryW(u"\\NAND\\new\\deeper\\", nullptr));  // a trailing backslash is fine

  // Lambdas without captures turn into plain function pointers, so both calls fit one table; the
  // ones for CreateDirectoryW supply its second argument.
  struct Case {
    BOOL (*call)(const char16_t*);
    const char16_t* path;
    // A file in the way counts as existing for CreateDirectoryW, while RemoveDirectoryW tells it
    // apart from a folder with ERROR_DIRECTORY. For the root, creating and removing give different
    // errors.
    DWORD error;
  } failures[] = {
      {[](const char16_t* p) { return CreateDirectoryW(p, nullptr); }, u"\\NAND\\NEW", ERROR_ALREADY_EXISTS},
      {[](const char16_t* p) { return CreateDirectoryW(p, nullptr); }, u"\\NAND\\full\\f", ERROR_ALREADY_EXISTS},
      {[](const char16_t* p) { return CreateDirectoryW(p, nullptr); }, u"\\", ERROR_ALREADY_EXISTS},
      {[](const char16_t* p) { return CreateDirectoryW(p, nullptr); }, u"\\missing\\x", ERROR_PATH_NOT_FOUND},
      {[](const char16_t* p) { return CreateDirectoryW(p, nullptr); }, u"\\NAND\\a:b", ERROR_INVALID_NAME},
      {RemoveDirectoryW, u"\\NAND\\FULL", ERROR_DIR_NOT_EMPTY},
      {RemoveDirectoryW, u"\\NAND\\missing", ERROR_FILE_NOT_FOUND},
      {RemoveDirectoryW, u"\\missing\\x", ERROR_PATH_NOT_FOUND},
      {RemoveDirectoryW, u"\\NAND\\full\\f", ERROR_DIRECTORY},
      {RemoveDirectoryW, u"\\", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : failures) {
    EXPECT_FALSE(c.call(c.path));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_TRUE(RemoveDirectoryW(u"\\NAND\\EMPTY"));
  EXPECT_FALSE(Exists("NAND/empty"));
}

TEST_F(FilesTest, Attributes) {
  MakeFile("NAND/f", "x");
  struct Case {
    const char16_t* path;
    DWORD attributes;
    DWORD error;
  } cases[] = {
      {u"\\", FILE_ATTRIBUTE_DIRECTORY, 0},
      {u"\\nand", FILE_ATTRIBUTE_DIRECTORY, 0},
      {u"\\NAND\\F", FILE_ATTRIBUTE_ARCHIVE, 0},
      {u"\\NAND\\g", INVALID_FILE_ATTRIBUTES, ERROR_FILE_NOT_FOUND},
      {u"\\none\\g", INVALID_FILE_ATTRIBUTES, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetFileAttributesW(c.path), c.attributes);
    // The last error is compared for the failing rows only, because GetFileAttributesW does not
    // set it on success.
    if (c.error) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  EXPECT_FALSE(SetFileAttributesW(u"\\NAND\\g", FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The value that marks a failed query is refused as input, and \NAND\f keeps its mode.
  EXPECT_FALSE(SetFileAttributesW(u"\\NAND\\f", INVALID_FILE_ATTRIBUTES));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // A folder keeps no read-only attribute (and stays writable on the host).
  EXPECT_TRUE(SetFileAttributesW(u"\\NAND", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(u"\\NAND"), FILE_ATTRIBUTE_DIRECTORY);
  // The hidden bit is accepted but not kept, so only read-only and archive come back.
  EXPECT_TRUE(SetFileAttributesW(u"\\NAND\\f", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(GetFileAttributesW(u"\\NAND\\f"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
}

// Sets up a held file, a write hook and an exclusive open, resets the platform, and then shows
// that none of them has an effect any more.
TEST_F(FilesTest, ResetForgetsHeldFilesHooksAndOpenRegistrations) {
  testsupport::MisuseFailsQuietly quiet;  // the refusals are what this test is about
  MakeFile("held.bin");
  MakeFile("open.bin");
  host::SetHeldFiles({u"\\held.bin"});
  int writes = 0;
  host::SetFileWriteHook([&] { ++writes; });
  HANDLE open = Open("\\open.bin", GENERIC_READ, 0, OPEN_EXISTING);
  ASSERT_NE(open, INVALID_HANDLE_VALUE);

  testsupport::AcceptHeldNow();  // left open for the reset to close
  host::ResetPlatform();
  // Without a root even a file that exists on the host cannot be found, so the root has to be set
  // again before going on.
  EXPECT_TRUE(host::FileSystemRoot().empty());
  EXPECT_EQ(GetFileAttributesW(u"\\open.bin"), INVALID_FILE_ATTRIBUTES);
  host::SetFileSystemRoot(fs_);
  EXPECT_FALSE(CloseHandle(open));  // the handle went with the reset
  for (const char* path : {"\\held.bin", "\\open.bin"}) {
    // Asks for both accesses and shares nothing: a leftover held entry would refuse the first
    // path, a leftover open record the second.
    HANDLE h = Open(path, kRW, 0, OPEN_EXISTING);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
    DWORD n = 0;
    WriteFile(h, "x", 1, &n, nullptr);
    CloseHandle(h);
  }
  // Two writes were made after the reset and none of them reached the old hook.
  EXPECT_EQ(writes, 0);
}

}  // namespace

namespace {

// A reader that shares writing sees the size grow; one that does not is
// never written behind its back (the share rule refuses the writer).
TEST_F(FilesTest, SizeFollowsWritesThroughHandlesTheReaderShares) {
  MakeFile("NAND/log", "abc");
  HANDLE sharing = Open("\\NAND\\log", GENERIC_READ, kShareRW, OPEN_EXISTING);
  HANDLE writer = Open("\\NAND\\log", GENERIC_WRITE, kShareRW, OPEN_EXISTING);
  ASSERT_NE(sharing, INVALID_HANDLE_VALUE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_NE(SetFilePointer(writer, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  ASSERT_TRUE(WriteFile(writer, "defg", 4, &written, nullptr));
  // 3 bytes were there and 4 were added at the end, so the reader must see 7 although it opened
  // the file at 3.
  EXPECT_EQ(GetFileSize(sharing, nullptr), 7u);
  CloseHandle(writer);
  CloseHandle(sharing);

  HANDLE exclusive = Open("\\NAND\\log", GENERIC_READ, 0, OPEN_EXISTING);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  // Refused because the reader shares nothing, even though the writer shares everything. The size
  // seen through the reader therefore stays at 7.
  EXPECT_EQ(Open("\\NAND\\log", GENERIC_WRITE, kShareRW, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(GetFileSize(exclusive, nullptr), 7u);
  CloseHandle(exclusive);
}

}  // namespace

namespace {

// Counts the entries of /proc/self/fd, which lists the open descriptors of the process on Linux.
// The descriptor used for the listing is counted too, the same in both counts, so only differences
// mean something.
int OpenDescriptors() {
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator();
       ++it)
    ++n;
  return n;
}

// An existing file is found by opening it; whatever then refuses the open
// leaves no descriptor behind, and what the open cannot find (another
// spelling, a link) is still found.
TEST_F(FilesTest, OpenExistingRefusesAsBeforeAndKeepsNothingOpen) {
  MakeFile("NAND/apps/data.bin", "data");
  MakeFile("NAND/apps/locked.bin", "ro");
  MakeFile("NAND/apps/held.bin", "held");
  MakeFolder("NAND/apps/sub");
  // A relative link, resolved from its own folder, so it leads to the data.bin beside it.
  std::filesystem::create_symlink("data.bin", HostPath("NAND/apps/link.bin"));
  MakeReadOnly("\\NAND\\apps\\locked.bin");
  host::SetHeldFiles({u"\\NAND\\apps\\held.bin"});
  // Counted after the set-up, so only the opens below can change the number.
  const int before = OpenDescriptors();
  // The refused rows fail at different points: read-only, held, a folder, and not there at all.
  // The descriptor that the lookup may already have opened must be closed in each of them.
  struct Case {
    const char* path;
    DWORD access;
    DWORD error;  // ERROR_SUCCESS: opens
  } cases[] = {
      {"\\NAND\\apps\\data.bin", GENERIC_READ, ERROR_SUCCESS},
      {"\\NAND\\APPS\\DATA.BIN", GENERIC_READ, ERROR_SUCCESS},
      {"\\NAND\\apps\\link.bin", GENERIC_READ, ERROR_SUCCESS},
      {"\\NAND\\apps\\locked.bin", kRW, ERROR_ACCESS_DENIED},
      {"\\NAND\\apps\\held.bin", GENERIC_READ, ERROR_SHARING_VIOLATION},
      {"\\NAND\\apps\\sub", GENERIC_READ, ERROR_ACCESS_DENIED},
      {"\\NAND\\apps\\none.bin", GENERIC_READ, ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    HANDLE h = Open(c.path, c.access, kShareRW, OPEN_EXISTING);
    if (c.error == ERROR_SUCCESS) {
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.path;
      // Larger than the 4 bytes expected, so a file that is too long would show up.
      char text[8] = {};
      DWORD n = 0;
      EXPECT_TRUE(ReadFile(h, text, sizeof text, &n, nullptr)) << c.path;
      EXPECT_EQ(std::string(text, n), "data") << c.path;
      EXPECT_TRUE(CloseHandle(h));
    } else {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.path;
      EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
  }
  // The handles that did open were closed in the loop, so a higher count would mean that some open
  // left a descriptor behind.
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
