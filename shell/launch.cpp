// Starting the product application (or the factory test program).
#include <cstring>

#include "vornshell.h"

static PROCESS_INFORMATION gProcessInfo;

BOOL RunExeFile(LPCWSTR lpszPath, LPWSTR lpszCmdLine) {
  STARTUPINFOW si;
  memset(&si, 0, sizeof(si));
  si.cb = sizeof(si);
  memset(&gProcessInfo, 0, sizeof(gProcessInfo));
  // The started program keeps running after the shell; its handles are never used.
  if (!CreateProcessW(lpszPath, lpszCmdLine, NULL, NULL, FALSE, 0, NULL, NULL, &si, &gProcessInfo)) return FALSE;
  return TRUE;
}
