// GetLastError and SetLastError from libauthgate.so itself: the table exports
// report their failures there, and an application that links -lauthgate alone
// must reach them (the linker does not take symbols from a library's own
// dependencies). Both forward to the platform's one value per thread.
#include "authgate/authgate.h"
#include "host/host_platform.h"

extern "C" DWORD WINAPI GetLastError(void) { return host::ThreadLastError(); }

extern "C" void WINAPI SetLastError(DWORD dwErrCode) { host::SetThreadLastError(dwErrCode); }
