// The channel: creation on the first call, opening on the first request,
// retries while no service is there, detach at unload and at process end,
// the races of the first calls, and the status of Send.
#include "service_channel.h"

#include <atomic>
#include <thread>
#include <vector>

#include "authgate.h"
#include "host/authgate_fixture.h"
#include "ssp_status.h"

using namespace authgate_test;

namespace {

class ChannelTest : public AuthgateTest {};

TEST_F(ChannelTest, NoServiceFailsWithTheTransportStatusUntilOneIsThere) {
  DWORD result = 0;
  // No driver and no socket: the open fails, the request goes to the invalid handle.
  EXPECT_EQ(MatchTarget(0, TEXT("t"), TEXT("u"), 0, &result), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(NTLMDeleteUser(TEXT("ab")));
  ASSERT_NE(g_channel, nullptr);
  EXPECT_EQ(g_channel->handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(g_channel->opened, 0);

  // A service that refuses the open: still the transport status, and the open is retried.
  auto driver = SspTestDriver::Register();
  driver->RefuseOpens(ERROR_ACCESS_DENIED);
  EXPECT_EQ(Load(1, 2), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(driver->Requests().empty());

  driver->RefuseOpens(0);
  EXPECT_TRUE(NTLMDeleteUser(TEXT("ab")));
  EXPECT_TRUE(NTLMDeleteUser(TEXT("ab")));
  EXPECT_EQ(driver->Opens(), 1);
  EXPECT_EQ(driver->Requests().size(), 2u);
  EXPECT_EQ(driver->Requests()[0].code, IOCTL_SSP_CALL);
  EXPECT_EQ(g_channel->opened, 1);
  EXPECT_NE(g_channel->handle, INVALID_HANDLE_VALUE);
}

TEST_F(ChannelTest, SendReturnsTheLastErrorOfAFailedRequestUnchanged) {
  DWORD answer = 0;
  auto driver = SspTestDriver::Register([&](BYTE*, DWORD) { return answer; });
  DeviceChannel channel(TEXT("SSP0:"), IOCTL_SSP_CALL);
  BYTE buffer[12] = {5};
  for (DWORD status : {0u, 5u, 122u, 0x80090321u, 0x00090312u, 0xC0000022u, 0xFFFFFFFFu}) {
    answer = status;
    SetLastError(0);
    EXPECT_EQ(channel.Send(buffer, sizeof buffer), status);
  }
  EXPECT_EQ(driver->Opens(), 1);
  EXPECT_EQ(driver->Requests().size(), 7u);
  EXPECT_EQ(driver->Requests()[0].bytes.size(), 12u);
}

TEST_F(ChannelTest, DetachByUnloadClosesTheHandleAndKeepsTheObject) {
  auto driver = SspTestDriver::Register();
  ASSERT_TRUE(NTLMDeleteUser(TEXT("ab")));
  DeviceChannel* channel = g_channel;
  ASSERT_EQ(driver->LiveSessions(), 1);

  EXPECT_TRUE(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr));
  EXPECT_EQ(driver->LiveSessions(), 0);
  EXPECT_EQ(g_channel, channel);
  EXPECT_EQ(channel->handle, INVALID_HANDLE_VALUE);

  // A call after the unload opens the device again.
  EXPECT_TRUE(NTLMDeleteUser(TEXT("ab")));
  EXPECT_EQ(driver->Opens(), 2);
}

TEST_F(ChannelTest, DetachAtProcessEndLeavesTheHandleOpen) {
  auto driver = SspTestDriver::Register();
  ASSERT_TRUE(NTLMDeleteUser(TEXT("ab")));
  HANDLE handle = g_channel->handle;
  int ending = 1;
  EXPECT_TRUE(DllMain(nullptr, DLL_PROCESS_DETACH, &ending));
  EXPECT_EQ(driver->LiveSessions(), 1);
  EXPECT_EQ(g_channel->handle, handle);
}

TEST_F(ChannelTest, EntryPointWithoutAChannelDoesNothing) {
  int ending = 1;
  EXPECT_TRUE(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr));
  EXPECT_TRUE(DllMain(nullptr, DLL_PROCESS_DETACH, nullptr));
  EXPECT_TRUE(DllMain(nullptr, DLL_PROCESS_DETACH, &ending));
  EXPECT_TRUE(DllMain(nullptr, DLL_THREAD_ATTACH, nullptr));
  EXPECT_TRUE(DllMain(nullptr, 77, nullptr));
  EXPECT_EQ(g_channel, nullptr);
}

TEST_F(ChannelTest, FailedChannelAllocationSendsNothingAndIsRetried) {
  auto driver = SspTestDriver::Register();
  size_t blocks = host::LiveLocalBlocks();
  DWORD result = 0;
  host::FailAllocation(1);
  EXPECT_EQ(MatchUser(0, TEXT("a"), TEXT("b"), 0, &result), SEC_E_INSUFFICIENT_MEMORY);
  host::FailAllocation(1);
  EXPECT_FALSE(NTLMAddGroup(TEXT("g")));
  EXPECT_EQ(g_channel, nullptr);
  EXPECT_EQ(host::LiveLocalBlocks(), blocks);
  EXPECT_TRUE(driver->Requests().empty());

  EXPECT_TRUE(NTLMAddGroup(TEXT("g")));
  EXPECT_NE(g_channel, nullptr);
  EXPECT_EQ(host::LiveLocalBlocks(), blocks + 1);  // the channel, kept for the library's life
}

TEST_F(ChannelTest, EnsureChannelKeepsAnInstalledChannel) {
  DeviceChannel* volatile slot = nullptr;
  ASSERT_EQ(EnsureChannel(&slot, TEXT("SSP0:"), IOCTL_SSP_CALL), 0u);
  DeviceChannel* first = slot;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->context, 0u);
  EXPECT_EQ(first->handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(first->controlCode, IOCTL_SSP_CALL);
  EXPECT_EQ(EnsureChannel(&slot, TEXT("XYZ1:"), 1), 0u);
  EXPECT_EQ(slot, first);
  first->~DeviceChannel();
  LocalFree(first);
}

// Many threads make their first call at once: one channel is installed, the
// losers free theirs, and of the handles opened at the same time one stays.
TEST_F(ChannelTest, RacingFirstCallsEndWithOneChannelAndOneHandle) {
  auto driver = SspTestDriver::Register();
  const size_t blocks = host::LiveLocalBlocks();
  const int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    ForgetServiceChannel();
    const int opensBefore = driver->Opens();
    driver->OverlapOpens(2);  // at least two opens overlap, so both publish attempts happen
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        ready++;
        while (ready.load() < kThreads) {
        }
        if (!NTLMDeleteUser(TEXT("ab"))) failures++;
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(driver->Opens() - opensBefore, 2);
    EXPECT_EQ(driver->LiveSessions(), 1);
    EXPECT_EQ(host::LiveLocalBlocks(), blocks + 1);
    EXPECT_EQ(g_channel->opened, 1);
  }
  EXPECT_EQ(driver->Requests().size(), static_cast<size_t>(20 * kThreads));
}

}  // namespace
