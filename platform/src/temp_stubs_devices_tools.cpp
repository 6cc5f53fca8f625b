// TEMP stubs so that devices/ and tools/ build before the platform lands.
// Removed when the platform is merged.
#include <map>
#include <mutex>

#include "platform_internal.h"

namespace {
std::mutex g_lock;
std::filesystem::path g_root;
std::function<void(const std::string&)> g_journal;
std::function<void(const std::string&)> g_trace;
// Keyed by the upper-cased name, so registering, removing and opening a device agree whatever the
// case of its ASCII letters. Guarded by g_lock.
std::map<std::u16string, std::shared_ptr<host::DeviceDriver>> g_devices;
bool g_virtual = false;
// One value per thread, so a failure in one thread does not change what another reads.
thread_local DWORD g_lastError = 0;

std::u16string Upper(std::u16string_view s) {
  std::u16string r(s);
  for (auto& c : r)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return r;
}

struct DeviceHandle : host::detail::HandleObject {
  DeviceHandle() : HandleObject(host::detail::HandleKind::Device) {}
  // Owned by the handle object, so the session ends when the last reference to that object goes.
  std::unique_ptr<host::DeviceSession> session;
};
}  // namespace

namespace host {
void SetFileSystemRoot(const std::filesystem::path& root) { g_root = root; }
std::filesystem::path FileSystemRoot() { return g_root; }
void SetHeldFiles(std::vector<std::u16string>) {}
void SetMountDelay(std::u16string, uint64_t) {}
void SetFileWriteHook(std::function<void()>) {}
void SetJournalSink(std::function<void(const std::string& line)> sink) { g_journal = std::move(sink); }
void Journal(const std::string& line) {
  // Calling an empty std::function throws, so without a sink the line is dropped.
  if (g_journal) g_journal(line);
}
void SetTraceSink(std::function<void(const std::string& utf8)> sink) { g_trace = std::move(sink); }
void UseRealClock() { g_virtual = false; }
// Only the flag changes; the start time is ignored and ClockElapsedMs stays at 0.
void UseVirtualClock(const SYSTEMTIME&) { g_virtual = true; }
bool ClockIsVirtual() { return g_virtual; }
uint64_t ClockElapsedMs() { return 0; }
void RegisterDevice(std::u16string_view name, std::shared_ptr<DeviceDriver> driver) {
  std::lock_guard l(g_lock);
  // A second registration under the same name replaces the first driver.
  g_devices[Upper(name)] = std::move(driver);
}
void UnregisterDevice(std::u16string_view name) {
  std::lock_guard l(g_lock);
  // An unknown name is no error. Handles already open keep their sessions, since they do not go
  // through this map.
  g_devices.erase(Upper(name));
}
bool IsDeviceName(std::u16string_view) { return true; }
void SetStore(bool, std::vector<PartitionConfig>) {}
void ResetPlatform() {
  std::lock_guard l(g_lock);
  g_root.clear();
  g_journal = nullptr;
  g_trace = nullptr;
  g_devices.clear();
  g_virtual = false;
}
std::string ToUtf8(std::u16string_view text) {
  std::string r;
  for (char16_t c : text) r.push_back(static_cast<char>(c));
  return r;
}
std::u16string FromUtf8(std::string_view text) {
  std::u16string r;
  for (char c : text) r.push_back(static_cast<unsigned char>(c));
  return r;
}
}  // namespace host

extern "C" {
// No formatting: the format text goes to the trace as UTF-8.
void NKDbgPrintfW(LPCWSTR fmt, ...) {
  std::string out;
  for (; *fmt; ++fmt) {
    // Code units below 0x80 take one byte, those below 0x800 two and the rest three. For example,
    // 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC.
    char32_t c = *fmt;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  if (g_trace) g_trace(out);
}
DWORD WINAPI GetLastError(void) { return g_lastError; }
void WINAPI SetLastError(DWORD e) { g_lastError = e; }

HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  std::shared_ptr<host::DeviceDriver> driver;
  {
    // The lock covers only the lookup. The shared pointer keeps the driver alive afterwards, and
    // Open runs unlocked, so a driver that registers or removes devices there does not deadlock on
    // g_lock.
    std::lock_guard l(g_lock);
    auto it = g_devices.find(Upper(name));
    if (it != g_devices.end()) driver = it->second;
  }
  if (!driver) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  DWORD error = 0;
  // A driver refuses by returning no session and gives the reason in error, which becomes the
  // caller's last error.
  auto session = driver->Open(access, share, error);
  if (!session) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  auto h = std::make_shared<DeviceHandle>();
  h->session = std::move(session);
  return host::detail::AddHandle(h);
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                            LPDWORD ret, LPOVERLAPPED) {
  // Casting a null pointer gives null, so the check below also covers an unknown handle. Holding
  // obj keeps the session alive until IoControl returns, even if the handle is closed meanwhile.
  auto obj = std::static_pointer_cast<DeviceHandle>(host::detail::FindHandle(hDevice, host::detail::HandleKind::Device));
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  DWORD e = obj->session->IoControl(code, in, inSize, out, outSize, ret);
  // Zero means success and leaves the last error alone; other values are passed on as the error
  // code.
  if (e) {
    SetLastError(e);
    return FALSE;
  }
  return TRUE;
}
}
