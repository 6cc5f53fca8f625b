// The boot loader image (".nb0") and its check: the CRC of the whole file,
// compared with the value in its ".crc" side file, and the writer that puts
// the step loader into block 0 and the boot loader proper into the four good
// blocks after it, all below the TOC block.
#include <cstring>

#include "osupdate.h"

// ------------------------------------------------------------------- CRC
// The reflected CRC-32 table, and fifteen tables derived from it that advance
// the register over 2 to 16 bytes at once (slicing): table[k][i] is the
// register after i has been shifted through k further zero bytes.
#define CRC_SLICES 16
#define CRC_HALF_CHUNK (CRC_CHUNK_SIZE / 2)
static DWORD g_dwCrcTables[CRC_SLICES][256];
// The register after CRC_HALF_CHUNK zero bytes, one table per register byte:
// joins the two halves of a chunk that run side by side.
static DWORD g_dwCrcHalfShift[4][256];
static BOOL g_bCrcTablesReady = FALSE;

void CrcMakeTable(DWORD* pTable, DWORD dwPolynomial) {
  for (DWORD i = 0; i < 256; i++) {
    DWORD c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ dwPolynomial : c >> 1;
    pTable[i] = c;
  }
}

static inline DWORD LoadLe32(const BYTE* p) {
  return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24);
}

// Sixteen bytes in one step: the same result as sixteen single-byte steps.
static inline DWORD CrcStep16(const DWORD (*t)[256], const BYTE* p, DWORD r) {
  DWORD a = LoadLe32(p) ^ r;
  DWORD b = LoadLe32(p + 4);
  DWORD c = LoadLe32(p + 8);
  DWORD d = LoadLe32(p + 12);
  return t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^ t[11][b & 0xFF] ^
         t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^ t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^
         t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^ t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^
         t[0][d >> 24];
}

static inline DWORD CrcHalfShift(DWORD r) {
  return g_dwCrcHalfShift[0][r & 0xFF] ^ g_dwCrcHalfShift[1][(r >> 8) & 0xFF] ^ g_dwCrcHalfShift[2][(r >> 16) & 0xFF] ^
         g_dwCrcHalfShift[3][r >> 24];
}

static void CrcMakeTables(void) {
  const DWORD(*t)[256] = g_dwCrcTables;
  DWORD basis[32];

  CrcMakeTable(g_dwCrcTables[0], CRC_POLYNOMIAL);
  for (int k = 1; k < CRC_SLICES; k++)
    for (int i = 0; i < 256; i++)
      g_dwCrcTables[k][i] = (g_dwCrcTables[k - 1][i] >> 8) ^ g_dwCrcTables[0][g_dwCrcTables[k - 1][i] & 0xFF];

  // Zero bytes change the register linearly: shift each single-bit register
  // over half a chunk of zeros, sixteen bytes a step, and combine the bits.
  for (int bit = 0; bit < 32; bit++) {
    DWORD r = (DWORD)1 << bit;
    for (int i = 0; i < CRC_HALF_CHUNK / 16; i++)
      r = t[15][r & 0xFF] ^ t[14][(r >> 8) & 0xFF] ^ t[13][(r >> 16) & 0xFF] ^ t[12][r >> 24];
    basis[bit] = r;
  }
  for (int k = 0; k < 4; k++)
    for (int i = 0; i < 256; i++) {
      DWORD v = 0;
      for (int j = 0; j < 8; j++)
        if (i & (1 << j)) v ^= basis[8 * k + j];
      g_dwCrcHalfShift[k][i] = v;
    }
  g_bCrcTablesReady = TRUE;
}

