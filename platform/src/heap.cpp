// The local heap: LocalAlloc and LocalFree over the host's allocator, with
// the books its contracts need: the live blocks (a foreign or double
// LocalFree is refused, and a test sees a block it leaks), a call counter
// and one armed allocation failure. A block is a host allocation of exactly
// the size asked, so that a sanitizer sees where it ends.
//
// Outside the sanitizer builds, blocks of 4 MiB and more (the OS image
// buffer) are mapped on their own in huge pages where the kernel offers
// them: a fresh process then pays a few dozen page faults for its 43 MiB
// instead of ten thousand.
#if !defined(_WIN32)
#include <sys/mman.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "platform_internal.h"

namespace host::detail {
namespace {

#if !defined(_WIN32)
#if defined(MADV_HUGEPAGE)
constexpr bool kHugePages = !kSanitized;
#else
constexpr bool kHugePages = false;
#endif
constexpr size_t kLargeBlock = 4u << 20;  // from here on, a block is mapped on its own
constexpr size_t kHugePage = 2u << 20;
#endif

// The live blocks: an open-addressing table of addresses with their sizes,
// so that a block costs no allocation of its own; at most half full.
struct Slot {
  void* block;  // nullptr: empty; kGone: freed (a probe goes on past it)
  size_t size;
};

void* const kGone = reinterpret_cast<void*>(uintptr_t{1});

struct HeapState {
  std::mutex lock;
  Slot* slots = nullptr;  // capacity is a power of two
  size_t capacity = 0;
  size_t used = 0;             // live and gone slots
  size_t live = 0;             // every block handed out and not yet freed
  uint64_t calls = 0;          // every LocalAlloc call, failed ones included
  unsigned failCountdown = 0;  // 0: disarmed; 1: the next call fails
};

// Made on first use (a static constructor may allocate) and never
// destroyed: blocks are still freed while the process exits.
HeapState& Heap() {
  static HeapState* heap = new HeapState;
  return *heap;
}

size_t SlotOf(const void* block, size_t capacity) {
  uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block)) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> 32) & (capacity - 1);
}

// Where `block` lies, or the empty place where its probe ends.
size_t Probe(const HeapState& heap, const void* block) {
  size_t i = SlotOf(block, heap.capacity);
  while (heap.slots[i].block && heap.slots[i].block != block) i = (i + 1) & (heap.capacity - 1);
  return i;
}

// Records a live block; false when there is no memory for a larger table.
bool Insert(HeapState& heap, void* block, size_t size) {
  if (2 * (heap.used + 1) > heap.capacity) {
    size_t capacity = heap.capacity ? heap.capacity : 64;
    while (4 * (heap.live + 1) > capacity) capacity *= 2;
    auto* slots = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
    if (!slots) return false;
    for (size_t i = 0; i < heap.capacity; ++i) {
      void* b = heap.slots[i].block;
      if (!b || b == kGone) continue;
      size_t j = SlotOf(b, capacity);
      while (slots[j].block) j = (j + 1) & (capacity - 1);
      slots[j] = heap.slots[i];
    }
    std::free(heap.slots);
    heap.slots = slots;
    heap.capacity = capacity;
    heap.used = heap.live;
  }
  size_t i = SlotOf(block, heap.capacity);
  while (heap.slots[i].block && heap.slots[i].block != kGone) i = (i + 1) & (heap.capacity - 1);
  if (!heap.slots[i].block) heap.used++;
  heap.slots[i] = Slot{block, size};
  heap.live++;
  return true;
}

// Forgets a live block and gives its size; false when it is not one.
bool Remove(HeapState& heap, const void* block, size_t& size) {
  if (heap.capacity == 0 || block == kGone) return false;
  Slot& slot = heap.slots[Probe(heap, block)];
  if (slot.block != block) return false;
  size = slot.size;
  slot.block = kGone;
  heap.live--;
  return true;
}

#if !defined(_WIN32)
bool MappedAlone(size_t size) { return kHugePages && size >= kLargeBlock; }

size_t MappedLength(size_t size) { return (size + kHugePage - 1) & ~(kHugePage - 1); }

// A mapping aligned to a huge page so that the kernel can back it with huge
// pages; its pages come zero-filled.
void* MapLarge(size_t size) {
  if (size > SIZE_MAX - 2 * kHugePage) return nullptr;
  const size_t mapped = MappedLength(size);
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
}
#endif

void* Allocate(size_t size, bool zero) {
#if !defined(_WIN32)
  if (MappedAlone(size)) return MapLarge(size);
#endif
  void* block = zero ? std::calloc(1, size) : std::malloc(size);
  // A zero-byte block is still a block of its own.
  if (!block && size == 0) block = std::malloc(1);
  return block;
}

void Release(void* block, size_t size) {
#if !defined(_WIN32)
  if (MappedAlone(size)) {
    ::munmap(block, MappedLength(size));
    return;
  }
#endif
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
  // Allocated before the lock is taken; an armed failure gives it back.
  void* block = Allocate(uBytes, (uFlags & LMEM_ZEROINIT) != 0);
  bool refused;
  {
    std::lock_guard guard(heap.lock);
    ++heap.calls;
    refused = heap.failCountdown != 0 && --heap.failCountdown == 0;
    // No room in the books for the block refuses it as well.
    if (!refused && block) refused = !Insert(heap, block, uBytes);
  }
  if (refused || !block) {
    if (block) Release(block, uBytes);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return block;
}

extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  using namespace host::detail;
  if (!hMem) return nullptr;
  auto& heap = Heap();
  size_t size = 0;
  bool known;
  {
    std::lock_guard guard(heap.lock);
    known = Remove(heap, hMem, size);
  }
  // A block that LocalAlloc did not hand out (or one freed already) is
  // refused as the platform does, instead of corrupting the host heap.
  if (!known) {
    RefuseMisuse("LocalFree", hMem, ERROR_INVALID_HANDLE);
    return hMem;
  }
  Release(hMem, size);
  return nullptr;
}
