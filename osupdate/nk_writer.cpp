// The OS image writer: copies the assembled image from the image buffer into
// the OS region from block 6 on, skipping bad blocks, and records it in the
// TOC. Sector 0 of the first good block keeps its data; every sector keeps
// its SectorInfo.
#include <cstring>

#include "byte_order.h"
#include "osupdate.h"

// Sector 0 of the first good block lives only in the block buffer between
// the erase and the write; a power cut there would lose it for good. A copy
// in the NAND file system bridges that window: made before the erase,
// taken instead of the flash while it exists, removed once the block is
// written. It is written under another name and renamed, so a copy that
// exists is whole. The copy names its block: the first good block of a
// later run may be another one (the block went bad meanwhile), and that
// block's own sector 0 must stay as it is.
static const WCHAR kKeptSectorPath[] = TEXT("\\NAND\\NKSector0.sav");
static const WCHAR kKeptSectorNewPath[] = TEXT("\\NAND\\NKSector0.new");
static const BYTE kKeptSectorMagic[4] = {'N', 'K', 'S', '0'};

// The kept copy of the block's sector 0; FALSE when there is no whole one
// for this block. A copy of another block, or one without a block (as an
// earlier shell left it), belongs to no block this run writes: it is not
// used, and the copy made next replaces it.
static BOOL ReadKeptSector(DWORD dwBlock, KEPT_SECTOR_FILE* pKept) {
  DWORD dwSizeHigh = 0, dwRead = 0;
  HANDLE hFile = CreateFileW(kKeptSectorPath, GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
  if (hFile == INVALID_HANDLE_VALUE) return FALSE;
  DWORD dwSize = GetFileSize(hFile, &dwSizeHigh);
  BOOL bOk = dwSize == sizeof(KEPT_SECTOR_FILE) && dwSizeHigh == 0 &&
             ReadFile(hFile, pKept, sizeof(KEPT_SECTOR_FILE), &dwRead, NULL) && dwRead == sizeof(KEPT_SECTOR_FILE);
  CloseHandle(hFile);
  return bOk && memcmp(pKept->magic, kKeptSectorMagic, sizeof(kKeptSectorMagic)) == 0 &&
         LoadLe32(pKept->block) == dwBlock;
}

static void SaveKeptSector(const KEPT_SECTOR_FILE* pKept) {
  DWORD dwWritten = 0;
  // Whatever stands under either name is no whole copy of this sector.
  DeleteFileW(kKeptSectorPath);
  DeleteFileW(kKeptSectorNewPath);
  HANDLE hFile = CreateFileW(kKeptSectorNewPath, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (hFile == INVALID_HANDLE_VALUE) return;
  BOOL bOk =
      WriteFile(hFile, pKept, sizeof(KEPT_SECTOR_FILE), &dwWritten, NULL) && dwWritten == sizeof(KEPT_SECTOR_FILE);
  CloseHandle(hFile);
  if (!bOk || !MoveFileW(kKeptSectorNewPath, kKeptSectorPath)) DeleteFileW(kKeptSectorNewPath);
}

// Sector 0 of the first block as it must be written back: the kept copy of
// an earlier run on this block that did not finish (the flash may hold it
// erased or half programmed), or else what was just read, kept before the
// erase.
static void KeepFirstSector(DWORD dwBlock, LPBYTE pBlockBuf, SectorInfo* pSectorInfo) {
  KEPT_SECTOR_FILE kept;
  SectorInfo* pInfo = &pSectorInfo[0];
  if (ReadKeptSector(dwBlock, &kept)) {
    memcpy(pBlockBuf, kept.data, SECTOR_SIZE);
    pInfo->tag = LoadLe32(kept.info);
    pInfo->flags = kept.info[4];
    pInfo->badMark = kept.info[5];
    pInfo->spare = LoadLe16(kept.info + 6);
    return;
  }
  memcpy(kept.magic, kKeptSectorMagic, sizeof(kKeptSectorMagic));
  StoreLe32(kept.block, dwBlock);
  memcpy(kept.data, pBlockBuf, SECTOR_SIZE);
  StoreLe32(kept.info, pInfo->tag);
  kept.info[4] = pInfo->flags;
  kept.info[5] = pInfo->badMark;
  StoreLe16(kept.info + 6, pInfo->spare);
  SaveKeptSector(&kept);
}

static BOOL IsUnusable(HANDLE hDsk, DWORD dwBlock) {
  DWORD dwStatus = 0;  // a failed request reads as a good block
  NandGetBlockStatus(hDsk, dwBlock, &dwStatus);
  return (dwStatus & BLOCK_STATUS_UNUSABLE) != 0;
}

BOOL WriteNK(HANDLE hDsk, LPBYTE pImage, SectorInfo* pSectorInfo, DWORD dwImageStart, DWORD dwImageLen,
             DWORD dwLaunchAddr) {
  BOOL bResult = FALSE;
  LPBYTE pBlockBuf = NULL;
  DWORD dwBlock, dwNumBlocks, dwRemain, dwCopy;
  const BYTE* pSource;

  NKDbgPrintfW(TEXT("[VornShell] WriteNK ++ ImageStart:0x%X ImageLen:0x%X \r\n"), dwImageStart, dwImageLen);

  if (pImage == NULL || pSectorInfo == NULL) {
    NKDbgPrintfW(TEXT("[VornShell] WriteNK Invalid Parameter \r\n"));
    goto exit;
  }
  // The image comes from the buffer: a length beyond it would write whatever
  // lies past the buffer. Refused before anything is erased.
  if (dwImageLen > IMAGE_BUFFER_SIZE) {
    NKDbgPrintfW(TEXT("[VornShell] WriteNK ImageLen 0x%X does not fit the image buffer (0x%X) \r\n"), dwImageLen,
                 IMAGE_BUFFER_SIZE);
    goto exit;
  }

  pBlockBuf = (LPBYTE)LocalAlloc(LMEM_FIXED, BLOCK_SIZE);
  if (pBlockBuf == NULL) {
    NKDbgPrintfW(TEXT("[VornShell] WriteNK malloc fail \r\n"));
    goto exit;
  }

  SetNkFlag(hDsk, TRUE);

  dwBlock = NK_START_BLOCK;
  while (IsUnusable(hDsk, dwBlock)) {
    NKDbgPrintfW(TEXT("[VornShell] WriteNK: %d block is bad block. So skip it \r\n"), dwBlock);
    dwBlock++;
  }

  // First block: sector 0 as it was, then the first 0x1F800 image bytes. An
  // image shorter than that is followed by erased bytes, as in a last block.
  if (!NandReadBlock(hDsk, dwBlock, pBlockBuf, pSectorInfo)) {
    NKDbgPrintfW(TEXT("[VornShell] WriteNK: NandReadBlock fail \r\n"));
    goto exit;
  }
  KeepFirstSector(dwBlock, pBlockBuf, pSectorInfo);
  if (!NandEraseBlock(hDsk, dwBlock)) {
    NKDbgPrintfW(TEXT("[VornShell] WriteNK: NandEraseBlock fail \r\n"));
    goto exit;
  }
  dwCopy = dwImageLen < NK_FIRST_BLOCK_BYTES ? dwImageLen : NK_FIRST_BLOCK_BYTES;
  memcpy(pBlockBuf + SECTOR_SIZE, pImage, dwCopy);
  memset(pBlockBuf + SECTOR_SIZE + dwCopy, 0xFF, NK_FIRST_BLOCK_BYTES - dwCopy);
  NKDbgPrintfW(TEXT("NandWriteBlock: %d block \r\n"), dwBlock);
  if (!NandWriteBlock(hDsk, dwBlock, pBlockBuf, pSectorInfo)) {
    NKDbgPrintfW(TEXT("[VornShell] WriteNK: NandWriteBlock fail \r\n"));
    goto exit;
  }
  DeleteFileW(kKeptSectorPath);

  // An image that fits the first block needs no further block.
  dwRemain = dwImageLen > NK_FIRST_BLOCK_BYTES ? dwImageLen - NK_FIRST_BLOCK_BYTES : 0;
  dwNumBlocks = dwRemain / BLOCK_SIZE + (dwRemain % BLOCK_SIZE ? 1 : 0);
  dwBlock++;
  NKDbgPrintfW(TEXT("[VornShell] WriteNK NumBlocks %d block from %d block \r\n"), dwNumBlocks, dwBlock);

  pSource = pImage + NK_FIRST_BLOCK_BYTES;
  while (dwNumBlocks > 0) {
    if (IsUnusable(hDsk, dwBlock)) {
      NKDbgPrintfW(TEXT("[VornShell] WriteNK: %d block is bad block. So skip it \r\n"), dwBlock);
      dwBlock++;
      continue;
    }
    if (!NandReadBlock(hDsk, dwBlock, NULL, pSectorInfo)) {
      NKDbgPrintfW(TEXT("[VornShell] WriteNK: NandReadBlock fail \r\n"));
      goto exit;
    }
    if (!NandEraseBlock(hDsk, dwBlock)) {
      NKDbgPrintfW(TEXT("[VornShell] WriteNK: NandEraseBlock fail \r\n"));
      goto exit;
    }
    // A whole block goes straight from the image buffer (writing a block
    // other than 0 leaves its data as it is); the last one is padded with
    // erased bytes in the block buffer.
    dwCopy = dwRemain < BLOCK_SIZE ? dwRemain : BLOCK_SIZE;
    LPBYTE pData = (LPBYTE)pSource;
    if (dwCopy < BLOCK_SIZE) {
      memcpy(pBlockBuf, pSource, dwCopy);
      memset(pBlockBuf + dwCopy, 0xFF, BLOCK_SIZE - dwCopy);
      pData = pBlockBuf;
    }
    NKDbgPrintfW(TEXT("NandWriteBlock: %d block \r\n"), dwBlock);
    if (!NandWriteBlock(hDsk, dwBlock, pData, pSectorInfo)) {
      NKDbgPrintfW(TEXT("[VornShell] WriteNK: NandWriteBlock fail \r\n"));
      goto exit;
    }
    pSource += dwCopy;
    dwRemain -= dwCopy;
    dwNumBlocks--;
    dwBlock++;
  }

  {
    IMAGE_DESCRIPTOR* pId = &g_TOC.id[OS_IMAGE_INDEX];
    pId->dwVersion = TOC_OS_IMAGE_VERSION;
    pId->dwSignature = IMAGE_CFSH_SIG;
    pId->dwImageType = IMAGE_TYPE_OS;
    pId->dwLoadAddress = dwImageStart;
    pId->dwJumpAddress = dwLaunchAddr;
    pId->dwStoreOffset = 0;
    pId->dwTtlSectors = dwImageLen / SECTOR_SIZE + (dwImageLen % SECTOR_SIZE ? 1 : 0);
  }
  // The image is in place whether or not the TOC could be stored.
  TOC_Write(hDsk);
  TOC_Read(hDsk);
  TOC_Print();
  bResult = TRUE;

exit:
  if (pBlockBuf != NULL) LocalFree(pBlockBuf);
  SetNkFlag(hDsk, FALSE);
  NKDbgPrintfW(TEXT("[VornShell] WriteNK -- \r\n"));
  return bResult;
}
