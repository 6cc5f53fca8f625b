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

struct SizeWalk {
  LPCWSTR lpszFolder;
  ULONGLONG llTotal;
};

static BOOL AddEntrySize(const WIN32_FIND_DATAW* pfd, LPVOID pContext) {
  SizeWalk* pWalk = static_cast<SizeWalk*>(pContext);
  WCHAR szSub[MAX_PATH];
  if (IsFolderEntry(*pfd)) {
    if (BuildPath(szSub, pWalk->lpszFolder, pfd->cFileName, TEXT("\\"))) pWalk->llTotal += GetTotalFileSize(szSub);
  } else {
    pWalk->llTotal += (static_cast<ULONGLONG>(pfd->nFileSizeHigh) << 32) + pfd->nFileSizeLow;
  }
  return TRUE;
}

ULONGLONG GetTotalFileSize(LPCWSTR lpszFolder) {
  WCHAR szPattern[MAX_PATH];
  SizeWalk walk = {lpszFolder, 0};

  // A folder that cannot be searched, also one whose pattern does not fit,
  // counts as empty.
  if (!BuildPath(szPattern, lpszFolder, TEXT("*.*"))) return 0;
  WalkFolder(szPattern, AddEntrySize, &walk);
  return walk.llTotal;
}

struct DeleteWalk {
  LPCWSTR lpszFolder;
  BOOL bPastFailures;  // go on with the next entry after one that cannot be deleted
  BOOL bFailed;
};

static BOOL DeleteTree(LPCWSTR lpszFolder, BOOL bPastFailures);

static BOOL DeleteEntry(const WIN32_FIND_DATAW* pfd, LPVOID pContext) {
  DeleteWalk* pWalk = static_cast<DeleteWalk*>(pContext);
  WCHAR szPath[MAX_PATH];
  BOOL bFits = BuildPath(szPath, pWalk->lpszFolder, TEXT("\\"), pfd->cFileName);
  if (IsFolderEntry(*pfd)) {
    if (!bFits || !DeleteTree(szPath, pWalk->bPastFailures)) {
      NKDbgPrintfW(TEXT("DeleteAllFile: DeleteAllFile fail \r\n"));
      pWalk->bFailed = TRUE;
      return pWalk->bPastFailures;
    }
    if (!RemoveDirectoryW(szPath)) NKDbgPrintfW(TEXT("DeleteAllFile: RemoveDirectory %s fail \r\n"), szPath);
  } else {
    // Clears read-only, hidden and system so that the delete is allowed.
    if (bFits) SetFileAttributesW(szPath, FILE_ATTRIBUTE_NORMAL);
    if (!bFits || !DeleteFileW(szPath)) {
      NKDbgPrintfW(TEXT("DeleteAllFile: DeleteFile %s fail \r\n"), bFits ? szPath : pfd->cFileName);
      pWalk->bFailed = TRUE;
      return pWalk->bPastFailures;
    }
  }
  return TRUE;
}

static BOOL DeleteTree(LPCWSTR lpszFolder, BOOL bPastFailures) {
  WCHAR szPattern[MAX_PATH];
  DeleteWalk walk = {lpszFolder, bPastFailures, FALSE};

  // A folder whose pattern does not fit cannot be emptied: a failure, not "nothing there".
  if (!BuildPath(szPattern, lpszFolder, TEXT("\\*.*"))) return 0;
  WalkFolder(szPattern, DeleteEntry, &walk);
  return walk.bFailed ? 0 : 1;
}

BOOL DeleteAllFile(LPCWSTR lpszFolder) { return DeleteTree(lpszFolder, FALSE); }

BOOL DeleteAllFilePastFailures(LPCWSTR lpszFolder) { return DeleteTree(lpszFolder, TRUE); }
