// Atomic exchange, library notifications and the per-thread last error.
#include "platform_internal.h"

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

}  // namespace

extern "C" LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand) {
  LONG expected = Comperand;
  __atomic_compare_exchange_n(Destination, &expected, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;  // the value that was there before, whether or not it was replaced
}

extern "C" PVOID WINAPI InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                                          PVOID Comperand) {
  PVOID expected = Comperand;
  __atomic_compare_exchange_n(Destination, &expected, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
}

// The host loader sends no thread notifications to anyone, so there is
// nothing to switch off.
extern "C" BOOL WINAPI DisableThreadLibraryCalls(HMODULE) { return TRUE; }

DWORD host::ThreadLastError() { return t_lastError; }

void host::SetThreadLastError(DWORD error) { t_lastError = error; }

extern "C" DWORD WINAPI GetLastError(void) { return host::ThreadLastError(); }

extern "C" void WINAPI SetLastError(DWORD dwErrCode) { host::SetThreadLastError(dwErrCode); }
