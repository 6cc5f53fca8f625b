// Raw NAND access through the flash driver "DSK1:": the fixed geometry, the
// driver's private control requests and the sector and block functions that
// every writer of the flash goes through. Every function takes the open
// "DSK1:" handle first and returns TRUE or FALSE (failures are logged).
#pragma once

#include "ceplatform.h"
#include "device_interfaces.h"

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
