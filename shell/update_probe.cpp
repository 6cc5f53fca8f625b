// Update source discovery: waits for the chosen storage to be mounted, then
// asks whether its update folder holds an OS image. Reads no file.
#include <cstring>

#include "device_interfaces.h"
#include "vornshell.h"

DWORD IsExistImageFile(DWORD dwStorageSelector) {
  WCHAR szDirPath[MAX_PATH];
  WCHAR szImagePattern[MAX_PATH];
  LPCWSTR lpszRoot = GetStorageMedium(dwStorageSelector)->lpszProbeRoot;

  NKDbgPrintfW(TEXT("[VornShell]IsExistImageFile ++ \r\n"));

  // Blocks while the root is missing, up to 29 searches 100 ms apart, so a call can take 2.9
  // seconds.
  if (!WaitForStorageRoot(lpszRoot)) {
    NKDbgPrintfW(TEXT("OSUPDATE: No Update Folder \r\n"));
    return 0;
  }

  memset(szDirPath, 0, sizeof(szDirPath));
  // lpszRoot has no leading backslash, so it is added here: "flashdisk" becomes
  // \flashdisk\Q7M3R-Update.
  StringCchCopyW(szDirPath, MAX_PATH, TEXT("\\"));
  StringCchCatW(szDirPath, MAX_PATH, lpszRoot);
  StringCchCatW(szDirPath, MAX_PATH, TEXT("\\Q7M3R-Update"));
  NKDbgPrintfW(TEXT("DirPath== %s \r\n"), szDirPath);
  if (!IsExistPath(szDirPath)) {
    // IsExistPath makes no further call after a failed search, so GetLastError still gives that
    // search's error, 2 when nothing matches.
    NKDbgPrintfW(TEXT("ERROR(%d)- Cannot find Image Path \r\n"), GetLastError());
    return 0;
  }

  NKDbgPrintfW(TEXT("Found Image Path! \r\n"));
  memset(szImagePattern, 0, sizeof(szImagePattern));
  StringCchCopyW(szImagePattern, MAX_PATH, szDirPath);
  StringCchCatW(szImagePattern, MAX_PATH, TEXT("\\Q7nk_*.bin"));
  NKDbgPrintfW(TEXT("Find NK Image Path==%s \r\n"), szImagePattern);
  // IsExistPath searches with FindFirstFileW, which takes wildcards, so the same probe tells
  // whether at least one name matches Q7nk_*.bin.
  if (!IsExistPath(szImagePattern)) {
    NKDbgPrintfW(TEXT("ERROR(%d)- Cannot find NK image file \r\n"), GetLastError());
    return 0;
  }

  NKDbgPrintfW(TEXT("[VornShell]IsExistImageFile Found OS NK Image! \r\n"));
  return 1;
}
