// Shared inside the platform library only.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <mutex>

#include "ceplatform.h"
#include "host/host_platform.h"
#include "host/sanitizers.h"

namespace host::detail {

using host::kSanitized;

// WCHAR is char16_t on our own declarations and wchar_t (also 16 bits) under
// Windows' headers; the host side keeps its text as UTF-16 either way.
inline std::u16string_view AsUtf16(const WCHAR* text) {
  return std::u16string_view(reinterpret_cast<const char16_t*>(text));
}

// Everything that a handle can stand for. CloseHandle closes files, devices,
// stores and process handles; searches have their own close calls.
enum class HandleKind { File, Find, Device, Store, PartitionSearch, Process };
constexpr size_t kHandleKinds = 6;

struct HandleObject {
  explicit HandleObject(HandleKind k) : kind(k) {}
  virtual ~HandleObject() = default;
  const HandleKind kind;
  uintptr_t handleValue = 0;  // set by AddHandle
};

// The handle table: handles are multiples of 4 (never 0 or
// INVALID_HANDLE_VALUE), looked up without a lock; an object stays alive
// while a call holds the shared_ptr even if another thread closes the handle.
// AddHandle fails (ERROR_TOO_MANY_OPEN_FILES) when 65536 are open.
HANDLE AddHandle(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> FindHandle(HANDLE handle, HandleKind kind);
// Removes the handle; false when it is not an open one of `kind`: a misuse
// of `call` (see RefuseMisuse).
bool RemoveHandle(HANDLE handle, HandleKind kind, const char* call);
std::shared_ptr<HandleObject> TakeHandleAnyOf(HANDLE handle, std::initializer_list<HandleKind> kinds);
size_t OpenHandleCount(HandleKind kind);

// A release call given something that is not open (foreign, or released
// already): aborts with a message naming `call` when misuse aborts (see
// host::SetMisuseAborts), else sets `error` as the thread's last error for
// the call's failure result.
void RefuseMisuse(const char* call, const void* what, DWORD error);
// File searches open in Windows' own search calls (the Windows build); 0
// elsewhere, where searches are handles of ours.
size_t WindowsFileSearches();

// Per-module resets, called by ResetPlatform.
void ResetHandles();
void ResetFileSystem();
void ResetDevices();
void ResetStore();
void ResetClock();
void ResetHeap();
void ResetSinks();

// Opens a device by name for CreateFileW: a registered driver first, else
// the socket named by CE_DEVICE_<NAME> (OpenEnvironmentDevice). Returns
// INVALID_HANDLE_VALUE with the last error set on failure.
HANDLE OpenDevice(LPCWSTR name, DWORD access, DWORD shareMode);
// The bridge to a device served outside the process: the Unix-domain socket
// named by the environment variable CE_DEVICE_<NAME>. `name` is the device
// name as the caller wrote it, colon included (u"SSP0:" or u"ssp0:"); the
// bridge forms the variable name from it. nullptr with `error`
// (ERROR_FILE_NOT_FOUND when the variable is unset) when it cannot be used.
std::unique_ptr<DeviceSession> OpenEnvironmentDevice(std::u16string_view name, DWORD access, DWORD shareMode,
                                                     DWORD& error);

#if defined(_WIN32)
// The Windows call underneath CloseHandle, for handles that are not ours.
BOOL CloseWindowsHandle(HANDLE handle);
#endif

// Debug output goes through here (trace sink, and stderr when asked).
void EmitTrace(const std::string& utf8);

// Formats a wide printf-style string as the device's runtime does (shared by
// NKDbgPrintfW and wsprintfW). Output is UTF-16.
std::u16string FormatWide(const WCHAR* format, va_list args);
// ToUtf8 onto the end of `out` (unpaired surrogates become U+FFFD).
void AppendToUtf8(std::string& out, std::u16string_view text);

}  // namespace host::detail
