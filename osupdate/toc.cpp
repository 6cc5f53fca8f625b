// The table of contents: reading and validating it, writing it with a
// read-back check, and building the default one.
#include "toc.h"

#include <cstring>

// TOC_Read loads flash straight into this copy, so after a failed read it may hold rejected bytes
// until TOC_Init replaces them.
TOC g_TOC;
// Points into g_TOC, not at separate storage. It stays NULL until TOC_Read succeeds or
// BootConfigInit runs, and a failed read leaves it as it was.
BOOT_CFG* g_pBootCfg = NULL;
// A successful TOC_Read copies this from the OS slot. TOC_Init does not update it.
DWORD g_ImageType = 0;

// The spare record of the TOC sector; flags bit 0 written as 0 marks it in use.
static const SectorInfo kTocSectorInfo = {0xFFFFFFFF, 0xFE, 0xFF, 0xFFFF};

// Only the signature is examined, not the slot it sits in, so an EBOT signature in the OS slot
// also passes. An empty slot with signature 0 is refused.
BOOL IsValidImageSignature(const IMAGE_DESCRIPTOR* pDescriptor) {
  if (pDescriptor == NULL) return FALSE;
  switch (pDescriptor->dwSignature) {
    case IMAGE_EBOOT_SIG:
    case IMAGE_CFSH_SIG:
    case IMAGE_MXIP_SIG: return TRUE;
    default: return FALSE;
  }
}

// Both globals are set after the last check, so a FALSE result leaves them unchanged even though
// g_TOC itself may have been overwritten.
BOOL TOC_Read(HANDLE hDsk) {
  SectorInfo si;

  NKDbgPrintfW(TEXT("TOC_Read: %d \r\n"), TOC_BLOCK);
  // The page can go directly into g_TOC because toc.h asserts that the struct is exactly one
  // sector long.
  if (!NandReadPage(hDsk, TOC_SECTOR, (LPBYTE)&g_TOC, &si)) {
    NKDbgPrintfW(TEXT("TOC_Read ERROR: Unable to read TOC\r\n"));
    return FALSE;
  }
  if (g_TOC.dwSignature != TOC_SIGNATURE) {
    NKDbgPrintfW(TEXT("TOC_Read ERROR: INVALID_TOC Signature: 0x%x\r\n"), g_TOC.dwSignature);
    return FALSE;
  }
  // A cleared bit 0 means in use: 0xFE passes, while 0xFF and 0x11 are refused. The other spare
  // fields are logged but not judged.
  if (si.flags & 1) {
    NKDbgPrintfW(TEXT("TOC_Read ERROR: SectorInfo verify failed: %x %x %x %x\r\n"), si.tag, si.flags, si.badMark,
                 si.spare);
    return FALSE;
  }
  // Even an otherwise good record is refused here. Through TOC_Load that leads to a full rebuild,
  // which also drops the stored MAC address and serial number.
  if (g_TOC.id[EBOOT_IMAGE_INDEX].dwVersion != TOC_EBOOT_VERSION) {
    NKDbgPrintfW(TEXT("TOC_Read WARN: Eboot version mismatch: TOC->dwVersion: 0x%x , Expected: 0x%x\r\n"),
                 g_TOC.id[EBOOT_IMAGE_INDEX].dwVersion, TOC_EBOOT_VERSION);
    NKDbgPrintfW(TEXT("Invalidating TOC for re-initializing.\r\n"));
    return FALSE;
  }
  g_pBootCfg = &g_TOC.BootCfg;
  g_ImageType = g_TOC.id[OS_IMAGE_INDEX].dwImageType;
  NKDbgPrintfW(TEXT(" [VornShell] g_ImageType: 0x%x \r\n"), g_ImageType);
  NKDbgPrintfW(TEXT(" - TOC_Read \r\n"));
  return TRUE;
}

