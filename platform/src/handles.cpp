// The handle table. A handle value names a slot and the slot's generation,
// so looking a handle up (every ReadFile, every DeviceIoControl) is an index
// and one atomic load, without the table's lock; only opening and closing
// take it. A slot goes back into use only after many others have been
// closed, and then with a new generation, so a stale handle value does not
// name the new object.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "platform_internal.h"

namespace host::detail {
namespace {

constexpr unsigned kSlotBits = 16;  // at most 65536 handles open at once
constexpr uint32_t kSlots = uint32_t{1} << kSlotBits;
constexpr uint32_t kSegmentSlots = 4096;  // slots are made a segment at a time, when first needed
constexpr uint32_t kSegments = kSlots / kSegmentSlots;
// The value must fit a 32-bit handle: 0x100 + 4 * (generation << 16 | slot).
constexpr uintptr_t kGenerations = sizeof(uintptr_t) == 4 ? uintptr_t{1} << 13 : uintptr_t{1} << 40;
#if defined(_WIN32)
// Windows' own handles are small multiples of 4: ours start far above them.
constexpr uintptr_t kFirstValue = 0x40000000;
#else
constexpr uintptr_t kFirstValue = 0x100;
#endif
constexpr size_t kReuseAfter = 1024;  // closed slots waiting before the first is used again

struct Slot {
  std::atomic<std::shared_ptr<HandleObject>> object;
  uintptr_t value = 0;       // the handle value of `object`; under g_handleLock
  uintptr_t generation = 0;  // under g_handleLock
};

std::mutex g_handleLock;  // opening and closing
std::atomic<Slot*> g_segments[kSegments];
uint32_t g_freshSlots = 0;               // slots never used yet start here
std::deque<uint32_t> g_closedSlots;      // oldest first
size_t g_openByKind[kHandleKinds] = {};  // under g_handleLock

// Misuse aborts by default where a sanitizer watches; the test main turns it
// on for every test program.
std::atomic<bool> g_misuseAborts{kSanitized};

// The segments go with the library, which dlclose can unload, when no handle
// is open any more (an open one's object is left as it is: its clean-up may
// need what is already gone at exit). A lookup after this finds no segment.
struct SegmentsRelease {
  ~SegmentsRelease() {
    std::lock_guard lock(g_handleLock);
    for (size_t open : g_openByKind)
      if (open != 0) return;
    for (auto& segment : g_segments) delete[] segment.exchange(nullptr);
  }
} g_segmentsRelease;

uintptr_t ValueOf(uint32_t slot, uintptr_t generation) { return kFirstValue + 4 * ((generation << kSlotBits) | slot); }

// The slot a handle value names, or nullptr; `value` is checked against the
// object found there by the caller.
Slot* SlotOf(HANDLE handle) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  if (value < kFirstValue || (value & 3) != 0) return nullptr;
  const uint32_t slot = static_cast<uint32_t>((value - kFirstValue) >> 2) & (kSlots - 1);
  Slot* segment = g_segments[slot / kSegmentSlots].load(std::memory_order_acquire);
  return segment ? &segment[slot % kSegmentSlots] : nullptr;
}

Slot& SlotAt(uint32_t slot) {
  return g_segments[slot / kSegmentSlots].load(std::memory_order_relaxed)[slot % kSegmentSlots];
}

// Takes the object out of its slot; under g_handleLock.
std::shared_ptr<HandleObject> Vacate(uint32_t index) {
  Slot& slot = SlotAt(index);
  auto object = slot.object.exchange(nullptr);
  slot.value = 0;
  slot.generation = (slot.generation + 1) % kGenerations;
  g_closedSlots.push_back(index);
  g_openByKind[static_cast<size_t>(object->kind)]--;
  return object;
}

}  // namespace

