// Tree copy and verification of the application update, and the copy
// progress shown on the cell display (BRL1:).
#include <climits>

#include "appupdate.h"
#include "appupdate_paths.h"

// The piece of a file and of its copy compared at a time.
#define COMPARE_PIECE_SIZE 0x40000u

// CopyFileExW flag: the copy can be restarted; an existing destination is replaced.
#define COPY_FLAGS_RESTARTABLE 2

ULONGLONG gllTotalFileSize = 0;
ULONGLONG gllCopiedFileSize = 0;
ULONGLONG gllLastTransferred = 0;
INT gnLastPercent = -1;
HANDLE ghBrlDevice = INVALID_HANDLE_VALUE;

// Cells that spell "progress", a blank and the number sign; then the percent sign.
static const BYTE kCellPrefix[10] = {0x8E, 0x4E, 0x4A, 0xCC, 0x4E, 0x48, 0x86, 0x86, 0x00, 0xE2};
static const BYTE kCellSuffix[5] = {0x80, 0x44, 0x8E, 0x00, 0x00};
// The letters a to j stand for the digits 0 to 9 after the number sign.
static const BYTE kDigitCells[10] = {0xC4, 0x08, 0x0C, 0x88, 0xC8, 0x48, 0x8C, 0xCC, 0x4C, 0x84};

void BuildProgressCells(INT nPercent, BYTE* pCells) {
  // The row has one, two or the fixed three cells of 100; nothing else fits
  // the digit table, so the shown value stays within 0 to 100.
  if (nPercent > 100) nPercent = 100;
  if (nPercent < 0) nPercent = 0;
  memset(pCells, 0, BRL_CELL_COUNT);
  memcpy(pCells, kCellPrefix, sizeof(kCellPrefix));
  int nPos = 10;
  if (nPercent == 100) {
    pCells[nPos++] = kDigitCells[1];
    pCells[nPos++] = kDigitCells[0];
    pCells[nPos++] = kDigitCells[0];
  } else {
    if (nPercent / 10 != 0) pCells[nPos++] = kDigitCells[nPercent / 10];
    pCells[nPos++] = kDigitCells[nPercent % 10];
  }
  memcpy(pCells + nPos, kCellSuffix, sizeof(kCellSuffix));
}

static void WriteProgressCells(INT nPercent) {
  BYTE cells[BRL_CELL_COUNT];
  BuildProgressCells(nPercent, cells);
  // The display never fails the copy: the result is not looked at.
  DeviceIoControl(ghBrlDevice, BRL_IOCTL_WRITE_CELLS, cells, sizeof(cells), NULL, 0, NULL, NULL);
}

void ShowCopyProgress(INT nPercent) {
  if (ghBrlDevice != INVALID_HANDLE_VALUE) WriteProgressCells(nPercent);
}

DWORD CALLBACK CopyExeFileProgress(LARGE_INTEGER TotalFileSize, LARGE_INTEGER TotalBytesTransferred,
                                   LARGE_INTEGER StreamSize, LARGE_INTEGER StreamBytesTransferred, DWORD dwStreamNumber,
                                   DWORD dwCallbackReason, HANDLE hSourceFile, HANDLE hDestinationFile, LPVOID lpData) {
  ULONGLONG llTransferred = static_cast<ULONGLONG>(TotalBytesTransferred.QuadPart);
  // A new file counts again from 0; a count that does not grow adds nothing.
  if (llTransferred > gllLastTransferred) gllCopiedFileSize += llTransferred - gllLastTransferred;
  gllLastTransferred = llTransferred;

  INT nPercent = 0;
  if (gllCopiedFileSize != 0 && gllTotalFileSize != 0) {
    float fRatio = static_cast<float>(gllCopiedFileSize) / static_cast<float>(gllTotalFileSize);
    double dPercent = static_cast<double>(fRatio) * 100.0;
    // More bytes than were counted (a copy made again after a failed
    // comparison) give more than 100; the row shows those as 100. The
    // truncation saturates, as the processor's conversion does, so that a
    // count far beyond the total cannot overflow the integer.
    nPercent = dPercent >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<INT>(dPercent);
  }
  if (nPercent == gnLastPercent) return PROGRESS_CONTINUE;
  gnLastPercent = nPercent;
  if (ghBrlDevice == INVALID_HANDLE_VALUE) return PROGRESS_CONTINUE;
  WriteProgressCells(nPercent);
  return PROGRESS_CONTINUE;
}

// The two folders of a copy or a comparison.
struct TreePair {
  LPCWSTR lpszSrcFolder;
  LPCWSTR lpszDstFolder;
};

