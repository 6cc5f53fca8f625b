// TEMPORARY: the smallest stand-ins for the platform parts that other
// branches provide (heap, threads, last error, device manager, sinks), so
// that authgate and sspd link and test before those parts are merged.
// Removed once the real ones arrive.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_set>

#include "platform_internal.h"

namespace {

thread_local DWORD t_lastError = 0;

// lock guards the other three fields. calls also counts the requests that are made to fail, and a
// countdown of 0 means no failure is armed.
struct Heap {
  std::mutex lock;
  std::unordered_set<void*> live;
  uint64_t calls = 0;
  unsigned countdown = 0;
};
// Never deleted, so calls made while static objects are being destroyed still find it.
Heap& TheHeap() {
  static Heap* heap = new Heap;
  return *heap;
}

// Folds ASCII letters to upper case, so abc1: and ABC1: reach the same driver.
std::u16string Key(std::u16string_view name) {
  std::u16string key(name);
  for (auto& c : key)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return key;
}
struct Registry {
  std::mutex lock;
  std::map<std::u16string, std::shared_ptr<host::DeviceDriver>> drivers;
};
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}
struct DeviceHandle : host::detail::HandleObject {
  explicit DeviceHandle(std::unique_ptr<host::DeviceSession> s)
      : HandleObject(host::detail::HandleKind::Device), session(std::move(s)) {}
  std::mutex requestLock;
  std::unique_ptr<host::DeviceSession> session;
};

}  // namespace

extern "C" DWORD WINAPI GetLastError(void) { return t_lastError; }
extern "C" void WINAPI SetLastError(DWORD e) { t_lastError = e; }
extern "C" BOOL WINAPI DisableThreadLibraryCalls(HMODULE) { return TRUE; }
extern "C" LONG WINAPI InterlockedCompareExchange(LONG volatile* d, LONG x, LONG c) {
  // On a mismatch the builtin stores the value it found into c, and on a match c already equals
  // it, so c is the old value either way: with 5 at d and c at 3, d stays 5 and 5 is returned.
  __atomic_compare_exchange_n(const_cast<LONG*>(d), &c, x, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return c;
}
extern "C" PVOID WINAPI InterlockedCompareExchangePointer(PVOID volatile* d, PVOID x, PVOID c) {
  __atomic_compare_exchange_n(const_cast<PVOID*>(d), &c, x, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return c;
}

extern "C" HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
  Heap& heap = TheHeap();
  {
    std::lock_guard g(heap.lock);
    ++heap.calls;
    // Armed with 2, the first call takes the count to 1 and goes on, the second takes it to 0 and
    // fails; after that the count stays 0 and this branch is not taken.
    if (heap.countdown != 0 && --heap.countdown == 0) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  // A request for zero bytes still asks for one, since malloc(0) may return null.
  void* p = std::malloc(bytes ? bytes : 1);
  if (flags & LMEM_ZEROINIT) std::memset(p, 0, bytes);
  std::lock_guard g(heap.lock);
  heap.live.insert(p);
  return p;
}
extern "C" HLOCAL WINAPI LocalFree(HLOCAL p) {
  if (!p) return nullptr;
  Heap& heap = TheHeap();
  {
    std::lock_guard g(heap.lock);
    // Must come before the free: once freed, the address can be handed to another thread, whose
    // new entry this erase would then remove.
    heap.live.erase(p);
  }
  std::free(p);
  return nullptr;
}

size_t wcslen(const WCHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

namespace host {
void FailAllocation(unsigned nth) {
  std::lock_guard g(TheHeap().lock);
  TheHeap().countdown = nth;
}
size_t LiveLocalBlocks() {
  std::lock_guard g(TheHeap().lock);
  return TheHeap().live.size();
}
uint64_t LocalAllocCount() {
  std::lock_guard g(TheHeap().lock);
  return TheHeap().calls;
}
bool IsDeviceName(std::u16string_view n) {
  auto letter = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
  return n.size() == 5 && letter(n[0]) && letter(n[1]) && letter(n[2]) && n[3] >= u'0' && n[3] <= u'9' &&
         n[4] == u':';
}
void RegisterDevice(std::u16string_view name, std::shared_ptr<DeviceDriver> driver) {
  // Declared before the guard, so it is destroyed after the lock is released. A driver destructor
  // that came back to the registry with the lock held would deadlock.
  std::shared_ptr<DeviceDriver> old;
  std::lock_guard g(TheRegistry().lock);
  auto& slot = TheRegistry().drivers[Key(name)];
  old = std::move(slot);
  slot = std::move(driver);
}
void UnregisterDevice(std::u16string_view name) {
  std::shared_ptr<DeviceDriver> old;
  std::lock_guard g(TheRegistry().lock);
  auto it = TheRegistry().drivers.find(Key(name));
  if (it != TheRegistry().drivers.end()) {
    old = std::move(it->second);
    TheRegistry().drivers.erase(it);
  }
}
void ResetPlatform() {
  detail::ResetHandles();
  // Takes the drivers out under the lock and lets them go when the function returns, with the lock
  // free and the handles already reset.
  std::map<std::u16string, std::shared_ptr<DeviceDriver>> old;
  {
    std::lock_guard g(TheRegistry().lock);
    old.swap(TheRegistry().drivers);
  }
  FailAllocation(0);
}
void SetFileSystemRoot(const std::filesystem::path&) {}
void SetJournalSink(std::function<void(const std::string&)>) {}
void SetTraceSink(std::function<void(const std::string&)>) {}
void UseVirtualClock(const SYSTEMTIME&) {}
}  // namespace host

extern "C" HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                     HANDLE) {
  if (!name || !host::IsDeviceName(name)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // The copied pointer keeps the driver alive through Open even if it is unregistered meanwhile,
  // and lets Open run without the registry lock.
  std::shared_ptr<host::DeviceDriver> driver;
  {
    std::lock_guard g(TheRegistry().lock);
    auto it = TheRegistry().drivers.find(Key(name));
    if (it != TheRegistry().drivers.end()) driver = it->second;
  }
  DWORD error = 0;
  std::unique_ptr<host::DeviceSession> session =
      driver ? driver->Open(access, share, error)
             : host::detail::OpenEnvironmentDevice(name, access, share, error);
  if (!session) {
    // A refusal that gives no code still has to leave a nonzero last error.
    SetLastError(error ? error : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return host::detail::AddHandle(std::make_shared<DeviceHandle>(std::move(session)));
}

extern "C" BOOL WINAPI DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                       LPDWORD returned, LPOVERLAPPED) {
  auto object = host::detail::FindHandle(h, host::detail::HandleKind::Device);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& device = static_cast<DeviceHandle&>(*object);
  DWORD n = 0, error;
  {
    // Requests on one handle run one at a time; other handles have their own lock.
    std::lock_guard g(device.requestLock);
    error = device.session->IoControl(code, in, inSize, out, outSize, &n);
  }
  // Written on failure too; n starts at 0, so a request that sets no count reports 0.
  if (returned) *returned = n;
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
