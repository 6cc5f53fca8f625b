/*
 * Builds the bytes of update files in memory and puts them on disk in one step. An OS image is a
 * header, records, an end record and a trailer joined by MakeOsImage, which relies on CheckOsImage
 * having passed the same length and options. A boot loader file needs only a check value, computed
 * by BootLoaderCheckValue and laid out by CrcSideFile. The builders report no errors; problems
 * come back as text from the check functions or through WriteFileAtomically.
 */
#include "vornpack_format.h"
#include "host/number_text.h"
#include "host/hex_text.h"
#include "byte_order.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>

namespace vornpack {
namespace {

// The length is given because the four bytes may contain zeros.
void AppendLe32(std::string& out, uint32_t v) {
  char bytes[4];
  StoreLe32(bytes, v);
  out.append(bytes, sizeof bytes);
}

// Overwrites in place, so `out` keeps its length; a text wider than its field would run into the
// next one, which CheckTrailer rules out.
void PutField(std::string& out, size_t offset, std::string_view text) { out.replace(offset, text.size(), text); }

// Built once, on first use. Entry i is what eight shift steps make of byte i: 128 reaches 1 after
// seven shifts, and the eighth gives 0xEDB88320.
const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c >> 1) ^ ((c & 1) ? 0xEDB88320u : 0u);
      t[i] = c;
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string BinHeader(uint32_t imageStart, uint32_t imageLength) {
  std::string out("B000FF\n");
  AppendLe32(out, imageStart);
  AppendLe32(out, imageLength);
  return out;
}

uint32_t ByteSum(std::string_view data) {
  uint32_t sum = 0;
  // Bytes count as 0 to 255, so 0xFF adds 255 and not -1; the sum wraps at 32 bits.
  for (unsigned char c : data) sum += c;
  return sum;
}

std::string BinRecord(uint32_t address, std::string_view data) {
  std::string out;
  out.reserve(12 + data.size());
  AppendLe32(out, address);
  AppendLe32(out, static_cast<uint32_t>(data.size()));
  AppendLe32(out, ByteSum(data));
  out.append(data);
  return out;
}

std::string BinEndRecord(uint32_t launch) {
  std::string out;
  AppendLe32(out, 0);
  AppendLe32(out, launch);
  AppendLe32(out, 0);
  return out;
}

// Reports the first problem in field order. A zero byte is refused because zeros fill up the
// fields, so the text would seem to end there.
std::string CheckTrailer(const Trailer& t) {
  auto check = [](const std::string& value, size_t width, const char* name) -> std::string {
    if (value.size() > width)
      return std::string(name) + " \"" + value + "\" is longer than " + std::to_string(width) + " characters";
    if (value.find('\0') != std::string::npos) return std::string(name) + " holds a zero byte";
    return "";
  };
  for (auto message : {check(t.company, kCompanyWidth, "company"), check(t.product, kProductWidth, "product"),
                       check(t.version, kVersionWidth, "version"), check(t.language, kLanguageWidth, "language")})
    if (!message.empty()) return message;
  return "";
}

std::string TrailerBytes(const Trailer& t) {
  // company at 0, product at 5, version at 16, language at 23; the rest zero.
  std::string out(kTrailerSize, '\0');
  PutField(out, 0, t.company);
  PutField(out, 5, t.product);
  PutField(out, 16, t.version);
  PutField(out, 23, t.language);
  return out;
}

std::string CheckOsImage(uint64_t length, const OsImageOptions& o) {
  if (length == 0) return "the raw image is empty";
  // MakeOsImage divides by the record size and steps by it, so zero must not get that far.
  if (o.recordSize == 0) return "the record size must be at least 1";
  if (o.start < kImageBase)
    return "start address " + host::HexUpper(o.start) + " lies below the image buffer, which begins at " +
           host::HexUpper(kImageBase);
  // Added in 64 bits, since a 32-bit sum could wrap and pass. The limit is 0x82B00000, and an
  // image may end exactly there.
  const uint64_t end = uint64_t{o.start} + length;
  const uint64_t limit = uint64_t{kImageBase} + kImageBufferSize;
  if (end > limit)
    return "the image ends at " + host::HexUpper(end) + ", past the end of the image buffer at " +
           host::HexUpper(limit) + " (" + std::to_string(length) + " bytes from " + host::HexUpper(o.start) + ")";
  return CheckTrailer(o.trailer);
}

std::string MakeOsImage(std::string_view raw, const OsImageOptions& o) {
  std::string out = BinHeader(o.start, static_cast<uint32_t>(raw.size()));
  // The 2 allows for a short last record and the end record. 100000 bytes in records of 65536 make
  // two records, and the file has 15 + 24 + 100000 + 12 + 30 = 100081 bytes.
  out.reserve(out.size() + raw.size() + (raw.size() / o.recordSize + 2) * 12 + kTrailerSize);
  for (size_t offset = 0; offset < raw.size(); offset += o.recordSize)
    out += BinRecord(o.start + static_cast<uint32_t>(offset), raw.substr(offset, o.recordSize));
  out += BinEndRecord(o.launch);
  out += TrailerBytes(o.trailer);
  return out;
}

uint32_t BootLoaderCheckValue(std::string_view bytes) {
  const auto& table = CrcTable();
  uint32_t value = 0;
  for (size_t offset = 0; offset < bytes.size(); offset += 32768) {
    // The register a chunk ends with is complemented again for the next, so the chunk size is part
    // of the result. For 1 to 32768 bytes the value is the complement of the usual CRC-32; for
    // none it is 0.
    uint32_t reg = ~value;
    for (unsigned char c : bytes.substr(offset, 32768)) reg = table[(reg ^ c) & 0xFF] ^ (reg >> 8);
    value = reg;
  }
  return value;
}

std::string CrcSideFile(uint32_t value) {
  std::string out;
  AppendLe32(out, value);
  return out;
}

// Messages name `file`, the user's, never the temporary file beside it.
bool WriteFileAtomically(const std::filesystem::path& file, std::string_view bytes, std::string& error) {
  std::error_code ec;
  // create_directories returns false for a folder that already exists, so that case is tested
  // first.
  if (file.has_parent_path() && !std::filesystem::is_directory(file.parent_path(), ec) &&
      !std::filesystem::create_directories(file.parent_path(), ec)) {
    error = "cannot make the folder " + file.parent_path().string() + ": " + ec.message();
    return false;
  }
  std::random_device rd;
  // The temporary file lies in the target's own folder because a rename replaces a file in one
  // step only within one file system. It is opened below as a new file, so a name already taken is
  // an error and nothing is overwritten.
  const auto temp = file.parent_path() / (file.filename().string() + ".tmp" + std::to_string(rd()));
#if defined(_WIN32)
  HANDLE out = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    error = "cannot write " + file.string() + ": Windows error " + std::to_string(::GetLastError());
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t left = bytes.size() - done;
    // WriteFile counts in 32 bits, so larger data goes out in pieces of 1 GiB.
    const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(out, bytes.data() + done, chunk, &written, nullptr) || written == 0) break;
    done += written;
  }
  // The handle is closed whether or not the flush succeeds.
  const bool synced = done == bytes.size() && ::FlushFileBuffers(out);
  // Fetched before the handle is closed, since that call can set another error.
  const DWORD syncError = ::GetLastError();
  const bool closed = ::CloseHandle(out) != 0;
  if (!synced || !closed) {
    error =
        "cannot write " + file.string() + ": Windows error " + std::to_string(synced ? ::GetLastError() : syncError);
    ::DeleteFileW(temp.c_str());
    return false;
  }
  if (!::MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = "cannot write " + file.string() + ": Windows error " + std::to_string(::GetLastError());
    ::DeleteFileW(temp.c_str());
    return false;
  }
  return true;
#else
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes; the loop goes on from `done`, and an interrupted
    // call is repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write " + file.string() + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The descriptor is closed whether or not fsync succeeds.
  const bool synced = ::fsync(fd) == 0;
  const int syncErrno = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    error = "cannot write " + file.string() + ": " + std::strerror(synced ? errno : syncErrno);
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    error = "cannot write " + file.string() + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
#endif
}

std::optional<uint32_t> ParseNumber(std::string_view text) {
  uint64_t value;
  // `value` has no meaning until the parse succeeds.
  if (!host::ParseNumber(text, UINT32_MAX, value)) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace vornpack
