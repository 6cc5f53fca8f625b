// The whole OS update, UpdateSystemImage, fed from the update folder and a
// hostile chip: a BIN image, a boot loader file and its side file, and the
// chip behind DSK1: (through the real driver). The input's parts, cut at
// fuzz::kPartSeparator:
//   0  settings: byte bit 0 packs part 1 as raw bytes into a BIN image (the
//      project's own encoder, so the checksums hold and WriteNK is reached),
//      bit 1 makes the side file from the boot loader file (the CRC holds and
//      WriteEBootImage is reached), bit 2 leaves the boot loader out; then
//      the packing's start offset, launch offset and record size
//   1  the BIN image (or the raw bytes to pack)
//   2  the boot loader file
//   3  its ".crc" side file (when not made)
//   4  the chip (fuzz::StartChip)
//   5  the copy of sector 0 of the first OS block that an interrupted
//      WriteNK keeps in the NAND file system, a header naming its block
//      and the sector record (none when empty)
// Nothing may be read or written outside a buffer; every heap block and
// handle is released, and the image file is closed again.
#include <cstdlib>
#include <string>

#include "ceplatform.h"
#include "fuzz_support.h"
#include "host/host_platform.h"
#include "osupdate.h"
#include "vorn_build_settings.h"
#include "vornpack_format.h"

namespace {

std::string Packed(fuzz::Bytes raw, fuzz::Input& settings) {
  vornpack::OsImageOptions options;
  options.start = vornpack::kImageBase + (settings.Le32() % 0x40000);
  options.launch = options.start + (settings.Le16() % 0x1000);
  options.recordSize = 1 + settings.Le16() % 0x4000;
  options.trailer = {EXPECTED_COMPANY_TAG, EXPECTED_PRODUCT_CODE, "150401", "ENG"};
  if (!vornpack::CheckOsImage(raw.size(), options).empty()) return {};
  return vornpack::MakeOsImage(fuzz::AsText(raw), options);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::SplitParts(data, size, 6);
  fuzz::Input settings(parts[0]);
  const uint8_t flags = settings.Byte();

  const auto& root = fuzz::ScratchDir("os-update");
  fuzz::EmptyDir(root);
  const auto fs = root / "fs";
  const auto folder = fs / "flashdisk" / "Q7M3R-Update";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(fs / "windows");
  fuzz::FreshPlatform(fs);
  host::UseVirtualClock(SYSTEMTIME{2026, 12, 1, 21, 3, 0, 0, 0});

  if (flags & 1)
    fuzz::WriteFile(folder / "Q7nk_150401.bin", Packed(parts[1], settings));
  else
    fuzz::WriteFile(folder / "Q7nk_150401.bin", parts[1]);
  if (!(flags & 4)) {
    fuzz::WriteFile(folder / "Q7boot_150401.nb0", parts[2]);
    if (flags & 2)
      fuzz::WriteFile(folder / "Q7boot_150401.nb0.crc",
                      vornpack::CrcSideFile(vornpack::BootLoaderCheckValue(fuzz::AsText(parts[2]))));
    else
      fuzz::WriteFile(folder / "Q7boot_150401.nb0.crc", parts[3]);
  }
  fuzz::StartChip(root, parts[4]);
  std::filesystem::create_directories(fs / "NAND");
  if (!parts[5].empty()) fuzz::WriteFile(fs / "NAND" / "NKSector0.sav", parts[5]);

  const size_t blocks = host::LiveLocalBlocks();
  UpdateSystemImage(1);
  if (host::LiveLocalBlocks() != blocks) std::abort();
  // The image file is closed on every path: an open without sharing succeeds.
  HANDLE file = CreateFileW(TEXT("\\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin"), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION) std::abort();
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  host::ResetPlatform();
  return 0;
}
