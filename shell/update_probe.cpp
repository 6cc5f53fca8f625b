// Update source discovery: waits for the chosen storage to be mounted, then
// asks whether its update folder holds an OS image. Reads no file.
#include <cstring>

#include "vornshell.h"

#define ROOT_PROBES 29
#define ROOT_PROBE_WAIT_MS 100

static LPCWSTR ProbeRoot(DWORD dwStorageSelector) {
  switch (dwStorageSelector) {
    case 2: return u"USB";
    case 3: return u"SD";
    default: return u"flashdisk";
  }
}

DWORD IsExistImageFile(DWORD dwStorageSelector) {
  WCHAR szDirPath[MAX_PATH];
  WCHAR szImagePattern[MAX_PATH];
  LPCWSTR lpszRoot = ProbeRoot(dwStorageSelector);
  BOOL bRootFound = FALSE;

  NKDbgPrintfW(u"[VornShell]IsExistImageFile ++ \r\n");

  // The bare root name is the folder where the platform mounts that storage.
  for (int i = 0; i < ROOT_PROBES && !bRootFound; i++) {
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW(lpszRoot, &fd);
    if (hFind != INVALID_HANDLE_VALUE) {
      NKDbgPrintfW(u"Find %s success \r\n", lpszRoot);
      FindClose(hFind);
      bRootFound = TRUE;
    } else {
      Sleep(ROOT_PROBE_WAIT_MS);
    }
  }
  if (!bRootFound) {
    NKDbgPrintfW(u"OSUPDATE: No Update Folder \r\n");
    return 0;
  }

  memset(szDirPath, 0, sizeof(szDirPath));
  StringCchCopyW(szDirPath, MAX_PATH, u"\\");
  StringCchCatW(szDirPath, MAX_PATH, lpszRoot);
  StringCchCatW(szDirPath, MAX_PATH, u"\\Q7M3R-Update");
  NKDbgPrintfW(u"DirPath== %s \r\n", szDirPath);
  if (!IsExistPath(szDirPath)) {
    NKDbgPrintfW(u"ERROR(%d)- Cannot find Image Path \r\n", GetLastError());
    return 0;
  }

  NKDbgPrintfW(u"Found Image Path! \r\n");
  memset(szImagePattern, 0, sizeof(szImagePattern));
  StringCchCopyW(szImagePattern, MAX_PATH, szDirPath);
  StringCchCatW(szImagePattern, MAX_PATH, u"\\Q7nk_*.bin");
  NKDbgPrintfW(u"Find NK Image Path==%s \r\n", szImagePattern);
  if (!IsExistPath(szImagePattern)) {
    NKDbgPrintfW(u"ERROR(%d)- Cannot find NK image file \r\n", GetLastError());
    return 0;
  }

  NKDbgPrintfW(u"[VornShell]IsExistImageFile Found OS NK Image! \r\n");
  return 1;
}
