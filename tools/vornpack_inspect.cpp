#include "vornpack_inspect.h"
#include "host/hex_text.h"
#include "byte_order.h"

#include <cstdio>

namespace vornpack {
namespace {

// A trailer field as the device widens it: up to the first zero byte.
std::string Field(std::string_view trailer, size_t offset, size_t width) {
  std::string_view f = trailer.substr(offset, width);
  return std::string(f.substr(0, f.find('\0')));
}

// Printable for a message.
std::string Shown(const std::string& text) { return "\"" + host::EscapedBytes(text) + "\""; }

bool MatchesIgnoringCase(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() < prefix.size() + suffix.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(name[i]) != lower(prefix[i])) return false;
  for (size_t i = 0; i < suffix.size(); ++i)
    if (lower(name[name.size() - suffix.size() + i]) != lower(suffix[i])) return false;
  return true;
}

}  // namespace

uint32_t NkBlocksNeeded(uint32_t length) {
  const uint64_t rest = length > kNkFirstBlockBytes ? length - kNkFirstBlockBytes : 0;
  return static_cast<uint32_t>(1 + (rest + kNkBlockBytes - 1) / kNkBlockBytes);
}

OsImageInfo InspectOsImage(std::string_view file, std::string_view company, std::string_view product) {
  OsImageInfo info;
  if (file.size() >= kTrailerSize) {
    std::string_view t = file.substr(file.size() - kTrailerSize);
    info.hasTrailer = true;
    info.trailer = {Field(t, 0, kCompanyWidth), Field(t, 5, kProductWidth), Field(t, 16, kVersionWidth),
                    Field(t, 23, kLanguageWidth)};
  }
  auto refuse = [&](std::string why) {
    if (info.refusal.empty()) info.refusal = std::move(why);
  };
  if (!info.hasTrailer)
    refuse("the file is " + std::to_string(file.size()) + " bytes, shorter than the 30-byte trailer");
  else if (info.trailer.company != company)
    refuse("the trailer's company is " + Shown(info.trailer.company) + ", the device expects " +
           Shown(std::string(company)));
  else if (info.trailer.product != product)
    refuse("the trailer's product is " + Shown(info.trailer.product) + ", the device expects " +
           Shown(std::string(product)));

  // The BIN reader: signature, start, length, then records up to the end record.
  info.hasSignature = file.size() >= 7 && file.substr(0, 7) == std::string_view("B000FF\n", 7);
  if (!info.hasSignature) {
    refuse("not a BIN image: it does not start with \"B000FF\\n\"");
    return info;
  }
  if (file.size() < 15) {
    refuse("the file ends inside the BIN header");
    return info;
  }
  info.imageStart = LoadLe32(file.data() + 7);
  info.imageLength = LoadLe32(file.data() + 11);
  const uint64_t windowEnd = uint64_t{kImageBase} + kImageBufferSize;
  uint64_t at = 15;
  for (;;) {
    if (file.size() - at < 12) {
      refuse("the file ends before the end record (after " + std::to_string(info.records) + " records)");
      return info;
    }
    const uint32_t address = LoadLe32(file.data() + at), length = LoadLe32(file.data() + at + 4),
                   checksum = LoadLe32(file.data() + at + 8);
    at += 12;
    if (address == 0 && checksum == 0) {
      info.ended = true;
      info.launch = length;
      info.endOffset = at;
      break;
    }
    const uint32_t number = info.records + 1;
    if (address < kImageBase || uint64_t{address} + length > windowEnd) {
      refuse("record " + std::to_string(number) + " at " + host::HexUpper(address) + " (" + std::to_string(length) +
             " bytes) lies outside the image buffer " + host::HexUpper(kImageBase) + " to " +
             host::HexUpper(windowEnd));
      return info;
    }
    if (file.size() - at < length) {
      refuse("record " + std::to_string(number) + " at " + host::HexUpper(address) + " wants " +
             std::to_string(length) + " bytes, but the file ends first");
      return info;
    }
    if (ByteSum(file.substr(at, length)) != checksum) {
      refuse("record " + std::to_string(number) + " at " + host::HexUpper(address) + ": checksum " +
             host::HexUpper(checksum) + ", but its bytes add up to " +
             host::HexUpper(ByteSum(file.substr(at, length))));
      return info;
    }
    at += length;
    info.recordBytes += length;
    ++info.records;
  }
  if (info.imageLength > kImageBufferSize)
    refuse("the image length " + host::HexUpper(info.imageLength) + " does not fit the image buffer (" +
           host::HexUpper(kImageBufferSize) + ")");
  const uint64_t imageEnd = uint64_t{info.imageStart} + info.imageLength;
  if (info.launch < info.imageStart || info.launch >= imageEnd)
    info.warnings.push_back("the launch address " + host::HexUpper(info.launch) + " lies outside the image (" +
                            host::HexUpper(info.imageStart) + " to " + host::HexUpper(imageEnd) + ")");
  if (info.imageStart != kImageBase)
    info.warnings.push_back("the image start is " + host::HexUpper(info.imageStart) +
                            ", but the device writes the image buffer from " + host::HexUpper(kImageBase) + " on");
  if (file.size() - info.endOffset != kTrailerSize)
    info.warnings.push_back(std::to_string(file.size() - info.endOffset) +
                            " bytes follow the end record; a trailer is 30");
  return info;
}

BootLoaderInfo InspectBootLoader(std::string_view file, std::optional<std::string_view> sideFile) {
  BootLoaderInfo info;
  info.size = file.size();
  info.checkValue = BootLoaderCheckValue(file);
  info.hasSideFile = sideFile.has_value();
  if (sideFile) {
    unsigned char word[4] = {};
    for (size_t i = 0; i < 4 && i < sideFile->size(); ++i) word[i] = static_cast<unsigned char>((*sideFile)[i]);
    info.sideValue = LoadLe32(word);
  }
  // The device's check passes a file of 4 bytes or fewer without a side file.
  info.crcMatches = info.size <= 4 || (info.hasSideFile && info.sideValue == info.checkValue);
  if (info.size > kImageBufferSize)
    info.refusal = "the file is " + std::to_string(info.size) + " bytes, more than the image buffer (" +
                   std::to_string(kImageBufferSize) + ")";
  else if (info.size > 4 && !info.hasSideFile)
    info.refusal = "there is no .crc side file";
  else if (!info.crcMatches)
    info.refusal = "the .crc side file holds " + host::HexUpper(info.sideValue) + ", the file's check value is " +
                   host::HexUpper(info.checkValue);
  if (info.size <= kStepLoaderBytes)
    info.warnings.push_back("nothing follows the " + std::to_string(kStepLoaderBytes) +
                            "-byte step loader: the boot loader blocks would be erased and written without a boot "
                            "loader");
  if (info.size > kBootLoaderBytes)
    info.warnings.push_back("only the first " + std::to_string(kBootLoaderBytes) + " bytes are written to flash");
  return info;
}

bool IsOsImageName(std::string_view name) { return MatchesIgnoringCase(name, "Q7nk_", ".bin"); }
bool IsBootLoaderName(std::string_view name) { return MatchesIgnoringCase(name, "Q7boot_", ".nb0"); }

std::string UpdateFileKey(std::string_view name) {
  size_t underscore = name.find('_');
  if (underscore == std::string_view::npos) return {};
  return std::string(name.substr(underscore + 1, 6));
}

}  // namespace vornpack
