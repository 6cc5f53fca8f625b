// Probes of files and mounted storage.
#include "storage_probes.h"

#define ROOT_PROBES 29
#define ROOT_PROBE_WAIT_MS 100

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

BOOL WaitForStorageRoot(LPCWSTR lpszRoot) {
  // The bare root name is the folder where the platform mounts that storage.
  for (int i = 0; i < ROOT_PROBES; i++) {
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW(lpszRoot, &fd);
    if (hFind != INVALID_HANDLE_VALUE) {
      NKDbgPrintfW(TEXT("Find %s success \r\n"), lpszRoot);
      FindClose(hFind);
      return TRUE;
    }
    Sleep(ROOT_PROBE_WAIT_MS);
  }
  return FALSE;
}
