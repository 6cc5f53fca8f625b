// The device's calls on top of the real Windows API: named devices go to the
// simulated drivers that the device manager holds, every other name to
// Windows. The device's file system root is the root of a drive (the test
// launcher maps one per process), so that "\NAND\apps" resolves as on the
// device and Windows itself does the path, case, sharing and search work.
#define VORN_PLATFORM_WIN32_IMPL
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform_internal.h"

namespace host::detail {
namespace {

struct FileSystemState {
  std::mutex lock;
  std::filesystem::path root;
  std::vector<HANDLE> held;  // Windows handles opened without sharing
};

FileSystemState& FileSystem() {
  static FileSystemState state;
  return state;
}

[[noreturn]] void NotInThisBuild(const char* what) {
  std::fprintf(stderr, "vornplatform (Windows build): %s is a hook of the host build only\n", what);
  std::abort();
}

void ReleaseHeld(std::vector<HANDLE>& held) {
  for (HANDLE h : held) ::CloseHandle(h);
  held.clear();
}

}  // namespace

bool SameFolder(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::wstring x = a.lexically_normal().wstring(), y = b.lexically_normal().wstring();
  while (!x.empty() && x.back() == L'\\') x.pop_back();
  while (!y.empty() && y.back() == L'\\') y.pop_back();
  return _wcsicmp(x.c_str(), y.c_str()) == 0;
}

BOOL CloseWindowsHandle(HANDLE handle) { return ::CloseHandle(handle); }

std::atomic<size_t> g_fileSearches{0};

size_t WindowsFileSearches() { return g_fileSearches.load(); }

void ResetFileSystem() {
  auto& fs = FileSystem();
  std::lock_guard guard(fs.lock);
  ReleaseHeld(fs.held);
  fs.root.clear();
}

}  // namespace host::detail

namespace host {

void SetFileSystemRoot(const std::filesystem::path& root) {
  auto& fs = host::detail::FileSystem();
  std::lock_guard guard(fs.lock);
  // The path must be a drive's root: a leading backslash names the root of
  // the current drive, which is how the device's absolute paths resolve.
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(root, ec);
  const char* drive = std::getenv("VORN_WINE_DRIVE");
  const char* scratch = std::getenv("VORN_WINE_SCRATCH");
  if (!ec && drive && scratch && host::detail::SameFolder(full, std::filesystem::path(scratch) / "fs"))
    full = std::filesystem::path(std::string(drive) + "\\");
  if (ec || !::SetCurrentDirectoryW(full.c_str()) || full.root_path() != full) {
    std::fprintf(stderr,
                 "vornplatform (Windows build): the device's file system root must be the root of a drive"
                 " (the launcher maps VORN_WINE_DRIVE), not %ls\n",
                 full.c_str());
    std::abort();
  }
  fs.root = full;
}

std::filesystem::path FileSystemRoot() {
  auto& fs = host::detail::FileSystem();
  std::lock_guard guard(fs.lock);
  return fs.root;
}

bool ResolveDevicePath(std::u16string_view devicePath, std::filesystem::path& hostPath, DWORD& error) {
  if (devicePath.size() > MAX_PATH - 1) {
    error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  if (FileSystemRoot().empty()) {
    error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  std::wstring path(devicePath.begin(), devicePath.end());
  if (path.empty() || path[0] != L'\\') path.insert(path.begin(), L'\\');
  hostPath = std::filesystem::path(path);
  error = ERROR_SUCCESS;
  return true;
}

// Held files are opened by Windows without sharing, so that every conflicting
// open, delete or move meets Windows' own sharing violation.
void SetHeldFiles(const std::vector<std::u16string>& devicePaths) {
  auto& fs = host::detail::FileSystem();
  std::lock_guard guard(fs.lock);
  host::detail::ReleaseHeld(fs.held);
  for (const std::u16string& p : devicePaths) {
    std::wstring path(p.begin(), p.end());
    HANDLE h =
        ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) fs.held.push_back(h);
  }
}

void SetMountDelay(const std::u16string&, uint64_t delayMs) {
  if (delayMs != 0) host::detail::NotInThisBuild("SetMountDelay");
}

void SetFileWriteHook(std::function<void()> hook) {
  if (hook) host::detail::NotInThisBuild("SetFileWriteHook");
}

void CorruptCopiesOf(const std::u16string&, CopyCorruption mode) {
  if (mode != CopyCorruption::Off) host::detail::NotInThisBuild("CorruptCopiesOf");
}

}  // namespace host

extern "C" HANDLE WINAPI VornCreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                         LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                         DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  if (lpFileName && host::IsDeviceName(host::detail::AsUtf16(lpFileName)))
    return host::detail::OpenDevice(lpFileName, dwDesiredAccess, dwShareMode);
  return ::CreateFileW(lpFileName, dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                       dwFlagsAndAttributes, hTemplateFile);
}

extern "C" HANDLE WINAPI VornFindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  HANDLE search = ::FindFirstFileW(lpFileName, lpFindFileData);
  if (search != INVALID_HANDLE_VALUE) host::detail::g_fileSearches++;
  return search;
}

extern "C" BOOL WINAPI VornFindClose(HANDLE hFindFile) {
  if (!::FindClose(hFindFile)) {
    host::detail::RefuseMisuse("FindClose", hFindFile, GetLastError());
    return FALSE;
  }
  host::detail::g_fileSearches--;
  return TRUE;
}

namespace host::detail {

// No socket bridge in the Windows build: a device that no driver serves is
// not there.
std::unique_ptr<DeviceSession> OpenEnvironmentDevice(std::u16string_view, DWORD, DWORD, DWORD& error) {
  error = ERROR_FILE_NOT_FOUND;
  return nullptr;
}

}  // namespace host::detail
