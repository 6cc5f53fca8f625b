// Any bytes as an OS update image: ReadBinImage reads them into the image
// buffer. Records must never be stored outside the buffer, and every path
// must end with the file closed. An input whose first byte is odd follows a
// valid header and one record of several read pieces instead, so that its
// records come after a record read in pieces.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "host/host_platform.h"
#include "osupdate.h"

namespace {

std::filesystem::path g_root;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = fuzz::ScratchDir("bin-reader");
  std::filesystem::create_directories(g_root / "flashdisk");
  host::SetFileSystemRoot(g_root);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<BYTE[]> buffer(new BYTE[IMAGE_BUFFER_SIZE]);
  if (size > 0 && (data[0] & 1)) {
    // Signature, image start and length, then a record of 0x108000 zero
    // bytes (sum 0) at 0x81000000, read in nine pieces.
    static const std::string kLargeFirst = [] {
      std::string s = "B000FF\n";
      auto word = [&s](uint32_t v) {
        for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(v >> (8 * i)));
      };
      word(0x80020000);
      word(0x02000000);
      word(0x81000000);
      word(0x108000);
      word(0);
      s.append(0x108000, '\0');
      return s;
    }();
    std::string file = kLargeFirst;
    file.append(reinterpret_cast<const char*>(data) + 1, size - 1);
    fuzz::WriteFile(g_root / "flashdisk" / "Q7nk_1.bin", file);
  } else {
    fuzz::WriteFile(g_root / "flashdisk" / "Q7nk_1.bin", fuzz::Bytes(data, size));
  }
  static const char16_t kPath[] = u"\\flashdisk\\Q7nk_1.bin";
  std::memset(g_ImageFilePath, 0, sizeof g_ImageFilePath);
  std::memcpy(g_ImageFilePath, kPath, sizeof kPath);
  ReadBinImage(buffer.get());
  // Closed on every path: an open without sharing succeeds.
  HANDLE h = CreateFileW(kPath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) abort();
  CloseHandle(h);
  return 0;
}
