// What the whole-program scenarios share: a device folder made by the real
// vornsim, its settings file, and reproducible contents for update images.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace testsupport {

// `size` bytes of a linear congruential sequence started at `state`: the
// same bytes in every run, and no two states alike.
std::string PseudoRandomBytes(size_t size, uint32_t state);

inline bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A device folder "dev" in a fresh temporary folder.
class DeviceFolderTest : public ::testing::Test {
 protected:
  std::filesystem::path device() const { return dir_.path() / "dev"; }
  std::filesystem::path UpdateFolder() const { return device() / "fs/flashdisk/Q7M3R-Update"; }
  // vornsim init with `blocks` blocks; a device already there is replaced.
  void MakeDevice(uint32_t blocks = 16);
  // Replaces the line of `key` in device.conf, which must hold it.
  void SetSetting(const std::string& key, const std::string& value);

  TempDir dir_;
};

// The names every scenario uses: `using namespace testsupport::scenario;`.
namespace scenario {
namespace fs = std::filesystem;
using testsupport::BuiltProgram;
using testsupport::Contains;
using testsupport::ReadFileBytes;
using testsupport::ReadLines;
using testsupport::RunProgram;
using testsupport::SnapshotTree;
using testsupport::WriteFileBytes;
}  // namespace scenario

}  // namespace testsupport
