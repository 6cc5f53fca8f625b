// Reads back the PNG files rsvg-convert makes (8-bit RGB or RGBA, not
// interlaced), for the tests that probe a picture's colours.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pictures {

struct Png {
  int width = 0;
  int height = 0;
  int channels = 0;             // 3 or 4
  std::vector<uint8_t> pixels;  // rows top to bottom, unfiltered

  // "#rrggbb" of the pixel at (x, y).
  std::string Colour(int x, int y) const;
};

// False with the reason for anything else than such a file.
bool ReadPng(const std::string& file, Png& png, std::string& error);

// The same over the file's bytes; `name` heads the reason.
bool DecodePng(const std::vector<uint8_t>& data, const std::string& name, Png& png, std::string& error);

}  // namespace pictures