static BOOL CopyEntry(const WIN32_FIND_DATAW* pfd, LPVOID pContext) {
  const TreePair* pPair = static_cast<const TreePair*>(pContext);
  WCHAR szSrc[MAX_PATH];
  WCHAR szDst[MAX_PATH];
  if (IsFolderEntry(*pfd)) {
    BOOL bFits = BuildPath(szDst, pPair->lpszDstFolder, pfd->cFileName);
    // An existing folder makes this fail; that is fine.
    if (bFits) CreateDirectoryW(szDst, NULL);
    bFits = bFits && BuildPath(szSrc, pPair->lpszSrcFolder, pfd->cFileName, TEXT("\\")) &&
            BuildPath(szDst, pPair->lpszDstFolder, pfd->cFileName, TEXT("\\"));
    if (!bFits || !CopyExeFile(szSrc, szDst)) {
      NKDbgPrintfW(TEXT("CopyExeFile: CopyExeFile fail \r\n"));
      return FALSE;
    }
    return TRUE;
  }
  BOOL bSrcFits = BuildPath(szSrc, pPair->lpszSrcFolder, pfd->cFileName);
  if (!bSrcFits || !BuildPath(szDst, pPair->lpszDstFolder, pfd->cFileName)) {
    NKDbgPrintfW(TEXT("VornShell: CopyExeFile CopyFileEx %s fail \r\n"), bSrcFits ? szSrc : pfd->cFileName);
    return FALSE;
  }
  NKDbgPrintfW(TEXT("Copy: %s \r\n"), szSrc);
  if (!CopyFileExW(szSrc, szDst, CopyExeFileProgress, NULL, NULL, COPY_FLAGS_RESTARTABLE)) {
    // Most often a read-only file of the same name: clear it and try once more.
    if (!SetFileAttributesW(szDst, FILE_ATTRIBUTE_NORMAL)) {
      NKDbgPrintfW(TEXT("VornShell: CopyExeFile SetFileAttributes %s fail \r\n"), szDst);
      return FALSE;
    }
    if (!CopyFileExW(szSrc, szDst, CopyExeFileProgress, NULL, NULL, COPY_FLAGS_RESTARTABLE)) {
      NKDbgPrintfW(TEXT("VornShell: CopyExeFile CopyFileEx %s fail \r\n"), szSrc);
      return FALSE;
    }
  }
  return TRUE;
}

DWORD CopyExeFile(LPCWSTR lpszSrcFolder, LPCWSTR lpszDstFolder) {
  WCHAR szPattern[MAX_PATH];
  TreePair pair = {lpszSrcFolder, lpszDstFolder};

  NKDbgPrintfW(TEXT("OSUPDATE: +CopyExeFile %s %s \r\n"), lpszSrcFolder, lpszDstFolder);
  // A folder that cannot be searched for want of room is not "empty": fail.
  if (!BuildPath(szPattern, lpszSrcFolder, TEXT("*.*"))) return 0;
  if (WalkFolder(szPattern, CopyEntry, &pair) == WALK_STOPPED) return 0;
  NKDbgPrintfW(TEXT("OSUPDATE: -CopyExeFile \r\n"));
  return 1;
}

