// Shared by the tests of the application update.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "appupdate.h"
#include "recording_driver.h"
#include "test_support.h"

namespace apptest {

inline std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Every file below a host folder: relative path ('/' separated) -> bytes.
// Folders appear with a trailing '/' and no bytes, so that empty ones count.
struct Tree : std::map<std::string, std::string> {
  using std::map<std::string, std::string>::map;
};

// Failure messages show names and sizes; the bytes of big files would drown them.
inline void PrintTo(const Tree& tree, std::ostream* os) {
  *os << "{";
  for (auto& [path, bytes] : tree) {
    *os << " " << path;
    if (path.back() != '/') *os << " (" << bytes.size() << (bytes.size() <= 24 ? ": " + bytes : "") << ")";
  }
  *os << " }";
}

inline Tree ReadTree(const std::filesystem::path& root) {
  Tree tree;
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return tree;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(e.path(), root).generic_string();
    if (e.is_directory())
      tree[rel + "/"] = "";
    else
      tree[rel] = testsupport::ReadFileBytes(e.path());
  }
  return tree;
}

inline void MakeReadOnly(const std::filesystem::path& p) {
  std::filesystem::permissions(
      p,
      std::filesystem::perms::owner_write | std::filesystem::perms::group_write | std::filesystem::perms::others_write,
      std::filesystem::perm_options::remove);
}

inline bool IsReadOnly(const std::filesystem::path& p) {
  std::error_code ec;
  auto status = std::filesystem::status(p, ec);
  return !ec && (status.permissions() & std::filesystem::perms::owner_write) == std::filesystem::perms::none;
}

// Makes a sparse file of `size` bytes (no blocks are written).
inline void MakeSparse(const std::filesystem::path& p, uint64_t size) {
  std::filesystem::create_directories(p.parent_path());
  { std::ofstream create(p, std::ios::binary | std::ios::trunc); }
  std::filesystem::resize_file(p, size);
}

// The bytes of a 32-cell row as two-digit upper-case hex, separated by blanks.
inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The progress row for a percentage shown as the given digit cells ("08 C4 C4").
inline std::string Row(const std::string& digitCells) {
  std::string row = "8E 4E 4A CC 4E 48 86 86 00 E2 " + digitCells + " 80 44 8E 00 00";
  size_t cells = (row.size() + 1) / 3;
  for (; cells < BRL_CELL_COUNT; ++cells) row += " 00";
  return row;
}

// A platform test with the update's globals as the shell starts them and a
// recording driver behind BRL1: that answers every row.
class AppUpdateTest : public testsupport::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    gdwAppFolderFlag = 0;
    gllTotalFileSize = 0;
    gllCopiedFileSize = 0;
    gllLastTransferred = 0;
    gnLastPercent = -1;
    ghBrlDevice = INVALID_HANDLE_VALUE;
  }
  void TearDown() override {
    if (ghBrlDevice != INVALID_HANDLE_VALUE) CloseHandle(ghBrlDevice);
    ghBrlDevice = INVALID_HANDLE_VALUE;
    host::FailAllocation(0);
    PlatformTest::TearDown();
  }

  void AddBrl() { brl_ = testsupport::RecordingDriver::Register(u"BRL1:"); }

  // The rows written to BRL1:, as hex; every request must be a row.
  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    if (!brl_) return rows;
    for (auto& r : brl_->Requests()) {
      EXPECT_EQ(r.code, static_cast<DWORD>(BRL_IOCTL_WRITE_CELLS));
      EXPECT_EQ(r.input.size(), static_cast<size_t>(BRL_CELL_COUNT));
      EXPECT_EQ(r.outSize, 0u);
      rows.push_back(Hex(r.input));
    }
    return rows;
  }

  bool TraceHas(const std::string& text) const { return trace_.find(text) != std::string::npos; }
  size_t TraceCount(const std::string& text) const {
    size_t n = 0;
    for (size_t at = trace_.find(text); at != std::string::npos; at = trace_.find(text, at + 1)) ++n;
    return n;
  }

  std::shared_ptr<testsupport::RecordingDriver> brl_;
};

}  // namespace apptest