// Both signatures are checked before the first flash request, so a refused g_TOC leaves the stored
// record intact. Once the erase has succeeded the old record is gone, but g_TOC is not modified on
// any path.
BOOL TOC_Write(HANDLE hDsk) {
  BYTE readBack[TOC_SIZE];
  SectorInfo si;

  NKDbgPrintfW(TEXT("+ TOC_Write\r\n"));
  if (g_TOC.dwSignature != TOC_SIGNATURE) {
    NKDbgPrintfW(TEXT("TOC_Write ERROR: INVALID_TOC Signature: 0x%x\r\n"), g_TOC.dwSignature);
    return FALSE;
  }
  if (!IsValidImageSignature(&g_TOC.id[OS_IMAGE_INDEX])) {
    NKDbgPrintfW(TEXT("TOC_Write ERROR: INVALID_IMAGE[%u] Signature: 0x%x\r\n"), OS_IMAGE_INDEX,
                 g_TOC.id[OS_IMAGE_INDEX].dwSignature);
    return FALSE;
  }

  // The flag must be on before the erase, which the driver otherwise refuses. The result is not
  // examined here; a refused flag shows up as a failed erase.
  SetTocFlag(hDsk, TRUE);
  // The erase covers the whole of block 5, but only the TOC sector is written again.
  if (!NandEraseBlock(hDsk, TOC_BLOCK)) {
    NKDbgPrintfW(TEXT("TOC_Write ERROR: EraseBlock[%d] \r\n"), TOC_BLOCK);
    goto fail;
  }
  if (!NandWritePage(hDsk, TOC_SECTOR, (const BYTE*)&g_TOC, &kTocSectorInfo)) {
    NKDbgPrintfW(TEXT("TOC_Write ERROR: Unable to save TOC\r\n"));
    goto fail;
  }
  if (!NandReadPage(hDsk, TOC_SECTOR, readBack, &si)) {
    NKDbgPrintfW(TEXT("TOC_Write ERROR: Unable to read/verify TOC\r\n"));
    goto fail;
  }
  if (memcmp(readBack, &g_TOC, TOC_SIZE) != 0) {
    NKDbgPrintfW(TEXT("TOC_Write ERROR: TOC verify failed\r\n"));
    goto fail;
  }
  // This is stricter than TOC_Read: all the spare bytes must match, not just bit 0 of the flags.
  if (memcmp(&si, &kTocSectorInfo, sizeof(si)) != 0) {
    NKDbgPrintfW(TEXT("TOC_Write ERROR: SectorInfo verify failed: %x %x %x %x\r\n"), kTocSectorInfo.tag,
                 kTocSectorInfo.flags, kTocSectorInfo.badMark, kTocSectorInfo.spare);
    goto fail;
  }
  SetTocFlag(hDsk, FALSE);
  NKDbgPrintfW(TEXT("- TOC_Write\r\n"));
  return TRUE;

fail:
  // Every failure after the flag was raised comes through here, so the flag is cleared on these
  // paths as well as on success.
  SetTocFlag(hDsk, FALSE);
  NKDbgPrintfW(TEXT("- TOC_Write fail \r\n"));
  return FALSE;
}

// Resets only the BootCfg part of g_TOC; the signature and descriptors are left alone. Clearing
// first is what zeroes the MAC address, the serial number, the reserved bytes and
// dwBootLoaderWords[1].
void BootConfigInit(void) {
  NKDbgPrintfW(TEXT("+BootConfigInit\r\n"));
  g_pBootCfg = &g_TOC.BootCfg;
  memset(g_pBootCfg, 0, sizeof(BOOT_CFG));
  g_pBootCfg->dwHead = 0x07020317;
  g_pBootCfg->ConfigFlags = 0x00002020;
  g_pBootCfg->dwBootDelay = 5;
  g_pBootCfg->dwBootLoaderWords[0] = 1;
  g_pBootCfg->dwBootLoaderWords[2] = 1;
  g_pBootCfg->dwBootLoaderWords[3] = 1;
  NKDbgPrintfW(TEXT("-BootConfigInit\r\n"));
}

// Unlisted bytes, such as the reserved area and the rest of String, keep their old contents, so
// TOC_Init clears the record first. The name and its terminator must fit in IMAGE_STRING_LEN
// bytes; "eboot.bin" takes 10.
static void SetDescriptor(IMAGE_DESCRIPTOR* pId, DWORD dwVersion, DWORD dwSignature, const char* pszName,
                          DWORD dwImageType, DWORD dwTtlSectors, DWORD dwAddress, DWORD dwStoreOffset) {
  pId->dwVersion = dwVersion;
  pId->dwSignature = dwSignature;
  memcpy(pId->String, pszName, strlen(pszName) + 1);
  pId->dwImageType = dwImageType;
  pId->dwTtlSectors = dwTtlSectors;
  pId->dwLoadAddress = dwAddress;
  pId->dwJumpAddress = dwAddress;
  pId->dwStoreOffset = dwStoreOffset;
}

