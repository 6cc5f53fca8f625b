// The one process-wide channel to the security service: created on the first
// call, opens the device on the first request, sends each request as one
// device control request, and closes the device when the library unloads.
#pragma once

#include "ceplatform.h"

// The only control code that the library sends.
#define IOCTL_SSP_CALL 0x6F0u

// What the request code sees of the channel: one operation, no data.
class ServiceChannel {
 public:
  // Slot 0. Hands `buffer` (exactly `size` bytes) to the service, which
  // writes its results into the same bytes. Returns the operation's status,
  // 0 on success.
  virtual DWORD Send(void* buffer, DWORD size) = 0;

 protected:
  ~ServiceChannel() = default;  // never destroyed through the interface
};

class DeviceChannel final : public ServiceChannel {
 public:
  DeviceChannel(LPCWSTR deviceName, DWORD controlCode);
  // Closes the handle when this object opened it. Only objects that lost
  // the creation race are ever destroyed, and they never have one.
  ~DeviceChannel();

  DWORD Send(void* buffer, DWORD size) override;

  DWORD context;       // copied into every request header; always 0
  HANDLE handle;       // INVALID_HANDLE_VALUE while the device is not open
  LONG opened;         // 1 once this object opened the device (set atomically: threads race on it)
  LPCWSTR deviceName;  // not copied
  DWORD controlCode;
};

// Null when the library is loaded; set once by EnsureChannel, never reset.
// Always points to a DeviceChannel.
extern DeviceChannel* volatile g_channel;

// Makes sure that `slot` points to a channel. 0, or SEC_E_INSUFFICIENT_MEMORY
// when the object cannot be allocated. Does not open the device.
DWORD EnsureChannel(DeviceChannel* volatile* slot, LPCWSTR deviceName, DWORD controlCode);

// An atomic read of the slot (the slot is published by compare-and-exchange
// from other threads).
DeviceChannel* ReadChannel(DeviceChannel* volatile* slot);

// The library's load and unload notification. Always TRUE.
BOOL DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved);
