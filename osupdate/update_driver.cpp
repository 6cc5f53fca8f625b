// The one entry into the OS image update: finds the update folder, opens the
// flash driver, loads the TOC, writes a new boot loader when one is allowed
// and present, then checks, reads and writes the OS image. Nothing is erased
// in the OS region before the whole image has been read and verified.
#include <cstring>

#include "osupdate.h"
#include "storage_probes.h"

#define FILE_KEY_LEN 6

WCHAR g_UpdateDirPath[MAX_PATH];
WCHAR g_ImageFilePath[MAX_PATH];
DWORD g_EbootUpdateEnabled = 0;

static const WCHAR kUpdateFolderName[] = TEXT("\\Q7M3R-Update");
static const WCHAR kEbootPattern[] = TEXT("\\Q7boot_*.nb0");
static const WCHAR kNkPattern[] = TEXT("\\Q7nk_*.bin");
static const WCHAR kWarningSound[] = TEXT("\\windows\\firmware.wav");

// The key of a file name: the (at most) 6 characters after its first '_'.
static void FileKey(LPCWSTR lpszName, WCHAR* pszKey) {
  const WCHAR* p = wcschr(lpszName, TEXT('_'));
  memset(pszKey, 0, (FILE_KEY_LEN + 1) * sizeof(WCHAR));
  if (p == NULL) return;
  p++;
  for (int i = 0; i < FILE_KEY_LEN && p[i] != 0; i++) pszKey[i] = p[i];
}

void GetUpdateFilePath(LPWSTR lpszPath, LPCWSTR lpszFolder) {
  WIN32_FIND_DATAW fd;
  WCHAR szBestName[MAX_PATH];
  WCHAR szBestKey[FILE_KEY_LEN + 1];
  WCHAR szKey[FILE_KEY_LEN + 1];
  BOOL bFound = FALSE;
  HANDLE hFind = FindFirstFileW(lpszPath, &fd);

  memset(szBestName, 0, sizeof(szBestName));
  memset(szBestKey, 0, sizeof(szBestKey));
  if (hFind != INVALID_HANDLE_VALUE) {
    do {
      // A folder that happens to match the pattern is no update file.
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      FileKey(fd.cFileName, szKey);
      if (!bFound || wcscmp(szBestKey, szKey) < 0) {
        memcpy(szBestKey, szKey, sizeof(szKey));
        memcpy(szBestName, fd.cFileName, sizeof(szBestName));
        szBestName[MAX_PATH - 1] = 0;
        bFound = TRUE;
      }
    } while (FindNextFileW(hFind, &fd));
  }

  // No file, or a path that would not fit: the path is left empty, so that
  // opening it fails.
  memset(lpszPath, 0, MAX_PATH * sizeof(WCHAR));
  if (bFound &&
      (FAILED(StringCchCopyW(lpszPath, MAX_PATH, lpszFolder)) ||
       FAILED(StringCchCatW(lpszPath, MAX_PATH, TEXT("\\"))) || FAILED(StringCchCatW(lpszPath, MAX_PATH, szBestName))))
    memset(lpszPath, 0, MAX_PATH * sizeof(WCHAR));
  if (hFind != INVALID_HANDLE_VALUE) FindClose(hFind);
  NKDbgPrintfW(TEXT("Update File Path : %s \r\n"), lpszPath);
}

// Folder path + pattern into g_ImageFilePath; FALSE when it would not fit.
static BOOL BuildImagePattern(LPCWSTR lpszPattern) {
  memset(g_ImageFilePath, 0, sizeof(g_ImageFilePath));
  if (FAILED(StringCchCopyW(g_ImageFilePath, MAX_PATH, g_UpdateDirPath)) ||
      FAILED(StringCchCatW(g_ImageFilePath, MAX_PATH, lpszPattern))) {
    memset(g_ImageFilePath, 0, sizeof(g_ImageFilePath));
    return FALSE;
  }
  return TRUE;
}

static void UpdateEBoot(HANDLE hDsk, LPBYTE pImage, SectorInfo* pSectorInfo) {
  BuildImagePattern(kEbootPattern);
  NKDbgPrintfW(TEXT("Find EBoot Image Path==%s \r\n"), g_ImageFilePath);
  if (!IsExistPath(g_ImageFilePath)) {
    NKDbgPrintfW(TEXT("ERROR(%d)- Cannot find EBoot image file \r\n"), GetLastError());
    return;
  }
  NKDbgPrintfW(TEXT("Found EBoot Image! \r\n"));
  GetUpdateFilePath(g_ImageFilePath, g_UpdateDirPath);
  if (!CheckCRCFile(g_ImageFilePath)) {
    NKDbgPrintfW(TEXT("Check CRC for Eboot Image File fail \r\n"));
    return;
  }
  if (!WriteEBootImage(hDsk, pImage, pSectorInfo)) NKDbgPrintfW(TEXT("Write EBoot Image fail \r\n"));
}

