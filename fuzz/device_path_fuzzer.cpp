// Device paths and search patterns from arbitrary input: resolution never
// leaves the file system root, and searches never read outside their buffers.
// Inputs that start with an odd byte also make a host file whose name is the
// next bytes, in a folder whose names the platform keeps: the folder listing
// and the kernel's change reports then carry arbitrary host names, and the
// file must be found again under the name a search gives, in upper case too.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "byte_order.h"
#include "host/host_platform.h"

namespace {

std::filesystem::path g_base;
std::filesystem::path g_apps;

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
  g_apps = root / "NAND" / "APPS";
  return std::filesystem::canonical(root);
}

// A host name from the input (no separator of either kind, which no device
// path could name, no NUL, at most 64 bytes); empty when it would be "." or "..".
std::string HostNameFrom(const uint8_t* data, size_t size) {
  std::string name;
  for (size_t i = 0; i < size && name.size() < 64; ++i)
    name += (data[i] == '/' || data[i] == '\\' || data[i] == 0) ? 'x' : static_cast<char>(data[i]);
  return name == "." || name == ".." ? std::string() : name;
}

// The file just made is found again through the name a search yields, and
// under that name in upper case.
void FindAgain() {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(u"\\NAND\\APPS\\*", &found);
  if (h == INVALID_HANDLE_VALUE) std::abort();
  bool seen = false;
  do {
    std::u16string name(found.cFileName);
    if (name == u"." || name == u".." || name == u"MelTask.exe") continue;
    seen = true;
    std::u16string upper = u"\\NAND\\APPS\\";
    for (char16_t c : name) upper += (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    if (upper.size() < MAX_PATH && GetFileAttributesW(upper.c_str()) == INVALID_FILE_ATTRIBUTES) std::abort();
  } while (FindNextFileW(h, &found));
  FindClose(h);
  if (!seen) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path root = SetUpRoot();
  std::string madeName;
  if (size > 1 && (data[0] & 1) != 0) {
    madeName = HostNameFrom(data + 1, size - 1);
    if (!madeName.empty() && madeName != "MelTask.exe") {
      FILE* f = std::fopen((g_apps / madeName).c_str(), "w");
      if (f) {
        std::fclose(f);
        FindAgain();
      } else {
        madeName.clear();
      }
    } else {
      madeName.clear();
    }
  }
  std::u16string path;
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t c = static_cast<char16_t>(LoadLe16(data + i));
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
  std::u16string inApps = u"\\NAND\\APPS\\" + path;
  GetFileAttributesW(inApps.c_str());
  if (!madeName.empty()) std::remove((g_apps / madeName).c_str());
  return 0;
}
