#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "ceplatform.h"
#include "host/host_platform.h"
#include "leak_check.h"

namespace {

class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override { host::FailAllocation(0); }
  void TearDown() override { host::FailAllocation(0); }
};

TEST_F(HeapTest, ZeroInitClearsARecycledBlock) {
  // Dirty a block, give it back, and ask for the same size zero-filled: the
  // host heap (or the sanitizer's fill pattern) hands out non-zero bytes.
  // Small sizes of every kind the host heap keeps apart.
  for (size_t size : {1u, 16u, 17u, 22u, 32u, 33u, 200u, 256u, 300u}) {
    SCOPED_TRACE(size);
    auto* dirty = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size));
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xAB, size);
    LocalFree(dirty);

    auto* clean = static_cast<BYTE*>(LocalAlloc(LPTR, size));
    ASSERT_NE(clean, nullptr);
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(clean[i], 0) << "byte " << i;
    EXPECT_EQ(LocalFree(clean), nullptr);
  }
}

TEST_F(HeapTest, ZeroSizeIsADistinctBlockThatMustBeFreed) {
  size_t before = host::LiveLocalBlocks();
  HLOCAL a = LocalAlloc(LPTR, 0);
  HLOCAL b = LocalAlloc(LMEM_FIXED, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(host::LiveLocalBlocks(), before + 2);
  EXPECT_EQ(LocalFree(a), nullptr);
  EXPECT_EQ(LocalFree(b), nullptr);
  EXPECT_EQ(host::LiveLocalBlocks(), before);
}

TEST_F(HeapTest, LiveBlocksFollowAllocAndFree) {
  size_t before = host::LiveLocalBlocks();
  HLOCAL a = LocalAlloc(LPTR, 16);
  HLOCAL b = LocalAlloc(LPTR, 32);
  EXPECT_EQ(host::LiveLocalBlocks(), before + 2);
  LocalFree(a);
  EXPECT_EQ(host::LiveLocalBlocks(), before + 1);
  LocalFree(b);
  EXPECT_EQ(host::LiveLocalBlocks(), before);
}

TEST_F(HeapTest, FreeOfNullSucceedsAndForeignOrFreedBlocksAreRefused) {
  testsupport::MisuseFailsQuietly quiet;  // the refusals are what this test is about
  EXPECT_EQ(LocalFree(nullptr), nullptr);

  int notFromTheHeap = 0;
  SetLastError(0);
  EXPECT_EQ(LocalFree(&notFromTheHeap), &notFromTheHeap);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  HLOCAL block = LocalAlloc(LPTR, 8);
  size_t live = host::LiveLocalBlocks();
  EXPECT_EQ(LocalFree(block), nullptr);
  SetLastError(0);
  EXPECT_EQ(LocalFree(block), block);  // second free of the same block
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(host::LiveLocalBlocks(), live - 1);
}

TEST_F(HeapTest, ArmedFailureHitsExactlyTheNthCallOnce) {
  for (unsigned nth = 1; nth <= 4; ++nth) {
    SCOPED_TRACE("nth " + std::to_string(nth));
    host::FailAllocation(nth);
    std::vector<HLOCAL> blocks;
    for (unsigned call = 1; call <= 6; ++call) {
      SetLastError(0);
      HLOCAL block = LocalAlloc(LPTR, 24);
      if (call == nth) {
        EXPECT_EQ(block, nullptr) << "call " << call;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
      } else {
        EXPECT_NE(block, nullptr) << "call " << call;
      }
      blocks.push_back(block);
    }
    for (HLOCAL block : blocks) LocalFree(block);
  }
}

TEST_F(HeapTest, DisarmAndRearm) {
  host::FailAllocation(1);
  host::FailAllocation(0);
  HLOCAL block = LocalAlloc(LPTR, 4);
  EXPECT_NE(block, nullptr);
  LocalFree(block);

  host::FailAllocation(3);
  host::FailAllocation(1);  // arming again replaces the earlier choice
  EXPECT_EQ(LocalAlloc(LPTR, 4), nullptr);
  for (int i = 0; i < 4; ++i) {
    block = LocalAlloc(LPTR, 4);
    EXPECT_NE(block, nullptr);
    LocalFree(block);
  }
}

TEST_F(HeapTest, CallCountIncludesFailedCallsAndFailedBlocksAreNotLive) {
  uint64_t calls = host::LocalAllocCount();
  size_t live = host::LiveLocalBlocks();
  host::FailAllocation(1);
  EXPECT_EQ(LocalAlloc(LPTR, 4), nullptr);
  HLOCAL block = LocalAlloc(LPTR, 4);
  EXPECT_EQ(host::LocalAllocCount(), calls + 2);
  EXPECT_EQ(host::LiveLocalBlocks(), live + 1);
  LocalFree(block);
}

TEST_F(HeapTest, ArmedFailureIsHitOnceUnderConcurrentCalls) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  host::FailAllocation(kThreads * kPerThread / 2);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kPerThread; ++i) {
        HLOCAL block = LocalAlloc(LPTR, 16);
        if (!block)
          ++failures[t];
        else
          LocalFree(block);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  int total = 0;
  for (int f : failures) total += f;
  EXPECT_EQ(total, 1);
}