// Compares one file with its copy; 1 when both hold the same bytes.
static DWORD CheckOneFile(LPCWSTR lpszSrc, LPCWSTR lpszDst) {
  HANDLE hSrc = CreateFileW(lpszSrc, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  HANDLE hDst = CreateFileW(lpszDst, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  BYTE* pSrcBuf = NULL;
  BYTE* pDstBuf = NULL;
  DWORD dwResult = 0;
  DWORD dwSrcHigh = 0, dwDstHigh = 0;
  DWORD dwSrcSize = 0, dwDstSize = 0;
  DWORD dwRead = 0;

  if (hSrc == INVALID_HANDLE_VALUE || hDst == INVALID_HANDLE_VALUE) {
    NKDbgPrintfW(TEXT("CheckExeFile: CreateFile fail %s \r\n"), lpszSrc);
    goto done;
  }
  dwSrcSize = GetFileSize(hSrc, &dwSrcHigh);
  dwDstSize = GetFileSize(hDst, &dwDstHigh);
  NKDbgPrintfW(TEXT("CheckExeFile: size %d - %d \r\n"), dwSrcSize, dwDstSize);
  // The high halves count too: files that differ by a multiple of 4 GiB are not equal.
  if (dwSrcSize != dwDstSize || dwSrcHigh != dwDstHigh) {
    NKDbgPrintfW(TEXT("CheckExeFile: file size is not match \r\n"));
    goto done;
  }
  // Two files of size 0 are equal; there is nothing to read.
  if (dwSrcSize == 0 && dwSrcHigh == 0) {
    dwResult = 1;
    goto done;
  }
  // A file of 4 GiB or more is never taken as equal. The rest is compared a
  // piece at a time through two buffers of at most COMPARE_PIECE_SIZE bytes,
  // so that a large file needs neither its size in memory nor fresh pages for
  // every byte of it.
  if (dwSrcHigh == 0) {
    DWORD dwPiece = dwSrcSize < COMPARE_PIECE_SIZE ? dwSrcSize : COMPARE_PIECE_SIZE;
    pSrcBuf = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, dwPiece));
    pDstBuf = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, dwPiece));
  }
  if (!pSrcBuf || !pDstBuf) {
    NKDbgPrintfW(TEXT("CheckExeFile: malloc fail \r\n"));
    goto done;
  }
  for (DWORD dwDone = 0; dwDone < dwSrcSize;) {
    DWORD dwWant = dwSrcSize - dwDone < COMPARE_PIECE_SIZE ? dwSrcSize - dwDone : COMPARE_PIECE_SIZE;
    // A read that returns fewer bytes than asked (the file changed under
    // us) fails too: the rest of the buffer holds nothing to compare.
    if (!ReadFile(hSrc, pSrcBuf, dwWant, &dwRead, NULL) || dwRead != dwWant) {
      NKDbgPrintfW(TEXT("CheckExeFile: ReadFile %s fail \r\n"), lpszSrc);
      goto done;
    }
    if (!ReadFile(hDst, pDstBuf, dwWant, &dwRead, NULL) || dwRead != dwWant) {
      NKDbgPrintfW(TEXT("CheckExeFile: ReadFile %s fail \r\n"), lpszDst);
      goto done;
    }
    if (memcmp(pSrcBuf, pDstBuf, dwWant) != 0) {
      NKDbgPrintfW(TEXT("CheckExeFile: Two files are not same %s and %s fail \r\n"), lpszSrc, lpszDst);
      goto done;
    }
    dwDone += dwWant;
  }
  dwResult = 1;

done:
  if (pSrcBuf) LocalFree(pSrcBuf);
  if (pDstBuf) LocalFree(pDstBuf);
  if (hSrc != INVALID_HANDLE_VALUE) CloseHandle(hSrc);
  if (hDst != INVALID_HANDLE_VALUE) CloseHandle(hDst);
  return dwResult;
}

static BOOL CheckEntry(const WIN32_FIND_DATAW* pfd, LPVOID pContext) {
  const TreePair* pPair = static_cast<const TreePair*>(pContext);
  WCHAR szSrc[MAX_PATH];
  WCHAR szDst[MAX_PATH];
  if (IsFolderEntry(*pfd)) {
    BOOL bFits = BuildPath(szSrc, pPair->lpszSrcFolder, pfd->cFileName, TEXT("\\")) &&
                 BuildPath(szDst, pPair->lpszDstFolder, pfd->cFileName, TEXT("\\"));
    if (!bFits || !CheckExeFile(szSrc, szDst)) {
      NKDbgPrintfW(TEXT("CheckExeFile: CheckExeFile fail \r\n"));
      return FALSE;
    }
    return TRUE;
  }
  BOOL bSrcFits = BuildPath(szSrc, pPair->lpszSrcFolder, pfd->cFileName);
  if (!bSrcFits || !BuildPath(szDst, pPair->lpszDstFolder, pfd->cFileName)) {
    NKDbgPrintfW(TEXT("CheckExeFile: CreateFile fail %s \r\n"), bSrcFits ? szSrc : pfd->cFileName);
    return FALSE;
  }
  return CheckOneFile(szSrc, szDst) ? TRUE : FALSE;
}

DWORD CheckExeFile(LPCWSTR lpszSrcFolder, LPCWSTR lpszDstFolder) {
  WCHAR szPattern[MAX_PATH];
  TreePair pair = {lpszSrcFolder, lpszDstFolder};

  NKDbgPrintfW(TEXT("OSUPDATE: +CheckExeFile %s %s \r\n"), lpszSrcFolder, lpszDstFolder);
  // What cannot be searched cannot be shown to be equal.
  if (!BuildPath(szPattern, lpszSrcFolder, TEXT("*.*"))) return 0;
  if (WalkFolder(szPattern, CheckEntry, &pair) == WALK_STOPPED) return 0;
  NKDbgPrintfW(TEXT("OSUPDATE: -CheckExeFile \r\n"));
  return 1;
}
