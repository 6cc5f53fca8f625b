// The device manager: drivers registered by name ("PWR1:"), device handles
// that own one driver session each, and DeviceIoControl.
//
// Requests on one handle are serialised by a lock in the handle object, so a
// session is never entered by two threads at once and drivers need no lock
// of their own for per-session state. Sessions of different handles run in
// parallel; a driver whose sessions share state, and a driver's Open (which
// may be called from several threads at once), look after that themselves.
#include <map>

#include "platform_internal.h"

namespace host::detail {
namespace {

// Device names are ASCII; the key is the name in upper case.
std::u16string NameKey(std::u16string_view name) {
  std::u16string key(name);
  for (char16_t& c : key)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return key;
}

struct Registry {
  std::mutex lock;
  std::map<std::u16string, std::shared_ptr<DeviceDriver>> drivers;
};

Registry& Devices() {
  static Registry* registry = new Registry;  // drivers may be reached while the process exits
  return *registry;
}

std::shared_ptr<DeviceDriver> FindDriver(std::u16string_view name) {
  Registry& registry = Devices();
  std::lock_guard guard(registry.lock);
  auto it = registry.drivers.find(NameKey(name));
  return it == registry.drivers.end() ? nullptr : it->second;
}

struct DeviceHandle : HandleObject {
  explicit DeviceHandle(std::unique_ptr<DeviceSession> s) : HandleObject(HandleKind::Device), session(std::move(s)) {}
  std::mutex requestLock;  // one request at a time on this handle
  std::unique_ptr<DeviceSession> session;
};

}  // namespace

HANDLE OpenDevice(LPCWSTR name, DWORD access, DWORD shareMode) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::u16string_view deviceName = AsUtf16(name);
  if (!IsDeviceName(deviceName)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }

  DWORD error = ERROR_SUCCESS;
  std::unique_ptr<DeviceSession> session;
  // The driver is called outside the registry lock: an open may take time
  // (a socket connect) and must not hold up other devices.
  if (auto driver = FindDriver(deviceName)) {
    session = driver->Open(access, shareMode, error);
  } else {
    session = OpenEnvironmentDevice(deviceName, access, shareMode, error);
  }
  if (!session) {
    // A refusal without a reason still has to leave a failure code.
    SetLastError(error != ERROR_SUCCESS ? error : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return AddHandle(std::make_shared<DeviceHandle>(std::move(session)));
}

void ResetDevices() {
  std::map<std::u16string, std::shared_ptr<DeviceDriver>> old;  // released outside the lock
  Registry& registry = Devices();
  std::lock_guard guard(registry.lock);
  old.swap(registry.drivers);
}

}  // namespace host::detail

namespace host {

bool IsDeviceName(std::u16string_view name) {
  auto letter = [](char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); };
  return name.size() == 5 && letter(name[0]) && letter(name[1]) && letter(name[2]) && name[3] >= u'0' &&
         name[3] <= u'9' && name[4] == u':';
}

void RegisterDevice(std::u16string_view name, std::shared_ptr<DeviceDriver> driver) {
  if (!driver) {
    UnregisterDevice(name);
    return;
  }
  auto& registry = detail::Devices();
  std::shared_ptr<DeviceDriver> replaced;  // released outside the lock
  std::lock_guard guard(registry.lock);
  auto& slot = registry.drivers[detail::NameKey(name)];
  replaced = std::move(slot);
  slot = std::move(driver);
}

void UnregisterDevice(std::u16string_view name) {
  auto& registry = detail::Devices();
  std::shared_ptr<DeviceDriver> removed;  // released outside the lock
  std::lock_guard guard(registry.lock);
  auto it = registry.drivers.find(detail::NameKey(name));
  if (it == registry.drivers.end()) return;
  removed = std::move(it->second);
  registry.drivers.erase(it);
}

}  // namespace host

extern "C" BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                       LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                       LPOVERLAPPED) {
  using namespace host::detail;
  // The shared pointer keeps the session alive even if another thread closes
  // the handle while this request runs.
  auto object = FindHandle(hDevice, HandleKind::Device);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& device = static_cast<DeviceHandle&>(*object);
  DWORD returned = 0;
  DWORD error;
  {
    std::lock_guard guard(device.requestLock);
    error =
        device.session->IoControl(dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, &returned);
  }
  if (lpBytesReturned) *lpBytesReturned = returned;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}
