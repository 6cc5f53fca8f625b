// vornsim's readers of a device's flash: `vornsim toc` and `vornsim map`
// over a hostile nand.img (fuzz::MakeChipImage) with the device.conf that
// describes it, sometimes an image of the wrong size. Parts:
//   0  the chip
//   1  a byte: bytes cut from the end of the image (0: none), and whether
//      the settings name the chip's bad and reserved blocks
// Both commands must only read inside the image and answer 0 or 2.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "device_config.h"
#include "fuzz_support.h"
#include "vornsim_commands.h"

namespace {

std::string List(const std::vector<uint32_t>& blocks) {
  std::string text;
  for (uint32_t b : blocks) text += (text.empty() ? "" : ",") + std::to_string(b);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The commands print their views; the fuzzer's own output is on stderr.
  int null = ::open("/dev/null", O_WRONLY);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) std::abort();
  ::close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::SplitParts(data, size, 2);
  const auto& root = fuzz::ScratchDir("vornsim-image");
  fuzz::EmptyDir(root);
  const device::DeviceConfig chip = fuzz::MakeChipImage(root, parts[0]);
  fuzz::Input in(parts[1]);
  const uint8_t cut = in.Byte();
  std::string conf = "nand.blocks = " + std::to_string(chip.nandBlocks) + "\n";
  if (in.Bit()) {
    conf += "nand.bad_blocks = " + List(chip.nandBadBlocks) + "\n";
    conf += "nand.reserved_blocks = " + List(chip.nandReservedBlocks) + "\n";
  }
  fuzz::WriteFile(root / "device.conf", conf);
  if (cut) {
    std::error_code ec;
    std::filesystem::resize_file(root / "nand.img", std::filesystem::file_size(root / "nand.img") - cut, ec);
  }
  std::string dir = root.string();
  for (const char* command : {"toc", "map"}) {
    std::string name = command;
    char* argv[] = {name.data(), dir.data(), nullptr};
    const int code = name == "toc" ? VornsimToc(2, argv) : VornsimMap(2, argv);
    if (code != 0 && code != 2) std::abort();
  }
  return 0;
}
