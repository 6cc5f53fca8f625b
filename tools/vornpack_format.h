// The update file formats as vornpack writes them: BIN images with their
// 30-byte trailer, and the check value of boot loader ".crc" side files.
// A second implementation, independent of the device code that reads them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornpack {

// The device's image buffer: what a BIN image may cover.
constexpr uint32_t kImageBase = 0x80020000;
constexpr uint32_t kImageBufferSize = 0x02AE0000;
// The step loader at the start of a boot loader file; the device writes no
// file that holds nothing after it.
constexpr uint64_t kStepLoaderBytes = 16384;
constexpr uint64_t kBootLoaderBytes = kStepLoaderBytes + 4 * 131072;

constexpr size_t kTrailerSize = 30;
constexpr size_t kCompanyWidth = 4;
constexpr size_t kProductWidth = 10;
constexpr size_t kVersionWidth = 6;
constexpr size_t kLanguageWidth = 4;

struct Trailer {
  std::string company;
  std::string product;
  std::string version;
  std::string language;
};

struct OsImageOptions {
  uint32_t start = kImageBase;
  uint32_t launch = kImageBase;
  uint32_t recordSize = 0x10000;
  Trailer trailer;
};

// The 7-byte signature and the two header words.
std::string BinHeader(uint32_t imageStart, uint32_t imageLength);
// One record: address, length, byte-sum checksum, data.
std::string BinRecord(uint32_t address, std::string_view data);
// The end record: address 0, checksum 0, the launch address as its length.
std::string BinEndRecord(uint32_t launch);
uint32_t ByteSum(std::string_view data);

// Empty when the trailer fits its fields, else what is wrong.
std::string CheckTrailer(const Trailer& trailer);
// The 30 bytes; fields shorter than their width are followed by zero bytes.
std::string TrailerBytes(const Trailer& trailer);

// Empty when an image of `length` bytes at `start` fits the device's image
// buffer and the options are usable, else what is wrong.
std::string CheckOsImage(uint64_t length, const OsImageOptions& options);
// Header, records of options.recordSize bytes, end record and trailer.
// Call CheckOsImage first.
std::string MakeOsImage(std::string_view raw, const OsImageOptions& options);

// The boot loader check value: the reflected CRC-32 (0xEDB88320) register
// over 32768-byte chunks, complemented at the start of each chunk and not at
// the end; starts at 0.
uint32_t BootLoaderCheckValue(std::string_view bytes);
// The side file: the check value, 4 bytes little-endian.
std::string CrcSideFile(uint32_t value);

// Writes `bytes` under a temporary name beside `file` and renames it over
// `file`, making `file`'s folder when it is missing; no file is left behind
// on failure.
bool WriteFileAtomically(const std::filesystem::path& file, std::string_view bytes, std::string& error);

// Decimal or 0x hexadecimal, 32 bits.
std::optional<uint32_t> ParseNumber(std::string_view text);

}  // namespace vornpack
