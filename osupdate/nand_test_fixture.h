// Tests of the flash users run against the simulated chip behind DSK1: on a
// small nand.img in a temporary device root.
#pragma once

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "byte_order.h"
#include "nand_chip.h"
#include "nand_flash.h"
#include "test_support.h"

namespace testsupport {

class NandTest : public PlatformTest {
 protected:
  static constexpr uint32_t kSectorBytes = 2056;

  void SetUp() override {
    PlatformTest::SetUp();
    trace_.clear();
    journal_.clear();
    config_ = device::DeviceConfig();
    config_.nandBlocks = 32;
    // The update's own logic: its clock readings count probes and delays
    // only. The flash timings have their own tests beside the chip.
    config_.nandReadSectorUs = config_.nandProgramSectorUs = 0;
    config_.nandEraseBlockUs = config_.nandBlockStatusUs = 0;
  }
  void TearDown() override {
    if (hDsk_ != INVALID_HANDLE_VALUE) CloseHandle(hDsk_);
    hDsk_ = INVALID_HANDLE_VALUE;
    chip_.reset();
    PlatformTest::TearDown();
  }
  // A fresh platform and settings for the next case of a table (nand.img stays).
  void NextCase() {
    TearDown();
    SetUp();
  }

  std::filesystem::path Image() const { return root_.path() / "nand.img"; }

  // Starts the chip with config_ and opens DSK1: as the shell does.
  void StartChip() {
    std::string error;
    ASSERT_TRUE(device::StartNandFlash(root_.path(), config_, error)) << error;
    chip_ = device::RunningNandChip();
    ASSERT_TRUE(chip_);
    hDsk_ = CreateFileW(TEXT("DSK1:"), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hDsk_, INVALID_HANDLE_VALUE);
  }

  // The 2056 bytes of a sector as nand.img holds them.
  std::string OnDisk(uint32_t sector) const {
    std::ifstream in(Image(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(uint64_t{sector} * kSectorBytes));
    std::string bytes(kSectorBytes, '\0');
    in.read(bytes.data(), kSectorBytes);
    return bytes;
  }

  // Puts raw bytes into nand.img, as an earlier boot or another writer left them.
  void PutSector(uint32_t sector, const std::string& record) const {
    std::fstream io(Image(), std::ios::binary | std::ios::in | std::ios::out);
    io.seekp(static_cast<std::streamoff>(uint64_t{sector} * kSectorBytes));
    io.write(record.data(), static_cast<std::streamsize>(record.size()));
  }

  // Makes an erased image in which the test can place sectors before the start.
  void MakeImage() {
    std::string error;
    ASSERT_TRUE(device::CreateNandImage(root_.path(), config_, true, error)) << error;
  }

  bool TraceHas(const std::string& text) const { return trace_.find(text) != std::string::npos; }

  device::DeviceConfig config_;
  std::shared_ptr<device::NandChip> chip_;
  HANDLE hDsk_ = INVALID_HANDLE_VALUE;
};

// The word at `offset` of a sector or record held in a string; a word past
// the end throws (std::out_of_range), as a test's slip should.
inline uint32_t Le32(const std::string& bytes, size_t offset) { return LoadLe32(&bytes.at(offset + 3) - 3); }

inline void PutLe32(std::string& bytes, size_t offset, uint32_t v) { StoreLe32(&bytes.at(offset + 3) - 3, v); }

}  // namespace testsupport