// Freed small blocks are handed out again by the host heap: under concurrent
// calls of every small size, no block is ever held by two callers at once.
TEST_F(HeapTest, RecycledSmallBlocksHaveOneHolderAtATime) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  const size_t live = host::LiveLocalBlocks();
  std::vector<int> clashes(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &clashes] {
      for (int i = 0; i < kRounds; ++i) {
        const size_t size = 1 + (i * 7 + t) % 300;
        auto* block = static_cast<BYTE*>(LocalAlloc(i % 2 ? LPTR : LMEM_FIXED, size));
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x40 + t, size);
        std::this_thread::yield();
        for (size_t b = 0; b < size; ++b)
          if (block[b] != 0x40 + t) ++clashes[t];
        ASSERT_EQ(LocalFree(block), nullptr);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(clashes[t], 0) << "thread " << t;
  EXPECT_EQ(host::LiveLocalBlocks(), live);
}

// Small blocks come from the host heap, large ones (the image buffer) from a
// mapping of their own: both sides keep the same rules.
TEST_F(HeapTest, SmallAndLargeBlocksKeepTheSameRules) {
  testsupport::MisuseFailsQuietly quiet;  // the refusals are what this test is about
  for (size_t size : {size_t{64}, size_t{4} << 20, (size_t{43} << 20) + 5}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const size_t live = host::LiveLocalBlocks();
    auto* block = static_cast<BYTE*>(LocalAlloc(LPTR, size));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[size - 1], 0);
    block[size - 1] = 0xAB;
    EXPECT_EQ(host::LiveLocalBlocks(), live + 1);
    SetLastError(0);
    EXPECT_EQ(LocalFree(block + 1), block + 1);  // not a block LocalAlloc handed out
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(LocalFree(block), nullptr);
    EXPECT_EQ(LocalFree(block), block);  // freed already
    EXPECT_EQ(host::LiveLocalBlocks(), live);

    host::FailAllocation(1);
    SetLastError(0);
    EXPECT_EQ(LocalAlloc(LMEM_FIXED, size), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(host::LiveLocalBlocks(), live);
  }
}

// Many blocks at once, freed out of order: the table that knows the live
// blocks grows and reuses its freed places without losing one.
TEST_F(HeapTest, ThousandsOfLiveBlocksAreEachKnownOnce) {
  testsupport::MisuseFailsQuietly quiet;  // the refusals are what this test is about
  const size_t live = host::LiveLocalBlocks();
  std::vector<HLOCAL> blocks;
  for (int i = 0; i < 5000; ++i) blocks.push_back(LocalAlloc(LMEM_FIXED, 1 + i % 97));
  EXPECT_EQ(host::LiveLocalBlocks(), live + blocks.size());
  for (size_t i = 0; i < blocks.size(); i += 2) ASSERT_EQ(LocalFree(blocks[i]), nullptr) << i;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < blocks.size(); i += 2) blocks[i] = LocalAlloc(LMEM_FIXED, 8);
    for (size_t i = 0; i < blocks.size(); i += 2) ASSERT_EQ(LocalFree(blocks[i]), nullptr) << i;
  }
  for (size_t i = 1; i < blocks.size(); i += 2) ASSERT_EQ(LocalFree(blocks[i]), nullptr) << i;
  EXPECT_EQ(host::LiveLocalBlocks(), live);
  EXPECT_EQ(LocalFree(blocks[1]), blocks[1]);
}

}  // namespace