static BOOL UpdateNK(HANDLE hDsk, LPBYTE pImage, SectorInfo* pSectorInfo) {
  BuildImagePattern(kNkPattern);
  NKDbgPrintfW(TEXT("Find NK Image Path==%s \r\n"), g_ImageFilePath);
  if (!IsExistPath(g_ImageFilePath)) {
    NKDbgPrintfW(TEXT("ERROR(%d)- Cannot find NK image file \r\n"), GetLastError());
    return FALSE;
  }
  NKDbgPrintfW(TEXT("Found OS NK Image! \r\n"));
  GetUpdateFilePath(g_ImageFilePath, g_UpdateDirPath);
  if (!CheckImageSignature(g_ImageFilePath)) {
    PlaySoundW(kWarningSound, NULL, 0);
    return FALSE;
  }
  if (!ReadBinImage(pImage)) {
    NKDbgPrintfW(TEXT("OS NK Image upload fail!!!! \r\n"));
    return FALSE;
  }
  if (!WriteNK(hDsk, pImage, pSectorInfo, g_ImageStart, g_ImageLen, g_LaunchAddr)) {
    NKDbgPrintfW(TEXT("Write NK Image fail !!!! \r\n"));
    return FALSE;
  }
  // The image is in flash either way; a file left behind is only written again.
  if (!DeleteFileW(g_ImageFilePath))
    NKDbgPrintfW(TEXT("ERROR(%d)- Cannot delete %s \r\n"), GetLastError(), g_ImageFilePath);
  return TRUE;
}

DWORD UpdateSystemImage(DWORD dwStorageSelector) {
  DWORD dwResult = FALSE;
  LPBYTE pImage = NULL;
  SectorInfo* pSectorInfo = NULL;
  HANDLE hDsk = INVALID_HANDLE_VALUE;
  LPCWSTR lpszRoot = GetStorageMedium(dwStorageSelector)->lpszUpdateRoot;
  DWORD dwReturned = 0;

  NKDbgPrintfW(TEXT("*************** [VornShell]UpdateSystemImage ++ \r\n"));

  if (!WaitForStorageRoot(lpszRoot)) {
    NKDbgPrintfW(TEXT("OSUPDATE: No Image Files \r\n"));
    goto exit;
  }

  memset(g_UpdateDirPath, 0, sizeof(g_UpdateDirPath));
  StringCchCopyW(g_UpdateDirPath, MAX_PATH, TEXT("\\"));
  StringCchCatW(g_UpdateDirPath, MAX_PATH, lpszRoot);
  StringCchCatW(g_UpdateDirPath, MAX_PATH, kUpdateFolderName);
  NKDbgPrintfW(TEXT("DirPath== %s \r\n"), g_UpdateDirPath);
  if (!IsExistPath(g_UpdateDirPath)) {
    NKDbgPrintfW(TEXT("ERROR(%d)- Cannot find Image Path \r\n"), GetLastError());
    goto exit;
  }
  NKDbgPrintfW(TEXT("Found Image Path! \r\n"));

  pImage = (LPBYTE)LocalAlloc(LMEM_FIXED, IMAGE_BUFFER_SIZE);
  pSectorInfo = (SectorInfo*)LocalAlloc(LMEM_FIXED, SECTORS_PER_BLOCK * sizeof(SectorInfo));
  if (pImage == NULL || pSectorInfo == NULL) {
    NKDbgPrintfW(TEXT("[VornShell]UpdateSystemImage: malloc fail \r\n"));
    goto exit;
  }
  // Block 0 is written with the array as it stands: the erased spare, so
  // that the step loader block carries no bad-block mark.
  memset(pSectorInfo, 0xFF, SECTORS_PER_BLOCK * sizeof(SectorInfo));

  hDsk = CreateFileW(TEXT("DSK1:"), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (hDsk == INVALID_HANDLE_VALUE) {
    NKDbgPrintfW(TEXT("[VornShell]UpdateSystemImage: CreateFile DSK1 fail \r\n"));
    goto exit;
  }

  g_EbootUpdateEnabled = 0;
  if (DeviceIoControl(hDsk, IOCTL_FMD_GET_EBOOT_UPDATE, NULL, 0, &g_EbootUpdateEnabled, sizeof(g_EbootUpdateEnabled),
                      &dwReturned, NULL)) {
    NKDbgPrintfW(TEXT("Is eboot update enabled? %d \r\n"), g_EbootUpdateEnabled);
  } else {
    NKDbgPrintfW(TEXT("[VornShell]FMD DeviceIoControl IOCTL_FMD_GET_EBOOT_UPDATE fail \r\n"));
    g_EbootUpdateEnabled = 0;
  }

  TOC_Load(hDsk, TEXT("[VornShell]UpdateSystemImage: TOC_Read fail. So Initialize TOC \r\n"));

  if (g_EbootUpdateEnabled != 0) UpdateEBoot(hDsk, pImage, pSectorInfo);
  dwResult = UpdateNK(hDsk, pImage, pSectorInfo);

exit:
  if (pImage != NULL) LocalFree(pImage);
  if (pSectorInfo != NULL) LocalFree(pSectorInfo);
  if (hDsk != INVALID_HANDLE_VALUE) CloseHandle(hDsk);
  NKDbgPrintfW(TEXT("*********************[VornShell]UpdateSystemImage -- %d \r\n"), dwResult ? 1 : 0);
  return dwResult ? TRUE : FALSE;
}
