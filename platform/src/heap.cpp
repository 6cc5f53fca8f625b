// The local heap: LocalAlloc and LocalFree over the host's malloc, with the
// bookkeeping that tests need (live blocks, a call counter, and one armed
// allocation failure).
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "platform_internal.h"

namespace host::detail {
namespace {

struct HeapState {
  std::mutex lock;
  std::unordered_set<void*> live;  // blocks handed out and not yet freed
  uint64_t calls = 0;              // every LocalAlloc call, failed ones included
  unsigned failCountdown = 0;      // 0: disarmed; 1: the next call fails
};

HeapState& Heap() {
  static HeapState* state = new HeapState;  // never destroyed: blocks may be freed during exit
  return *state;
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
  auto& heap = host::detail::Heap();
  {
    std::lock_guard guard(heap.lock);
    ++heap.calls;
    if (heap.failCountdown != 0 && --heap.failCountdown == 0) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  // A zero-byte block is still a distinct block that must be freed.
  void* block = std::malloc(uBytes == 0 ? 1 : uBytes);
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (uFlags & LMEM_ZEROINIT) std::memset(block, 0, uBytes);
  try {
    std::lock_guard guard(heap.lock);
    heap.live.insert(block);
  } catch (...) {
    std::free(block);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return block;
}

extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  if (!hMem) return nullptr;
  auto& heap = host::detail::Heap();
  {
    std::lock_guard guard(heap.lock);
    // A block that LocalAlloc did not hand out (or one freed already) is
    // refused as the platform does, instead of corrupting the host heap.
    if (heap.live.erase(hMem) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return hMem;
    }
  }
  std::free(hMem);
  return nullptr;
}
