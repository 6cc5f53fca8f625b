// Reading update files back as the device would see them: the OS image's
// trailer, header and records, the boot loader file and its ".crc" side file.
// A reader of outside input: every length and offset comes from the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornpack_format.h"

namespace vornpack {

// The OS image writer's geometry: the first block of the OS region holds
// 63 sectors of the image, every further block 64.
constexpr uint32_t kFirstNkBlock = 6;
constexpr uint64_t kNkFirstBlockBytes = 0x1F800;
constexpr uint64_t kNkBlockBytes = 0x20000;
// The boot loader blocks: block 0 and the first four good ones of blocks 1-4.
constexpr uint32_t kBootLoaderBlocks = 5;

struct OsImageInfo {
  // The trailer (the last 30 bytes), each field up to its first zero byte.
  bool hasTrailer = false;
  Trailer trailer;
  // The BIN header and records.
  bool hasSignature = false;
  uint32_t imageStart = 0, imageLength = 0;
  uint32_t records = 0;  // data records read, the end record not counted
  bool ended = false;    // the end record was reached
  uint32_t launch = 0;   // the end record's launch address
  uint64_t recordBytes = 0;
  uint64_t endOffset = 0;  // file offset after the end record
  // Why the device would refuse the file; empty when it takes it. The
  // trailer is checked first, as the device does.
  std::string refusal;
  // Things the device takes but that are likely mistakes.
  std::vector<std::string> warnings;
};

// Reads an OS image file's bytes; `company` and `product` are what the
// device expects.
OsImageInfo InspectOsImage(std::string_view file, std::string_view company, std::string_view product);

// Blocks of the OS region that an image of `length` bytes takes (bad blocks
// are skipped and not counted).
uint32_t NkBlocksNeeded(uint32_t length);

struct BootLoaderInfo {
  uint64_t size = 0;
  uint32_t checkValue = 0;  // computed over the whole file
  bool hasSideFile = false;
  uint32_t sideValue = 0;   // the side file's first 4 bytes, missing bytes zero
  bool crcMatches = false;  // what the device's check answers
  std::string refusal;
  std::vector<std::string> warnings;
};

// Reads a boot loader file's bytes and its side file's bytes (nothing when
// there is no side file).
BootLoaderInfo InspectBootLoader(std::string_view file, std::optional<std::string_view> sideFile);

// True for a name the update folder's search takes: "Q7nk_*.bin" or
// "Q7boot_*.nb0", ignoring case as the device's file system does.
bool IsOsImageName(std::string_view name);
bool IsBootLoaderName(std::string_view name);

// The device's choice among files of one kind: the (at most) 6 characters
// after the first underscore, compared by character code.
std::string UpdateFileKey(std::string_view name);

}  // namespace vornpack
