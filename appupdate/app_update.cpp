// The application update: copies the application data of an update over the
// root of the NAND file system. "apps" is backed up first, compared byte by
// byte after the copy, copied again on a mismatch and restored from the
// backup when it still differs after the last comparison or a further copy
// fails.
#include "appupdate.h"
#include "appupdate_paths.h"

#define APPS_MAX_COMPARISONS 5

static const WCHAR kNandPresence[] = TEXT("\\NAND");
static const WCHAR kNandRoot[] = TEXT("\\NAND\\");
static const WCHAR kNandApps[] = TEXT("\\NAND\\apps");
static const WCHAR kNandAppsBackup[] = TEXT("\\NAND\\apps_bk");
static const WCHAR kNandAppsFolder[] = TEXT("\\NAND\\apps\\");
static const WCHAR kNandMelhelp[] = TEXT("\\NAND\\melhelp");
static const WCHAR kNandManual[] = TEXT("\\NAND\\manual");
static const WCHAR kNandSound[] = TEXT("\\NAND\\sound");

// Puts the backup back in place of an emptied "apps".
static void RestoreAppsBackup(void) {
  RemoveDirectoryW(kNandApps);
  MoveFileW(kNandAppsBackup, kNandApps);
  NKDbgPrintfW(TEXT("CopyAPPFiles: MoveFile %s -> %s \r\n"), kNandAppsBackup, kNandApps);
}

DWORD CopyAPPFiles(DWORD dwStorageSelector) {
  WCHAR szSource[MAX_PATH];
  WCHAR szSourceApps[MAX_PATH];
  WIN32_FIND_DATAW fd;
  DWORD dwResult = 1;

  NKDbgPrintfW(TEXT("VornShell: CopyAPPFiles ++ \r\n"));
  HANDLE hFind = FindFirstFileW(kNandPresence, &fd);
  if (hFind == INVALID_HANDLE_VALUE) {
    NKDbgPrintfW(TEXT("VornShell: CopyAppFiles NAND is not exist \r\n"));
    return 0;
  }
  FindClose(hFind);

  BuildPath(szSource, GetStorageMedium(dwStorageSelector)->lpszAppDataSource);
  BuildPath(szSourceApps, szSource, TEXT("apps\\"));

  // Make room. A backup left over from an interrupted update makes the move
  // fail; "apps" then stays and that backup is the one kept.
  if (gdwAppFolderFlag & APP_FOLDER_APPS) {
    NKDbgPrintfW(TEXT("VornShell: delete apps folder \r\n"));
    MoveFileW(kNandApps, kNandAppsBackup);
    NKDbgPrintfW(TEXT("CopyAPPFiles: MoveFile %s -> %s \r\n"), kNandApps, kNandAppsBackup);
  }
  if (gdwAppFolderFlag & APP_FOLDER_MELHELP) {
    NKDbgPrintfW(TEXT("VornShell: delete melhelp folder \r\n"));
    DeleteAllFile(kNandMelhelp);
  }
  if (gdwAppFolderFlag & APP_FOLDER_MANUAL) {
    NKDbgPrintfW(TEXT("VornShell: delete manual folder \r\n"));
    DeleteAllFile(kNandManual);
  }
  if (gdwAppFolderFlag & APP_FOLDER_SOUND) {
    NKDbgPrintfW(TEXT("VornShell: delete sound folder \r\n"));
    DeleteAllFile(kNandSound);
  }

  gllCopiedFileSize = 0;
  gllLastTransferred = 0;
  gllTotalFileSize = GetTotalFileSize(szSource);
  ghBrlDevice = CreateFileW(TEXT("BRL1:"), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_EXISTING, 0, NULL);

  // The whole tree, also folders other than the four and files at its top.
  // The walk stops at its first failure, so folders emptied above may not
  // have been refilled: the update has failed whatever "apps" shows below.
  if (!CopyExeFile(szSource, kNandRoot)) {
    NKDbgPrintfW(TEXT("CopyAPPFiles: CopyExeFile fail \r\n"));
    dwResult = 0;
  }
  NKDbgPrintfW(TEXT("CopyAPPFiles: gdwAppFolderFlag 0x%X \r\n"), gdwAppFolderFlag);

  if (gdwAppFolderFlag & APP_FOLDER_APPS) {
    int nFailures = 0;
    for (;;) {
      if (CheckExeFile(szSourceApps, kNandAppsFolder)) {
        NKDbgPrintfW(TEXT("CopyAPPFiles: DeleteAllFile %s \r\n"), kNandAppsBackup);
        DeleteAllFile(kNandAppsBackup);
        RemoveDirectoryW(kNandAppsBackup);
        break;
      }
      NKDbgPrintfW(TEXT("CopyAPPFiles: CheckExeFile fail \r\n"));
      DeleteAllFile(kNandApps);
      if (++nFailures >= APPS_MAX_COMPARISONS) {
        RestoreAppsBackup();
        dwResult = 0;
        break;
      }
      if (!CopyExeFile(szSourceApps, kNandAppsFolder)) {
        // A copy that fails once more (a full \NAND, an unreadable file, a
        // name \NAND cannot hold) would fail at every later boot too: the
        // old application comes back rather than a partial new one.
        NKDbgPrintfW(TEXT("CopyAPPFiles: CopyExeFile fail \r\n"));
        DeleteAllFile(kNandApps);
        RestoreAppsBackup();
        dwResult = 0;
        break;
      }
    }
  }

  ShowCopyProgress(100);
  if (ghBrlDevice != INVALID_HANDLE_VALUE) {
    CloseHandle(ghBrlDevice);
    ghBrlDevice = INVALID_HANDLE_VALUE;
  }
  NKDbgPrintfW(TEXT("OSUPDATE: CopyAPPFiles -- \r\n"));
  return dwResult;
}
