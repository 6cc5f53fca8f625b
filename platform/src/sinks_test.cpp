#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "host/host_platform.h"

namespace {

class JournalSinkTest : public ::testing::Test {
 protected:
  void TearDown() override { host::SetJournalSink(nullptr); }
};

TEST_F(JournalSinkTest, LinesReachTheSinkInOrder) {
  std::vector<std::string> lines;
  host::SetJournalSink([&](const std::string& line) { lines.push_back(line); });
  host::Journal("boot");
  host::Journal("sound \\windows\\success.wav");
  EXPECT_EQ(lines, (std::vector<std::string>{"boot", "sound \\windows\\success.wav"}));
}

TEST_F(JournalSinkTest, WithoutASinkLinesAreDropped) {
  host::SetJournalSink(nullptr);
  host::Journal("nobody listens");
  std::vector<std::string> lines;
  host::SetJournalSink([&](const std::string& line) { lines.push_back(line); });
  host::SetJournalSink({});  // an empty function removes the sink as well
  host::Journal("still nobody");
  EXPECT_TRUE(lines.empty());
}

TEST_F(JournalSinkTest, ASinkMayReplaceItselfAndJournalAgain) {
  std::vector<std::string> first, second;
  host::SetJournalSink([&](const std::string& line) {
    first.push_back(line);
    host::SetJournalSink([&](const std::string& l) { second.push_back(l); });
    // The captures of this sink must still be usable after the swap.
    first.push_back(line + " again");
    host::Journal("from inside");
  });
  host::Journal("one");
  host::Journal("two");
  EXPECT_EQ(first, (std::vector<std::string>{"one", "one again"}));
  EXPECT_EQ(second, (std::vector<std::string>{"from inside", "two"}));
}

TEST_F(JournalSinkTest, ConcurrentLinesArriveWholeAndOneAtATime) {
  // The sink is a plain vector: only the sink lock keeps it consistent.
  std::vector<std::string> lines;
  host::SetJournalSink([&](const std::string& line) { lines.push_back(line); });
  constexpr int kThreads = 8, kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) host::Journal("t" + std::to_string(t) + " " + std::to_string(i));
    });
  // Swapping the sink while lines are written must not lose the writers' sink.
  for (int i = 0; i < 50; ++i) host::SetJournalSink([&](const std::string& line) { lines.push_back(line); });
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end());
}

}  // namespace
