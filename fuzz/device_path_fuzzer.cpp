// Device paths and search patterns from arbitrary input: resolution never
// leaves the file system root, and searches never read outside their buffers.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "host/host_platform.h"

namespace {

std::filesystem::path g_base;

void RemoveBase() {
  std::error_code ec;
  std::filesystem::remove_all(g_base, ec);
}

std::filesystem::path SetUpRoot() {
  char pattern[] = "/tmp/vorn-path-fuzz-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) std::abort();
  std::filesystem::path base(made);
  g_base = base;
  std::atexit(RemoveBase);
  auto root = base / "fs";
  std::filesystem::create_directories(root / "NAND" / "APPS");
  std::filesystem::create_directories(root / "flashdisk" / "Q7M3R-Update");
  std::filesystem::create_directories(base / "outside");
  if (symlink((base / "outside").c_str(), (root / "NAND" / "out").c_str()) != 0) std::abort();
  if (symlink("APPS", (root / "NAND" / "in").c_str()) != 0) std::abort();
  FILE* f = std::fopen((root / "NAND" / "APPS" / "MelTask.exe").c_str(), "w");
  if (f) std::fclose(f);
  host::SetFileSystemRoot(root);
  return std::filesystem::canonical(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path root = SetUpRoot();
  std::u16string path;
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    path += c;
  }

  std::filesystem::path host;
  DWORD error = 0;
  if (host::ResolveDevicePath(path, host, error)) {
    // Lexically below the root, and, where it exists, below it once links are followed.
    auto rel = host.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") std::abort();
    std::error_code ec;
    auto real = std::filesystem::weakly_canonical(host, ec);
    if (!ec && std::filesystem::exists(host, ec)) {
      auto realRel = real.lexically_relative(root);
      if (realRel.empty() || *realRel.begin() == "..") std::abort();
    }
  }

  GetFileAttributesW(path.c_str());
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(path.c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      if (std::char_traits<char16_t>::length(found.cFileName) >= MAX_PATH) std::abort();
    } while (FindNextFileW(h, &found));
    FindClose(h);
  }
  return 0;
}
