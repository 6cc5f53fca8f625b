// The choice of the update file by name: the update probe (IsExistImageFile)
// and GetUpdateFilePath over an update folder whose entries the input names.
// The input: a byte choosing the storage (1 flash disk, 2 USB or SMD, 3 SD),
// then entries: a byte (bit 0 a folder instead of a file, bits 1-2 the
// prefix "Q7nk_", "Q7boot_" or none, bit 3 the suffix ".bin" or ".nb0"),
// then the rest of the name as UTF-16 text. The chosen path must be empty or
// an existing file of the folder that matches the pattern and whose key (six
// characters after the first '_') no other matching file beats.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ceplatform.h"
#include "fuzz_support.h"
#include "host/host_platform.h"
#include "osupdate.h"
#include "vornshell.h"

namespace {

// Names a FAT folder can hold: no separator of either system, wildcard or
// NUL, and valid UTF-16 for the host's UTF-8 names; others become '_'.
std::u16string HostSafe(std::u16string name) {
  for (auto& c : name)
    if (c < 0x20 || std::u16string_view(u"/\\*?:<>|\"").find(c) != std::u16string_view::npos ||
        (c >= 0xD800 && c <= 0xDFFF))
      c = u'_';
  return name;
}

std::u16string KeyOf(const std::u16string& name) {
  size_t at = name.find(u'_');
  return at == std::u16string::npos ? std::u16string() : name.substr(at + 1, 6);
}

bool Ends(const std::u16string& name, const std::u16string& suffix) {
  if (name.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char16_t a = name[name.size() - suffix.size() + i], b = suffix[i];
    if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const DWORD selector = 1 + in.Byte() % 3;
  const auto& root = fuzz::ScratchDir("update-choice");
  fuzz::EmptyDir(root);
  for (const char* top : {"flashdisk", "USB", "SMD", "SD"})
    std::filesystem::create_directories(root / top / "Q7M3R-Update");
  fuzz::FreshPlatform(root);
  host::UseVirtualClock(SYSTEMTIME{2026, 12, 1, 21, 3, 0, 0, 0});

  const char* probed = selector == 1 ? "flashdisk" : selector == 2 ? "USB" : "SD";
  const auto folder = root / probed / "Q7M3R-Update";
  static const char16_t* const kPrefixes[] = {u"Q7nk_", u"Q7boot_", u"", u"q7NK_"};
  for (int entries = 0; entries < 12 && !in.Empty(); ++entries) {
    const uint8_t kind = in.Byte();
    std::u16string name = kPrefixes[(kind >> 1) & 3] + HostSafe(in.Text16(48));
    name += (kind & 8) ? u".nb0" : u".bin";
    if (name == u"." || name == u"..") continue;
    std::error_code ec;
    const auto path = folder / host::ToUtf8(name);
    if (kind & 1)
      std::filesystem::create_directories(path, ec);
    else
      fuzz::WriteFile(path, std::string_view("x"));
  }

  IsExistImageFile(selector);

  const std::u16string folderPath = u"\\" + host::FromUtf8(probed) + u"\\Q7M3R-Update";
  std::filesystem::path chosenHost;
  for (const char16_t* pattern : {u"\\Q7nk_*.bin", u"\\Q7boot_*.nb0"}) {
    WCHAR path[MAX_PATH];
    std::memset(path, 0, sizeof path);
    std::u16string full = folderPath + pattern;
    std::memcpy(path, full.c_str(), (full.size() + 1) * sizeof(WCHAR));
    GetUpdateFilePath(path, folderPath.c_str());
    std::u16string chosen(path);
    if (chosen.empty()) continue;
    const std::u16string prefix = folderPath + u"\\";
    if (chosen.compare(0, prefix.size(), prefix) != 0) std::abort();
    const std::u16string name = chosen.substr(prefix.size());
    DWORD error = 0;
    if (!host::ResolveDevicePath(chosen, chosenHost, error) || !std::filesystem::is_regular_file(chosenHost))
      std::abort();
    // No matching file of the folder has a greater key.
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(full.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) std::abort();
    do {
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      if (KeyOf(found.cFileName) > KeyOf(name)) std::abort();
    } while (FindNextFileW(search, &found));
    FindClose(search);
    if (!Ends(name, pattern[3] == u'n' ? u".bin" : u".nb0")) std::abort();
  }
  host::ResetPlatform();
  return 0;
}
