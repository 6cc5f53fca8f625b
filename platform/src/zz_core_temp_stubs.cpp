// TEMPORARY: minimal stand-ins for the file system and text parts of the
// platform, so that the core's tests link before those parts are merged.
// Removed once the real ones arrive.
#include "platform_internal.h"

namespace {
std::filesystem::path g_root;
}

namespace host {

void SetFileSystemRoot(const std::filesystem::path& root) { g_root = root; }
std::filesystem::path FileSystemRoot() { return g_root; }

bool ResolveDevicePath(std::u16string_view devicePath, std::filesystem::path& hostPath, DWORD& error) {
  std::string rel = ToUtf8(devicePath);
  for (char& c : rel)
    if (c == '\\') c = '/';
  while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
  if (g_root.empty()) {
    error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  hostPath = g_root / rel;
  return true;
}

}  // namespace host

namespace host::detail {
void ResetFileSystem() { g_root.clear(); }
}  // namespace host::detail

extern "C" HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  if (lpFileName && host::IsDeviceName(lpFileName))
    return host::detail::OpenDevice(lpFileName, dwDesiredAccess, dwShareMode);
  SetLastError(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}

