// The BIN image reader: a 7-byte signature, image start and length, then
// records of address, length, byte-sum checksum and data, up to the end
// record (address 0, checksum 0) whose length field is the launch address.
// Every record is verified and read straight into its place in the image
// buffer, so the whole image is assembled before anything touches the flash.
#include <cstring>

#include "byte_order.h"
#include "osupdate.h"

// The largest single file read.
#define READ_PIECE_SIZE 0x20000

DWORD g_ImageStart = 0;
DWORD g_ImageLen = 0;
DWORD g_LaunchAddr = 0;

static const BYTE kBinSignature[7] = {'B', '0', '0', '0', 'F', 'F', '\n'};

DWORD ByteSum(const BYTE* pData, DWORD cbData) {
  DWORD dwSum = 0;
  while (cbData--) dwSum += *pData++;
  return dwSum;
}

// Reads exactly cbData bytes in pieces of at most READ_PIECE_SIZE; with
// pdwSum, adds the byte sum of each piece while it is still in the cache.
static BOOL ReadPieces(HANDLE hFile, DWORD cbData, LPBYTE pDest, DWORD* pdwSum) {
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
    if (pdwSum != NULL) *pdwSum += ByteSum(pDest, dwPiece);
    pDest += dwPiece;
    dwRemain -= dwPiece;
  }
  return TRUE;
}

BOOL ReadData(HANDLE hFile, DWORD cbData, LPBYTE pDest) { return ReadPieces(hFile, cbData, pDest, NULL); }

BOOL ReadAndVerify(HANDLE hFile, LPBYTE pDest, DWORD dwAddr, DWORD dwLen, DWORD dwChecksum) {
  DWORD dwSum = 0;
  if (!ReadPieces(hFile, dwLen, pDest, &dwSum)) {
    NKDbgPrintfW(TEXT("ReadAndVerify ReadData fail 3\r\n"));
    return FALSE;
  }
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
  *pdwValue = LoadLe32(b);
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
    if (!ReadWord(hFile, &dwRecAddr) || !ReadWord(hFile, &dwRecLen) || !ReadWord(hFile, &dwRecChk)) {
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