HANDLE AddHandle(std::shared_ptr<HandleObject> object) {
  std::lock_guard lock(g_handleLock);
  uint32_t index;
  if (g_closedSlots.size() >= kReuseAfter || (g_freshSlots == kSlots && !g_closedSlots.empty())) {
    index = g_closedSlots.front();
    g_closedSlots.pop_front();
  } else if (g_freshSlots < kSlots) {
    index = g_freshSlots;
    std::atomic<Slot*>& segment = g_segments[index / kSegmentSlots];
    if (!segment.load(std::memory_order_relaxed)) segment.store(new Slot[kSegmentSlots], std::memory_order_release);
    g_freshSlots++;
  } else {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return INVALID_HANDLE_VALUE;
  }
  Slot& slot = SlotAt(index);
  object->handleValue = slot.value = ValueOf(index, slot.generation);
  g_openByKind[static_cast<size_t>(object->kind)]++;
  slot.object.store(std::move(object));
  return reinterpret_cast<HANDLE>(slot.value);
}

std::shared_ptr<HandleObject> FindHandle(HANDLE handle, HandleKind kind) {
  Slot* slot = SlotOf(handle);
  if (!slot) return nullptr;
  auto object = slot->object.load();
  // The slot may hold a later object than the handle named: its value differs.
  if (!object || object->handleValue != reinterpret_cast<uintptr_t>(handle) || object->kind != kind) return nullptr;
  return object;
}

std::shared_ptr<HandleObject> TakeHandleAnyOf(HANDLE handle, std::initializer_list<HandleKind> kinds) {
  std::lock_guard lock(g_handleLock);
  Slot* slot = SlotOf(handle);
  if (!slot || slot->value == 0 || slot->value != reinterpret_cast<uintptr_t>(handle)) return nullptr;
  const HandleKind kind = slot->object.load(std::memory_order_relaxed)->kind;
  for (HandleKind k : kinds)
    if (kind == k) return Vacate(static_cast<uint32_t>((slot->value - kFirstValue) >> 2) & (kSlots - 1));
  return nullptr;
}

bool RemoveHandle(HANDLE handle, HandleKind kind, const char* call) {
  auto object = TakeHandleAnyOf(handle, {kind});
  if (!object) {
    RefuseMisuse(call, handle, ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

size_t OpenHandleCount(HandleKind kind) {
  std::lock_guard lock(g_handleLock);
  return g_openByKind[static_cast<size_t>(kind)];
}

void RefuseMisuse(const char* call, const void* what, DWORD error) {
  if (g_misuseAborts.load(std::memory_order_relaxed)) {
    std::fprintf(stderr, "vornplatform: %s(%p) refused: not open, or closed already\n", call, what);
    std::fflush(stderr);
    std::abort();
  }
  SetLastError(error);
}

void ResetHandles() {
  std::vector<std::shared_ptr<HandleObject>> old;  // destroyed outside the lock
  std::lock_guard lock(g_handleLock);
  for (uint32_t index = 0; index < g_freshSlots; ++index)
    if (SlotAt(index).value != 0) old.push_back(Vacate(index));
}

}  // namespace host::detail

namespace host {

HeldResources Held() {
  using detail::HandleKind;
  using detail::OpenHandleCount;
  HeldResources held;
  held.handles = OpenHandleCount(HandleKind::File) + OpenHandleCount(HandleKind::Device) +
                 OpenHandleCount(HandleKind::Store) + OpenHandleCount(HandleKind::Process);
  held.fileSearches = OpenHandleCount(HandleKind::Find) + detail::WindowsFileSearches();
  held.partitionSearches = OpenHandleCount(HandleKind::PartitionSearch);
  held.localBlocks = LiveLocalBlocks();
  return held;
}

void SetMisuseAborts(bool on) { detail::g_misuseAborts.store(on, std::memory_order_relaxed); }
bool MisuseAborts() { return detail::g_misuseAborts.load(std::memory_order_relaxed); }

}  // namespace host

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
  using host::detail::HandleKind;
  auto object = host::detail::TakeHandleAnyOf(
      hObject, {HandleKind::File, HandleKind::Device, HandleKind::Store, HandleKind::Process});
  if (!object) {
#if defined(_WIN32)
    // A file, search or event of Windows' own.
    if (host::detail::CloseWindowsHandle(hObject)) return TRUE;
    host::detail::RefuseMisuse("CloseHandle", hObject, GetLastError());
#else
    host::detail::RefuseMisuse("CloseHandle", hObject, ERROR_INVALID_HANDLE);
#endif
    return FALSE;
  }
  return TRUE;  // the object's destructor releases what it holds
}
