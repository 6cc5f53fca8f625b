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
#include <new>
#include <unordered_map>

#include "platform_internal.h"

namespace host::detail {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

#if defined(_WIN32) || !defined(MADV_HUGEPAGE)
constexpr bool kHugePages = false;
#else
constexpr bool kHugePages = !kSanitized;
#endif
constexpr size_t kLargeBlock = 4u << 20;  // from here on, a block is mapped on its own
constexpr size_t kHugePage = 2u << 20;

struct HeapState {
  std::mutex lock;
  std::unordered_map<void*, size_t> live;  // every block handed out and not yet freed, with its size
  uint64_t calls = 0;                      // every LocalAlloc call, failed ones included
  unsigned failCountdown = 0;              // 0: disarmed; 1: the next call fails
};

// Made on first use and never destroyed: blocks are still freed while the
// process exits.
HeapState& Heap() {
  static HeapState* heap = new HeapState;
  return *heap;
}

bool MappedAlone(size_t size) { return kHugePages && size >= kLargeBlock; }

size_t MappedLength(size_t size) { return (size + kHugePage - 1) & ~(kHugePage - 1); }

#if !defined(_WIN32)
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
  return heap.live.size();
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
  {
    std::lock_guard guard(heap.lock);
    ++heap.calls;
    if (heap.failCountdown != 0 && --heap.failCountdown == 0) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  void* block = Allocate(uBytes, (uFlags & LMEM_ZEROINIT) != 0);
  if (block) {
    std::lock_guard guard(heap.lock);
    try {
      heap.live.emplace(block, uBytes);
      return block;
    } catch (const std::bad_alloc&) {
      // No room in the books: the block cannot be handed out.
    }
  }
  if (block) Release(block, uBytes);
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  using namespace host::detail;
  if (!hMem) return nullptr;
  auto& heap = Heap();
  size_t size = 0;
  bool known = false;
  {
    std::lock_guard guard(heap.lock);
    auto it = heap.live.find(hMem);
    if (it != heap.live.end()) {
      known = true;
      size = it->second;
      heap.live.erase(it);
    }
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
