// sspd killed with SIGKILL while clients write, again and again: after each
// restart every change that was acknowledged is there, and the file loads.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "host/authgate_fixture.h"
#include "sspd_load.h"
#include "sspd_process.h"
#include "test_support.h"

namespace {

TEST(SspdKillTest, EveryAcknowledgedChangeSurvivesAKillUnderWriteLoad) {
  testsupport::TempDir dir;
  const std::string socket = (dir.path() / "ssp0.sock").string();
  const std::string accounts = (dir.path() / "accounts").string();
  const sspd_load::WriteFrames writes;
  // The fixed seed gives the same sequence of pauses on every run.
  std::mt19937 random(20261221);
  std::set<int> acknowledged;
  std::mutex lock;
  // Numbering goes on across rounds, so no change is sent twice and a later round cannot hide a
  // loss from an earlier one.
  std::atomic<int> next{0};
  constexpr int kRounds = 5, kWriters = 4;
  for (int round = 0; round < kRounds; ++round) {
    testsupport::SspdProcess sspd(socket, accounts);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&] {
        int fd = sspd_load::Connect(socket);
        for (uint32_t status = 0; fd >= 0;) {
          const int n = next++;
          // A broken exchange leaves the fate of n unknown, so it is not recorded; it may still be
          // in the file.
          if (!sspd_load::Exchange(fd, writes(n), status)) break;
          if (status == 0) {
            std::lock_guard guard(lock);
            acknowledged.insert(n);
          }
        }
        if (fd >= 0) ::close(fd);
      });
    // Pauses 50 to 249 ms, so that the kill lands at a different point of the writing each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 200));
    EXPECT_EQ(sspd.Stop(SIGKILL), 128 + SIGKILL);
    // The writers hold references to this round's locals and must end before these go; afterwards
    // the set is read without the lock.
    for (auto& w : writers) w.join();
  }
  testsupport::SspdProcess again(socket, accounts);  // loads what the last kill left
  std::set<int> present;
  // The prefix is 7 characters long, so "group g12" leaves "12" for stoi.
  for (const auto& line : testsupport::ReadLines(accounts))
    if (line.rfind("group g", 0) == 0) present.insert(std::stoi(line.substr(7)));
  ASSERT_FALSE(acknowledged.empty());
  for (int n : acknowledged) EXPECT_TRUE(present.count(n)) << "acknowledged, then lost: g" << n;
  std::printf("kill -9: %d rounds, %zu acknowledged changes, all present (%zu in the file)\n", kRounds,
              acknowledged.size(), present.size());
}

}  // namespace
