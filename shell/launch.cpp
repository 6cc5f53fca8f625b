// Starting the product application (or the factory test program).
#include <cstring>

#include "vornshell.h"

static PROCESS_INFORMATION gProcessInfo;

BOOL RunExeFile(LPCWSTR lpszPath, LPWSTR lpszCmdLine) {
  STARTUPINFOW si;
  memset(&si, 0, sizeof(si));
  si.cb = sizeof(si);
  memset(&gProcessInfo, 0, sizeof(gProcessInfo));
  if (!CreateProcessW(lpszPath, lpszCmdLine, NULL, NULL, FALSE, 0, NULL, NULL, &si, &gProcessInfo)) return FALSE;
  // The started program keeps running after the shell, which never waits on
  // it: its two handles are released at once instead of being held.
  CloseHandle(gProcessInfo.hThread);
  CloseHandle(gProcessInfo.hProcess);
  return TRUE;
}
