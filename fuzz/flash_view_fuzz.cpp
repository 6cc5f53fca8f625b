// vornsim's TOC reader and block map over fuzzed flash contents: the decoder
// and the renderer must stay inside the image whatever it holds. The input
// is the TOC sector (and the start of block 0); after fuzz::kPartSeparator a
// whole chip (fuzz::ChipImage: any sector of any block, bad and reserved
// blocks) for the block map, the boot chain and the OS image read back. The
// chip's picture (vornsim map --svg) carries the TOC's names: only printable
// ASCII may reach it.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "device_config.h"
#include "flash_view.h"
#include "fuzz_support.h"
#include "pictures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
  const auto parts = fuzz::SplitParts(input, inputSize, 2);
  if (!parts[1].empty()) {
    device::DeviceConfig config;
    const std::vector<uint8_t> chip = fuzz::ChipImage(parts[1], config);
    auto kinds = flashview::ClassifyBlocks(chip, config.nandBlocks, config.nandBadBlocks, config.nandReservedBlocks);
    if (kinds.size() != config.nandBlocks) __builtin_trap();
    flashview::RenderMap(kinds, inputSize & 1);
    flashview::BootChainBreak(chip, config.nandBlocks,
                              {(inputSize & 2) != 0, (inputSize & 4) != 0, (inputSize & 8) != 0});
    // The OS image as the boot loader loads it, by whatever the TOC says.
    std::string whyNot;
    auto loaded =
        flashview::ReadOsImage(chip, config.nandBlocks, config.nandBadBlocks, config.nandReservedBlocks, whyNot);
    if (loaded && loaded->bytes.size() > chip.size()) __builtin_trap();
  }
  const uint8_t* data = parts[0].data();
  const size_t size = parts[0].size();
  constexpr size_t kRecord = 2056, kBlock = kRecord * 64;
  constexpr uint32_t kBlocks = 8;

  std::string why;
  auto toc = flashview::DecodeToc({data, size}, why);
  if (toc) flashview::FormatToc(*toc);

  // The input as the TOC sector (and, beyond it, the start of the next blocks).
  static std::vector<uint8_t> image(kBlocks * kBlock);
  std::memset(image.data(), 0xFF, image.size());
  std::memcpy(&image[5 * kBlock], data, std::min(size, image.size() - 5 * kBlock));
  toc = flashview::DecodeToc({&image[5 * kBlock], kRecord}, why);
  if (toc) flashview::FormatToc(*toc);
  if (size > 0) image[data[0] % image.size()] = 0x00;
  auto kinds = flashview::ClassifyBlocks(image, kBlocks, {1, 200}, {2, 9});
  if (kinds.size() != kBlocks) __builtin_trap();
  flashview::RenderMap(kinds, size & 1);
  for (char ch : pictures::ChipSvg(kinds, toc)) {
    if (ch != '\n' && (ch < 0x20 || ch >= 0x7F)) __builtin_trap();
  }

  // The boot chain over the same image, with the input also as block 0.
  const std::array<bool, 3> interrupted = {size > 0 && (data[0] & 2), size > 0 && (data[0] & 4),
                                           size > 0 && (data[0] & 8)};
  flashview::BootChainBreak(image, kBlocks, interrupted);
  std::memcpy(image.data(), data, std::min(size, kBlock));
  flashview::BootChainBreak(image, kBlocks, interrupted);
  flashview::BootChainBreak({image.data(), kBlock / 2}, kBlocks, interrupted);  // an image cut short
  flashview::ReadOsImage(image, kBlocks, {1, 200}, {2, 9}, why);
  flashview::ReadOsImage({image.data(), kBlock / 2}, kBlocks, {}, {}, why);
  return 0;
}
