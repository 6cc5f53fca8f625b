// Raw NAND access through the flash driver "DSK1:": the fixed geometry, the
// driver's private control requests and the sector and block functions that
// every writer of the flash goes through. Every function takes the open
// "DSK1:" handle first and returns TRUE or FALSE (failures are logged).
#pragma once

#include "ceplatform.h"

#define SECTOR_SIZE 2048
#define SECTORS_PER_BLOCK 64
#define BLOCK_SIZE (SECTOR_SIZE * SECTORS_PER_BLOCK)
#define BLOCK_TO_SECTOR(block) ((DWORD)(block) << 6)

// The block that holds the step loader; only its first 16 KB are written.
#define STEPLOADER_BLOCK 0
#define STEPLOADER_SIZE 16384
#define STEPLOADER_SECTORS (STEPLOADER_SIZE / SECTOR_SIZE)

// Disk device type 7, buffered, any access: (7 << 16) | (function << 2).
#define FMD_IOCTL_CODE(function) ((DWORD)((7u << 16) | ((DWORD)(function) << 2)))
#define IOCTL_FMD_SET_SECTOR_ADDR FMD_IOCTL_CODE(0x7F5)
#define IOCTL_FMD_READ_SECTOR FMD_IOCTL_CODE(0x7F7)
#define IOCTL_FMD_WRITE_SECTOR FMD_IOCTL_CODE(0x7F8)
#define IOCTL_FMD_ERASE_BLOCK FMD_IOCTL_CODE(0x7F9)
#define IOCTL_FMD_GET_BLOCK_STATUS FMD_IOCTL_CODE(0x7FA)
#define IOCTL_FMD_GET_EBOOT_UPDATE FMD_IOCTL_CODE(0x7FC)
#define IOCTL_FMD_SET_EBOOT_FLAG FMD_IOCTL_CODE(0x7FF)
#define IOCTL_FMD_SET_NK_FLAG FMD_IOCTL_CODE(0x800)
#define IOCTL_FMD_SET_TOC_FLAG FMD_IOCTL_CODE(0x801)

// Block status bits: a block with either set is not used for an image.
#define BLOCK_STATUS_BAD 0x2
#define BLOCK_STATUS_RESERVED 0x8
#define BLOCK_STATUS_UNUSABLE (BLOCK_STATUS_BAD | BLOCK_STATUS_RESERVED)

// The spare-area record that travels with every sector (little-endian).
struct SectorInfo {
  DWORD tag;
  BYTE flags;
  BYTE badMark;
  WORD spare;
};
static_assert(sizeof(SectorInfo) == 8, "SectorInfo is the 8 spare bytes of a sector");
static_assert(offsetof(SectorInfo, tag) == 0 && offsetof(SectorInfo, flags) == 4 &&
                  offsetof(SectorInfo, badMark) == 5 && offsetof(SectorInfo, spare) == 6,
              "SectorInfo layout");

// Data bytes followed by the spare record: what a sector read returns and a
// sector write takes.
#define SECTOR_RECORD_SIZE (SECTOR_SIZE + sizeof(SectorInfo))
static_assert(SECTOR_RECORD_SIZE == 2056, "sector record size");

// Region write-enable flags: set = TRUE sends DRIVER_FLAG_KEY, FALSE sends 0.
BOOL SetEbootFlag(HANDLE hDsk, BOOL bSet);
BOOL SetTocFlag(HANDLE hDsk, BOOL bSet);
BOOL SetNkFlag(HANDLE hDsk, BOOL bSet);

BOOL NandGetBlockStatus(HANDLE hDsk, DWORD dwBlock, DWORD* pdwStatus);
BOOL NandEraseBlock(HANDLE hDsk, DWORD dwBlock);

// One sector; either destination of a read may be null.
BOOL NandReadPage(HANDLE hDsk, DWORD dwSector, LPBYTE pData, SectorInfo* pInfo);
BOOL NandWritePage(HANDLE hDsk, DWORD dwSector, const BYTE* pData, const SectorInfo* pInfo);

// A whole block: 64 sectors of data and 64 SectorInfo records; either
// destination of a read may be null. Writing block 0 stores the step-loader
// checksum into bytes 8 to 11 of pData and writes only its first 8 sectors.
// Neither erases.
BOOL NandReadBlock(HANDLE hDsk, DWORD dwBlock, LPBYTE pData, SectorInfo* pInfo);
BOOL NandWriteBlock(HANDLE hDsk, DWORD dwBlock, LPBYTE pData, const SectorInfo* pInfo);
