// The flash table of contents: one 2048-byte record in sector 0 of block 5
// that tells the boot loader which images the flash holds and carries the
// device's boot configuration (MAC address, serial number). VornShell keeps
// one copy in memory, g_TOC. All fields are little-endian.
#pragma once

#include "ceplatform.h"
#include "flash_access.h"

#define TOC_SIZE SECTOR_SIZE

#define TOC_SIGNATURE 0x434F544Eu    // "NTOC"
#define IMAGE_EBOOT_SIG 0x544F4245u  // "EBOT"
#define IMAGE_CFSH_SIG 0x48534643u   // "CFSH"
#define IMAGE_MXIP_SIG 0x5049584Du   // "MXIP"

#define EBOOT_IMAGE_INDEX 0
#define OS_IMAGE_INDEX 3
#define MAX_TOC_DESCRIPTORS 4      // whole descriptors inside the record
#define TOC_PRINTED_DESCRIPTORS 5  // the dump also shows the head of a fifth slot

#define TOC_EBOOT_VERSION 0x00020005u
#define TOC_OS_IMAGE_VERSION 1u
#define IMAGE_TYPE_EBOOT 1u
#define IMAGE_TYPE_OS 8u
#define IMAGE_STRING_LEN 260
#define SERIAL_NUMBER_LEN 16
#define MAC_ADDRESS_LEN 6

// Boot configuration, owned by the boot loader; the shell dumps a few fields,
// keeps the MAC address and serial number and carries everything else over.
struct BOOT_CFG {
  DWORD dwHead;                          // 0x00 (0x07020317 by default)
  DWORD ConfigFlags;                     // 0x04
  DWORD dwReserved08[4];                 // 0x08
  DWORD dwBootDelay;                     // 0x18
  DWORD dwReserved1C;                    // 0x1C
  BYTE MacAddress[MAC_ADDRESS_LEN];      // 0x20
  BYTE bReserved26[6];                   // 0x26
  BYTE SerialNumber[SERIAL_NUMBER_LEN];  // 0x2C: bytes 6 to 15 hold the ten digit values
  BYTE bReserved3C[16];                  // 0x3C
  DWORD dwBootLoaderWords[4];            // 0x4C: the boot loader's; 1, 0, 1, 1 by default
  BYTE bReserved5C[148];                 // 0x5C
};

struct IMAGE_DESCRIPTOR {
  DWORD dwVersion;                // 0x000
  DWORD dwSignature;              // 0x004
  BYTE String[IMAGE_STRING_LEN];  // 0x008: zero-terminated file name
  DWORD dwImageType;              // 0x10C
  DWORD dwTtlSectors;             // 0x110
  DWORD dwLoadAddress;            // 0x114
  DWORD dwJumpAddress;            // 0x118
  BYTE bReserved11C[112];         // 0x11C
  DWORD dwStoreOffset;            // 0x18C
};

// The part of a fifth descriptor slot that fits inside the record.
#define TOC_TAIL_STRING_LEN 196
struct IMAGE_DESCRIPTOR_HEAD {
  DWORD dwVersion;
  DWORD dwSignature;
  BYTE String[TOC_TAIL_STRING_LEN];
};

struct TOC {
  DWORD dwSignature;                         // 0x000
  BOOT_CFG BootCfg;                          // 0x004
  IMAGE_DESCRIPTOR id[MAX_TOC_DESCRIPTORS];  // 0x0F4, 0x284, 0x414, 0x5A4
  IMAGE_DESCRIPTOR_HEAD idTail;              // 0x734: ID[4] up to the end of the record
};

static_assert(sizeof(BOOT_CFG) == 240, "BOOT_CFG size");
static_assert(offsetof(BOOT_CFG, dwHead) == 0x00 && offsetof(BOOT_CFG, ConfigFlags) == 0x04 &&
                  offsetof(BOOT_CFG, dwReserved08) == 0x08 && offsetof(BOOT_CFG, dwBootDelay) == 0x18 &&
                  offsetof(BOOT_CFG, dwReserved1C) == 0x1C && offsetof(BOOT_CFG, MacAddress) == 0x20 &&
                  offsetof(BOOT_CFG, bReserved26) == 0x26 && offsetof(BOOT_CFG, SerialNumber) == 0x2C &&
                  offsetof(BOOT_CFG, bReserved3C) == 0x3C && offsetof(BOOT_CFG, dwBootLoaderWords) == 0x4C &&
                  offsetof(BOOT_CFG, bReserved5C) == 0x5C,
              "BOOT_CFG layout");
static_assert(sizeof(IMAGE_DESCRIPTOR) == 400, "IMAGE_DESCRIPTOR size");
static_assert(offsetof(IMAGE_DESCRIPTOR, dwVersion) == 0x000 && offsetof(IMAGE_DESCRIPTOR, dwSignature) == 0x004 &&
                  offsetof(IMAGE_DESCRIPTOR, String) == 0x008 && offsetof(IMAGE_DESCRIPTOR, dwImageType) == 0x10C &&
                  offsetof(IMAGE_DESCRIPTOR, dwTtlSectors) == 0x110 &&
                  offsetof(IMAGE_DESCRIPTOR, dwLoadAddress) == 0x114 &&
                  offsetof(IMAGE_DESCRIPTOR, dwJumpAddress) == 0x118 &&
                  offsetof(IMAGE_DESCRIPTOR, bReserved11C) == 0x11C &&
                  offsetof(IMAGE_DESCRIPTOR, dwStoreOffset) == 0x18C,
              "IMAGE_DESCRIPTOR layout");
static_assert(sizeof(IMAGE_DESCRIPTOR_HEAD) == 204, "IMAGE_DESCRIPTOR_HEAD size");
static_assert(sizeof(TOC) == TOC_SIZE, "the TOC is exactly one sector");
static_assert(offsetof(TOC, dwSignature) == 0x000 && offsetof(TOC, BootCfg) == 0x004 && offsetof(TOC, id[0]) == 0x0F4 &&
                  offsetof(TOC, id[1]) == 0x284 && offsetof(TOC, id[2]) == 0x414 && offsetof(TOC, id[3]) == 0x5A4 &&
                  offsetof(TOC, idTail) == 0x734,
              "TOC layout");

extern TOC g_TOC;
extern BOOT_CFG* g_pBootCfg;
extern DWORD g_ImageType;

BOOL TOC_Read(HANDLE hDsk);
BOOL TOC_Write(HANDLE hDsk);
BOOL TOC_Init(void);
void BootConfigInit(void);
// TOC_Read; when it fails, logs lpszReadFailMessage and builds the default TOC.
BOOL TOC_Load(HANDLE hDsk, LPCWSTR lpszReadFailMessage);
BOOL IsValidImageSignature(const IMAGE_DESCRIPTOR* pDescriptor);
void TOC_Print(void);
