// VornShell's application files update.
#pragma once

#include "ceplatform.h"
#include "device_interfaces.h"

// Bits of gdwAppFolderFlag: the application folders an update brings.
#define APP_FOLDER_APPS 0x1u
#define APP_FOLDER_MELHELP 0x2u
#define APP_FOLDER_MANUAL 0x4u
#define APP_FOLDER_SOUND 0x8u

// ------------------------------------------------------ directory tree routines
extern DWORD gdwAppFolderFlag;

// 1 when the update folder carries application data (fills gdwAppFolderFlag), else 0.
DWORD IsExistAPPS(DWORD dwStorageSelector);
// Sum of the sizes of all files below a folder; the path ends with a backslash.
ULONGLONG GetTotalFileSize(LPCWSTR lpszFolder);
// Empties a folder tree (the folder itself stays); the path has no trailing backslash.
BOOL DeleteAllFile(LPCWSTR lpszFolder);
// The same, going on past an entry that cannot be deleted: everything else
// goes. 0 when anything stays.
BOOL DeleteAllFilePastFailures(LPCWSTR lpszFolder);

// ---------------------------------------------------- tree copy and verification
extern ULONGLONG gllTotalFileSize;
extern ULONGLONG gllCopiedFileSize;
extern ULONGLONG gllLastTransferred;
extern INT gnLastPercent;
extern HANDLE ghBrlDevice;

// Both folders end with a backslash. 1 on success, 0 at the first failure.
DWORD CopyExeFile(LPCWSTR lpszSrcFolder, LPCWSTR lpszDstFolder);
DWORD CheckExeFile(LPCWSTR lpszSrcFolder, LPCWSTR lpszDstFolder);
// Progress routine of CopyFileExW: counts the bytes of the whole update and
// shows the percentage on BRL1:. Always PROGRESS_CONTINUE.
DWORD CALLBACK CopyExeFileProgress(LARGE_INTEGER TotalFileSize, LARGE_INTEGER TotalBytesTransferred,
                                   LARGE_INTEGER StreamSize, LARGE_INTEGER StreamBytesTransferred, DWORD dwStreamNumber,
                                   DWORD dwCallbackReason, HANDLE hSourceFile, HANDLE hDestinationFile, LPVOID lpData);
// Shows a percentage on BRL1: without touching gnLastPercent.
void ShowCopyProgress(INT nPercent);
// The 32-cell row that shows a percentage; above 100 shows as 100, below 0 as 0.
void BuildProgressCells(INT nPercent, BYTE* pCells);

// --------------------------------------------------- application update driver
// Replaces the application folders; 1 on success, 0 on failure.
DWORD CopyAPPFiles(DWORD dwStorageSelector);
