/*
 * Sends text through NKDbgPrintfW and checks where it arrives: the installed sink, standard error,
 * both or neither. The sink and the standard error switch outlive a single call, so the fixture
 * resets the platform before and after each of its tests. The last test changes much of the host's
 * state, calls ResetPlatform and then probes what is left of it.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ceplatform.h"
#include "host/host_platform.h"

namespace {

class TraceSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { host::ResetPlatform(); }
  void TearDown() override { host::ResetPlatform(); }
};

TEST_F(TraceSinkTest, DebugOutputGoesToTheSinkAndToStandardErrorOnlyWhenAsked) {
  std::string trace;
  host::SetTraceSink([&](const std::string& text) { trace += text; });

  testing::internal::CaptureStderr();
  NKDbgPrintfW(u"[VornShell] quiet \r\n");
  host::SetTraceToStderr(true);
  NKDbgPrintfW(u"[VornShell] loud \r\n");
  host::SetTraceToStderr(false);
  NKDbgPrintfW(u"[VornShell] quiet again \r\n");
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(trace, "[VornShell] quiet \r\n[VornShell] loud \r\n[VornShell] quiet again \r\n");
  EXPECT_EQ(err, "[VornShell] loud \r\n");
}

TEST_F(TraceSinkTest, StandardErrorWorksWithoutASink) {
  testing::internal::CaptureStderr();
  host::SetTraceToStderr(true);
  NKDbgPrintfW(u"only here\r\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "only here\r\n");
}

TEST_F(TraceSinkTest, ConcurrentTextsArriveWhole) {
  std::vector<std::string> texts;
  // The vector has no lock of its own, so this relies on the platform calling the sink for one
  // text at a time.
  host::SetTraceSink([&](const std::string& text) { texts.push_back(text); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 300; ++i) NKDbgPrintfW(u"OSUPDATE: line\r\n");
    });
  for (auto& thread : threads) thread.join();
  // 8 threads times 300 lines; a lost text would lower the count.
  ASSERT_EQ(texts.size(), 2400u);
  for (const auto& text : texts) EXPECT_EQ(text, "OSUPDATE: line\r\n");
}

TEST(ResetPlatformTest, ReturnsToAFreshProcess) {
  std::vector<std::string> journal;
  std::string trace;
  host::SetJournalSink([&](const std::string& line) { journal.push_back(line); });
  host::SetTraceSink([&](const std::string& text) { trace += text; });
  host::SetTraceToStderr(true);
  host::UseVirtualClock(SYSTEMTIME{2026, 1, 0, 1, 0, 0, 0, 0});
  Sleep(1000);
  host::FailAllocation(1);
  host::SetStore(true, {{u"Part00", u"BINFS", 1}});
  SetLastError(ERROR_ACCESS_DENIED);

  host::ResetPlatform();

  // Journal and trace are used again here: had either sink survived the reset, its container would
  // not be empty below.
  host::Journal("after reset");
  testing::internal::CaptureStderr();
  NKDbgPrintfW(u"after reset\r\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(journal.empty());
  EXPECT_TRUE(trace.empty());
  EXPECT_FALSE(host::ClockIsVirtual());
  EXPECT_EQ(host::LocalAllocCount(), 0u);
  // Must succeed, since the failure armed by FailAllocation(1) may not outlive the reset.
  HLOCAL block = LocalAlloc(LPTR, 1);
  EXPECT_NE(block, nullptr);
  LocalFree(block);
  EXPECT_EQ(OpenStore(u"DSK1:"), INVALID_HANDLE_VALUE);
  host::ResetPlatform();
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
}

}  // namespace
