// Sector and block access to the NAND flash through the driver's private
// requests. The driver transfers its current sector and then advances it, so
// a block is one address request followed by its transfers in a row.
#include "flash_access.h"

#include <cstring>

#include "byte_order.h"
#include "vorn_build_settings.h"

// The public flag setters below share this request and differ in control code and failure text.
// The driver gets one 4-byte word, and any nonzero bSet counts as set. lpszFailMessage is itself
// the format string of the log call, so it must not contain a percent sign.
static BOOL SendFlag(HANDLE hDsk, DWORD dwCode, BOOL bSet, LPCWSTR lpszFailMessage) {
  DWORD dwFlag = bSet ? DRIVER_FLAG_KEY : 0;
  DWORD dwReturned = 0;
  if (!DeviceIoControl(hDsk, dwCode, &dwFlag, sizeof(dwFlag), NULL, 0, &dwReturned, NULL)) {
    NKDbgPrintfW(lpszFailMessage);
    return FALSE;
  }
  return TRUE;
}

BOOL SetEbootFlag(HANDLE hDsk, BOOL bSet) {
  return SendFlag(hDsk, IOCTL_FMD_SET_EBOOT_FLAG, bSet,
                  TEXT("[VornShell]FMD DeviceIoControl IOCTL_FMD_SET_EBOOT_FLAG fail \r\n"));
}

BOOL SetTocFlag(HANDLE hDsk, BOOL bSet) {
  return SendFlag(hDsk, IOCTL_FMD_SET_TOC_FLAG, bSet,
                  TEXT("[VornShell]FMD DeviceIoControl IOCTL_FMD_SET_TOC_FLAG fail \r\n"));
}

BOOL SetNkFlag(HANDLE hDsk, BOOL bSet) {
  return SendFlag(hDsk, IOCTL_FMD_SET_NK_FLAG, bSet,
                  TEXT("[VornShell]FMD DeviceIoControl IOCTL_FMD_SET_NK_FLAG fail \r\n"));
}

// The driver writes straight into the caller's word, so a null pointer is turned away before any
// request goes out. After FALSE the word is not to be relied on.
BOOL NandGetBlockStatus(HANDLE hDsk, DWORD dwBlock, DWORD* pdwStatus) {
  DWORD dwReturned = 0;
  if (pdwStatus == NULL) return FALSE;
  if (!DeviceIoControl(hDsk, IOCTL_FMD_GET_BLOCK_STATUS, &dwBlock, sizeof(dwBlock), pdwStatus, sizeof(DWORD),
                       &dwReturned, NULL)) {
    NKDbgPrintfW(TEXT("[VornShell]FMD DeviceIoControl IOCTL_FMD_GET_BLOCK_STATUS fail \r\n"));
    return FALSE;
  }
  return TRUE;
}

// The number sent is a block number, while SetSectorAddr takes a sector number. The two differ by
// the factor in BLOCK_TO_SECTOR and must not be mixed.
BOOL NandEraseBlock(HANDLE hDsk, DWORD dwBlock) {
  DWORD dwReturned = 0;
  if (!DeviceIoControl(hDsk, IOCTL_FMD_ERASE_BLOCK, &dwBlock, sizeof(dwBlock), NULL, 0, &dwReturned, NULL)) {
    NKDbgPrintfW(TEXT("[VornShell]FMD DeviceIoControl IOCTL_FMD_ERASE_BLOCK fail \r\n"));
    return FALSE;
  }
  return TRUE;
}

// Sets the position from which ReadSector and WriteSector go on. Those two carry no address, so
// nothing else may move the position between this call and their last transfer.
static BOOL SetSectorAddr(HANDLE hDsk, DWORD dwSector) {
  DWORD dwReturned = 0;
  if (!DeviceIoControl(hDsk, IOCTL_FMD_SET_SECTOR_ADDR, &dwSector, sizeof(dwSector), NULL, 0, &dwReturned, NULL)) {
    NKDbgPrintfW(TEXT("[VornShell]FMD DeviceIoControl IOCTL_FMD_SET_SECTOR_ADDR fail \r\n"));
    return FALSE;
  }
  return TRUE;
}

// Reads the current sector into pRecord (SECTOR_RECORD_SIZE bytes).
static BOOL ReadSector(HANDLE hDsk, BYTE* pRecord) {
  DWORD dwReturned = 0;
  if (!DeviceIoControl(hDsk, IOCTL_FMD_READ_SECTOR, NULL, 0, pRecord, SECTOR_RECORD_SIZE, &dwReturned, NULL)) {
    NKDbgPrintfW(TEXT("[VornShell]FMD DeviceIoControl IOCTL_FMD_READ_SECTOR fail \r\n"));
    return FALSE;
  }
  return TRUE;
}

