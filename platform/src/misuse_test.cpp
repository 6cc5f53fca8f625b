// A release call given something that is not open aborts with a message
// while misuse aborts (every test program, every sanitizer build), and fails
// with the platform's error otherwise; what a test leaves open fails it.
#include <gtest/gtest.h>

#include <functional>

#include "ceplatform.h"
#include "host/host_platform.h"
#include "leak_check.h"
#include "test_support.h"

namespace {

class MisuseTest : public testsupport::PlatformTest {};

// One row of the table that both refusal tests walk: the abort test matches `message` as a regular
// expression, the other relies on what `call` returns.
struct Misuse {
  const char* name;
  const char* message;         // what the abort prints
  std::function<BOOL()> call;  // the second release of one thing; TRUE when it is refused
};

// Each call opens or names its own thing and returns TRUE only for the refused release, so a row
// can run in a forked child as well as in the test itself.
std::vector<Misuse> Misuses() {
  return {
      {"double LocalFree", "LocalFree\\(0x[0-9a-f]+\\) refused",
       [] {
         HLOCAL block = LocalAlloc(LPTR, 8);
         LocalFree(block);
         // LocalFree gives the pointer back when it refuses and nullptr when it frees, so equality
         // means refused; the handle calls below return FALSE instead.
         return LocalFree(block) == block;
       }},
      {"foreign LocalFree", "LocalFree\\(0x[0-9a-f]+\\) refused",
       [] {
         static int notFromTheHeap;
         return LocalFree(&notFromTheHeap) == &notFromTheHeap;
       }},
      {"double CloseHandle", "CloseHandle\\(0x[0-9a-f]+\\) refused",
       [] {
         HANDLE h = CreateFileW(TEXT("\\f"), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
         CloseHandle(h);
         // The first close zeroed the slot's value and moved its generation on, so the old handle
         // value matches nothing in the table.
         return !CloseHandle(h);
       }},
      {"double FindClose", "FindClose\\(0x[0-9a-f]+\\) refused",
       [] {
         WIN32_FIND_DATAW data;
         HANDLE h = FindFirstFileW(TEXT("\\*"), &data);
         FindClose(h);
         return !FindClose(h);
       }},
      {"double FindClosePartition", "FindClosePartition\\(0x[0-9a-f]+\\) refused",
       [] {
         host::SetStore(true, {{u"Part00", u"BINFS", 16}});
         HANDLE store = OpenStore(TEXT("DSK1:"));
         PARTINFO info;
         info.cbSize = sizeof info;
         HANDLE search = FindFirstPartition(store, &info);
         // The search has a table entry of its own, which closing the store's handle does not
         // remove.
         CloseHandle(store);
         FindClosePartition(search);
         return !FindClosePartition(search);
       }},
  };
}

TEST_F(MisuseTest, ARefusedReleaseAbortsWithAMessage) {
  // The fast style forks without exec, which also works under qemu-user.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Gives the search for \* in the table something to find.
  MakeFile("\\f");
  ASSERT_TRUE(host::MisuseAborts()) << "the test main turns misuse aborts on";
  // Each call runs in a child process, so its abort ends only the child and the loop goes on to
  // the next row.
  for (const Misuse& m : Misuses()) EXPECT_DEATH(m.call(), m.message) << m.name;
}

TEST_F(MisuseTest, ARefusedReleaseFailsWithThePlatformsErrorWhenMisuseDoesNotAbort) {
  MakeFile("\\f");
  // Has to live until the loop ends: with aborts still on, the first refusal would end the whole
  // test program.
  testsupport::MisuseFailsQuietly quiet;
  for (const Misuse& m : Misuses()) {
    // Cleared for each row, so that the error read below cannot be left over from the row before.
    SetLastError(0);
    EXPECT_TRUE(m.call()) << m.name;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << m.name;
  }
}

TEST(LeakCheckTest, NamesWhatIsHeldBeyondTheStart) {
  host::HeldResources before, now;
  EXPECT_EQ(testsupport::HeldBeyond(before, now), "");
  now.handles = 2;
  now.fileSearches = 1;
  now.partitionSearches = 1;
  now.localBlocks = 3;
  // Kinds with a count of zero are left out, as the first check shows, and a count of one takes
  // the singular.
  EXPECT_EQ(testsupport::HeldBeyond(before, now), "2 open handles, 1 file search, 1 partition search, 3 local blocks");
  EXPECT_EQ(testsupport::HeldBeyond(now, before), "") << "holding less is fine";
}

TEST_F(MisuseTest, ThePlatformCountsWhatIsOpen) {
  MakeFile("\\f");
  host::SetStore(true, {{u"Part00", u"BINFS", 16}});
  // Taken after the file and the store are set up, so the difference covers only what is opened
  // below.
  const host::HeldResources start = host::Held();
  HANDLE file = CreateFileW(TEXT("\\f"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(TEXT("\\*"), &data);
  HANDLE store = OpenStore(TEXT("DSK1:"));
  PARTINFO info;
  info.cbSize = sizeof info;
  HANDLE search = FindFirstPartition(store, &info);
  HLOCAL block = LocalAlloc(LPTR, 4);
  // The two handles are the file and the store, which Held adds together; searches are counted
  // apart by kind.
  EXPECT_EQ(testsupport::HeldBeyond(start, host::Held()),
            "2 open handles, 1 file search, 1 partition search, 1 local block");
  // Each thing goes back through its own call, since CloseHandle does not take search handles.
  LocalFree(block);
  FindClosePartition(search);
  CloseHandle(store);
  FindClose(find);
  CloseHandle(file);
  EXPECT_EQ(testsupport::HeldBeyond(start, host::Held()), "");
}

}  // namespace
