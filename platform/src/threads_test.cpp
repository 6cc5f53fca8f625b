/*
 * Tests the atomic exchange calls, the per-thread last error and the library notification call.
 * The exchange is first checked on one thread for its result and its effect on memory, then under
 * contention in the two ways callers build on it: publishing a single object and retrying an
 * update until it succeeds. The threads are joined before their results are compared, so the
 * checks read settled values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ceplatform.h"

namespace {

TEST(InterlockedTest, CompareExchangeReplacesOnlyOnMatchAndReturnsThePreviousValue) {
  struct Case {
    LONG initial, exchange, comperand, expectedAfter;
  };
  const Case cases[] = {
      {5, 9, 5, 9},    // match: replaced
      {5, 9, 4, 5},    // no match: kept
      {0, -1, 0, -1},  // negative values are plain 32-bit words
      {INT32_MIN, 1, INT32_MIN, 1},
  };
  for (const auto& c : cases) {
    LONG volatile target = c.initial;
    EXPECT_EQ(InterlockedCompareExchange(&target, c.exchange, c.comperand), c.initial);
    EXPECT_EQ(target, c.expectedAfter);
  }

  int a = 0, b = 0;
  PVOID volatile slot = nullptr;
  EXPECT_EQ(InterlockedCompareExchangePointer(&slot, &a, nullptr), nullptr);
  EXPECT_EQ(slot, &a);
  // The slot already holds &a, so the comparison with null fails: &a is returned and &b is not
  // stored.
  EXPECT_EQ(InterlockedCompareExchangePointer(&slot, &b, nullptr), &a);
  EXPECT_EQ(slot, &a);
}

TEST(InterlockedTest, OnePublisherWinsARace) {
  // The pattern of a library that publishes one process-wide object.
  constexpr int kThreads = 8;
  PVOID volatile published = nullptr;
  std::atomic<int> winners{0};
  std::vector<int> objects(kThreads);
  std::vector<PVOID> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      PVOID before = InterlockedCompareExchangePointer(&published, &objects[t], nullptr);
      if (before == nullptr) ++winners;
      // A null result means this thread's object was published; a loser must use the pointer it
      // got back instead of its own object.
      seen[t] = before ? before : &objects[t];
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
  for (PVOID p : seen) EXPECT_EQ(p, published);
}

TEST(InterlockedTest, CompareExchangeLoopsCountWithoutLosingUpdates) {
  LONG volatile counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&counter] {
      for (int i = 0; i < 10000; ++i) {
        LONG seen;
        do {
          // Another thread may change the counter between this load and the exchange. The exchange
          // then returns something other than seen, and the loop tries again with a fresh value.
          seen = __atomic_load_n(&counter, __ATOMIC_SEQ_CST);
        } while (InterlockedCompareExchange(&counter, seen + 1, seen) != seen);
      }
    });
  for (auto& thread : threads) thread.join();
  // 8 threads times 10000 increments; a single lost update would leave less.
  EXPECT_EQ(counter, 80000);
}

TEST(LastErrorTest, EachThreadHasItsOwn) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starting values that differ from the expected results, so the checks fail if the thread never
  // wrote them.
  DWORD seenAtStart = 99, seenAfterSet = 0;
  std::thread other([&] {
    seenAtStart = GetLastError();
    SetLastError(ERROR_SHARING_VIOLATION);
    seenAfterSet = GetLastError();
  });
  other.join();
  EXPECT_EQ(seenAtStart, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(seenAfterSet, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(LibraryTest, DisableThreadLibraryCallsSucceeds) {
  // The handle value is arbitrary, because the call ignores its argument.
  EXPECT_EQ(DisableThreadLibraryCalls(reinterpret_cast<HMODULE>(0x1000)), TRUE);
}

}  // namespace
