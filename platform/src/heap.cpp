// The local heap: LocalAlloc and LocalFree over the host's malloc, with the
// bookkeeping that tests need (live blocks, a call counter, and one armed
// allocation failure).
//
// Each call takes the heap lock once, for a few instructions: the live blocks
// are an open-addressing table of addresses, so a block costs no allocation
// of its own (the table grows by doubling, rarely). Small blocks that are
// given back wait in a short list per size class and are handed out again in
// the same lock section, without a trip through the host heap (the calls of
// authgate allocate and free two small blocks each). Large blocks (the OS
// image buffer) are mapped on their own in huge pages where the kernel
// offers them: a fresh process then pays a few dozen page faults for its
// 43 MiB instead of ten thousand, and giving the block back is cheap.
#if !defined(_WIN32)
#include <sys/mman.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform_internal.h"

namespace host::detail {
namespace {

constexpr size_t kLargeBlock = 4u << 20;  // from here on, a block is mapped on its own
constexpr size_t kHugePage = 2u << 20;

// Freed small blocks kept for reuse: sizes rounded up to 16 bytes, up to
// 256, at most 16 per class (at most 34 KiB held). Sanitizer builds keep
// none, so that a use after free still reaches the sanitizer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kCachedClasses = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr size_t kCachedClasses = 0;
#else
constexpr size_t kCachedClasses = 16;
#endif
#else
constexpr size_t kCachedClasses = 16;
#endif
constexpr size_t kClassBytes = 16;
constexpr size_t kCachedPerClass = 16;

struct Slot {
  void* block;   // nullptr: empty; kGone: freed (the probe goes on past it)
  size_t bytes;  // below kLargeBlock: a host heap block of that size; else the length of its own mapping
};

void* const kGone = reinterpret_cast<void*>(uintptr_t{1});

// The heap's lock is held for a few instructions at a time: a spin lock is
// half the price of a mutex there, and a waiter that spins long yields.
class SpinLock {
 public:
  void lock() {
    for (unsigned spins = 0; busy_.exchange(true, std::memory_order_acquire); ++spins) {
      while (busy_.load(std::memory_order_relaxed)) {
        if (++spins > 64) std::this_thread::yield();
      }
    }
  }
  void unlock() { busy_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> busy_{false};
};

struct SizeClass {
  void* blocks[kCachedPerClass] = {};
  std::atomic<size_t> count{0};  // changed under the heap lock; read without it only as a hint
};

struct HeapState {
  SpinLock lock;
  SizeClass cached[kCachedClasses > 0 ? kCachedClasses : 1];  // [c]: blocks of (c + 1) * kClassBytes bytes
  Slot* slots = nullptr;                                      // capacity is a power of two
  size_t capacity = 0;
  size_t used = 0;             // live and gone slots
  size_t live = 0;             // blocks handed out and not yet freed
  uint64_t calls = 0;          // every LocalAlloc call, failed ones included
  unsigned failCountdown = 0;  // 0: disarmed; 1: the next call fails
};

// Constant-initialised and trivially destructible: ready before any static
// constructor runs and still there while blocks are freed during exit, with
// no initialisation guard on every call.
constinit HeapState g_heap;

HeapState& Heap() { return g_heap; }

size_t SlotOf(const void* block, size_t capacity) {
  uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block)) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> 32) & (capacity - 1);
}

// Rebuilds the table at `capacity` without the gone slots; false when
// there is no memory for it (the table is then as it was).
bool Rehash(HeapState& heap, size_t capacity) {
  auto* slots = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
  if (!slots) return false;
  for (size_t i = 0; i < heap.capacity; ++i) {
    void* block = heap.slots[i].block;
    if (!block || block == kGone) continue;
    size_t j = SlotOf(block, capacity);
    while (slots[j].block) j = (j + 1) & (capacity - 1);
    slots[j] = heap.slots[i];
  }
  std::free(heap.slots);
  heap.slots = slots;
  heap.capacity = capacity;
  heap.used = heap.live;
  return true;
}

bool Insert(HeapState& heap, void* block, size_t bytes) {
  // At most half full, gone slots included, so that probes stay short.
  if (2 * (heap.used + 1) > heap.capacity) {
    size_t capacity = heap.capacity ? heap.capacity : 64;
    while (2 * (heap.live + 1) > capacity / 2) capacity *= 2;
    if (!Rehash(heap, capacity)) return false;
  }
  size_t i = SlotOf(block, heap.capacity);
  while (heap.slots[i].block && heap.slots[i].block != kGone) i = (i + 1) & (heap.capacity - 1);
  if (!heap.slots[i].block) heap.used++;
  heap.slots[i] = Slot{block, bytes};
  heap.live++;
  return true;
}

// Removes `block`; false when the table does not hold it.
bool Remove(HeapState& heap, void* block, size_t& bytes) {
  if (heap.capacity == 0 || block == kGone) return false;
  for (size_t i = SlotOf(block, heap.capacity); heap.slots[i].block; i = (i + 1) & (heap.capacity - 1)) {
    if (heap.slots[i].block == block) {
      bytes = heap.slots[i].bytes;
      heap.slots[i].block = kGone;
      heap.live--;
      return true;
    }
  }
  return false;
}

