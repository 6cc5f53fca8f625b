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
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define VORN_HEAP_KNOWS_SINGLE_THREAD 1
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
  size_t bytes;  // below kLargeBlock: a host heap block of that size; else the length of its own mapping;
                 // with kKept: freed and kept for reuse (not live)
};

constexpr size_t kKept = ~(SIZE_MAX >> 1);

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

// The lock section of LocalAlloc and LocalFree. While the process has only
// one thread (the C library knows; the flag turns false before a second
// thread starts), no other call can be inside the heap and the lock is
// skipped, as the host's own malloc does.
class HeapSection {
 public:
  explicit HeapSection(SpinLock& lock) : lock_(OneThread() ? nullptr : &lock) {
    if (lock_) lock_->lock();
  }
  ~HeapSection() {
    if (lock_) lock_->unlock();
  }
  HeapSection(const HeapSection&) = delete;
  HeapSection& operator=(const HeapSection&) = delete;

  static bool OneThread() {
#ifdef VORN_HEAP_KNOWS_SINGLE_THREAD
    return __libc_single_threaded != 0;
#else
    return false;
#endif
  }

 private:
  SpinLock* lock_;
};

// The kept blocks of one class stay in the table (marked kKept), so that
// handing one out again is a pop and a flag, without a probe.
struct SizeClass {
  void* blocks[kCachedPerClass] = {};
  size_t slots[kCachedPerClass] = {};  // their places in the table
  std::atomic<size_t> count{0};        // changed under the heap lock; read without it only as a hint
};