// x86 hosts with carry-less multiplies (PCLMULQDQ, chosen at run time) fold
// 64 bytes a step: four 128-bit lanes, each lane's halves multiplied by
// x^544 and x^480 mod P (bit-reflected, the published folding constants of
// this polynomial) and added to the next 64 bytes, then the lanes folded
// into one by x^160 and x^96. The lane left is congruent mod P to all the
// bytes before it, so a table step over its 16 bytes from a zero register
// gives the same register as table steps over every byte.
#if defined(__SSE2__) && defined(__GNUC__)
#define CRC_FOLD_X86 1
typedef long long CrcLane __attribute__((vector_size(16)));

__attribute__((target("pclmul"))) static inline CrcLane CrcFold(CrcLane x, CrcLane k, const BYTE* pNext) {
  CrcLane next;
  memcpy(&next, pNext, sizeof(next));
  return __builtin_ia32_pclmulqdq128(x, k, 0x00) ^ __builtin_ia32_pclmulqdq128(x, k, 0x11) ^ next;
}

// The register after cbBlocks bytes (a multiple of 64, at least 64) from r.
__attribute__((target("pclmul"))) static DWORD CrcFoldBlocks(const DWORD (*t)[256], const BYTE* pData, DWORD cbBlocks,
                                                             DWORD r) {
  const CrcLane kFour = {0x154442BD4LL, 0x1C6E41596LL};
  const CrcLane kOne = {0x1751997D0LL, 0x0CCAA009ELL};
  CrcLane x0, x1, x2, x3;
  memcpy(&x0, pData, sizeof(x0));
  memcpy(&x1, pData + 16, sizeof(x1));
  memcpy(&x2, pData + 32, sizeof(x2));
  memcpy(&x3, pData + 48, sizeof(x3));
  x0 ^= (CrcLane){(long long)r, 0};
  for (DWORD i = 64; i < cbBlocks; i += 64) {
    x0 = CrcFold(x0, kFour, pData + i);
    x1 = CrcFold(x1, kFour, pData + i + 16);
    x2 = CrcFold(x2, kFour, pData + i + 32);
    x3 = CrcFold(x3, kFour, pData + i + 48);
  }
  BYTE lane[16];
  memcpy(lane, &x1, sizeof(lane));
  x0 = CrcFold(x0, kOne, lane);
  memcpy(lane, &x2, sizeof(lane));
  x0 = CrcFold(x0, kOne, lane);
  memcpy(lane, &x3, sizeof(lane));
  x0 = CrcFold(x0, kOne, lane);
  memcpy(lane, &x0, sizeof(lane));
  return CrcStep16(t, lane, 0);
}
#endif

DWORD CrcChunk(const BYTE* pData, DWORD cbData, DWORD dwValue) {
  if (!g_bCrcTablesReady) CrcMakeTables();
  const DWORD(*t)[256] = g_dwCrcTables;
  DWORD r = ~dwValue;

#ifdef CRC_FOLD_X86
  if (cbData >= 64 && __builtin_cpu_supports("pclmul")) {
    DWORD cbBlocks = cbData & ~(DWORD)63;
    r = CrcFoldBlocks(t, pData, cbBlocks, r);
    pData += cbBlocks;
    cbData -= cbBlocks;
  }
#endif

  // A whole file chunk runs as its two halves side by side, the second from
  // a zero register; the first half's register shifted over the second
  // half's length and added gives the register of the whole.
  while (cbData >= CRC_CHUNK_SIZE) {
    DWORD ra = r, rb = 0;
    const BYTE* q = pData + CRC_HALF_CHUNK;
    for (DWORD i = 0; i < CRC_HALF_CHUNK; i += 16) {
      ra = CrcStep16(t, pData + i, ra);
      rb = CrcStep16(t, q + i, rb);
    }
    r = CrcHalfShift(ra) ^ rb;
    pData += CRC_CHUNK_SIZE;
    cbData -= CRC_CHUNK_SIZE;
  }
  while (cbData >= 16) {
    r = CrcStep16(t, pData, r);
    pData += 16;
    cbData -= 16;
  }
  while (cbData--) r = t[0][(r ^ *pData++) & 0xFF] ^ (r >> 8);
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
