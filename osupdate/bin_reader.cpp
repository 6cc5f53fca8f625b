// The BIN image reader: a 7-byte signature, image start and length, then
// records of address, length, byte-sum checksum and data, up to the end
// record (address 0, checksum 0) whose length field is the launch address.
// Every record is verified and read straight into its place in the image
// buffer, so the whole image is assembled before anything touches the flash.
// Headers and small records come through a read-ahead buffer, so that an
// image of 4 KiB records does not cost two file reads a record; large pieces
// go straight into the image buffer, the last one of a record together with
// the next record's header where the buffer has room for it.
#include <cstring>

#include "osupdate.h"

#define READ_PIECE_SIZE 0x20000
// Large enough that the file is read in few calls, small enough to stay in
// the cache until its bytes are copied out.
#define READ_AHEAD_SIZE 0x100000
// Reads of this size or more go straight to their place.
#define READ_STRAIGHT_SIZE 0x4000
#define RECORD_HEADER_SIZE 12

// The read-ahead of the image file that ReadBinImage has open; reads of any
// other handle go straight to the file.
static HANDLE s_hReadAheadFile = INVALID_HANDLE_VALUE;
static DWORD s_dwReadAheadPos = 0;
static DWORD s_dwReadAheadLen = 0;
static BOOL s_bLargeReads = FALSE;  // the last read went straight to its place
alignas(4096) static BYTE s_ReadAhead[READ_AHEAD_SIZE];

static void StartReadAhead(HANDLE hFile) {
  s_hReadAheadFile = hFile;
  s_dwReadAheadPos = 0;
  s_dwReadAheadLen = 0;
  s_bLargeReads = FALSE;
}

// Reads as one ReadFile of the file would: fewer bytes than asked only at
// the end of the file. cbRoom bytes after pDest + cbWant may be used for a
// moment: a large read takes the next record's header there as well and
// moves it into the read-ahead, putting back the bytes it covered.
static BOOL ReadFileAhead(HANDLE hFile, LPBYTE pDest, DWORD cbWant, DWORD* pdwRead, DWORD cbRoom) {
  DWORD dwDone = 0;
  if (hFile != s_hReadAheadFile) return ReadFile(hFile, pDest, cbWant, pdwRead, NULL);
  *pdwRead = 0;
  while (dwDone < cbWant) {
    DWORD dwHave = s_dwReadAheadLen - s_dwReadAheadPos;
    DWORD dwLeft = cbWant - dwDone;
    DWORD dwRead = 0;
    if (dwHave > 0) {
      DWORD dwCopy = dwHave < dwLeft ? dwHave : dwLeft;
      memcpy(pDest + dwDone, s_ReadAhead + s_dwReadAheadPos, dwCopy);
      s_dwReadAheadPos += dwCopy;
      dwDone += dwCopy;
      continue;
    }
    // Large reads (also what the read-ahead did not cover of one), and the
    // header after a large record, go straight to the file: reading them
    // ahead would only copy the bytes twice.
    if (cbWant >= READ_STRAIGHT_SIZE || s_bLargeReads) {
      s_bLargeReads = cbWant >= READ_STRAIGHT_SIZE;
      LPBYTE pEnd = pDest + dwDone + dwLeft;
      DWORD cbExtra = s_bLargeReads && cbRoom >= RECORD_HEADER_SIZE ? RECORD_HEADER_SIZE : 0;
      BYTE covered[RECORD_HEADER_SIZE];
      memcpy(covered, pEnd, cbExtra);
      BOOL bOk = ReadFile(hFile, pDest + dwDone, dwLeft + cbExtra, &dwRead, NULL);
      if (dwRead > dwLeft) {
        // All that was asked is there; the rest is read ahead, and a read
        // error after it is met again by the next read.
        s_dwReadAheadPos = 0;
        s_dwReadAheadLen = dwRead - dwLeft;
        memcpy(s_ReadAhead, pEnd, s_dwReadAheadLen);
        dwRead = dwLeft;
        bOk = TRUE;
      }
      memcpy(pEnd, covered, cbExtra);
      dwDone += dwRead;
      *pdwRead = dwDone;
      return bOk;
    }
    if (!ReadFile(hFile, s_ReadAhead, READ_AHEAD_SIZE, &dwRead, NULL)) {
      *pdwRead = dwDone;
      return FALSE;
    }
    s_dwReadAheadPos = 0;
    s_dwReadAheadLen = dwRead;
    if (dwRead == 0) break;  // the end of the file
  }
  *pdwRead = dwDone;
  return TRUE;
}