struct HeapState {
  SpinLock lock;
  SizeClass cached[kCachedClasses > 0 ? kCachedClasses : 1];  // [c]: blocks of (c + 1) * kClassBytes bytes
  Slot* slots = nullptr;                                      // capacity is a power of two
  size_t capacity = 0;
  size_t used = 0;             // live, kept and gone slots
  size_t live = 0;             // blocks handed out and not yet freed
  size_t kept = 0;             // freed blocks kept for reuse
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

// Where `block` lies in `slots`, or the empty place where its probe ends.
size_t Probe(const Slot* slots, size_t capacity, const void* block) {
  size_t i = SlotOf(block, capacity);
  while (slots[i].block && slots[i].block != block) i = (i + 1) & (capacity - 1);
  return i;
}

// Rebuilds the table at `capacity` without the gone slots; false when
// there is no memory for it (the table is then as it was).
__attribute__((noinline)) bool Rehash(HeapState& heap, size_t capacity) {
  auto* slots = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
  if (!slots) return false;
  for (size_t i = 0; i < heap.capacity; ++i) {
    void* block = heap.slots[i].block;
    if (!block || block == kGone) continue;
    size_t j = SlotOf(block, capacity);
    while (slots[j].block) j = (j + 1) & (capacity - 1);
    slots[j] = heap.slots[i];
  }
  // The kept blocks' places moved with them.
  for (SizeClass& cached : heap.cached) {
    const size_t n = cached.count.load(std::memory_order_relaxed);
    for (size_t k = 0; k < n && k < kCachedPerClass; ++k) cached.slots[k] = Probe(slots, capacity, cached.blocks[k]);
  }
  std::free(heap.slots);
  heap.slots = slots;
  heap.capacity = capacity;
  heap.used = heap.live + heap.kept;
  return true;
}

inline bool Insert(HeapState& heap, void* block, size_t bytes) {
  // At most half full, gone slots included, so that probes stay short.
  if (2 * (heap.used + 1) > heap.capacity) {
    size_t capacity = heap.capacity ? heap.capacity : 64;
    while (2 * (heap.live + heap.kept + 1) > capacity / 2) capacity *= 2;
    if (!Rehash(heap, capacity)) return false;
  }
  size_t i = SlotOf(block, heap.capacity);
  while (heap.slots[i].block && heap.slots[i].block != kGone) i = (i + 1) & (heap.capacity - 1);
  if (!heap.slots[i].block) heap.used++;
  heap.slots[i] = Slot{block, bytes};
  heap.live++;
  return true;
}

// The place of a live block, or heap.capacity when the table holds no such
// block (never handed out, freed already, or kept).
inline size_t FindLive(const HeapState& heap, const void* block) {
  if (heap.capacity == 0 || block == kGone) return heap.capacity;
  const size_t i = Probe(heap.slots, heap.capacity, block);
  return heap.slots[i].block == block && !(heap.slots[i].bytes & kKept) ? i : heap.capacity;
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
  // Half the address space or more: the slot's size would carry the kept mark.
  if (size > kKept - 2 * kHugePage) return nullptr;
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

namespace host::detail {
namespace {

// Counts the call and takes an armed failure; under the lock.
inline bool RefuseThisCall(HeapState& heap) {
  ++heap.calls;
  return heap.failCountdown != 0 && --heap.failCountdown == 0;
}

void ZeroFill(void* block, size_t size, size_t bytes) {
  if (kCachedClasses > 0 && bytes <= 2 * kClassBytes) {
    // A class of one or two 16-byte pieces (most requests): two stores at
    // most, no call and no string instruction.
    static constexpr BYTE kZero[kClassBytes] = {};
    std::memcpy(block, kZero, kClassBytes);
    if (bytes > kClassBytes) std::memcpy(static_cast<BYTE*>(block) + kClassBytes, kZero, kClassBytes);
  } else if (bytes < kLargeBlock) {
    // A class block whole, any other as asked; a fresh mapping is zero already.
    std::memset(block, 0, bytes <= kCachedClasses * kClassBytes ? bytes : size);
  }
}

// LocalAlloc of a block that no kept one serves. `counted`: the call was
// counted (and not refused) already.
__attribute__((noinline)) HLOCAL AllocateFresh(HeapState& heap, UINT flags, size_t size, bool counted) {
  // Allocated before the lock is taken; an armed failure gives it back.
  size_t bytes = 0;
  void* block = Allocate(size, bytes);
  bool refused = false;
  {
    HeapSection section(heap.lock);
    if (!counted) refused = RefuseThisCall(heap);
    if (!refused && block) refused = !Insert(heap, block, bytes);
  }
  if (refused || !block) {
    if (block) Release(block, bytes);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (flags & LMEM_ZEROINIT) ZeroFill(block, size, bytes);
  return block;
}

// LocalAlloc with the heap lock (or with a thread count of one found on the
// way in), for every call the short path below does not serve.
__attribute__((noinline)) HLOCAL AllocateInSection(UINT uFlags, SIZE_T uBytes) {
  auto& heap = Heap();
  const size_t c = ClassOf(uBytes);
  // A kept block of the class is taken inside the lock section; when none
  // looks ready, a fresh one is made before the lock is taken.
  if (c >= kCachedClasses || heap.cached[c].count.load(std::memory_order_relaxed) == 0)
    return AllocateFresh(heap, uFlags, uBytes, false);
  void* block = nullptr;
  bool refused;
  {
    HeapSection section(heap.lock);
    refused = RefuseThisCall(heap);
    SizeClass& cached = heap.cached[c];
    const size_t n = cached.count.load(std::memory_order_relaxed);
    if (!refused && n != 0) {
      cached.count.store(n - 1, std::memory_order_relaxed);
      heap.slots[cached.slots[n - 1]].bytes &= ~kKept;
      block = cached.blocks[n - 1];
      heap.kept--;
      heap.live++;
    }
  }
  if (refused) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (!block) return AllocateFresh(heap, uFlags, uBytes, true);  // another thread took it in between
  if (uFlags & LMEM_ZEROINIT) ZeroFill(block, uBytes, (c + 1) * kClassBytes);
  return block;
}

// LocalFree with the heap lock, for every call the short path below does
// not serve.
__attribute__((noinline)) HLOCAL FreeInSection(HLOCAL hMem) {
  auto& heap = Heap();
  size_t bytes = 0;
  bool known;
  bool kept = false;
  {
    HeapSection section(heap.lock);
    const size_t i = FindLive(heap, hMem);
    known = i != heap.capacity;
    if (known) {
      Slot& slot = heap.slots[i];
      bytes = slot.bytes;
      heap.live--;
      // A small block of a class with room is kept; any other goes back.
      const size_t c = (bytes - 1) / kClassBytes;  // bytes >= 1
      if (c < kCachedClasses && heap.cached[c].count.load(std::memory_order_relaxed) < kCachedPerClass) {
        SizeClass& cached = heap.cached[c];
        const size_t n = cached.count.load(std::memory_order_relaxed);
        slot.bytes |= kKept;
        cached.blocks[n] = hMem;
        cached.slots[n] = i;
        cached.count.store(n + 1, std::memory_order_relaxed);
        heap.kept++;
        kept = true;
      } else {
        slot.block = kGone;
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

}  // namespace
}  // namespace host::detail

// The short paths: while the process has one thread, a kept block is handed
// out or a small live block kept without a lock section, in a leaf function
// that saves no registers (about half the instructions of the full path).
// Everything else (another thread alive, an armed failure, an empty or full
// class, a block the heap does not know) takes the full path, which decides
// again from scratch.
extern "C" HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  using namespace host::detail;
  auto& heap = Heap();
  const size_t c = (uBytes - 1) / kClassBytes;  // a zero-byte request wraps past every class
  if (c < kCachedClasses && HeapSection::OneThread() && heap.failCountdown == 0) {
    SizeClass& cached = heap.cached[c];
    const size_t n = cached.count.load(std::memory_order_relaxed);
    if (n != 0) {
      ++heap.calls;
      cached.count.store(n - 1, std::memory_order_relaxed);
      heap.slots[cached.slots[n - 1]].bytes &= ~kKept;
      void* block = cached.blocks[n - 1];
      heap.kept--;
      heap.live++;
      if (uFlags & LMEM_ZEROINIT) ZeroFill(block, uBytes, (c + 1) * kClassBytes);
      return block;
    }
  }
  return AllocateInSection(uFlags, uBytes);
}

extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  using namespace host::detail;
  if (!hMem) return nullptr;
  auto& heap = Heap();
  if (HeapSection::OneThread() && heap.capacity != 0 && hMem != kGone) {
    const size_t i = Probe(heap.slots, heap.capacity, hMem);
    Slot& slot = heap.slots[i];
    const size_t c = (slot.bytes - 1) / kClassBytes;  // a kept block's mark puts it past every class
    if (slot.block == hMem && c < kCachedClasses) {
      SizeClass& cached = heap.cached[c];
      const size_t n = cached.count.load(std::memory_order_relaxed);
      if (n < kCachedPerClass) {
        heap.live--;
        slot.bytes |= kKept;
        cached.blocks[n] = hMem;
        cached.slots[n] = i;
        cached.count.store(n + 1, std::memory_order_relaxed);
        heap.kept++;
        return nullptr;
      }
    }
  }
  return FreeInSection(hMem);
}