// Works in memory only; flash changes when TOC_Write is called. Slots 1 and 2 and the tail stay
// zero.
BOOL TOC_Init(void) {
  memset(&g_TOC, 0, sizeof(g_TOC));
  g_pBootCfg = &g_TOC.BootCfg;
  BootConfigInit();
  g_TOC.dwSignature = TOC_SIGNATURE;
  SetDescriptor(&g_TOC.id[EBOOT_IMAGE_INDEX], TOC_EBOOT_VERSION, IMAGE_EBOOT_SIG, "eboot.bin", IMAGE_TYPE_EBOOT, 0x100,
                0x87700000, 1);
  SetDescriptor(&g_TOC.id[OS_IMAGE_INDEX], TOC_OS_IMAGE_VERSION, IMAGE_CFSH_SIG, "nk.bin", IMAGE_TYPE_OS, 0x6000,
                0x80020000, 0);
  TOC_Print();
  return TRUE;
}

// The result is TRUE on both paths, so it does not tell the caller whether the TOC came from flash
// or from the defaults.
BOOL TOC_Load(HANDLE hDsk, LPCWSTR lpszReadFailMessage) {
  if (!TOC_Read(hDsk)) {
    NKDbgPrintfW(lpszReadFailMessage);
    TOC_Init();
  }
  return TRUE;
}

// Prints one descriptor slot. The name is copied into a terminated buffer
// first: a TOC read from flash need not terminate it.
static void PrintDescriptor(DWORD dwIndex, DWORD dwVersion, DWORD dwSignature, const BYTE* pString, DWORD cbString,
                            const IMAGE_DESCRIPTOR* pWhole) {
  // cbString must not exceed IMAGE_STRING_LEN. The callers pass 260 and 196, and the extra byte
  // leaves room for the terminator.
  char szName[IMAGE_STRING_LEN + 1];
  memcpy(szName, pString, cbString);
  szName[cbString] = '\0';

  NKDbgPrintfW(TEXT("ID[%u]\r\n"), dwIndex);
  NKDbgPrintfW(TEXT("{\r\n"));
  NKDbgPrintfW(TEXT("  dwVersion: 0x%X\r\n"), dwVersion);
  NKDbgPrintfW(TEXT("  dwSignature: 0x%X\r\n"), dwSignature);
  NKDbgPrintfW(TEXT("  String: %S\r\n"), szName);
  // The slot that only starts inside the record shows 0 for the fields beyond it.
  NKDbgPrintfW(TEXT("  dwImageType: 0x%X\r\n"), pWhole ? pWhole->dwImageType : 0);
  NKDbgPrintfW(TEXT("  dwTtlSectors: 0x%X\r\n"), pWhole ? pWhole->dwTtlSectors : 0);
  NKDbgPrintfW(TEXT("  dwLoadAddress: 0x%X\r\n"), pWhole ? pWhole->dwLoadAddress : 0);
  NKDbgPrintfW(TEXT("  dwJumpAddress: 0x%X\r\n"), pWhole ? pWhole->dwJumpAddress : 0);
  NKDbgPrintfW(TEXT("  dwStoreOffset: 0x%X\r\n"), pWhole ? pWhole->dwStoreOffset : 0);
  NKDbgPrintfW(TEXT("}\r\n"));
}

void TOC_Print(void) {
  const BYTE* mac = g_TOC.BootCfg.MacAddress;

  NKDbgPrintfW(TEXT("TOC {\r\n"));
  NKDbgPrintfW(TEXT("dwSignature: 0x%x\r\n"), g_TOC.dwSignature);
  NKDbgPrintfW(TEXT("BootCfg\r\n"));
  NKDbgPrintfW(TEXT("{\r\n"));
  NKDbgPrintfW(TEXT("  ConfigFlags: 0x%x\r\n"), g_TOC.BootCfg.ConfigFlags);
  NKDbgPrintfW(TEXT("  dwBootDelay: 0x%x\r\n"), g_TOC.BootCfg.dwBootDelay);
  NKDbgPrintfW(TEXT("  MAC Address: %B:%B:%B:%B:%B:%B\r\n"), mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  NKDbgPrintfW(TEXT("}\r\n"));
  for (DWORD i = 0; i < MAX_TOC_DESCRIPTORS; i++) {
    const IMAGE_DESCRIPTOR* pId = &g_TOC.id[i];
    PrintDescriptor(i, pId->dwVersion, pId->dwSignature, pId->String, IMAGE_STRING_LEN, pId);
  }
  // The tail starts at 0x734, or 1844, leaving 2048 - 1844 = 204 bytes: two DWORDs and 196 name
  // bytes. Passing NULL keeps the printer from reading past the record.
  PrintDescriptor(MAX_TOC_DESCRIPTORS, g_TOC.idTail.dwVersion, g_TOC.idTail.dwSignature, g_TOC.idTail.String,
                  TOC_TAIL_STRING_LEN, NULL);
}
