// Any bytes as an update folder's files: the first two bytes give the length
// of a ".crc" side file that follows; the rest is the image. The trailer check
// and the CRC check read them; neither may read outside its buffers or leave
// a file open.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "byte_order.h"
#include "fuzz_support.h"
#include "host/host_platform.h"
#include "osupdate.h"

namespace {

std::filesystem::path g_root;

void ExpectClosed(LPCWSTR path) {
  HANDLE h = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE)
    CloseHandle(h);
  else if (GetLastError() == ERROR_SHARING_VIOLATION)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = fuzz::ScratchDir("update-checks");
  std::filesystem::create_directories(g_root / "flashdisk");
  host::SetFileSystemRoot(g_root);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t sideSize = size >= 2 ? LoadLe16(data) : 0;
  const uint8_t* rest = data + (size >= 2 ? 2 : size);
  size_t restSize = size >= 2 ? size - 2 : 0;
  if (sideSize > restSize) sideSize = restSize;

  const auto side = g_root / "flashdisk" / "Q7boot_1.nb0.crc";
  std::error_code ec;
  std::filesystem::remove(side, ec);
  if (size >= 2 && data[0] != 0xFF) fuzz::WriteFile(side, fuzz::Bytes(rest, sideSize));  // 0xFF: no side file at all
  fuzz::WriteFile(g_root / "flashdisk" / "Q7boot_1.nb0", fuzz::Bytes(rest + sideSize, restSize - sideSize));

  CheckCRCFile(u"\\flashdisk\\Q7boot_1.nb0");
  CheckImageSignature(u"\\flashdisk\\Q7boot_1.nb0");
  ExpectClosed(u"\\flashdisk\\Q7boot_1.nb0");
  ExpectClosed(u"\\flashdisk\\Q7boot_1.nb0.crc");
  return 0;
}