// Reads exactly cbData bytes in pieces; with pdwSum, adds the byte sum of
// each piece while it is still in the cache. cbRoom: as for ReadFileAhead.
static BOOL ReadPieces(HANDLE hFile, DWORD cbData, LPBYTE pDest, DWORD* pdwSum, DWORD cbRoom) {
  DWORD dwRemain = cbData;
  while (dwRemain > 0) {
    DWORD dwPiece = dwRemain < READ_PIECE_SIZE ? dwRemain : READ_PIECE_SIZE;
    DWORD dwRead = 0;
    BOOL bOk = ReadFileAhead(hFile, pDest, dwPiece, &dwRead, dwPiece == dwRemain ? cbRoom : 0);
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

DWORD g_ImageStart = 0;
DWORD g_ImageLen = 0;
DWORD g_LaunchAddr = 0;

static const BYTE kBinSignature[7] = {'B', '0', '0', '0', 'F', 'F', '\n'};

// x86 hosts add 16 bytes at a time with the processor's byte-sum (psadbw,
// a compiler builtin: four sums in flight, each 64-bit lane far from
// overflowing), 32 bytes where the processor has AVX2; what is left, and
// every byte on other processors, goes through blocks of 256 bytes summed
// into 16 lanes of 16 bits (at most 16 * 255 a lane), a loop that compilers
// turn into vector adds. The result is the same 32-bit sum either way.
#if defined(__SSE2__) && defined(__GNUC__)
#define BYTE_SUM_X86 1
typedef char SumBytes __attribute__((vector_size(16)));
typedef long long SumLanes __attribute__((vector_size(16)));
typedef char WideSumBytes __attribute__((vector_size(32)));
typedef long long WideSumLanes __attribute__((vector_size(32)));

// Sums whole blocks of 128 bytes; leaves pData and cbData after them.
__attribute__((target("avx2"))) static DWORD WideByteSum(const BYTE** ppData, DWORD* pcbData) {
  const WideSumBytes zero = {0};
  WideSumLanes s0 = {0, 0, 0, 0}, s1 = s0, s2 = s0, s3 = s0;
  const BYTE* pData = *ppData;
  DWORD cbData = *pcbData;
  for (; cbData >= 128; cbData -= 128, pData += 128) {
    WideSumBytes b0, b1, b2, b3;
    memcpy(&b0, pData, 32);
    memcpy(&b1, pData + 32, 32);
    memcpy(&b2, pData + 64, 32);
    memcpy(&b3, pData + 96, 32);
    s0 += (WideSumLanes)__builtin_ia32_psadbw256(b0, zero);
    s1 += (WideSumLanes)__builtin_ia32_psadbw256(b1, zero);
    s2 += (WideSumLanes)__builtin_ia32_psadbw256(b2, zero);
    s3 += (WideSumLanes)__builtin_ia32_psadbw256(b3, zero);
  }
  s0 += s1 + s2 + s3;
  *ppData = pData;
  *pcbData = cbData;
  return (DWORD)(s0[0] + s0[1] + s0[2] + s0[3]);
}
#endif

DWORD ByteSum(const BYTE* pData, DWORD cbData) {
  DWORD dwSum = 0;
#if defined(BYTE_SUM_X86)
  if (__builtin_cpu_supports("avx2")) dwSum = WideByteSum(&pData, &cbData);
  const SumBytes zero = {0};
  SumLanes s0 = {0, 0}, s1 = {0, 0}, s2 = {0, 0}, s3 = {0, 0};
  for (; cbData >= 64; cbData -= 64, pData += 64) {
    SumBytes b0, b1, b2, b3;
    memcpy(&b0, pData, 16);
    memcpy(&b1, pData + 16, 16);
    memcpy(&b2, pData + 32, 16);
    memcpy(&b3, pData + 48, 16);
    s0 += __builtin_ia32_psadbw128(b0, zero);
    s1 += __builtin_ia32_psadbw128(b1, zero);
    s2 += __builtin_ia32_psadbw128(b2, zero);
    s3 += __builtin_ia32_psadbw128(b3, zero);
  }
  s0 += s1 + s2 + s3;
  dwSum += (DWORD)(s0[0] + s0[1]);
#endif
  while (cbData >= 256) {
    WORD lane[16] = {0};
    for (DWORD j = 0; j < 256; j += 16)
      for (DWORD k = 0; k < 16; k++) lane[k] = (WORD)(lane[k] + pData[j + k]);
    for (DWORD k = 0; k < 16; k++) dwSum += lane[k];
    pData += 256;
    cbData -= 256;
  }
  while (cbData--) dwSum += *pData++;
  return dwSum;
}

BOOL ReadData(HANDLE hFile, DWORD cbData, LPBYTE pDest) { return ReadPieces(hFile, cbData, pDest, NULL, 0); }

// ReadAndVerify with cbRoom bytes of the buffer after the record (see
// ReadFileAhead).
static BOOL ReadAndVerifyRecord(HANDLE hFile, LPBYTE pDest, DWORD dwAddr, DWORD dwLen, DWORD dwChecksum, DWORD cbRoom) {
  DWORD dwSum = 0;
  if (!ReadPieces(hFile, dwLen, pDest, &dwSum, cbRoom)) {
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

BOOL ReadAndVerify(HANDLE hFile, LPBYTE pDest, DWORD dwAddr, DWORD dwLen, DWORD dwChecksum) {
  return ReadAndVerifyRecord(hFile, pDest, dwAddr, dwLen, dwChecksum, 0);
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
  BYTE b[RECORD_HEADER_SIZE];
  DWORD dwRead = 0;
  BOOL bOk = ReadFileAhead(hFile, b, sizeof(b), &dwRead, 0);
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

static void CloseImageFile(HANDLE hFile) {
  StartReadAhead(INVALID_HANDLE_VALUE);
  CloseHandle(hFile);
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
  StartReadAhead(hFile);

  memset(signature, 0, sizeof(signature));
  if (!ReadData(hFile, sizeof(signature), signature) || memcmp(signature, kBinSignature, sizeof(signature)) != 0) {
    NKDbgPrintfW(TEXT("ERROR - This is not a .BIN file %x %x %x %x %x %x %x\r\n"), GetLastError(), signature[0],
                 signature[1], signature[2], signature[3], signature[4], signature[5]);
    CloseImageFile(hFile);
    return FALSE;
  }

  if (!ReadWord(hFile, &g_ImageStart) || !ReadWord(hFile, &g_ImageLen)) {
    NKDbgPrintfW(TEXT("ERROR - Unable to read image start/length\r\n"));
    CloseImageFile(hFile);
    return FALSE;
  }
  NKDbgPrintfW(TEXT("ImageStart: 0x%X ImageLen: 0x%X \r\n"), g_ImageStart, g_ImageLen);

  for (;;) {
    if (!ReadRecordHeader(hFile, &dwRecAddr, &dwRecLen, &dwRecChk)) {
      NKDbgPrintfW(TEXT("\r\n"));
      CloseImageFile(hFile);
      return FALSE;
    }
    dwRecNum++;
    NKDbgPrintfW(TEXT("RecNum:%d RecAddr:0x%X RecLen:0x%X RecChk:0x%X \r\n"), dwRecNum, dwRecAddr, dwRecLen, dwRecChk);

    if (dwRecAddr == 0 && dwRecChk == 0) {
      g_LaunchAddr = dwRecLen;
      NKDbgPrintfW(TEXT("\r\nOS Image End!\r\n"));
      CloseImageFile(hFile);
      return TRUE;
    }

    if (!RecordFits(dwRecAddr, dwRecLen)) {
      NKDbgPrintfW(TEXT("ERROR - Record outside the image buffer Addr:0x%X Len:0x%X \r\n"), dwRecAddr, dwRecLen);
      CloseImageFile(hFile);
      return FALSE;
    }
    DWORD dwEnd = dwRecAddr - IMAGE_BASE + dwRecLen;
    if (!ReadAndVerifyRecord(hFile, pImage + (dwRecAddr - IMAGE_BASE), dwRecAddr, dwRecLen, dwRecChk,
                             IMAGE_BUFFER_SIZE - dwEnd)) {
      NKDbgPrintfW(TEXT("**** ReadAndVerify fail \r\n"));
      CloseImageFile(hFile);
      return FALSE;
    }
  }
}
