// The BIN image reader: a 7-byte signature, image start and length, then
// records of address, length, byte-sum checksum and data, up to the end
// record (address 0, checksum 0) whose length field is the launch address.
// Every record is verified and read straight into its place in the image
// buffer, so the whole image is assembled before anything touches the flash.
#include <cstring>

#include "osupdate.h"

#define READ_PIECE_SIZE 0x20000

DWORD g_ImageStart = 0;
DWORD g_ImageLen = 0;
DWORD g_LaunchAddr = 0;

static const BYTE kBinSignature[7] = {'B', '0', '0', '0', 'F', 'F', '\n'};

static inline ULONGLONG Load64(const BYTE* p) {
  ULONGLONG v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// The sum is independent of byte order, so eight bytes are loaded at once and
// added in four 16-bit lanes; 128 words fill a lane to at most 128 * 510.
DWORD ByteSum(const BYTE* pData, DWORD cbData) {
  const ULONGLONG kLowBytes = 0x00FF00FF00FF00FFull;
  const ULONGLONG kLowHalves = 0x0000FFFF0000FFFFull;
  DWORD dwSum = 0;

  while (cbData >= 8) {
    DWORD dwWords = cbData / 8;
    if (dwWords > 128) dwWords = 128;
    ULONGLONG acc = 0;
    for (DWORD i = 0; i < dwWords; i++) {
      ULONGLONG x = Load64(pData + 8 * i);
      acc += (x & kLowBytes) + ((x >> 8) & kLowBytes);
    }
    acc = (acc & kLowHalves) + ((acc >> 16) & kLowHalves);
    dwSum += (DWORD)acc + (DWORD)(acc >> 32);
    pData += 8 * dwWords;
    cbData -= 8 * dwWords;
  }
  while (cbData--) dwSum += *pData++;
  return dwSum;
}

BOOL ReadData(HANDLE hFile, DWORD cbData, LPBYTE pDest) {
  DWORD dwRemain = cbData;
  while (dwRemain > 0) {
    DWORD dwPiece = dwRemain < READ_PIECE_SIZE ? dwRemain : READ_PIECE_SIZE;
    DWORD dwRead = 0;
    BOOL bOk = ReadFile(hFile, pDest, dwPiece, &dwRead, NULL);
    // A read that ends early means the file ends before the image does.
    if (bOk && dwRead != dwPiece) {
      SetLastError(ERROR_HANDLE_EOF);
      bOk = FALSE;
    }
    if (!bOk) {
      NKDbgPrintfW(TEXT("ERROR(%d)- File Read Error cbData=0x%X dwReadByte=0x%X!\r\n"), GetLastError(), cbData, dwRead);
      return FALSE;
    }
    pDest += dwPiece;
    dwRemain -= dwPiece;
  }
  return TRUE;
}

BOOL ReadAndVerify(HANDLE hFile, LPBYTE pDest, DWORD dwAddr, DWORD dwLen, DWORD dwChecksum) {
  if (!ReadData(hFile, dwLen, pDest)) {
    NKDbgPrintfW(TEXT("ReadAndVerify ReadData fail 3\r\n"));
    return FALSE;
  }
  DWORD dwSum = ByteSum(pDest, dwLen);
  if (dwSum != dwChecksum) {
    NKDbgPrintfW(TEXT("Checksum fail 02 Addr:0x%X Len:0x%X Chksum:0x%X real:0x%X \r\n"), dwAddr, dwLen, dwChecksum,
                 dwSum);
    return FALSE;
  }
  return TRUE;
}

static BOOL ReadWord(HANDLE hFile, DWORD* pdwValue) {
  BYTE b[4];
  if (!ReadData(hFile, sizeof(b), b)) return FALSE;
  *pdwValue = (DWORD)b[0] | ((DWORD)b[1] << 8) | ((DWORD)b[2] << 16) | ((DWORD)b[3] << 24);
  return TRUE;
}

// The three words of a record header in one file read: small records make
// the header reads a large part of the reading. A read that fails or ends
// early is reported exactly as reading the words one by one reports it: the
// word that could not be read whole, and the bytes of it that were there.
static BOOL ReadRecordHeader(HANDLE hFile, DWORD* pdwAddr, DWORD* pdwLen, DWORD* pdwChk) {
  BYTE b[12];
  DWORD dwRead = 0;
  BOOL bOk = ReadFile(hFile, b, sizeof(b), &dwRead, NULL);
  if (!bOk || dwRead != sizeof(b)) {
    if (bOk) SetLastError(ERROR_HANDLE_EOF);
    NKDbgPrintfW(TEXT("ERROR(%d)- File Read Error cbData=0x%X dwReadByte=0x%X!\r\n"), GetLastError(), 4, dwRead % 4);
    return FALSE;
  }
  *pdwAddr = (DWORD)b[0] | ((DWORD)b[1] << 8) | ((DWORD)b[2] << 16) | ((DWORD)b[3] << 24);
  *pdwLen = (DWORD)b[4] | ((DWORD)b[5] << 8) | ((DWORD)b[6] << 16) | ((DWORD)b[7] << 24);
  *pdwChk = (DWORD)b[8] | ((DWORD)b[9] << 8) | ((DWORD)b[10] << 16) | ((DWORD)b[11] << 24);
  return TRUE;
}

// True when the record's bytes all lie inside the buffer window.
static BOOL RecordFits(DWORD dwAddr, DWORD dwLen) {
  if (dwAddr < IMAGE_BASE) return FALSE;
  DWORD dwOffset = dwAddr - IMAGE_BASE;
  return dwOffset <= IMAGE_BUFFER_SIZE && dwLen <= IMAGE_BUFFER_SIZE - dwOffset;
}

BOOL ReadBinImage(LPBYTE pImage) {
  BYTE signature[sizeof(kBinSignature)];
  DWORD dwRecAddr, dwRecLen, dwRecChk;
  DWORD dwRecNum = 0;
  HANDLE hFile;

  NKDbgPrintfW(TEXT("Open OS update image file... %s \r\n"), g_ImageFilePath);
  hFile = CreateFileW(g_ImageFilePath, GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (hFile == INVALID_HANDLE_VALUE) {
    NKDbgPrintfW(TEXT("ERROR(%d)- Cannot open OS update image file\r\n"), GetLastError());
    return FALSE;
  }

  memset(signature, 0, sizeof(signature));
  if (!ReadData(hFile, sizeof(signature), signature) || memcmp(signature, kBinSignature, sizeof(signature)) != 0) {
    NKDbgPrintfW(TEXT("ERROR - This is not a .BIN file %x %x %x %x %x %x %x\r\n"), GetLastError(), signature[0],
                 signature[1], signature[2], signature[3], signature[4], signature[5]);
    CloseHandle(hFile);
    return FALSE;
  }

  if (!ReadWord(hFile, &g_ImageStart) || !ReadWord(hFile, &g_ImageLen)) {
    NKDbgPrintfW(TEXT("ERROR - Unable to read image start/length\r\n"));
    CloseHandle(hFile);
    return FALSE;
  }
  NKDbgPrintfW(TEXT("ImageStart: 0x%X ImageLen: 0x%X \r\n"), g_ImageStart, g_ImageLen);

  for (;;) {
    if (!ReadRecordHeader(hFile, &dwRecAddr, &dwRecLen, &dwRecChk)) {
      NKDbgPrintfW(TEXT("\r\n"));
      CloseHandle(hFile);
      return FALSE;
    }
    dwRecNum++;
    NKDbgPrintfW(TEXT("RecNum:%d RecAddr:0x%X RecLen:0x%X RecChk:0x%X \r\n"), dwRecNum, dwRecAddr, dwRecLen, dwRecChk);

    if (dwRecAddr == 0 && dwRecChk == 0) {
      g_LaunchAddr = dwRecLen;
      NKDbgPrintfW(TEXT("\r\nOS Image End!\r\n"));
      CloseHandle(hFile);
      return TRUE;
    }

    if (!RecordFits(dwRecAddr, dwRecLen)) {
      NKDbgPrintfW(TEXT("ERROR - Record outside the image buffer Addr:0x%X Len:0x%X \r\n"), dwRecAddr, dwRecLen);
      CloseHandle(hFile);
      return FALSE;
    }
    if (!ReadAndVerify(hFile, pImage + (dwRecAddr - IMAGE_BASE), dwRecAddr, dwRecLen, dwRecChk)) {
      NKDbgPrintfW(TEXT("**** ReadAndVerify fail \r\n"));
      CloseHandle(hFile);
      return FALSE;
    }
  }
}
