// TEMPORARY: stand-ins for the platform core (last error, trace sink) so that
// the string tests link before it lands. Removed when the real ones merge.
#include <functional>

#include "platform_internal.h"

namespace {
thread_local DWORD t_lastError = 0;
std::function<void(const std::string&)> g_traceSink;
}  // namespace

extern "C" DWORD WINAPI GetLastError(void) { return t_lastError; }
extern "C" void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

namespace host {
void SetTraceSink(std::function<void(const std::string& utf8)> sink) { g_traceSink = std::move(sink); }
namespace detail {
void EmitTrace(const std::string& utf8) {
  if (g_traceSink) g_traceSink(utf8);
}
}  // namespace detail
}  // namespace host
