// File and process probes of the boot sequence.
#include <cstring>

#include "vornshell.h"

static PROCESS_INFORMATION gProcessInfo;

BOOL IsExistPath(LPCWSTR lpszPath) {
  WIN32_FIND_DATAW fd;
  HANDLE hFind = FindFirstFileW(lpszPath, &fd);
  if (hFind == INVALID_HANDLE_VALUE) return FALSE;
  FindClose(hFind);
  return TRUE;
}

BOOL IsExistExeFile(LPCWSTR lpszPath) {
  HANDLE hFile = CreateFileW(lpszPath, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (hFile == INVALID_HANDLE_VALUE) return FALSE;
  CloseHandle(hFile);
  return TRUE;
}

BOOL RunExeFile(LPCWSTR lpszPath, LPWSTR lpszCmdLine) {
  STARTUPINFOW si;
  memset(&si, 0, sizeof(si));
  si.cb = sizeof(si);
  memset(&gProcessInfo, 0, sizeof(gProcessInfo));
  // The started program keeps running after the shell; its handles are never used.
  if (!CreateProcessW(lpszPath, lpszCmdLine, NULL, NULL, FALSE, 0, NULL, NULL, &si, &gProcessInfo)) return FALSE;
  return TRUE;
}
