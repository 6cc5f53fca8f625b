// Helpers for the file-system tests of the platform layer.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "ceplatform.h"
#include "test_support.h"

namespace fstest {

// ASCII device path -> wide.
inline std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline std::string Narrow(const WCHAR* s) {
  std::string out;
  for (; *s; ++s) out += *s < 0x80 ? static_cast<char>(*s) : '?';
  return out;
}

// Opens with the given access, share and disposition; INVALID_HANDLE_VALUE on failure.
inline HANDLE Open(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD attributes = 0) {
  return CreateFileW(W(path).c_str(), access, share, nullptr, disposition, attributes, nullptr);
}

inline std::string ReadAll(HANDLE h) {
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

// Names a search yields, in order; empty with the last error when it fails.
inline std::vector<std::string> Find(const std::string& pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(W(pattern).c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return names;
  do names.push_back(Narrow(data.cFileName));
  while (FindNextFileW(h, &data));
  DWORD end = GetLastError();
  FindClose(h);
  SetLastError(end);
  return names;
}

inline bool HostReadOnly(const std::filesystem::path& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

}  // namespace fstest
