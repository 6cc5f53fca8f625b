#include "service_channel.h"

#include <new>

#include "ssp_status.h"

DeviceChannel* volatile g_channel = nullptr;

namespace {

// Compare-and-exchange with equal values is the platform's atomic read.
HANDLE ReadHandle(HANDLE volatile* field) {
  return InterlockedCompareExchangePointer(field, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE);
}

}  // namespace

DeviceChannel* ReadChannel(DeviceChannel* volatile* slot) {
  return static_cast<DeviceChannel*>(
      InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(slot), nullptr, nullptr));
}

DeviceChannel::DeviceChannel(LPCWSTR name, DWORD code)
    : context(0), handle(INVALID_HANDLE_VALUE), opened(0), deviceName(name), controlCode(code) {}

DeviceChannel::~DeviceChannel() {
  HANDLE h = ReadHandle(&handle);
  if (opened == 1 && h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

DWORD DeviceChannel::Send(void* buffer, DWORD size) {
  HANDLE device = ReadHandle(&handle);
  if (device == INVALID_HANDLE_VALUE) {
    HANDLE h = CreateFileW(deviceName, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    // A failed open is not recorded: the request goes to the invalid handle
    // and fails, and the next Send tries again.
    if (h != INVALID_HANDLE_VALUE) {
      InterlockedCompareExchange(&opened, 1, 0);
      // Another thread may have published its handle first; then ours goes.
      if (InterlockedCompareExchangePointer(&handle, h, INVALID_HANDLE_VALUE) != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    device = ReadHandle(&handle);
  }
  if (DeviceIoControl(device, controlCode, buffer, size, nullptr, 0, nullptr, nullptr)) return 0;
  DWORD status = GetLastError();
  // A failed request is never reported as success, whatever the last error says.
  return status != 0 ? status : ERROR_GEN_FAILURE;
}

DWORD EnsureChannel(DeviceChannel* volatile* slot, LPCWSTR deviceName, DWORD controlCode) {
  if (ReadChannel(slot)) return 0;
  void* memory = LocalAlloc(LMEM_FIXED, sizeof(DeviceChannel));
  if (!memory) return SEC_E_INSUFFICIENT_MEMORY;
  DeviceChannel* channel = new (memory) DeviceChannel(deviceName, controlCode);
  if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(slot), channel, nullptr) != nullptr) {
    // Another thread installed its channel in between; ours has no handle.
    channel->~DeviceChannel();
    LocalFree(memory);
  }
  return 0;
}

BOOL DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved) {
  if (dwReason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(hInstance);
  } else if (dwReason == DLL_PROCESS_DETACH && lpReserved == nullptr) {
    // Unloaded while the process goes on: close the device, keep the object.
    // (At process end nothing is done: what the handle refers to may be gone.)
    DeviceChannel* channel = ReadChannel(&g_channel);
    if (channel) {
      HANDLE h = ReadHandle(&channel->handle);
      if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        InterlockedCompareExchangePointer(&channel->handle, INVALID_HANDLE_VALUE, h);
      }
    }
  }
  return TRUE;
}
