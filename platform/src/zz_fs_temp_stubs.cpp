// TEMPORARY: minimal stand-ins for parts of the platform layer written on
// another branch (last error, clock, device names, reset, sinks), only so
// that the file-system tests link. Delete this file once those are merged.
#include "platform_internal.h"

namespace {
thread_local DWORD t_lastError = 0;
uint64_t g_virtualMs = 0;
}  // namespace

extern "C" DWORD WINAPI GetLastError(void) { return t_lastError; }
extern "C" void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }
extern "C" void WINAPI Sleep(DWORD dwMilliseconds) { g_virtualMs += dwMilliseconds; }

namespace host {

uint64_t ClockElapsedMs() { return g_virtualMs; }
void UseVirtualClock(const SYSTEMTIME&) { g_virtualMs = 0; }
void SetJournalSink(std::function<void(const std::string&)>) {}
void SetTraceSink(std::function<void(const std::string&)>) {}

bool IsDeviceName(std::u16string_view name) {
  if (name.size() != 5 || name[4] != u':' || name[3] < u'0' || name[3] > u'9') return false;
  for (int i = 0; i < 3; ++i) {
    char16_t c = name[i];
    if (!((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'))) return false;
  }
  return true;
}

void ResetPlatform() {
  detail::ResetHandles();
  detail::ResetFileSystem();
  g_virtualMs = 0;
}

}  // namespace host

namespace host::detail {
HANDLE OpenDevice(LPCWSTR, DWORD, DWORD) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}
}  // namespace host::detail
