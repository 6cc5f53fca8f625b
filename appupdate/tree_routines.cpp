// Directory tree routines of the application update: finding the
// application data of an update, sizing a tree and emptying one.
#include "appupdate.h"
#include "appupdate_paths.h"

DWORD gdwAppFolderFlag = 0;

struct AppFolderProbe {
  DWORD dwBit;
  LPCWSTR pszName;
  LPCWSTR pszMessage;
};

static const AppFolderProbe kAppFolderProbes[] = {
    {APP_FOLDER_APPS, TEXT("\\apps"), TEXT("VornShell: apps folder is exist \r\n")},
    {APP_FOLDER_MELHELP, TEXT("\\melhelp"), TEXT("VornShell: melhelp folder is exist \r\n")},
    {APP_FOLDER_MANUAL, TEXT("\\manual"), TEXT("VornShell: manual folder is exist \r\n")},
    {APP_FOLDER_SOUND, TEXT("\\sound"), TEXT("VornShell: sound folder is exist \r\n")},
};

DWORD IsExistAPPS(DWORD dwStorageSelector) {
  WCHAR szFolder[MAX_PATH];
  WCHAR szProbe[MAX_PATH];
  WIN32_FIND_DATAW fd;

  NKDbgPrintfW(TEXT("VornShell: +IsExistAPPS \r\n"));
  BuildPath(szFolder, GetStorageMedium(dwStorageSelector)->lpszAppDataFolder);
  HANDLE hFind = FindFirstFileW(szFolder, &fd);
  if (hFind == INVALID_HANDLE_VALUE) {
    NKDbgPrintfW(TEXT("VornShell: -IsExistAPPS FALSE\r\n"));
    return 0;
  }
  FindClose(hFind);

  gdwAppFolderFlag = 0;
  for (const AppFolderProbe& probe : kAppFolderProbes) {
    BuildPath(szProbe, szFolder, probe.pszName);
    // Any entry of that name counts; it need not be a folder.
    hFind = FindFirstFileW(szProbe, &fd);
    if (hFind != INVALID_HANDLE_VALUE) {
      NKDbgPrintfW(probe.pszMessage);
      gdwAppFolderFlag |= probe.dwBit;
      FindClose(hFind);
    }
  }
  NKDbgPrintfW(TEXT("VornShell: -IsExistAPPS \r\n"));
  return 1;
}

ULONGLONG GetTotalFileSize(LPCWSTR lpszFolder) {
  WCHAR szPattern[MAX_PATH];
  WCHAR szSub[MAX_PATH];
  WIN32_FIND_DATAW fd;
  ULONGLONG llTotal = 0;

  // A folder that cannot be searched, also one whose pattern does not fit,
  // counts as empty.
  if (!BuildPath(szPattern, lpszFolder, TEXT("*.*"))) return 0;
  HANDLE hFind = FindFirstFileW(szPattern, &fd);
  if (hFind == INVALID_HANDLE_VALUE) return 0;
  do {
    if (IsFolderEntry(fd)) {
      if (IsDotEntry(fd)) continue;
      if (BuildPath(szSub, lpszFolder, fd.cFileName, TEXT("\\"))) llTotal += GetTotalFileSize(szSub);
    } else {
      llTotal += (static_cast<ULONGLONG>(fd.nFileSizeHigh) << 32) + fd.nFileSizeLow;
    }
  } while (FindNextFileW(hFind, &fd));
  FindClose(hFind);
  return llTotal;
}

BOOL DeleteAllFile(LPCWSTR lpszFolder) {
  WCHAR szPattern[MAX_PATH];
  WCHAR szPath[MAX_PATH];
  WIN32_FIND_DATAW fd;

  // A folder whose pattern does not fit cannot be emptied: a failure, not "nothing there".
  if (!BuildPath(szPattern, lpszFolder, TEXT("\\*.*"))) return 0;
  HANDLE hFind = FindFirstFileW(szPattern, &fd);
  if (hFind == INVALID_HANDLE_VALUE) return 1;
  do {
    if (IsFolderEntry(fd) && IsDotEntry(fd)) continue;
    BOOL bFits = BuildPath(szPath, lpszFolder, TEXT("\\"), fd.cFileName);
    if (IsFolderEntry(fd)) {
      if (!bFits || !DeleteAllFile(szPath)) {
        NKDbgPrintfW(TEXT("DeleteAllFile: DeleteAllFile fail \r\n"));
        FindClose(hFind);
        return 0;
      }
      if (!RemoveDirectoryW(szPath)) NKDbgPrintfW(TEXT("DeleteAllFile: RemoveDirectory %s fail \r\n"), szPath);
    } else {
      // Clears read-only, hidden and system so that the delete is allowed.
      if (bFits) SetFileAttributesW(szPath, FILE_ATTRIBUTE_NORMAL);
      if (!bFits || !DeleteFileW(szPath)) {
        NKDbgPrintfW(TEXT("DeleteAllFile: DeleteFile %s fail \r\n"), bFits ? szPath : fd.cFileName);
        FindClose(hFind);
        return 0;
      }
    }
  } while (FindNextFileW(hFind, &fd));
  FindClose(hFind);
  return 1;
}
