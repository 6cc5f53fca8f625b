// vornsim's TOC reader and block map over fuzzed flash contents: the decoder
// and the renderer must stay inside the image whatever it holds.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "flash_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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

  // The boot chain over the same image, with the input also as block 0.
  const std::array<bool, 3> interrupted = {size > 0 && (data[0] & 2), size > 0 && (data[0] & 4),
                                           size > 0 && (data[0] & 8)};
  flashview::BootChainBreak(image, kBlocks, interrupted);
  std::memcpy(image.data(), data, std::min(size, kBlock));
  flashview::BootChainBreak(image, kBlocks, interrupted);
  flashview::BootChainBreak({image.data(), kBlock / 2}, kBlocks, interrupted);  // an image cut short
  return 0;
}
