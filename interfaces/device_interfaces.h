// The device's interfaces, one definition for the system code, the simulated
// device and the tools: the NAND flash behind "DSK1:" (geometry, layout,
// control codes, block status, spare record), the power driver "PWR1:", the
// "HKP1:" controls, the cell display "BRL1:" and the storage media that a
// storage selector names. Tests that decode flash or wire bytes keep their own
// expected values instead of these.
#pragma once

#include <cstddef>

#include "ceplatform.h"

// ------------------------------------------------------ NAND flash ("DSK1:")
#define SECTOR_SIZE 2048
#define SECTORS_PER_BLOCK 64
#define BLOCK_SIZE (SECTOR_SIZE * SECTORS_PER_BLOCK)
#define BLOCK_TO_SECTOR(block) ((DWORD)(block) << 6)

// The chip's layout: the boot loader in blocks 0 to 4 (the step loader in the
// first 16 KB of block 0), the TOC in block 5, the OS image from block 6 on.
#define STEPLOADER_BLOCK 0
#define STEPLOADER_SIZE 16384
#define STEPLOADER_SECTORS (STEPLOADER_SIZE / SECTOR_SIZE)
#define EBOOT_BLOCKS 5
#define EBOOT_LAST_BLOCK 4  // the TOC block lies just above
#define TOC_BLOCK 5
#define TOC_SECTOR (TOC_BLOCK * SECTORS_PER_BLOCK)
#define NK_START_BLOCK 6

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

// Data bytes followed by the spare record: what a sector read returns, what a
// sector write takes, and how nand.img keeps each sector.
#define SECTOR_RECORD_SIZE (SECTOR_SIZE + sizeof(SectorInfo))
static_assert(SECTOR_RECORD_SIZE == 2056, "sector record size");

// ------------------------------------------------------ power driver ("PWR1:")
#define PWR_IOCTL_GET_BOOT_KEY_STATUS 0x235  // out: one byte
#define PWR_IOCTL_REBOOT 0x237
#define SET_APP_EXECUTE_FLAG 0x305
#define SET_OS_UPDATE_MODE 0x415  // in: OS_UPDATE_MODE_KEY sets the mode, 0 clears it
#define PWR_IOCTL_GET_SN 0x501    // out: the 32-bit serial number
// The boot key byte that asks for the factory test program.
#define BOOT_KEY_FACTORY_TEST 0x10

// ------------------------------------------------------ "HKP1:"
#define HKP_IOCTL_POWER_CONTROL 0x4E4C
#define HKP_IOCTL_RESET_CONTROL 0x4E54

// ------------------------------------------------------ cell display ("BRL1:")
// Input is one row of BRL_CELL_COUNT cells.
#define BRL_IOCTL_WRITE_CELLS 4
#define BRL_CELL_COUNT 32

// ------------------------------------------------------ storage media
// A storage selector names a medium: 2 the removable medium, 3 the SD card,
// any other value (the boot sequence passes 1) the internal flash disk. Each
// routine keeps the names its own table gives: the update source probe and
// IsExistAPPS call the removable medium "USB", the OS update and CopyAPPFiles
// call it "SMD". The boot sequence passes only 1, so the two never meet.
struct STORAGE_MEDIUM {
  LPCWSTR lpszProbeRoot;      // IsExistImageFile: root waited for, then searched
  LPCWSTR lpszUpdateRoot;     // UpdateSystemImage: root of the update folder
  LPCWSTR lpszAppDataFolder;  // IsExistAPPS: the application data, no trailing backslash
  LPCWSTR lpszAppDataSource;  // CopyAPPFiles: the application data, with a trailing backslash
};

inline const STORAGE_MEDIUM* GetStorageMedium(DWORD dwStorageSelector) {
  static const STORAGE_MEDIUM kFlashDisk = {TEXT("flashdisk"), TEXT("flashdisk"),
                                            TEXT("\\flashdisk\\Q7M3R-Update\\APP_DATA"),
                                            TEXT("\\flashdisk\\Q7M3R-Update\\APP_DATA\\")};
  static const STORAGE_MEDIUM kRemovable = {TEXT("USB"), TEXT("SMD"), TEXT("\\USB\\Q7M3R-Update\\APP_DATA"),
                                            TEXT("\\SMD\\Q7M3R-Update\\APP_DATA\\")};
  static const STORAGE_MEDIUM kSdCard = {TEXT("SD"), TEXT("SD"), TEXT("\\SD\\Q7M3R-Update\\APP_DATA"),
                                         TEXT("\\SD\\Q7M3R-Update\\APP_DATA\\")};
  switch (dwStorageSelector) {
    case 2: return &kRemovable;
    case 3: return &kSdCard;
    default: return &kFlashDisk;
  }
}
