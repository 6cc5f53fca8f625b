// sspd under load, bounded in count and time: a good client stays served
// while thousands of idle, announcing and slow connections are open, the
// service's memory does not follow the lengths that are announced, and
// readers are served while others write. The limits here are generous so
// that a busy 2-core machine passes; bench/sspd_load_bench measures the
// strict figures.
#include <gtest/gtest.h>

#include <cstdio>

#include "host/authgate_fixture.h"
#include "program_runner.h"
#include "sspd_load.h"
#include "sspd_process.h"
#include "test_support.h"

namespace {

using SspdLoadTest = testsupport::SspdTest<authgate_test::AuthgateTest>;

TEST_F(SspdLoadTest, AGoodClientIsServedWhileThousandsOfConnectionsHangAround) {
  size_t silent = 2000, announcing = 2000, slow = 200;
  const size_t limit = sspd_load::RaiseFileLimit(silent + announcing + slow + 256);
  if (limit < silent + announcing + slow + 256) {
    const double scale = double(limit - 256) / double(silent + announcing + slow);
    silent = size_t(silent * scale), announcing = size_t(announcing * scale), slow = size_t(slow * scale);
  }
  const auto read = sspd_load::ReadFrame();
  testsupport::SspdProcess sspd(socket_, accounts_, {"--request-timeout", "60"});
  {
    setenv("CE_DEVICE_SSP0", socket_.c_str(), 1);
    ASSERT_TRUE(NTLMSetUserInfo(u"ann", u"pw"));
    authgate_test::ForgetServiceChannel();
  }
  const size_t before = sspd_load::ResidentBytes(sspd.pid());
  sspd_load::Crowd crowd(socket_, silent, announcing, slow, read);
  EXPECT_EQ(crowd.failed(), 0u);
  const auto latencies = sspd_load::TimeRequests(socket_, read, 500);
  ASSERT_EQ(latencies.size(), 500u) << "the good client's requests broke";
  const size_t resident = sspd_load::ResidentBytes(sspd.pid());
  const double p50 = sspd_load::Percentile(latencies, 0.5), p99 = sspd_load::Percentile(latencies, 0.99);
  std::printf("load: %zu silent, %zu announcing 1 MiB, %zu slow: good client p50 %.3f ms, p99 %.3f ms; "
              "sspd resident %.1f MB (%.1f MB before)\n",
              silent, announcing, slow, p50 * 1e3, p99 * 1e3, resident / 1e6, before / 1e6);
  EXPECT_LT(p99, 0.5);                     // strict goal 10 ms: see the benchmark
  EXPECT_LT(resident, size_t(100) << 20);  // 2,000 x 1 MiB announced, none reserved
  EXPECT_EQ(sspd.Stop(SIGTERM), 0);
}

TEST_F(SspdLoadTest, IdleAndHalfSentConnectionsAreClosedAtTheirDeadlines) {
  testsupport::SspdProcess sspd(socket_, accounts_, {"--idle-timeout", "1", "--request-timeout", "1"});
  int idle = sspd_load::Connect(socket_);
  int half = sspd_load::Connect(socket_);
  ASSERT_GE(idle, 0);
  ASSERT_GE(half, 0);
  const auto frame = sspd_load::Frame(0x6F0, std::string(100, '\0'));
  ASSERT_EQ(::send(half, frame.data(), 50, MSG_NOSIGNAL), 50);
  const auto start = std::chrono::steady_clock::now();
  char c;
  EXPECT_EQ(::recv(idle, &c, 1, 0), 0);  // closed by the service
  EXPECT_EQ(::recv(half, &c, 1, 0), 0);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(waited, 0.8);
  EXPECT_LT(waited, 30.0);
  ::close(idle), ::close(half);
}

TEST_F(SspdLoadTest, ConnectionsBeyondTheCapAreShedAndTheServiceGoesOn) {
  testsupport::SspdProcess sspd(socket_, accounts_, {"--max-connections", "20"});
  const auto read = sspd_load::ReadFrame();
  std::vector<int> held;
  for (int i = 0; i < 20; ++i) held.push_back(sspd_load::Connect(socket_));
  // The 21st is accepted and closed at once.
  int extra = sspd_load::Connect(socket_);
  ASSERT_GE(extra, 0);
  uint32_t status = 0;
  EXPECT_FALSE(sspd_load::Exchange(extra, read, status));
  ::close(extra);
  for (int fd : held) ::close(fd);
  // Room again once they are gone (the loop notices within its sweep).
  std::vector<double> latencies;
  for (int attempt = 0; attempt < 50 && latencies.empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    latencies = sspd_load::TimeRequests(socket_, read, 1);
  }
  EXPECT_EQ(latencies.size(), 1u);
}

TEST_F(SspdLoadTest, ReadersAreServedWhileOthersWrite) {
  const auto read = sspd_load::ReadFrame();
  const sspd_load::WriteFrames writes;
  testsupport::SspdProcess sspd(socket_, accounts_);
  {
    setenv("CE_DEVICE_SSP0", socket_.c_str(), 1);
    ASSERT_TRUE(NTLMSetUserInfo(u"ann", u"pw"));
    authgate_test::ForgetServiceChannel();
  }
  constexpr int kClients = 64, kRequests = 40, kWriteEvery = 20;  // 5 % writes
  const auto latencies = sspd_load::ReadLatencyUnderWrites(socket_, kClients, kRequests, kWriteEvery, read, writes);
  ASSERT_EQ(latencies.size(), size_t(kClients * kRequests * (kWriteEvery - 1) / kWriteEvery));
  std::printf("load: %d clients, 5 %% writes: read p50 %.3f ms, p99 %.3f ms\n", kClients,
              sspd_load::Percentile(latencies, 0.5) * 1e3, sspd_load::Percentile(latencies, 0.99) * 1e3);
  // Every acknowledged write is in the file.
  size_t groups = 0;
  for (const auto& line : testsupport::ReadLines(accounts_)) groups += line.rfind("group ", 0) == 0;
  EXPECT_EQ(groups, size_t(kClients * kRequests / kWriteEvery));
}

}  // namespace
