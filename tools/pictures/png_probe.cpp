/*
 * Decodes a PNG held in memory to plain rows of pixels and tells the colour at a point. ReadPng
 * loads the file and passes it to DecodePng, which walks the chunks, joins the compressed parts,
 * inflates them in one call and undoes the row filters from the top down. Colour relies on the
 * size, channels and pixels a successful decode leaves.
 */
#include "png_probe.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace pictures {
namespace {

// PNG integers are big-endian; widening first keeps a high byte of 0x80 or more out of the sign
// bit of int.
uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Picks the neighbour nearest to a + b - c, ties going to a, then b: for 10, 20, 10 the estimate
// is 20, so b.
int Paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace

// Alpha is ignored. "outside" can never equal a "#rrggbb" value.
std::string Png::Colour(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return "outside";
  const uint8_t* p = &pixels[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                             static_cast<size_t>(channels)];
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", p[0], p[1], p[2]);
  return buf;
}

// A file that can't be opened gives no bytes and is reported as not a PNG.
bool ReadPng(const std::string& file, Png& png, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return DecodePng(data, file, png, error);
}

bool DecodePng(const std::vector<uint8_t>& data, const std::string& file, Png& png, std::string& error) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (data.size() < 8 || std::memcmp(data.data(), kSignature, 8) != 0) {
    error = file + ": not a PNG file";
    return false;
  }
  std::vector<uint8_t> compressed;
  for (size_t at = 8; at + 12 <= data.size();) {
    const uint32_t length = Be32(&data[at]);
    // A chunk takes 12 bytes besides its body. The loop condition keeps this subtraction from
    // wrapping; a cut-off chunk ends the walk.
    if (length > data.size() - at - 12) break;
    const std::string type(reinterpret_cast<const char*>(&data[at + 4]), 4);
    const uint8_t* body = &data[at + 8];
    if (type == "IHDR" && length >= 13) {
      png.width = static_cast<int>(Be32(body));
      png.height = static_cast<int>(Be32(body + 4));
      if (body[8] != 8 || (body[9] != 2 && body[9] != 6) || body[12] != 0) {
        error = file + ": not 8-bit RGB or RGBA without interlacing";
        return false;
      }
      png.channels = body[9] == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      // The chunks carry one zlib stream in pieces, so it can be inflated only once joined.
      compressed.insert(compressed.end(), body, body + length);
    }
    at += 12 + length;
  }
  if (png.width <= 0 || png.height <= 0 || png.width > 10000 || png.height > 10000) {
    error = file + ": no usable IHDR";
    return false;
  }
  const size_t stride = static_cast<size_t>(png.width) * static_cast<size_t>(png.channels);
  std::vector<uint8_t> raw((stride + 1) * static_cast<size_t>(png.height));
  uLongf rawSize = static_cast<uLongf>(raw.size());
  // Each row has a filter byte in front of its pixels; data that inflates to fewer bytes fails the
  // second test.
  if (uncompress(raw.data(), &rawSize, compressed.data(), static_cast<uLong>(compressed.size())) != Z_OK ||
      rawSize != raw.size()) {
    error = file + ": the image data does not inflate to its size";
    return false;
  }
  png.pixels.assign(stride * static_cast<size_t>(png.height), 0);
  const size_t bpp = static_cast<size_t>(png.channels);
  for (size_t y = 0; y < static_cast<size_t>(png.height); ++y) {
    const uint8_t filter = raw[y * (stride + 1)];
    const uint8_t* src = &raw[y * (stride + 1) + 1];
    uint8_t* row = &png.pixels[y * stride];
    const uint8_t* up = y > 0 ? &png.pixels[(y - 1) * stride] : nullptr;
    for (size_t i = 0; i < stride; ++i) {
      // Neighbours are bytes already unfiltered, one pixel back or one row up; those beyond the
      // edge count as 0.
      const int a = i >= bpp ? row[i - bpp] : 0, b = up ? up[i] : 0, c = up && i >= bpp ? up[i - bpp] : 0;
      int v = src[i];
      switch (filter) {
        case 0: break;
        case 1: v += a; break;
        case 2: v += b; break;
        case 3: v += (a + b) / 2; break;
        case 4: v += Paeth(a, b, c); break;
        default: error = file + ": unknown row filter"; return false;
      }
      // The sum is kept modulo 256: 200 + 100 gives 44.
      row[i] = static_cast<uint8_t>(v);
    }
  }
  return true;
}

}  // namespace pictures
