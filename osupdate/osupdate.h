// VornShell's OS image update: flash access, TOC, image readers and writers.
#pragma once

#include "ceplatform.h"
#include "flash_access.h"
#include "toc.h"

// The image buffer: offset 0 stands for address IMAGE_BASE. The boot loader
// writer reads its file into the same buffer.
#define IMAGE_BUFFER_SIZE 0x02AE0000u
#define IMAGE_BASE 0x80020000u

// ------------------------------------------------------------ BIN image reader
// Header values of the BIN image last read by ReadBinImage.
extern DWORD g_ImageStart;
extern DWORD g_ImageLen;
extern DWORD g_LaunchAddr;

// Reads exactly cbData bytes; a read that delivers fewer fails.
BOOL ReadData(HANDLE hFile, DWORD cbData, LPBYTE pDest);
// Reads one record's data and tests its byte-sum checksum.
BOOL ReadAndVerify(HANDLE hFile, LPBYTE pDest, DWORD dwAddr, DWORD dwLen, DWORD dwChecksum);
// Reads and verifies the BIN image named by g_ImageFilePath into the image
// buffer (IMAGE_BUFFER_SIZE bytes); on TRUE the three header values are set.
BOOL ReadBinImage(LPBYTE pImage);
// 32-bit sum of the bytes, each taken as an unsigned 8-bit value.
DWORD ByteSum(const BYTE* pData, DWORD cbData);

// ------------------------------------------------------------ OS image writer
// Image bytes in the first good block: sectors 1 to 63.
#define NK_FIRST_BLOCK_BYTES (BLOCK_SIZE - SECTOR_SIZE)

BOOL WriteNK(HANDLE hDsk, LPBYTE pImage, SectorInfo* pSectorInfo, DWORD dwImageStart, DWORD dwImageLen,
             DWORD dwLaunchAddr);

// \NAND\NKSector0.sav, the copy of sector 0 of the first OS block that
// WriteNK keeps while that block is erased: the block it belongs to, then the
// sector record. Multi-byte fields are little-endian.
struct KEPT_SECTOR_FILE {
  BYTE magic[4];  // "NKS0"
  BYTE block[4];  // the block whose sector 0 this is
  BYTE data[SECTOR_SIZE];
  BYTE info[sizeof(SectorInfo)];  // tag, flags, badMark, spare, as the chip keeps them
};
static_assert(sizeof(KEPT_SECTOR_FILE) == 8 + SECTOR_RECORD_SIZE, "the kept copy is a header and a sector record");
static_assert(offsetof(KEPT_SECTOR_FILE, magic) == 0 && offsetof(KEPT_SECTOR_FILE, block) == 4 &&
                  offsetof(KEPT_SECTOR_FILE, data) == 8 && offsetof(KEPT_SECTOR_FILE, info) == 8 + SECTOR_SIZE,
              "kept copy layout");

// ------------------------------------------------ boot loader writer, CRC check
#define CRC_POLYNOMIAL 0xEDB88320u
#define CRC_CHUNK_SIZE 32768
#define EBOOT_IMAGE_BYTES (STEPLOADER_SIZE + (EBOOT_BLOCKS - 1) * BLOCK_SIZE)

void CrcMakeTable(DWORD* pTable, DWORD dwPolynomial);
// Register = NOT dwValue, then one table step per byte; returned as it stands.
DWORD CrcChunk(const BYTE* pData, DWORD cbData, DWORD dwValue);
BOOL CheckCRCFile(LPCWSTR lpszImagePath);
BOOL WriteEBootImage(HANDLE hDsk, LPBYTE pImage, SectorInfo* pSectorInfo);

// --------------------------------------------------------- image signature
#define IMAGE_TRAILER_SIZE 30
BOOL CheckImageSignature(LPCWSTR lpszImagePath);

// ------------------------------------------------------ update driver
// The update folder and the update file in hand (search pattern first, then
// the chosen file's full path).
extern WCHAR g_UpdateDirPath[MAX_PATH];
extern WCHAR g_ImageFilePath[MAX_PATH];
extern DWORD g_EbootUpdateEnabled;

// Replaces the pattern in lpszPath with the full path of the matching file
// whose key (the 6 characters after the first '_') is greatest.
void GetUpdateFilePath(LPWSTR lpszPath, LPCWSTR lpszFolder);

// Writes the OS image (and a boot loader image, when allowed) from the update
// folder of the chosen storage; nonzero when an OS image was written.
DWORD UpdateSystemImage(DWORD dwStorageSelector);

// Keeps the serial number in the TOC and the system information file in step.
BOOL CheckSystemInfo(void);
