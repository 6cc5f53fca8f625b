// nand.img as the shell reads it through the real driver: a hostile chip
// (fuzz::StartChip: any TOC, block status, bad-block marks, failing
// requests) under the TOC reader and dump, a walk over every block's status
// and first sector, the OS image writer and the serial number step. Parts:
//   0  the chip
//   1  the image bytes that WriteNK copies (a buffer of exactly their size)
//   2  the part of a system information file name after "V8ALTO_"
// Nothing may be read or written outside a buffer or the chip; every heap
// block and the driver handle are released.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ceplatform.h"
#include "fuzz_support.h"
#include "host/host_platform.h"
#include "nand_chip.h"
#include "osupdate.h"
#include "toc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::SplitParts(data, size, 3);
  const auto& root = fuzz::ScratchDir("nand-image");
  fuzz::EmptyDir(root);
  const auto fs = root / "fs";
  std::filesystem::create_directories(fs / "NAND");
  fuzz::FreshPlatform(fs);
  if (!parts[2].empty()) {
    std::string name = "V8ALTO_";
    for (uint8_t c : parts[2].first(std::min<size_t>(parts[2].size(), 64)))
      if (c != 0 && c != '/') name += static_cast<char>(c);
    fuzz::WriteFile(fs / "NAND" / name, std::string_view());
  }
  const auto chip = fuzz::StartChip(root, parts[0]);
  const size_t blocks = host::LiveLocalBlocks();

  HANDLE dsk = CreateFileW(TEXT("DSK1:"), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (dsk == INVALID_HANDLE_VALUE) std::abort();
  std::memset(&g_TOC, 0, sizeof g_TOC);
  g_pBootCfg = nullptr;
  TOC_Load(dsk, TEXT("TOC_Read fail\r\n"));
  TOC_Print();
  std::vector<BYTE> sector(SECTOR_SIZE);
  for (DWORD block = 0; block <= chip->Blocks(); ++block) {  // one past the end: refused
    DWORD status = 0;
    SectorInfo info;
    NandGetBlockStatus(dsk, block, &status);
    NandReadPage(dsk, BLOCK_TO_SECTOR(block), sector.data(), &info);
  }
  std::vector<BYTE> image(parts[1].begin(), parts[1].end());
  std::vector<SectorInfo> infos(SECTORS_PER_BLOCK);
  if (!image.empty())
    WriteNK(dsk, image.data(), infos.data(), IMAGE_BASE, static_cast<DWORD>(image.size()), IMAGE_BASE);
  CloseHandle(dsk);

  CheckSystemInfo();
  if (host::LiveLocalBlocks() != blocks) std::abort();
  if (chip->CurrentSector() >= chip->Blocks() * SECTORS_PER_BLOCK) std::abort();
  host::ResetPlatform();
  return 0;
}
