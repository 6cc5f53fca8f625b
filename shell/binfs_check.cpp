// Checks that the first partition of the flash store, the BINFS partition,
// has the size the OS image needs. A partition that is too small leaves a
// time-stamped line in a log on the flash disk; a good one removes the log.
#include <cstring>

#include "vornshell.h"

#define BINFS_MIN_SECTORS 0x55C0

static const WCHAR kBinfsLog[] = TEXT("\\flashdisk\\BINFS_CHECK.log");

// Copies a fixed-size name field of the partition record into a terminated
// buffer: the record is not trusted to terminate it.
static void CopyName(WCHAR* pDest, const WCHAR* pField, size_t cchField) {
  size_t cch = wcsnlen(pField, cchField);
  memcpy(pDest, pField, cch * sizeof(WCHAR));
  pDest[cch] = 0;
}

static void WriteBinfsLog(void) {
  WCHAR szLine[MAX_PATH];
  SYSTEMTIME st;
  DWORD dwWritten = 0;

  HANDLE hFile = CreateFileW(kBinfsLog, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_ALWAYS, 0, NULL);
  if (hFile == INVALID_HANDLE_VALUE) return;
  GetLocalTime(&st);
  memset(szLine, 0, sizeof(szLine));
  wsprintfW(szLine, TEXT("Check BINFS: %4d/%2d/%2d %2d:%2d \r\n"), st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
  // The line has a fixed width, so writing it over the start of the file
  // leaves the latest line only.
  WriteFile(hFile, szLine, (DWORD)(wcslen(szLine) * sizeof(WCHAR)), &dwWritten, NULL);
  CloseHandle(hFile);
}

void CheckBINFS(void) {
  PARTINFO pi;
  WCHAR szPartName[PARTITIONNAMESIZE + 1];
  WCHAR szFileSys[FILESYSNAMESIZE + 1];

  memset(&pi, 0, sizeof(pi));
  pi.cbSize = sizeof(PARTINFO);
  HANDLE hStore = OpenStore(TEXT("DSK1:"));
  if (hStore == INVALID_HANDLE_VALUE || hStore == NULL) return;

  HANDLE hSearch = FindFirstPartition(hStore, &pi);
  if (hSearch == INVALID_HANDLE_VALUE || hSearch == NULL) {
    NKDbgPrintfW(TEXT("[VornShell]CheckBINFS: FindFirstPartition fail \r\n"));
    CloseHandle(hStore);
    return;
  }

  CopyName(szPartName, pi.szPartitionName, PARTITIONNAMESIZE);
  CopyName(szFileSys, pi.szFileSys, FILESYSNAMESIZE);
  NKDbgPrintfW(TEXT("===============Partition Info====================\r\n"));
  NKDbgPrintfW(TEXT("PartitionName\t==%s \r\n"), szPartName);
  NKDbgPrintfW(TEXT("FileSys\t\t\t==%s \r\n"), szFileSys);
  NKDbgPrintfW(TEXT("NumSectors\t\t==0x%X \r\n"), (DWORD)pi.snNumSectors);
  NKDbgPrintfW(TEXT("==================================================\r\n"));

  if (wcscmp(szPartName, TEXT("Part00")) == 0) {
    NKDbgPrintfW(TEXT("[VornShell]CheckBINFS: BINFS is exist \r\n"));
    if (pi.snNumSectors >= BINFS_MIN_SECTORS) {
      DeleteFileW(kBinfsLog);
    } else {
      NKDbgPrintfW(TEXT("[VornShell]CheckBINFS: BINFS size is wrong size \r\n"));
      WriteBinfsLog();
    }
  }

  CloseHandle(hStore);
  FindClosePartition(hSearch);
}
