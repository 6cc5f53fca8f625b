/*
 * Runs CreateProcessW and PlaySoundW on paths of a device tree that each test fills through the
 * PlatformTest fixture. The calls start no program and play nothing, so a test judges them by the
 * return value, the last error and the lines gathered in journal_. That list grows over a whole
 * test, so its expected contents cover the earlier calls of the same test too. The failing cases
 * check that nothing was added to it.
 */
#include <gtest/gtest.h>

#include <set>

#include "ceplatform.h"
#include "host/host_platform.h"
#include "test_support.h"

namespace {

class ProcessTest : public testsupport::PlatformTest {
 protected:
  // Just the path and `info` reach the code under test: CreateProcessW leaves its other parameters
  // unnamed. `info` may be null.
  BOOL Start(LPCWSTR path, PROCESS_INFORMATION* info) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    return CreateProcessW(path, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, info);
  }
};

TEST_F(ProcessTest, StartingAnExistingProgramIsJournaledAndGivesHandlesAndIds) {
  MakeFile("\\NAND\\APPS\\MelTask.exe");
  PROCESS_INFORMATION info{};
  ASSERT_EQ(Start(u"\\NAND\\APPS\\MelTask.exe", &info), TRUE);
  EXPECT_EQ(journal_, (std::vector<std::string>{"process \\NAND\\APPS\\MelTask.exe"}));

  EXPECT_NE(info.hProcess, nullptr);
  EXPECT_NE(info.hProcess, INVALID_HANDLE_VALUE);
  EXPECT_NE(info.hThread, nullptr);
  EXPECT_NE(info.hThread, INVALID_HANDLE_VALUE);
  // Process and thread come from two AddHandle calls, so they are two table entries and are closed
  // one by one.
  EXPECT_NE(info.hProcess, info.hThread);
  EXPECT_NE(info.dwProcessId, 0u);
  EXPECT_NE(info.dwThreadId, 0u);
  EXPECT_NE(info.dwProcessId, info.dwThreadId);
  EXPECT_EQ(CloseHandle(info.hThread), TRUE);
  EXPECT_EQ(CloseHandle(info.hProcess), TRUE);

  // A second start gets new ids; a start without a record still counts.
  PROCESS_INFORMATION again{};
  ASSERT_EQ(Start(u"\\NAND\\APPS\\MelTask.exe", &again), TRUE);
  // A start takes two ids from a counter that goes up by one: if the first start got 0x1000 and
  // 0x1001, the second gets 0x1002 and 0x1003. Four distinct values show that closing the handles
  // gave no id back.
  EXPECT_EQ(std::set<DWORD>({info.dwProcessId, info.dwThreadId, again.dwProcessId, again.dwThreadId}).size(), 4u);
  CloseHandle(again.hThread);
  CloseHandle(again.hProcess);
  EXPECT_EQ(Start(u"\\NAND\\APPS\\MelTask.exe", nullptr), TRUE);
  EXPECT_EQ(journal_.size(), 3u);
}

TEST_F(ProcessTest, ThePathIsJournaledAsGivenInUtf8) {
  MakeFile("\\windows\\T\xC3\xA9st.exe");
  MakeFile("\\NAND\\APPS\\MelTask.exe");
  // U+00E9 must come out as the bytes C3 A9. The second path differs in case from the file made
  // above: the lookup finds it, and the journal keeps the caller's spelling.
  for (LPCWSTR path : {u"\\windows\\T\u00E9st.exe", u"\\nand\\apps\\meltask.EXE"}) {
    PROCESS_INFORMATION info{};
    ASSERT_EQ(Start(path, &info), TRUE) << host::ToUtf8(path);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  EXPECT_EQ(journal_,
            (std::vector<std::string>{"process \\windows\\T\xC3\xA9st.exe", "process \\nand\\apps\\meltask.EXE"}));
}

TEST_F(ProcessTest, NoProgramNoProcessAndNothingJournaled) {
  MakeFolder("\\NAND\\APPS\\Folder.exe");
  // A missing file, a folder, a missing parent and a path that climbs above the root give one
  // error, because the reason found while resolving the path is not passed on.
  const LPCWSTR paths[] = {u"\\NAND\\APPS\\Missing.exe", u"\\NAND\\APPS\\Folder.exe", u"\\NoSuchFolder\\x.exe",
                           u"\\..\\outside.exe"};
  for (LPCWSTR path : paths) {
    PROCESS_INFORMATION info{};
    SetLastError(0);
    EXPECT_EQ(Start(path, &info), FALSE) << host::ToUtf8(path);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << host::ToUtf8(path);
    EXPECT_EQ(info.hProcess, nullptr);
  }
  SetLastError(0);
  // The null check comes before the file lookup and has its own error.
  EXPECT_EQ(Start(nullptr, nullptr), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(journal_.empty());
}

class SoundTest : public testsupport::PlatformTest {};

TEST_F(SoundTest, AnExistingWaveFileIsPlayedAndJournaled) {
  MakeFile("\\windows\\success.wav", "RIFF");
  uint64_t elapsed = host::ClockElapsedMs();
  EXPECT_EQ(PlaySoundW(u"\\windows\\success.wav", nullptr, 0), TRUE);
  EXPECT_EQ(journal_, (std::vector<std::string>{"sound \\windows\\success.wav"}));
  // An equal reading shows that the call did not move the clock on by the length of the sound.
  EXPECT_EQ(host::ClockElapsedMs(), elapsed);
}

TEST_F(SoundTest, AMissingWaveFileFailsAndIsNotJournaled) {
  MakeFolder("\\windows\\folder.wav");
  const LPCWSTR paths[] = {u"\\windows\\reboot.wav", u"\\windows\\folder.wav", u"\\nowhere\\x.wav"};
  for (LPCWSTR path : paths) {
    SetLastError(0);
    EXPECT_EQ(PlaySoundW(path, nullptr, 0), FALSE) << host::ToUtf8(path);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  }
  EXPECT_EQ(PlaySoundW(nullptr, nullptr, 0), TRUE);  // "stop playing": nothing plays
  EXPECT_TRUE(journal_.empty());
}

}  // namespace
