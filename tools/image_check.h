// Whether the flash holds an OS image's bytes at their addresses: the image
// file read with the device's own BIN reader (ReadBinImage, in this process,
// its trace naming every record), the flash read as the boot loader loads it
// (the TOC's OS descriptor), and every record's bytes compared at their
// address. The device writes its image buffer from IMAGE_BASE on, so an image
// whose start lies elsewhere is written, but not as its records say.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace imagecheck {

struct BinRecord {
  uint32_t address = 0, length = 0;
};

// What the device's reader made of a file.
struct ReadImage {
  bool signatureOk = false;  // CheckImageSignature
  bool read = false;         // ReadBinImage
  std::string refusal;       // the device's first error line when either failed
  uint32_t start = 0, length = 0, launch = 0;
  std::vector<BinRecord> records;
  std::string company, product, version, language;  // the trailer, as the device traced it
  std::unique_ptr<uint8_t[]> buffer;                // the image buffer (IMAGE_BUFFER_SIZE bytes)
};

// Reads `file` with CheckImageSignature and ReadBinImage. The platform's file
// system root is set to a scratch folder for the call and cleared after it,
// so call it where nothing else in the process uses the platform.
bool ReadWithDeviceReader(const std::filesystem::path& file, ReadImage& image, std::string& error);

struct FlashVerdict {
  bool holdsImage = false;
  std::string detail;  // why not, or what was compared
};

// The flash of the device in `deviceDir` against the records of `image`.
FlashVerdict CheckFlash(const std::filesystem::path& deviceDir, const ReadImage& image);

}  // namespace imagecheck
