// The application update: copies the application data of an update over the
// root of the NAND file system. "apps" is backed up first, compared byte by
// byte after the copy, copied again on a mismatch and restored from the
// backup when it still differs after the last comparison.
#include "appupdate.h"
#include "appupdate_paths.h"

#define APPS_MAX_COMPARISONS 5

static const WCHAR kNandPresence[] = u"\\NAND";
static const WCHAR kNandRoot[] = u"\\NAND\\";
static const WCHAR kNandApps[] = u"\\NAND\\apps";
static const WCHAR kNandAppsBackup[] = u"\\NAND\\apps_bk";
static const WCHAR kNandAppsFolder[] = u"\\NAND\\apps\\";
static const WCHAR kNandMelhelp[] = u"\\NAND\\melhelp";
static const WCHAR kNandManual[] = u"\\NAND\\manual";
static const WCHAR kNandSound[] = u"\\NAND\\sound";

static LPCWSTR AppDataSource(DWORD dwStorageSelector) {
  switch (dwStorageSelector) {
    case 2: return u"\\SMD\\Q7M3R-Update\\APP_DATA\\";
    case 3: return u"\\SD\\Q7M3R-Update\\APP_DATA\\";
    default: return u"\\flashdisk\\Q7M3R-Update\\APP_DATA\\";
  }
}

DWORD CopyAPPFiles(DWORD dwStorageSelector) {
  WCHAR szSource[MAX_PATH];
  WCHAR szSourceApps[MAX_PATH];
  WIN32_FIND_DATAW fd;
  DWORD dwResult = 1;

  NKDbgPrintfW(u"VornShell: CopyAPPFiles ++ \r\n");
  HANDLE hFind = FindFirstFileW(kNandPresence, &fd);
  if (hFind == INVALID_HANDLE_VALUE) {
    NKDbgPrintfW(u"VornShell: CopyAppFiles NAND is not exist \r\n");
    return 0;
  }
  FindClose(hFind);

  BuildPath(szSource, AppDataSource(dwStorageSelector));
  BuildPath(szSourceApps, szSource, u"apps\\");

  // Make room. A backup left over from an interrupted update makes the move
  // fail; "apps" then stays and that backup is the one kept.
  if (gdwAppFolderFlag & APP_FOLDER_APPS) {
    NKDbgPrintfW(u"VornShell: delete apps folder \r\n");
    MoveFileW(kNandApps, kNandAppsBackup);
    NKDbgPrintfW(u"CopyAPPFiles: MoveFile %s -> %s \r\n", kNandApps, kNandAppsBackup);
  }
  if (gdwAppFolderFlag & APP_FOLDER_MELHELP) {
    NKDbgPrintfW(u"VornShell: delete melhelp folder \r\n");
    DeleteAllFile(kNandMelhelp);
  }
  if (gdwAppFolderFlag & APP_FOLDER_MANUAL) {
    NKDbgPrintfW(u"VornShell: delete manual folder \r\n");
    DeleteAllFile(kNandManual);
  }
  if (gdwAppFolderFlag & APP_FOLDER_SOUND) {
    NKDbgPrintfW(u"VornShell: delete sound folder \r\n");
    DeleteAllFile(kNandSound);
  }

  gllCopiedFileSize = 0;
  gllLastTransferred = 0;
  gllTotalFileSize = GetTotalFileSize(szSource);
  ghBrlDevice = CreateFileW(u"BRL1:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_EXISTING, 0, NULL);

  // The whole tree, also folders other than the four and files at its top.
  // The walk stops at its first failure, so folders emptied above may not
  // have been refilled: the update has failed whatever "apps" shows below.
  if (!CopyExeFile(szSource, kNandRoot)) {
    NKDbgPrintfW(u"CopyAPPFiles: CopyExeFile fail \r\n");
    dwResult = 0;
  }
  NKDbgPrintfW(u"CopyAPPFiles: gdwAppFolderFlag 0x%X \r\n", gdwAppFolderFlag);

  if (gdwAppFolderFlag & APP_FOLDER_APPS) {
    int nFailures = 0;
    for (;;) {
      if (CheckExeFile(szSourceApps, kNandAppsFolder)) {
        NKDbgPrintfW(u"CopyAPPFiles: DeleteAllFile %s \r\n", kNandAppsBackup);
        DeleteAllFile(kNandAppsBackup);
        RemoveDirectoryW(kNandAppsBackup);
        break;
      }
      NKDbgPrintfW(u"CopyAPPFiles: CheckExeFile fail \r\n");
      DeleteAllFile(kNandApps);
      if (++nFailures >= APPS_MAX_COMPARISONS) {
        RemoveDirectoryW(kNandApps);
        MoveFileW(kNandAppsBackup, kNandApps);
        NKDbgPrintfW(u"CopyAPPFiles: MoveFile %s -> %s \r\n", kNandAppsBackup, kNandApps);
        dwResult = 0;
        break;
      }
      if (!CopyExeFile(szSourceApps, kNandAppsFolder)) {
        // The backup stays under apps_bk for the next update to keep.
        NKDbgPrintfW(u"CopyAPPFiles: CopyExeFile fail \r\n");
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
  NKDbgPrintfW(u"OSUPDATE: CopyAPPFiles -- \r\n");
  return dwResult;
}
