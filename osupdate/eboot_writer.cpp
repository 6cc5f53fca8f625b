// The boot loader image (".nb0") and its check: the CRC of the whole file,
// compared with the value in its ".crc" side file, and the writer that puts
// the step loader into block 0 and the boot loader proper into the four good
// blocks after it, all below the TOC block.
#include <cstring>

#include "byte_order.h"
#include "osupdate.h"

// ------------------------------------------------------------------- CRC
// The reflected CRC-32 table, built on first use.
static DWORD g_dwCrcTable[256];
static BOOL g_bCrcTableReady = FALSE;

void CrcMakeTable(DWORD* pTable, DWORD dwPolynomial) {
  for (DWORD i = 0; i < 256; i++) {
    DWORD c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ dwPolynomial : c >> 1;
    pTable[i] = c;
  }
}

DWORD CrcChunk(const BYTE* pData, DWORD cbData, DWORD dwValue) {
  DWORD r = ~dwValue;
  if (!g_bCrcTableReady) {
    CrcMakeTable(g_dwCrcTable, CRC_POLYNOMIAL);
    g_bCrcTableReady = TRUE;
  }
  while (cbData--) r = g_dwCrcTable[(r ^ *pData++) & 0xFF] ^ (r >> 8);
  return r;
}

BOOL CheckCRCFile(LPCWSTR lpszImagePath) {
  BYTE buffer[CRC_CHUNK_SIZE];
  WCHAR szCrcPath[MAX_PATH];
  HANDLE hImage, hCrc = INVALID_HANDLE_VALUE;
  BOOL bResult = FALSE;
  DWORD dwSize, dwRemain, dwRead;
  DWORD dwValue = 0;
  BYTE stored[4];
  DWORD dwStored;

  hImage = CreateFileW(lpszImagePath, GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (hImage == INVALID_HANDLE_VALUE) {
    NKDbgPrintfW(TEXT("CheckCRCFile: CreateFile %s fail r\n"), lpszImagePath);
    return FALSE;
  }

  dwSize = GetFileSize(hImage, NULL);
  if (dwSize <= 4) {
    // Too short to carry a check; such a file passes without a side file.
    CloseHandle(hImage);
    return TRUE;
  }

  // A side file name that does not fit is a side file that is not there.
  memset(szCrcPath, 0, sizeof(szCrcPath));
  if (SUCCEEDED(StringCchCopyW(szCrcPath, MAX_PATH, lpszImagePath)) &&
      SUCCEEDED(StringCchCatW(szCrcPath, MAX_PATH, TEXT(".crc"))))
    hCrc = CreateFileW(szCrcPath, GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (hCrc == INVALID_HANDLE_VALUE) {
    NKDbgPrintfW(TEXT("CheckCRCFile: CreateFile %s fail \r\n"), szCrcPath);
    goto exit;
  }

  dwRemain = dwSize;
  while (dwRemain > 0) {
    DWORD dwChunk = dwRemain < CRC_CHUNK_SIZE ? dwRemain : CRC_CHUNK_SIZE;
    dwRemain -= dwChunk;
    memset(buffer, 0, sizeof(buffer));
    dwRead = 0;
    if (!ReadFile(hImage, buffer, dwChunk, &dwRead, NULL)) {
      NKDbgPrintfW(TEXT("CheckCRCFile: ReadFile %s fail \r\n"), lpszImagePath);
      goto exit;
    }
    if (dwRead == 0) {
      NKDbgPrintfW(TEXT("CheckCRCFile: ReadFile %s fail. dwRead is 0 \r\n"), lpszImagePath);
      goto exit;
    }
    dwValue = CrcChunk(buffer, dwRead, dwValue);
  }

  // Little-endian; bytes missing from a short side file count as zero.
  memset(stored, 0, sizeof(stored));
  dwRead = 0;
  if (!ReadFile(hCrc, stored, sizeof(stored), &dwRead, NULL)) {
    NKDbgPrintfW(TEXT("CheckCRCFile: ReadFile %s fail \r\n"), szCrcPath);
    goto exit;
  }
  dwStored = LoadLe32(stored);

  if (dwStored == dwValue) {
    NKDbgPrintfW(TEXT("CheckCRCFile: Check CRC of %s success \r\n"), lpszImagePath);
    bResult = TRUE;
  } else {
    NKDbgPrintfW(TEXT("CheckCRCFile: CRC is not match. CAL: 0x%X READ: 0x%X \r\n"), dwValue, dwStored);
  }

exit:
  if (hCrc != INVALID_HANDLE_VALUE) CloseHandle(hCrc);
  CloseHandle(hImage);
  return bResult;
}

// ---------------------------------------------------------- boot loader writer
// A boot loader block (other than 0) is bad when the SectorInfo of its
// sector 0 carries badMark 0x00 with flags other than 0xFC.
static BOOL IsBadBootBlock(const SectorInfo* pInfo) { return pInfo->badMark == 0x00 && pInfo->flags != 0xFC; }

BOOL WriteEBootImage(HANDLE hDsk, LPBYTE pImage, SectorInfo* pSectorInfo) {
  BOOL bResult = FALSE;
  LPBYTE pWork = NULL;
  HANDLE hFile = INVALID_HANDLE_VALUE;
  DWORD dwSize, dwRead, dwBlock, dwBlocksLeft, dwGood;
  BOOL bGood[EBOOT_LAST_BLOCK + 1];
  LPBYTE pSource;
  SectorInfo si;

  NKDbgPrintfW(TEXT("WriteEBootImage ++ \r\n"));
  NKDbgPrintfW(TEXT("Open EBoot image file... %s \r\n"), g_ImageFilePath);
  if (pImage == NULL || pSectorInfo == NULL) {
    NKDbgPrintfW(TEXT("[VornShell] WriteEBootImage Invalid Parameter \r\n"));
    return FALSE;
  }

  // One block of working memory, held for the run; the blocks themselves go
  // to the flash straight from the image buffer.
  pWork = (LPBYTE)LocalAlloc(LMEM_FIXED, BLOCK_SIZE);
  if (pWork == NULL) {
    NKDbgPrintfW(TEXT("[VornShell] WriteEBootImage malloc fail \r\n"));
    goto exit;
  }

  hFile = CreateFileW(g_ImageFilePath, GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (hFile == INVALID_HANDLE_VALUE) {
    NKDbgPrintfW(TEXT("ERROR(%d)- Cannot open bootimage file\r\n"), GetLastError());
    goto exit;
  }

  // The whole file goes into the image buffer in one read, so it must fit.
  dwSize = GetFileSize(hFile, NULL);
  if (dwSize > IMAGE_BUFFER_SIZE) {
    NKDbgPrintfW(TEXT("WriteEBootImage: file of 0x%X bytes does not fit the image buffer (0x%X) \r\n"), dwSize,
                 IMAGE_BUFFER_SIZE);
    goto exit;
  }
  dwRead = 0;
  {
    BOOL bRead = ReadFile(hFile, pImage, dwSize, &dwRead, NULL);
    // Less than the whole file would be a boot loader cut short.
    if (bRead && dwRead < dwSize) SetLastError(ERROR_HANDLE_EOF);
    if (!bRead || dwRead == 0 || dwRead < dwSize) {
      NKDbgPrintfW(TEXT("WriteEBootImage: ReadFile fail Error(%d) \r\n"), GetLastError());
      goto exit;
    }
  }
  // The four boot loader blocks are erased whatever the file holds: a file
  // that ends with the step loader would leave the device without a boot
  // loader. (The CRC check lets a file of up to 4 bytes pass unchecked.)
  if (dwSize <= STEPLOADER_SIZE) {
    NKDbgPrintfW(TEXT("WriteEBootImage: file of 0x%X bytes holds no boot loader after the step loader (0x%X) \r\n"),
                 dwSize, STEPLOADER_SIZE);
    goto exit;
  }
  // What a short file leaves of the five blocks is written as erased bytes.
  if (dwSize < EBOOT_IMAGE_BYTES) memset(pImage + dwSize, 0xFF, EBOOT_IMAGE_BYTES - dwSize);

  // Which blocks take the boot loader is decided before the first erase: the
  // four after block 0 must all lie below the TOC block, or nothing is
  // written. A block whose sector 0 cannot be read is not trusted.
  dwGood = 0;
  for (dwBlock = 1; dwBlock <= EBOOT_LAST_BLOCK; dwBlock++) {
    memset(&si, 0, sizeof(si));
    bGood[dwBlock] = FALSE;
    if (!NandReadPage(hDsk, BLOCK_TO_SECTOR(dwBlock), NULL, &si)) {
      NKDbgPrintfW(TEXT("[VornShell] WriteEBootImage: NandReadPage fail \r\n"));
    } else if (IsBadBootBlock(&si)) {
      NKDbgPrintfW(TEXT("[VornShell] WriteEBootImage: %d block is bad block \r\n"), dwBlock);
    } else {
      bGood[dwBlock] = TRUE;
      dwGood++;
    }
  }
  if (dwGood < EBOOT_BLOCKS - 1) {
    NKDbgPrintfW(TEXT("[VornShell] WriteEBootImage: %d good blocks in blocks 1 to %d, %d needed. Nothing written \r\n"),
                 dwGood, EBOOT_LAST_BLOCK, EBOOT_BLOCKS - 1);
    goto exit;
  }

  NKDbgPrintfW(TEXT("[VornShell] dwBlock %d NumBlocks %d \r\n"), 0, EBOOT_BLOCKS);
  SetEbootFlag(hDsk, TRUE);

  dwBlock = 0;
  dwBlocksLeft = EBOOT_BLOCKS;
  pSource = pImage;
  while (dwBlocksLeft > 0) {
    BOOL bBad;
    if (dwBlock > EBOOT_LAST_BLOCK) {
      // Only reachable if a block turned bad since the check above.
      NKDbgPrintfW(TEXT("[VornShell] WriteEBootImage: no good block left below the TOC block \r\n"));
      goto exit;
    }
    memset(&si, 0, sizeof(si));
    if (NandReadPage(hDsk, BLOCK_TO_SECTOR(dwBlock), NULL, &si)) {
      bBad = IsBadBootBlock(&si);
    } else {
      NKDbgPrintfW(TEXT("[VornShell] WriteEBootImage: NandReadPage fail \r\n"));
      // No fresh SectorInfo: the block keeps the verdict of the check above.
      bBad = dwBlock != 0 && !bGood[dwBlock];
    }
    if (dwBlock != 0) {
      if (bBad) {
        NKDbgPrintfW(TEXT("[VornShell] WriteEBootImage: %d block is bad block \r\n"), dwBlock);
        dwBlock++;
        continue;
      }
      if (!NandReadBlock(hDsk, dwBlock, NULL, pSectorInfo)) {
        NKDbgPrintfW(TEXT("[VornShell] WriteEBootImage: failed to read block (0x%x).\r\n"), dwBlock);
        goto exit;
      }
      pSectorInfo[0].flags &= (BYTE)~1u;
    }

    NKDbgPrintfW(TEXT("[VornShell] WriteEBootImage: Erase %d block \r\n"), dwBlock);
    if (!NandEraseBlock(hDsk, dwBlock)) {
      NKDbgPrintfW(TEXT("[VornShell] WriteEBootImage: failed to erase block (0x%x).\r\n"), dwBlock);
      goto exit;
    }
    NKDbgPrintfW(TEXT("[VornShell] WriteEBootImage: Write %d block \r\n"), dwBlock);
    if (!NandWriteBlock(hDsk, dwBlock, pSource, pSectorInfo)) {
      NKDbgPrintfW(TEXT("[VornShell] WriteEBootImage: failed to write block (0x%x).\r\n"), dwBlock);
      goto exit;
    }
    pSource += dwBlock == STEPLOADER_BLOCK ? STEPLOADER_SIZE : BLOCK_SIZE;
    dwBlocksLeft--;
    dwBlock++;
  }
  bResult = TRUE;

exit:
  if (hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
  SetEbootFlag(hDsk, FALSE);
  if (pWork != NULL) LocalFree(pWork);
  NKDbgPrintfW(TEXT("WriteEBootImage -- return %d \r\n"), bResult);
  return bResult;
}