// Programs the current sector with its data and spare record. A missing
// SectorInfo is sent as the erased spare (all 0xFF), which programs nothing.
static BOOL WriteSector(HANDLE hDsk, const BYTE* pData, const SectorInfo* pInfo) {
  BYTE record[SECTOR_RECORD_SIZE];
  DWORD dwReturned = 0;
  // A full SECTOR_SIZE is copied whatever the caller has to write, so pData must hold a whole
  // sector. Data and spare are joined here because they go out in one request.
  memcpy(record, pData, SECTOR_SIZE);
  if (pInfo != NULL)
    memcpy(record + SECTOR_SIZE, pInfo, sizeof(SectorInfo));
  else
    memset(record + SECTOR_SIZE, 0xFF, sizeof(SectorInfo));
  if (!DeviceIoControl(hDsk, IOCTL_FMD_WRITE_SECTOR, record, sizeof(record), NULL, 0, &dwReturned, NULL)) {
    NKDbgPrintfW(TEXT("[VornShell]FMD DeviceIoControl IOCTL_FMD_WRITE_SECTOR fail \r\n"));
    return FALSE;
  }
  return TRUE;
}

// The driver delivers data and spare together, so both pass through a local record even when one
// is wanted. The destinations are filled after the read has succeeded, so a failure leaves them as
// they were.
BOOL NandReadPage(HANDLE hDsk, DWORD dwSector, LPBYTE pData, SectorInfo* pInfo) {
  BYTE record[SECTOR_RECORD_SIZE];
  if (!SetSectorAddr(hDsk, dwSector)) return FALSE;
  if (!ReadSector(hDsk, record)) return FALSE;
  if (pData != NULL) memcpy(pData, record, SECTOR_SIZE);
  if (pInfo != NULL) memcpy(pInfo, record + SECTOR_SIZE, sizeof(SectorInfo));
  return TRUE;
}

BOOL NandWritePage(HANDLE hDsk, DWORD dwSector, const BYTE* pData, const SectorInfo* pInfo) {
  if (pData == NULL) return FALSE;
  if (!SetSectorAddr(hDsk, dwSector)) return FALSE;
  return WriteSector(hDsk, pData, pInfo);
}

// Sectors are copied out as they arrive, so a failure part way leaves the earlier ones in the
// buffers. If the read at i = 9 fails, sectors 0 to 8 have already been stored.
BOOL NandReadBlock(HANDLE hDsk, DWORD dwBlock, LPBYTE pData, SectorInfo* pInfo) {
  BYTE record[SECTOR_RECORD_SIZE];
  // One address is enough for the whole block because the driver advances after each transfer.
  // Block 9 starts at sector 9 * 64 = 576.
  if (!SetSectorAddr(hDsk, BLOCK_TO_SECTOR(dwBlock))) return FALSE;
  for (DWORD i = 0; i < SECTORS_PER_BLOCK; i++) {
    if (!ReadSector(hDsk, record)) return FALSE;
    if (pData != NULL) memcpy(pData + i * SECTOR_SIZE, record, SECTOR_SIZE);
    if (pInfo != NULL) memcpy(&pInfo[i], record + SECTOR_SIZE, sizeof(SectorInfo));
  }
  return TRUE;
}

// The step loader carries the byte sum of everything after its 16-byte
// header in header bytes 8 to 11; the boot ROM checks it.
static void StoreStepLoaderChecksum(LPBYTE pData) {
  DWORD dwChecksum = 0;
  for (DWORD i = 16; i < STEPLOADER_SIZE; i++) dwChecksum += pData[i];
  StoreLe32(pData + 8, dwChecksum);
  NKDbgPrintfW(TEXT("Checksum = %x,  header = %x %x %x %x\r\n"), dwChecksum, LoadLe32(pData), LoadLe32(pData + 4),
               LoadLe32(pData + 8), LoadLe32(pData + 12));
}

BOOL NandWriteBlock(HANDLE hDsk, DWORD dwBlock, LPBYTE pData, const SectorInfo* pInfo) {
  if (pData == NULL) return FALSE;
  // This has to come before the transfers, since the header lies in sector 0, the first one sent.
  // The caller's buffer stays changed even if a later request fails.
  if (dwBlock == STEPLOADER_BLOCK) StoreStepLoaderChecksum(pData);
  if (!SetSectorAddr(hDsk, BLOCK_TO_SECTOR(dwBlock))) return FALSE;
  for (DWORD i = 0; i < SECTORS_PER_BLOCK; i++) {
    // The step loader ends after 8 sectors, so at i = 8 the function reports success and the other
    // 56 sectors of the block are not sent.
    if (dwBlock == STEPLOADER_BLOCK && i == STEPLOADER_SECTORS) {
      NKDbgPrintfW(TEXT("OSUPDATE NandWriteBlock StepLoader break \r\n"));
      return TRUE;
    }
    // The first failure ends the block, and the sectors before it stay programmed. A null pInfo is
    // passed on as null for each sector, because indexing it would give a bad address.
    if (!WriteSector(hDsk, pData + i * SECTOR_SIZE, pInfo != NULL ? &pInfo[i] : NULL)) return FALSE;
  }
  return TRUE;
}
