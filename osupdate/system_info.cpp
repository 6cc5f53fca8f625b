// Keeps the serial number in the TOC and the system information file on the
// NAND file system in step: the file's name carries the serial number's ten
// digits and its content is the MAC address. Whichever of the two is missing
// is made again from the other.
#include <cstring>

#include "osupdate.h"
#include "toc.h"
#include "storage_probes.h"

#define SERIAL_DIGITS 10
#define SERIAL_FIRST_DIGIT 6

static const WCHAR kSysInfoPattern[] = TEXT("\\NAND\\V8ALTO_*.sys");

static BOOL IsSerialPresent(const BYTE* pSerial) {
  for (int i = 0; i < SERIAL_NUMBER_LEN; i++)
    if (pSerial[i] != 0) return TRUE;
  return FALSE;
}

static void PrintSerial(const BYTE* pSerial) {
  for (int i = 0; i < SERIAL_NUMBER_LEN; i++) NKDbgPrintfW(TEXT("%x"), pSerial[i]);
  NKDbgPrintfW(TEXT("\r\n"));
}

static void CreateSysInfoFile(void) {
  const BYTE* pSerial = g_pBootCfg->SerialNumber;
  char szDigits[SERIAL_DIGITS + 1];
  char szPath[MAX_PATH];
  WCHAR wszPath[MAX_PATH];
  DWORD dwWritten = 0;

  // A digit value becomes '0' + value (10 to 15 give ':' to '?'). A byte
  // above 15 would give a path separator, a dot or a terminator in the
  // name, so such a serial number makes no file.
  for (int k = 0; k < SERIAL_DIGITS; k++) {
    BYTE value = pSerial[SERIAL_FIRST_DIGIT + k];
    if (value > 15) {
      NKDbgPrintfW(TEXT("CreateFile Sys Info File fail \r\n"));
      return;
    }
    szDigits[k] = (char)('0' + value);
  }
  szDigits[SERIAL_DIGITS] = '\0';

  memset(szPath, 0, sizeof(szPath));
  memset(wszPath, 0, sizeof(wszPath));
  StringCchPrintfA(szPath, MAX_PATH, "\\NAND\\V8ALTO_%s.sys", szDigits);
  MultiByteToWideChar(CP_ACP, 0, szPath, -1, wszPath, MAX_PATH);
  NKDbgPrintfW(TEXT("Sys Info Path %s \r\n"), wszPath);

  HANDLE hFile = CreateFileW(wszPath, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_ALWAYS, 0, NULL);
  if (hFile == INVALID_HANDLE_VALUE) {
    NKDbgPrintfW(TEXT("CreateFile Sys Info File fail \r\n"));
    return;
  }
  if (!WriteFile(hFile, g_pBootCfg->MacAddress, MAC_ADDRESS_LEN, &dwWritten, NULL) || dwWritten != MAC_ADDRESS_LEN)
    NKDbgPrintfW(TEXT("WriteFile Sys Info File fail \r\n"));
  CloseHandle(hFile);
}

// Sets serial bytes 6 to 15 from the (at most) ten characters after the first
// '_' of the name; a character that is not a hexadecimal digit leaves its byte.
static void ApplySerialDigits(LPCWSTR lpszFileName, BYTE* pSerial) {
  char szDigits[SERIAL_DIGITS + 1];
  const WCHAR* pUnderscore = wcschr(lpszFileName, TEXT('_'));
  if (pUnderscore == NULL) return;

  size_t cch = wcsnlen(pUnderscore + 1, SERIAL_DIGITS);
  memset(szDigits, 0, sizeof(szDigits));
  WideCharToMultiByte(CP_ACP, 0, pUnderscore + 1, (int)cch, szDigits, SERIAL_DIGITS, NULL, NULL);

  for (size_t k = 0; k < cch; k++) {
    char ch = szDigits[k];
    if (ch >= '0' && ch <= '9')
      pSerial[SERIAL_FIRST_DIGIT + k] = (BYTE)(ch - '0');
    else if (ch >= 'a' && ch <= 'f')
      pSerial[SERIAL_FIRST_DIGIT + k] = (BYTE)(10 + ch - 'a');
    else if (ch >= 'A' && ch <= 'F')
      pSerial[SERIAL_FIRST_DIGIT + k] = (BYTE)(10 + ch - 'A');
  }
}

