// Any bytes as what the flash and the NAND file system hold for the serial
// number step: the first 2056 bytes are the TOC sector (data and spare), the
// rest is the part of a system information file name after "V8ALTO_". The
// TOC reader, the TOC dump and CheckSystemInfo (which may restore the serial
// number from the name and write the TOC back) must stay inside their
// buffers, and the flash driver must be closed again. The flash is the
// simulated chip over a small nand.img.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "device_config.h"
#include "flash_access.h"
#include "fuzz_support.h"
#include "host/host_platform.h"
#include "nand_chip.h"
#include "nand_flash.h"
#include "osupdate.h"
#include "toc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<BYTE> record(SECTOR_RECORD_SIZE, 0xFF);
  std::memcpy(record.data(), data, size < record.size() ? size : record.size());

  // The dump of whatever a TOC holds, before any check.
  std::memcpy(&g_TOC, record.data(), sizeof g_TOC);
  TOC_Print();

  const auto& root = fuzz::ScratchDir("toc-sysinfo");
  fuzz::EmptyDir(root);
  const auto fs = root / "fs";
  std::filesystem::create_directories(fs / "NAND");
  fuzz::FreshPlatform(fs);

  // The name part: bytes that a host file name can carry, at most 64 of them.
  std::string name = "V8ALTO_";
  for (size_t i = record.size(); i < size && name.size() < 7 + 64; i++)
    if (data[i] != 0 && data[i] != '/') name += static_cast<char>(data[i]);
  if (size > record.size()) std::ofstream(fs / "NAND" / name, std::ios::binary);

  // The smallest chip, erased, with the input's record as the TOC sector.
  device::DeviceConfig config;
  config.nandBlocks = device::kMinNandBlocks;
  std::string error;
  if (!device::CreateNandImage(root, config, true, error)) std::abort();
  {
    std::fstream image(root / "nand.img", std::ios::binary | std::ios::in | std::ios::out);
    image.seekp(static_cast<std::streamoff>(uint64_t{TOC_SECTOR} * SECTOR_RECORD_SIZE));
    image.write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size()));
    if (!image) std::abort();
  }
  if (!device::StartNandFlash(root, config, error)) std::abort();
  std::shared_ptr<device::NandChip> chip = device::RunningNandChip();
  if (!chip) std::abort();

  std::memset(&g_TOC, 0, sizeof g_TOC);
  g_pBootCfg = nullptr;
  CheckSystemInfo();
  host::UnregisterDevice(u"DSK1:");
  // Every open session holds the chip: only this one may be left.
  if (chip.use_count() != 1) std::abort();
  return 0;
}
