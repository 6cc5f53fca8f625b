// Tests of the image readers and writers: the simulated chip, an update
// folder, update files made by vornpack's own writer, and one image buffer
// shared by all cases (it is large, and only the bytes a case uses are touched).
#pragma once

#include <memory>
#include <string>

#include "nand_test_fixture.h"
#include "osupdate.h"
#include "vornpack_format.h"

namespace testsupport {

inline LPBYTE ImageBuffer() {
  static std::unique_ptr<BYTE[]> buffer(new BYTE[IMAGE_BUFFER_SIZE]);
  return buffer.get();
}

// Bytes that differ from block to block and from byte to byte, never all 0xFF.
inline std::string Pattern(size_t size, uint32_t seed = 1) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < size; i++) {
    x = x * 1103515245u + 12345;
    out[i] = static_cast<char>(x >> 16);
  }
  return out;
}

// Compares two byte strings without printing them: reports the sizes and the
// first offset where they differ.
inline ::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
  char text[160];
  std::snprintf(text, sizeof text,
                "%zu bytes against %zu expected; first difference at offset 0x%zX (0x%02X, want 0x%02X)", got.size(),
                want.size(), i, i < got.size() ? static_cast<uint8_t>(got[i]) : 0u,
                i < want.size() ? static_cast<uint8_t>(want[i]) : 0u);
  return ::testing::AssertionFailure() << text;
}

inline vornpack::Trailer GoodTrailer() { return {"VORN", "Q7M3R", "150401", "ENG"}; }

// A BIN image of `raw` at the image base with the device's trailer.
inline std::string OsImage(const std::string& raw, uint32_t recordSize = 0x10000, uint32_t launch = 0x80021000) {
  vornpack::OsImageOptions o;
  o.start = IMAGE_BASE;
  o.launch = launch;
  o.recordSize = recordSize;
  o.trailer = GoodTrailer();
  return vornpack::MakeOsImage(raw, o);
}

class UpdateTest : public NandTest {
 protected:
  static constexpr const char* kFolder = "\\flashdisk\\Q7M3R-Update";

  void SetUp() override {
    NandTest::SetUp();
    // Each case of a table starts with an empty file system (nand.img stays).
    for (auto& entry : std::filesystem::directory_iterator(fs_)) std::filesystem::remove_all(entry.path());
    std::memset(&g_TOC, 0, sizeof g_TOC);
    g_pBootCfg = nullptr;
    std::memset(g_ImageFilePath, 0, sizeof g_ImageFilePath);
    std::memset(g_UpdateDirPath, 0, sizeof g_UpdateDirPath);
    g_ImageStart = g_ImageLen = g_LaunchAddr = 0;
  }

  // Puts a file into the update folder and returns its device path.
  std::string PutUpdateFile(const std::string& name, const std::string& bytes) {
    std::string path = std::string(kFolder) + "\\" + name;
    MakeFile(path, bytes);
    return path;
  }

  void SetImagePath(const std::string& devicePath) {
    std::u16string wide = host::FromUtf8(devicePath);
    std::memset(g_ImageFilePath, 0, sizeof g_ImageFilePath);
    std::memcpy(g_ImageFilePath, wide.data(), wide.size() * sizeof(WCHAR));
  }

  bool Exists(const std::string& devicePath) const { return std::filesystem::exists(HostPath(devicePath)); }

  // The data bytes of `count` sectors from `first` on, as nand.img holds them.
  std::string SectorData(uint32_t first, uint32_t count) const {
    std::string out;
    for (uint32_t s = first; s < first + count; s++) out += OnDisk(s).substr(0, 2048);
    return out;
  }
  std::string Spare(uint32_t sector) const { return OnDisk(sector).substr(2048); }

  // The lines of the trace, each with its "\r\n".
  std::vector<std::string> TraceLines() const {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < trace_.size()) {
      size_t end = trace_.find("\r\n", start);
      end = end == std::string::npos ? trace_.size() : end + 2;
      lines.push_back(trace_.substr(start, end - start));
      start = end;
    }
    return lines;
  }

  // True when `lines` appear in the trace in this order (others may lie between).
  bool TraceInOrder(const std::vector<std::string>& lines) const {
    size_t at = 0;
    for (auto& l : lines) {
      at = trace_.find(l, at);
      if (at == std::string::npos) return false;
      at += l.size();
    }
    return true;
  }
};

}  // namespace testsupport
