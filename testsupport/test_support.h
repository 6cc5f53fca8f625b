// Small helpers shared by the tests of every folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host/host_platform.h"

namespace testsupport {

// The system's wide text and the host's UTF-16 are the same 16-bit units;
// under Windows' headers WCHAR is wchar_t, so tests convert explicitly.
inline const WCHAR* AsWide(const std::u16string& s) { return reinterpret_cast<const WCHAR*>(s.c_str()); }
inline WCHAR* AsWide(char16_t* s) { return reinterpret_cast<WCHAR*>(s); }
inline std::u16string AsU16(const WCHAR* s) { return reinterpret_cast<const char16_t*>(s); }
inline std::u16string AsU16(const WCHAR* s, size_t count) { return {reinterpret_cast<const char16_t*>(s), count}; }

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool ownsScratch_ = false;  // the Windows build's scratch folder (see TempDir())
};

std::string ReadFileBytes(const std::filesystem::path& file);
void WriteFileBytes(const std::filesystem::path& file, const std::string& bytes);
std::vector<std::string> ReadLines(const std::filesystem::path& file);
// Every entry below `folder`, by path relative to it: a file's bytes, or
// "<folder>" for a folder. Two snapshots compare equal when nothing changed.
std::map<std::string, std::string> SnapshotTree(const std::filesystem::path& folder);

// Runs a program with arguments, returns its exit code; stdout and stderr
// are captured into the two strings when given.
int RunProgram(const std::vector<std::string>& argv, std::string* out = nullptr, std::string* err = nullptr);
// A program built by this project, from the build's bin folder.
std::string BuiltProgram(const std::string& name);

// A platform set up with a temporary file system root, a virtual clock and
// sinks that collect the journal and the trace in memory.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates a file (and its folders) below the file system root.
  void MakeFile(const std::string& devicePath, const std::string& bytes = "x");
  void MakeFolder(const std::string& devicePath);
  std::filesystem::path HostPath(const std::string& devicePath) const;

  TempDir root_;
  std::filesystem::path fs_;
  std::vector<std::string> journal_;
  std::string trace_;
};

}  // namespace testsupport