// A mapping of its own, aligned to a huge page so that the kernel can back
// it with huge pages. Its pages come zero-filled.
void* MapLarge(size_t size, size_t& mapped) {
  if (size > SIZE_MAX - 2 * kHugePage) return nullptr;
  mapped = (size + kHugePage - 1) & ~(kHugePage - 1);
#if defined(_WIN32)
  return ::VirtualAlloc(nullptr, mapped, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
  const size_t reserve = mapped + kHugePage;
  void* p = ::mmap(nullptr, reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  if (aligned > start) ::munmap(p, aligned - start);
  if (aligned + mapped < start + reserve)
    ::munmap(reinterpret_cast<void*>(aligned + mapped), start + reserve - aligned - mapped);
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(aligned), mapped, MADV_HUGEPAGE);  // a hint; without it, small pages
#endif
  return reinterpret_cast<void*>(aligned);
#endif
}

// The size class of a small block of `size` bytes; kCachedClasses when it
// is not kept for reuse.
size_t ClassOf(size_t size) {
  const size_t c = size == 0 ? 0 : (size - 1) / kClassBytes;
  return c < kCachedClasses ? c : kCachedClasses;
}

// A block of `size` bytes and the size it really has (`bytes`); small
// blocks come rounded up to their class.
void* Allocate(size_t size, size_t& bytes) {
  if (size >= kLargeBlock) return MapLarge(size, bytes);
  const size_t c = ClassOf(size);
  bytes = c < kCachedClasses ? (c + 1) * kClassBytes : (size == 0 ? 1 : size);  // a zero-byte block is still a block
  return std::malloc(bytes);
}

void Release(void* block, size_t bytes) {
  if (bytes >= kLargeBlock)
#if defined(_WIN32)
    ::VirtualFree(block, 0, MEM_RELEASE);
#else
    ::munmap(block, bytes);
#endif
  else
    std::free(block);
}

}  // namespace

void ResetHeap() {
  // Live blocks stay known: memory handed out before a reset is still real
  // and may still be given back with LocalFree.
  HeapState& heap = Heap();
  std::lock_guard guard(heap.lock);
  heap.calls = 0;
  heap.failCountdown = 0;
}

}  // namespace host::detail

namespace host {

void FailAllocation(unsigned nth) {
  auto& heap = detail::Heap();
  std::lock_guard guard(heap.lock);
  heap.failCountdown = nth;
}

size_t LiveLocalBlocks() {
  auto& heap = detail::Heap();
  std::lock_guard guard(heap.lock);
  return heap.live;
}

uint64_t LocalAllocCount() {
  auto& heap = detail::Heap();
  std::lock_guard guard(heap.lock);
  return heap.calls;
}

}  // namespace host

extern "C" HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  using namespace host::detail;
  auto& heap = Heap();
  const size_t c = ClassOf(uBytes);
  // A fresh block is made before the lock is taken (an armed failure gives
  // it back), unless a freed one of its class looks ready: that one is taken
  // inside the lock section.
  const bool reuse = c < kCachedClasses && heap.cached[c].count.load(std::memory_order_relaxed) != 0;
  size_t bytes = 0;
  void* block = reuse ? nullptr : Allocate(uBytes, bytes);
  bool refused;
  {
    std::lock_guard guard(heap.lock);
    ++heap.calls;
    refused = heap.failCountdown != 0 && --heap.failCountdown == 0;
    if (!refused && reuse) {
      SizeClass& cached = heap.cached[c];
      const size_t n = cached.count.load(std::memory_order_relaxed);
      if (n != 0) {
        block = cached.blocks[n - 1];
        bytes = (c + 1) * kClassBytes;
        cached.count.store(n - 1, std::memory_order_relaxed);
      }
    }
    if (!refused && block) refused = !Insert(heap, block, bytes);
  }
  if (!refused && reuse && !block) {
    // Another thread took the freed block in between: a fresh one after all.
    block = Allocate(uBytes, bytes);
    if (block) {
      std::lock_guard guard(heap.lock);
      refused = !Insert(heap, block, bytes);
    }
  }
  if (refused || !block) {
    if (block) Release(block, bytes);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // A fresh mapping is zero already.
  if ((uFlags & LMEM_ZEROINIT) && bytes < kLargeBlock) std::memset(block, 0, uBytes);
  return block;
}

extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  using namespace host::detail;
  if (!hMem) return nullptr;
  auto& heap = Heap();
  size_t bytes = 0;
  bool known;
  bool kept = false;
  {
    std::lock_guard guard(heap.lock);
    known = Remove(heap, hMem, bytes);
    const size_t c = ClassOf(bytes);
    if (known && bytes < kLargeBlock && c < kCachedClasses) {
      SizeClass& cached = heap.cached[c];
      const size_t n = cached.count.load(std::memory_order_relaxed);
      if (n < kCachedPerClass) {
        cached.blocks[n] = hMem;
        cached.count.store(n + 1, std::memory_order_relaxed);
        kept = true;
      }
    }
  }
  // A block that LocalAlloc did not hand out (or one freed already) is
  // refused as the platform does, instead of corrupting the host heap.
  if (!known) {
    SetLastError(ERROR_INVALID_HANDLE);
    return hMem;
  }
  if (!kept) Release(hMem, bytes);
  return nullptr;
}
