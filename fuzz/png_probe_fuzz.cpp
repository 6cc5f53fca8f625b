// The pictures tests' PNG reader over any file: it reads chunk lengths,
// sizes and row filters from the file, and must stay inside its buffers
// whatever they say. A file it takes has every pixel it claims.
#include <cstdint>
#include <string>
#include <vector>

#include "png_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
  const std::vector<uint8_t> data(input, input + inputSize);
  pictures::Png png;
  std::string error;
  if (!pictures::DecodePng(data, "fuzz.png", png, error)) return 0;
  const size_t pixels = static_cast<size_t>(png.width) * static_cast<size_t>(png.height);
  if (png.pixels.size() != pixels * static_cast<size_t>(png.channels)) __builtin_trap();
  png.Colour(0, 0);
  png.Colour(png.width - 1, png.height - 1);
  png.Colour(png.width, 0);  // outside
  return 0;
}
