/*
 * Tests how device paths turn into host paths, against a real folder tree on the host that the
 * fixture builds before each test. Most checks go through a helper that reduces the outcome to one
 * string, the host path relative to the root or the error number, so tables of cases can compare
 * both alike. Others make the platform's own file calls and look at the last error. The later
 * groups change folders behind the platform's back, from this process, a shell or a forked child,
 * and check that names kept from earlier lookups never hide the change. The last group moves the
 * clock past mount delays and compares what the calls see before and after.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "fs_internal.h"
#include "fs_test_util.h"
#include "host/host_platform.h"

namespace {

using fstest::W;
using testsupport::PlatformTest;

class DevicePathTest : public PlatformTest {
 protected:
  // The base set-up runs first, since the files and folders made here need the root it provides.
  // The mixed case of MelTask.exe and APPS lets a test tell the stored spelling from the one it
  // asked for.
  void SetUp() override {
    PlatformTest::SetUp();
    MakeFile("NAND/APPS/MelTask.exe");
    MakeFolder("flashdisk");
  }
  // The resolved path relative to the root, or "error N".
  std::string Resolve(const std::string& devicePath) {
    std::filesystem::path host;
    DWORD error = 0;
    if (!host::ResolveDevicePath(W(devicePath), host, error)) return "error " + std::to_string(error);
    // The path is made relative as text, without following links, so a link on the way stays
    // visible in the result: "NAND/inside/MelTask.exe" does not become "NAND/APPS/MelTask.exe".
    return host.lexically_relative(fs_).generic_string();
  }
  // Looks up a missing name in APPS until its names are kept.
  void KeepNamesOfApps() {
    // new.txt must stay missing throughout: a name found under its exact spelling returns before
    // the folder's names are needed, and would not count towards keeping them.
    for (unsigned i = 0; i < host::detail::kListingsBeforeKeepingNames; ++i)
      EXPECT_EQ(Resolve("\\NAND\\APPS\\new.txt"), "NAND/APPS/new.txt");
  }
};

TEST_F(DevicePathTest, ResolvesEachComponentIgnoringCaseAndKeepsTheExistingSpelling) {
  struct Case {
    const char* device;
    const char* host;
  } cases[] = {
      {"\\NAND\\APPS\\MelTask.exe", "NAND/APPS/MelTask.exe"},
      {"\\nand\\apps\\MELTASK.EXE", "NAND/APPS/MelTask.exe"},
      {"NAND\\apps", "NAND/APPS"},  // no leading backslash: still from the root
      {"\\NAND\\apps\\new.txt", "NAND/APPS/new.txt"},
      {"\\NAND\\Missing\\Deeper", "NAND/Missing/Deeper"},  // missing components as given
      {"\\\\NAND\\\\apps\\", "NAND/APPS"},
      {"/NAND/apps", "NAND/APPS"},
      {"\\NAND\\.\\apps\\..\\APPS\\MelTask.exe", "NAND/APPS/MelTask.exe"},
      {"\\", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(Resolve(c.device), c.host) << c.device;
}

TEST_F(DevicePathTest, RefusesPathsThatLeaveTheRootOrCannotBeReached) {
  testsupport::TempDir outside;
  ASSERT_EQ(symlink(outside.path().c_str(), HostPath("NAND/out").c_str()), 0);
  // Whether this climbs to a real etc or leads nowhere depends on how deep the root lies. Both end
  // in the same refusal, because a target that can't be resolved counts as outside.
  ASSERT_EQ(symlink("../../../../../../etc", HostPath("NAND/up").c_str()), 0);
  // The target would lie inside the root but doesn't exist, so resolving it fails and access is
  // denied rather than the path being reported as missing.
  ASSERT_EQ(symlink((fs_ / "nowhere").c_str(), HostPath("NAND/dangling").c_str()), 0);
  ASSERT_EQ(symlink("APPS", HostPath("NAND/inside").c_str()), 0);
  const std::string denied = "error " + std::to_string(ERROR_ACCESS_DENIED);
  const std::string notFound = "error " + std::to_string(ERROR_PATH_NOT_FOUND);
  const std::string tooLong = "error " + std::to_string(ERROR_FILENAME_EXCED_RANGE);
  // The prefix has 1 + 100 + 1 + 100 + 1 = 203 characters. With 56 more it reaches 259, the
  // longest length accepted (MAX_PATH - 1); with 57 it is 260 and refused before any component is
  // looked up.
  const std::string longPath = "\\" + std::string(100, 'A') + "\\" + std::string(100, 'B') + "\\";
  struct Case {
    std::string device;
    std::string expected;
  } cases[] = {
      {"\\..", denied},
      {"\\NAND\\..\\..\\x", denied},
      {"\\NAND\\out\\secret", denied},
      {"\\NAND\\OUT", denied},
      {"\\NAND\\up\\passwd", denied},
      {"\\NAND\\dangling", denied},
      {"\\NAND\\inside\\MelTask.exe", "NAND/inside/MelTask.exe"},  // a link that stays inside is fine
      {"\\NAND\\APPS\\MelTask.exe\\x", notFound},                  // a file on the way
      {longPath + std::string(56, 'c'),
       std::string(100, 'A') + "/" + std::string(100, 'B') + "/" + std::string(56, 'c')},  // 259 characters
      {longPath + std::string(57, 'c'), tooLong},
      {"\\" + std::string(256, 'x'), tooLong},  // one name longer than the host allows
  };
  for (const auto& c : cases) EXPECT_EQ(Resolve(c.device), c.expected) << c.device;

  // The other calls refuse the same way.
  EXPECT_EQ(GetFileAttributesW(u"\\NAND\\out"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(fstest::Open("\\NAND\\out\\new", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Refusing the open is not enough: CREATE_NEW must not have left a file behind the link either.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_EQ(fstest::Find("\\NAND\\*"),
            (std::vector<std::string>{".", "..", "APPS", "inside"}));  // links leading out are not listed
}

TEST_F(DevicePathTest, WithoutARootNothingResolves) {
  // An empty root means none is set, which is reported as a missing path before the path is even
  // split.
  host::SetFileSystemRoot({});
  EXPECT_EQ(Resolve("\\NAND"), "error " + std::to_string(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesW(u"\\NAND"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(DevicePathTest, TwoHostEntriesDifferingInCaseResolveToTheExactSpellingFirst) {
  MakeFile("NAND/data", "lower");
  MakeFile("NAND/DATA", "upper");
  EXPECT_EQ(Resolve("\\NAND\\data"), "NAND/data");
  EXPECT_EQ(Resolve("\\NAND\\DATA"), "NAND/DATA");
  // "Data" matches neither spelling exactly, and "DATA" sorts before "data" because D (0x44) is
  // below d (0x64).
  EXPECT_EQ(Resolve("\\NAND\\Data"), "NAND/DATA");  // else the first in ordinal order
}

TEST_F(DevicePathTest, HostNamesThatAreNotUtf8RoundTrip) {
  MakeFile("NAND/\xFF\xFEodd.bin", "odd");
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(u"\\NAND\\*.bin", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  FindClose(find);
  // The byte 0xFF can't occur in UTF-8, so it travels as 0xDC00 + 0xFF = 0xDCFF. Opening the file
  // by this name below turns it back into the same byte.
  EXPECT_EQ(data.cFileName[0], 0xDCFF);
  std::u16string path = u"\\NAND\\" + std::u16string(data.cFileName);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(fstest::ReadAll(h), "odd");
  CloseHandle(h);
}

TEST_F(DevicePathTest, LatinLettersMatchIgnoringCase) {
  MakeFile("NAND/\xC3\x84pfel.txt");  // "Äpfel.txt" in UTF-8
  // Folding takes U+00E4 to U+00C4 by subtracting 0x20, the letter the file name starts with. The
  // exact spelling has other bytes, so the match has to come from comparing folded names.
  EXPECT_NE(GetFileAttributesW(u"\\NAND\\\u00E4PFEL.TXT"), INVALID_FILE_ATTRIBUTES);
}

// A name that is not there under its exact spelling needs the folder's
// names; they are kept between calls, so every change to the folder, by
// whoever makes it, must show in the very next call.
TEST_F(DevicePathTest, ANameInAnotherCaseIsFoundAfterEveryChangeToItsFolder) {
  namespace fs = std::filesystem;
  const fs::path apps = HostPath("NAND/APPS");
  auto make = [](const fs::path& file) { std::ofstream(file) << "x"; };
  KeepNamesOfApps();
  // The steps build on each other and must run in this order. A step with an empty change looks at
  // the previous one from another side. Where no entry matches, the expected path repeats the
  // spelling asked for, which is how a miss shows.
  struct Step {
    const char* change;
    std::function<void()> make;
    const char* device;
    const char* host;
  } steps[] = {
      {"made on the host", [&] { make(apps / "Other.TXT"); }, "\\nand\\apps\\OTHER.txt", "NAND/APPS/Other.TXT"},
      {"renamed on the host", [&] { fs::rename(apps / "Other.TXT", apps / "Moved.txt"); }, "\\NAND\\APPS\\other.txt",
       "NAND/APPS/other.txt"},
      {"under its new name", [] {}, "\\NAND\\APPS\\MOVED.TXT", "NAND/APPS/Moved.txt"},
      {"removed on the host", [&] { fs::remove(apps / "Moved.txt"); }, "\\NAND\\APPS\\MOVED.TXT",
       "NAND/APPS/MOVED.TXT"},
      {"made by another process",
       [&] {
         // The shell receives the file as $0, so the path needs no quoting inside the command. A
         // failed ASSERT here leaves just this lambda, and the steps after it still run.
         ASSERT_EQ(testsupport::RunProgram({"/bin/sh", "-c", ": > \"$0\"", (apps / "Child.Bin").string()}), 0);
       },
       "\\NAND\\APPS\\child.bin", "NAND/APPS/Child.Bin"},
      {"a second spelling", [&] { make(apps / "child.bin"); }, "\\NAND\\APPS\\CHILD.BIN", "NAND/APPS/Child.Bin"},
      {"the first spelling removed", [&] { fs::remove(apps / "Child.Bin"); }, "\\NAND\\APPS\\CHILD.BIN",
       "NAND/APPS/child.bin"},
      {"made through the platform",
       [&] { CloseHandle(fstest::Open("\\NAND\\APPS\\Plat.Form", GENERIC_WRITE, 0, CREATE_NEW)); },
       "\\NAND\\apps\\PLAT.FORM", "NAND/APPS/Plat.Form"},
      {"the folder replaced",
       [&] {
         // The new folder has the same path as the old one, so names kept for the old one must not
         // answer for it.
         fs::remove_all(apps);
         fs::create_directory(apps);
         make(apps / "Fresh.dat");
       },
       "\\NAND\\APPS\\fresh.DAT", "NAND/APPS/Fresh.dat"},
      {"the folder renamed and made anew",
       [&] {
         // The same path now leads to an empty folder while Fresh.dat lives on under Old. This
         // step expects a miss in the new folder, the next one a hit in the renamed one.
         fs::rename(apps, HostPath("NAND/Old"));
         fs::create_directory(apps);
       },
       "\\NAND\\apps\\FRESH.DAT", "NAND/APPS/FRESH.DAT"},
      {"the renamed folder", [] {}, "\\NAND\\OLD\\FRESH.DAT", "NAND/Old/Fresh.dat"},
  };
  for (const auto& step : steps) {
    step.make();
    EXPECT_EQ(Resolve(step.device), step.host) << step.change;
  }
}

// A process that looks up a few names (a boot without an update) makes no
// queue of the kernel's reports, whose teardown would cost more than its run.
TEST_F(DevicePathTest, AFewLookupsKeepNoNamesAndAskForNoReports) {
  auto reportQueues = [] {
    int queues = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      // A descriptor can be gone by the time its link is read; the error code then yields an empty
      // path, which is not counted, instead of an exception.
      std::error_code ec;
      if (std::filesystem::read_symlink(fd.path(), ec).string() == "anon_inode:inotify") ++queues;
    }
    return queues;
  };
  // Starting at 1 makes one lookup fewer than the threshold. The single lookup after the first
  // count is the one that reaches it and brings the queue into being.
  for (unsigned i = 1; i < host::detail::kListingsBeforeKeepingNames; ++i)
    EXPECT_EQ(Resolve("\\NAND\\APPS\\new.txt"), "NAND/APPS/new.txt");
  EXPECT_EQ(reportQueues(), 0);
  EXPECT_EQ(Resolve("\\NAND\\APPS\\new.txt"), "NAND/APPS/new.txt");
  EXPECT_EQ(reportQueues(), 1);
}

// A forked child shares the kernel's queue of changes with its parent: what
// it does in a folder whose names the parent keeps must still reach the parent.
TEST_F(DevicePathTest, AForkedChildLeavesTheNamesItsParentKeepsRight) {
  KeepNamesOfApps();
  // Empties the output buffers before the fork, so that the child does not inherit pending text it
  // could print a second time.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = Resolve("\\NAND\\APPS\\b.bin") == "NAND/APPS/b.bin";
    HANDLE h = fstest::Open("\\NAND\\APPS\\Kid.Bin", GENERIC_WRITE, 0, CREATE_NEW);
    ok = ok && h != INVALID_HANDLE_VALUE && CloseHandle(h);
    ok = ok && Resolve("\\NAND\\apps\\KID.BIN") == "NAND/APPS/Kid.Bin";
    // Leaves without running the parent's exit handlers or the rest of the test program. The exit
    // status carries the verdict, since a failed expectation recorded in the child would not reach
    // the parent.
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  // Asked in another case than the child used, so the exact lookup fails and the answer depends on
  // the folder's names being up to date.
  EXPECT_EQ(Resolve("\\NAND\\APPS\\kid.bin"), "NAND/APPS/Kid.Bin");
}

// More changes than the kernel queues at once: the queue overflows, the kept
// names are dropped and the folder is listed again.
TEST_F(DevicePathTest, MoreChangesThanTheKernelQueuesStillShow) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(limitFile >> limit) || limit > 20000) GTEST_SKIP() << "the kernel queues " << limit << " changes";
  KeepNamesOfApps();
  const auto apps = HostPath("NAND/APPS");
  // Makes limit + 1 files without a lookup in between, so nothing here reads the queue while it
  // fills. The file made after the loop comes when the queue may already be full, and its own
  // report can be lost.
  for (long i = 0; i <= limit; ++i) std::ofstream(apps / ("f" + std::to_string(i)));
  std::ofstream(apps / "Last.One");
  EXPECT_EQ(Resolve("\\NAND\\APPS\\LAST.ONE"), "NAND/APPS/Last.One");
}

class MountDelayTest : public DevicePathTest {
 protected:
  // What every kind of call sees of the delayed folder.
  void ExpectHidden() {
    // The error tells where the hidden folder stands in the path: calls naming the folder itself
    // report a missing file, those reaching below it a missing path. Resolve gives the missing
    // path for both.
    EXPECT_EQ(Resolve("\\flashdisk\\Q7M3R-Update"), "error " + std::to_string(ERROR_PATH_NOT_FOUND));
    EXPECT_TRUE(fstest::Find("flashdisk").empty());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(fstest::Find("\\*"), std::vector<std::string>{"NAND"});
    EXPECT_TRUE(fstest::Find("\\flashdisk\\*").empty());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(GetFileAttributesW(u"\\FLASHDISK"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(fstest::Open("\\flashdisk\\log", GENERIC_WRITE, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // The name can't be taken while the folder is hidden, or a new folder would stand in the place
    // of the one about to appear.
    EXPECT_FALSE(CreateDirectoryW(u"\\flashdisk", nullptr));
  }
  void ExpectVisible() {
    EXPECT_EQ(fstest::Find("flashdisk"), std::vector<std::string>{"flashdisk"});
    EXPECT_EQ(fstest::Find("\\*"), (std::vector<std::string>{"flashdisk", "NAND"}));
    EXPECT_EQ(GetFileAttributesW(u"\\FLASHDISK"), FILE_ATTRIBUTE_DIRECTORY);
  }
};

TEST_F(MountDelayTest, TopFolderAppearsWhenTheClockHasAdvancedTheDelay) {
  host::SetMountDelay(u"flashdisk", 1000);
  ExpectHidden();
  // The folder shows once the elapsed time is equal to or above the set moment, so it is hidden at
  // 999 and visible at exactly 1000.
  Sleep(999);
  ExpectHidden();
  Sleep(1);
  ExpectVisible();
}

TEST_F(MountDelayTest, DelayCountsFromTheCallAndIgnoresCase) {
  Sleep(500);
  host::SetMountDelay(u"\\FlashDisk", 300);
  // Set at 500 with a delay of 300, the folder appears at 800: still hidden at 799, there one
  // millisecond later.
  Sleep(299);
  ExpectHidden();
  Sleep(1);
  ExpectVisible();
}

TEST_F(MountDelayTest, OnlyTheTopFolderOfThatNameIsDelayed) {
  MakeFolder("NAND/flashdisk");
  host::SetMountDelay(u"flashdisk", 1000);
  // The delay is checked against the first component of a path alone, so the same name one level
  // down is found at once.
  EXPECT_EQ(fstest::Find("\\NAND\\flashdisk"), std::vector<std::string>{"flashdisk"});
}

TEST_F(MountDelayTest, ResetForgetsTheDelay) {
  host::SetMountDelay(u"flashdisk", 1000);
  host::ResetPlatform();
  // ResetPaths clears the root along with the delays, so it has to be set again before anything
  // can resolve.
  host::SetFileSystemRoot(fs_);
  ExpectVisible();
}

}  // namespace