static BOOL IsMacAddressZero(const BYTE* pMac) {
  for (int i = 0; i < MAC_ADDRESS_LEN; i++)
    if (pMac[i] != 0) return FALSE;
  return TRUE;
}

// A TOC that had to be rebuilt lost the MAC address with the serial number;
// the file's content is the MAC address it was made from. Taken only when
// the file gives all 6 bytes.
static void RestoreMacAddress(LPCWSTR lpszFileName, BYTE* pMac) {
  WCHAR wszPath[MAX_PATH];
  BYTE mac[MAC_ADDRESS_LEN];
  DWORD dwRead = 0;

  if (FAILED(StringCchCopyW(wszPath, MAX_PATH, TEXT("\\NAND\\"))) ||
      FAILED(StringCchCatW(wszPath, MAX_PATH, lpszFileName)))
    return;
  HANDLE hFile = CreateFileW(wszPath, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (hFile == INVALID_HANDLE_VALUE) return;
  if (ReadFile(hFile, mac, MAC_ADDRESS_LEN, &dwRead, NULL) && dwRead == MAC_ADDRESS_LEN)
    memcpy(pMac, mac, MAC_ADDRESS_LEN);
  CloseHandle(hFile);
}

static void RestoreSerialNumber(HANDLE hDsk) {
  WIN32_FIND_DATAW fd;
  HANDLE hFind = FindFirstFileW(kSysInfoPattern, &fd);
  if (hFind == INVALID_HANDLE_VALUE) return;
  FindClose(hFind);
  // The name is not trusted to be terminated within its buffer.
  fd.cFileName[MAX_PATH - 1] = 0;

  ApplySerialDigits(fd.cFileName, g_pBootCfg->SerialNumber);
  if (IsMacAddressZero(g_pBootCfg->MacAddress)) RestoreMacAddress(fd.cFileName, g_pBootCfg->MacAddress);
  NKDbgPrintfW(TEXT("Serial Number from Sys Info File \r\n"));
  PrintSerial(g_pBootCfg->SerialNumber);
  TOC_Write(hDsk);
  TOC_Read(hDsk);
}

BOOL CheckSystemInfo(void) {
  HANDLE hDsk = CreateFileW(TEXT("DSK1:"), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (hDsk == INVALID_HANDLE_VALUE) {
    NKDbgPrintfW(TEXT("[VornShell]CheckSystemInfo: CreateFile DSK1 fail \r\n"));
    return FALSE;
  }
  TOC_Load(hDsk, TEXT("[VornShell]CheckSystemInfo: TOC_Read fail. So Initialize TOC \r\n"));

  NKDbgPrintfW(TEXT("Device Serial \r\n"));
  PrintSerial(g_pBootCfg->SerialNumber);
  BOOL bSerial = IsSerialPresent(g_pBootCfg->SerialNumber);
  NKDbgPrintfW(bSerial ? TEXT("Serial Number is exist in TOC \r\n") : TEXT("Serial Number is not exist in TOC \r\n"));

  BOOL bFile = IsExistPath(kSysInfoPattern);
  if (bSerial && !bFile) {
    NKDbgPrintfW(TEXT("Sys info is not exist. But SN is exist in TOC \r\n"));
    CreateSysInfoFile();
  } else if (!bSerial && !bFile) {
    NKDbgPrintfW(TEXT("SN is not exist in TOC. And sys info is not exist either \r\n"));
  } else if (!bSerial && bFile) {
    NKDbgPrintfW(TEXT("SN is not exist in TOC. But sys info is exist \r\n"));
    RestoreSerialNumber(hDsk);
  }

  CloseHandle(hDsk);
  return TRUE;
}
