// The NAND driver's request decoding: fuzzed sequences of requests with any
// code, sizes, buffers and values, on a fresh chip per input that starts as
// hostile as fuzz::ChipImage makes it (written sectors, bad and reserved
// blocks, failing requests). The input: a setup byte (bit 3: the power is
// cut after request 1 + the next byte % 64, and the chip is mapped again
// from what it wrote), the requests; after fuzz::kPartSeparator the chip.
// The driver must never touch memory outside the buffers it is given or the
// chip.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "device_runtime.h"
#include "fuzz_support.h"
#include "host/host_platform.h"
#include "nand_chip.h"
#include "nand_flash.h"
#include "vorn_build_settings.h"

namespace {

std::filesystem::path Root() {
  static std::filesystem::path root = [] {
    static char dir[] = "/tmp/vorn-nand-fuzz-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return std::filesystem::path(dir);
  }();
  return root;
}

const DWORD kCodes[] = {device::nand::kSetSectorAddr, device::nand::kReadSector,     device::nand::kWriteSector,
                        device::nand::kEraseBlock,    device::nand::kGetBlockStatus, device::nand::kGetEbootUpdate,
                        device::nand::kSetEbootFlag,  device::nand::kSetNkFlag,      device::nand::kSetTocFlag};

struct Reader {
  const uint8_t* data;
  size_t size;
  uint8_t Byte() {
    if (!size) return 0;
    size--;
    return *data++;
  }
  uint32_t Word(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++) v |= uint32_t{Byte()} << (8 * i);
    return v;
  }
};

}  // namespace

struct PowerCut {};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A power cut ends the run, not the process: the chip is mapped again from
  // nand.img, as at the next boot, and the requests go on.
  device::SetPowerLossHook([](const std::string&) { throw PowerCut{}; });
  host::SetJournalSink([](const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::SplitParts(data, size, 2);
  Reader in{parts[0].data(), parts[0].size()};
  device::DeviceConfig config;
  fuzz::WriteFile(Root() / "nand.img", fuzz::Bytes(fuzz::ChipImage(parts[1], config)));
  const uint8_t setup = in.Byte();
  if (setup & 8) config.nandPowerCutAfter = 1 + in.Byte() % 64u;
  std::string error;
  auto chip = device::NandChip::Open(Root() / "nand.img", config, error);
  if (!chip) std::abort();
  const uint32_t sectors = chip->Blocks() * 64;

  for (int n = 0; n < 64 && in.size; n++) {
    const uint8_t op = in.Byte();
    DWORD code = (op & 0x0F) < 9 ? kCodes[op & 0x0F] : device::nand::IoctlCode(in.Word(2));
    // Mostly the right sizes, sometimes any size.
    DWORD inSize = in.Word(2) % 2100, outSize = in.Word(2) % 2100;
    if (op & 0x10) {
      inSize = code == device::nand::kWriteSector ? 2056 : (code == device::nand::kReadSector ? 0 : 4);
      outSize = code == device::nand::kReadSector ? 2056 : 0;
      if (code == device::nand::kGetBlockStatus || code == device::nand::kGetEbootUpdate) outSize = 4;
      if (code == device::nand::kGetEbootUpdate) inSize = 0;
    }
    std::vector<uint8_t> input(inSize), output(outSize);
    for (auto& b : input) b = in.Byte();
    if (inSize >= 4 && (op & 0x20)) {
      // A small number, so that addresses land on the chip, or the key for a flag.
      uint32_t value = (op & 0x40) ? DRIVER_FLAG_KEY : in.Word(2) % (sectors + 2);
      std::memcpy(input.data(), &value, 4);
    }
    // Now and then a size without its buffer, which the driver must refuse.
    const void* inPtr = (op & 0x80) ? nullptr : input.data();
    void* outPtr = (op & 0x80) ? nullptr : output.data();
    DWORD returned = 0;
    try {
      chip->Request(code, inPtr, inSize, outPtr, outSize, &returned);
    } catch (const PowerCut&) {
      chip.reset();
      config.nandPowerCutAfter.reset();
      chip = device::NandChip::Open(Root() / "nand.img", config, error);
      if (!chip) std::abort();
      continue;
    }
    if (returned > outSize) std::abort();
  }
  if (chip->CurrentSector() >= sectors) std::abort();
  return 0;
}
