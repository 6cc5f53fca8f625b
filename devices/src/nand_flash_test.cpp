/*
 * Tests an emulated NAND chip through the requests a driver would send, and checks the answers
 * against the nand.img file behind it. A test adjusts config_, calls Start to create or map the
 * image, then sends requests through helpers that return Win32 error codes. Transfers have no
 * address of their own: they use the chip's current sector, which kSetSectorAddr sets and each
 * successful read or write moves on by one. Erases and programs also need the flag of the region
 * they touch. OnDisk goes round the chip and reads the file, and the power-cut tests run their
 * requests in a child process and inspect the image from the parent.
 */
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "nand_chip.h"
#include "device_root.h"
#include "device_state.h"
#include "nand_flash.h"
#include "test_support.h"
#include "vorn_build_settings.h"

namespace {

using namespace device::nand;
using device::NandChip;
using Record = std::vector<uint8_t>;

// With 64 sectors to a block this gives sectors 0 to 1023. Blocks 0 to 4 belong to the boot
// loader, block 5 to the toc and blocks 6 to 15 to the OS image.
constexpr uint32_t kBlocks = 16;

// Fills the spare bytes as well as the data, so Filled(0xFF) equals a whole erased sector.
Record Filled(uint8_t value) { return Record(kSectorRecordSize, value); }

// The request helpers use chip_ without a null check, so a test must get a chip from Start before
// it calls any of them.
class NandFlashTest : public testsupport::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    config_.nandBlocks = kBlocks;
    // Block 9 is in both lists, so that one block shows the two status bits together.
    config_.nandBadBlocks = {3, 9};
    config_.nandReservedBlocks = {9, 12};
  }

  std::filesystem::path Image() const { return root_.path() / "nand.img"; }

  // Uses EXPECT because a gtest ASSERT cannot return from a function that has a result. A failed
  // start therefore still returns, and callers wrap the call in ASSERT_TRUE to stop there. With an
  // absent chip the start succeeds and the result is null.
  std::shared_ptr<NandChip> Start() {
    std::string error;
    EXPECT_TRUE(device::StartNandFlash(root_.path(), config_, error)) << error;
    chip_ = device::RunningNandChip();
    return chip_;
  }

  // Sends a request whose whole input is one 32-bit word and which has no output.
  DWORD Word(DWORD code, uint32_t value) { return chip_->Request(code, &value, 4, nullptr, 0, nullptr); }
  // The driver's key sets the flag and 0 clears it; the tests expect other values to be refused
  // with ERROR_ACCESS_DENIED.
  DWORD SetFlag(Region region, uint32_t value = DRIVER_FLAG_KEY) {
    DWORD code = region == Region::BootLoader ? kSetEbootFlag : region == Region::Toc ? kSetTocFlag : kSetNkFlag;
    return Word(code, value);
  }
  // Reads at the current sector. The record is zeroed first, so bytes from an earlier read cannot
  // pass for the result of this one.
  DWORD Read(Record& record) {
    record.assign(kSectorRecordSize, 0);
    return chip_->Request(kReadSector, nullptr, 0, record.data(), kSectorRecordSize, nullptr);
  }
  DWORD Write(const Record& record) {
    return chip_->Request(kWriteSector, record.data(), kSectorRecordSize, nullptr, 0, nullptr);
  }
  // Counts as two requests when the address is accepted, which matters wherever a test picks a
  // request by number. If the address is refused, nothing is written, since the write would land
  // on the old current sector.
  DWORD WriteAt(uint32_t sector, const Record& record) {
    DWORD error = Word(kSetSectorAddr, sector);
    return error ? error : Write(record);
  }
  DWORD Status(uint32_t block, uint32_t& status) {
    return chip_->Request(kGetBlockStatus, &block, 4, &status, 4, nullptr);
  }
  // The sector as nand.img holds it.
  Record OnDisk(uint32_t sector) const {
    std::ifstream in(Image(), std::ios::binary);
    // The product is formed in 64 bits so that it cannot wrap for a large sector number. Sector
    // 385, for example, starts at byte 385 * 2056 = 791560.
    in.seekg(static_cast<std::streamoff>(uint64_t{sector} * kSectorRecordSize));
    // Starts as zeros, so a read that comes up short leaves zeros behind and does not look like
    // erased flash.
    Record record(kSectorRecordSize);
    in.read(reinterpret_cast<char*>(record.data()), kSectorRecordSize);
    return record;
  }

  device::DeviceConfig config_;
  std::shared_ptr<NandChip> chip_;
};

TEST_F(NandFlashTest, FirstStartMakesAnErasedImageWithFactoryBadBlocksMarked) {
  ASSERT_TRUE(Start());
  // 16 blocks * 64 sectors * 2056 bytes = 2105344 bytes.
  EXPECT_EQ(std::filesystem::file_size(Image()), kBlocks * 64ull * 2056);
  std::string bytes = testsupport::ReadFileBytes(Image());
  size_t notErased = 0;
  for (size_t i = 0; i < bytes.size(); i++)
    if (static_cast<uint8_t>(bytes[i]) != 0xFF) {
      notErased++;
      // The mark sits in the spare of a block's first sector, so the only sectors allowed here are
      // 192 for block 3 and 576 for block 9. Reserved block 12 leaves no trace in the image.
      size_t sector = i / kSectorRecordSize;
      EXPECT_EQ(i % kSectorRecordSize, kSectorDataSize + kSpareBadMarkOffset) << "only the bad-block mark";
      EXPECT_TRUE(sector == 3 * 64 || sector == 9 * 64) << "sector " << sector;
      EXPECT_EQ(static_cast<uint8_t>(bytes[i]), 0x00);
    }
  // The loop only checks where programmed bytes are; this count catches a missing mark.
  EXPECT_EQ(notErased, 2u);

  // A value that no block reports, so a request that succeeds without filling in its answer is
  // noticed.
  uint32_t status = 0xDEAD;
  // Bit 0x2 stands for a bad block and 0x8 for a reserved one; block 9 is both, hence 0xA.
  const std::pair<uint32_t, uint32_t> expected[] = {{0, 0}, {3, 0x2}, {9, 0xA}, {12, 0x8}, {15, 0}};
  for (auto [block, want] : expected) {
    ASSERT_EQ(Status(block, status), ERROR_SUCCESS);
    EXPECT_EQ(status, want) << "block " << block;
  }
}

TEST_F(NandFlashTest, CreateRefusesToReplaceAnImageUnlessAsked) {
  std::string error;
  ASSERT_TRUE(device::CreateNandImage(root_.path(), config_, false, error)) << error;
  EXPECT_FALSE(device::CreateNandImage(root_.path(), config_, false, error));
  EXPECT_NE(error.find("already exists"), std::string::npos) << error;
  EXPECT_TRUE(device::CreateNandImage(root_.path(), config_, true, error)) << error;
  // Replacing the image must not leave the temporary file beside it.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "nand.img.new"));
}

TEST_F(NandFlashTest, AnImageOfTheWrongSizeIsRefusedAndLeftAsItIs) {
  // One sector short of the right size: 2105344 - 2056 = 2103288 bytes. The 0x5A filling is
  // neither erased nor zero, so any rewrite of the file would show in the comparison below.
  const std::string original(kBlocks * 64 * 2056 - 2056, '\x5A');
  testsupport::WriteFileBytes(Image(), original);
  std::string error;
  EXPECT_FALSE(device::StartNandFlash(root_.path(), config_, error));
  EXPECT_NE(error.find("nand.img is " + std::to_string(original.size()) + " bytes"), std::string::npos) << error;
  EXPECT_NE(error.find("nand.blocks = 16 needs 2105344 bytes"), std::string::npos) << error;
  EXPECT_EQ(testsupport::ReadFileBytes(Image()), original);
  // A refused start must leave neither a running chip nor a DSK1: device that could be opened.
  EXPECT_EQ(device::RunningNandChip(), nullptr);
  EXPECT_EQ(CreateFileW(u"DSK1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
}

TEST_F(NandFlashTest, SettingsThatDoNotFitTheChipAreRefused) {
  struct Case {
    uint32_t blocks;
    std::vector<uint32_t> bad, reserved;
    const char* message;
  } cases[] = {
      {0, {}, {}, "nand.blocks: 0 is not a chip size"},
      {(1u << 26) + 1, {}, {}, "nand.blocks: 67108865 is not a chip size"},
      {16, {16}, {}, "nand.bad_blocks: block 16 is past the end of the chip (16 blocks)"},
      {16, {}, {99}, "nand.reserved_blocks: block 99 is past the end of the chip (16 blocks)"},
  };
  // The settings have to be refused before an image is made. Block 16 is the first number past the
  // end of a 16-block chip, whose blocks run from 0 to 15.
  for (auto& c : cases) {
    config_.nandBlocks = c.blocks;
    config_.nandBadBlocks = c.bad;
    config_.nandReservedBlocks = c.reserved;
    std::string error;
    EXPECT_FALSE(device::StartNandFlash(root_.path(), config_, error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(Image()));
  }
}

// 32768 blocks make an image past 4 GiB. A 64-bit process maps it; a 32-bit
// one refuses it rather than map a length cut to 32 bits and reach past it.
TEST_F(NandFlashTest, AnImagePastTheAddressSpaceIsRefused) {
  config_.nandBlocks = 32768;
  { std::ofstream create(Image()); }
  // resize_file needs an existing file, which is why an empty one is created first. The added
  // bytes read as zeros, not as erased 0xFF.
  std::filesystem::resize_file(Image(), ImageSize(config_.nandBlocks));  // sparse: takes no room
  std::string error;
  // 4311744512 is above 2^32; cut to 32 bits it would be 16777216, a mapping of only 16 MiB for
  // the whole image.
  if (sizeof(size_t) == 4) {
    EXPECT_FALSE(device::StartNandFlash(root_.path(), config_, error));
    EXPECT_NE(error.find("nand.img (4311744512 bytes) is too large to map in this process"), std::string::npos)
        << error;
    EXPECT_EQ(device::RunningNandChip(), nullptr);
  } else {
    ASSERT_TRUE(Start());
    uint32_t status = 0;
    // The last block's mark byte is zero in this sparse file, yet the expected status is 0, so a
    // zero mark in the image does not by itself make a block report as bad.
    ASSERT_EQ(Status(32767, status), ERROR_SUCCESS);
    EXPECT_EQ(status, 0u);
  }
}

TEST_F(NandFlashTest, AbsentChipRegistersNothing) {
  config_.nandPresent = false;
  // An absent chip is not an error: Start still expects StartNandFlash to succeed, and only the
  // chip is null.
  ASSERT_EQ(Start(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(Image()));
  EXPECT_EQ(CreateFileW(u"DSK1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
}

TEST_F(NandFlashTest, RequestsThroughTheDeviceManagerReachTheChipAndSurviveARestart) {
  ASSERT_TRUE(Start());
  HANDLE h = CreateFileW(u"DSK1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Sector 385 is the second sector of block 6, the first block of the OS image region, so
  // kSetNkFlag is the flag that opens it.
  DWORD key = DRIVER_FLAG_KEY, sector = 6 * 64 + 1, returned = 99;
  Record record = Filled(0x11);
  EXPECT_TRUE(DeviceIoControl(h, kSetNkFlag, &key, 4, nullptr, 0, &returned, nullptr));
  EXPECT_TRUE(DeviceIoControl(h, kSetSectorAddr, &sector, 4, nullptr, 0, &returned, nullptr));
  EXPECT_TRUE(DeviceIoControl(h, kWriteSector, record.data(), kSectorRecordSize, nullptr, 0, &returned, nullptr));
  // The write moved the current sector on to 386, so the address must be set again to read back
  // the same record.
  EXPECT_TRUE(DeviceIoControl(h, kSetSectorAddr, &sector, 4, nullptr, 0, &returned, nullptr));
  Record back(kSectorRecordSize);
  EXPECT_TRUE(DeviceIoControl(h, kReadSector, nullptr, 0, back.data(), kSectorRecordSize, &returned, nullptr));
  EXPECT_EQ(returned, kSectorRecordSize);
  EXPECT_EQ(back, record);
  DWORD status = 7;
  DWORD block = 3;
  EXPECT_TRUE(DeviceIoControl(h, kGetBlockStatus, &block, 4, &status, 4, &returned, nullptr));
  EXPECT_EQ(status, 0x2u);
  DWORD wrongKey = DRIVER_FLAG_KEY + 1;
  EXPECT_FALSE(DeviceIoControl(h, kSetTocFlag, &wrongKey, 4, nullptr, 0, &returned, nullptr));
  // Through the device manager a refusal arrives as FALSE with the code in the last error, which
  // has to be read before another call can replace it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(h);
  // Checked while the chip is still running, so the write must show in the file without a shutdown
  // or an explicit save.
  EXPECT_EQ(OnDisk(sector), record) << "the mapping is shared with nand.img";

  // A new boot maps the same image: the written sector is there, the flags start clear.
  host::ResetPlatform();
  // Gives up the fixture's reference to the old chip, so that everything below goes to the one the
  // new start makes.
  chip_.reset();
  ASSERT_TRUE(Start());
  EXPECT_FALSE(chip_->FlagSet(Region::OsImage));
  ASSERT_EQ(Word(kSetSectorAddr, sector), ERROR_SUCCESS);
  ASSERT_EQ(Read(back), ERROR_SUCCESS);
  EXPECT_EQ(back, record);
}

TEST_F(NandFlashTest, EveryRequestWithAWrongBufferSizeFailsWithInvalidParameter) {
  ASSERT_TRUE(Start());
  // One byte longer than a record, so the cases that pass a size one too large still describe real
  // memory.
  uint8_t in[kSectorRecordSize + 1] = {};
  uint8_t out[kSectorRecordSize + 1] = {};
  struct Case {
    DWORD code;
    DWORD inSize, outSize;  // the right sizes
  } cases[] = {
      {kSetSectorAddr, 4, 0},
      {kReadSector, 0, kSectorRecordSize},
      {kWriteSector, kSectorRecordSize, 0},
      {kEraseBlock, 4, 0},
      {kGetBlockStatus, 4, 4},
      {kGetEbootUpdate, 0, 4},
      {kSetEbootFlag, 4, 0},
      {kSetNkFlag, 4, 0},
      {kSetTocFlag, 4, 0},
  };
  for (auto& c : cases) {
    // Tries one byte too many on each side, then one too few. A size of 0 cannot shrink without
    // wrapping, so input stays 0 and output becomes 1: {4, 0} gives {5, 0}, {4, 1} and {3, 1},
    // while {0, 2056} gives {1, 2056}, {0, 2057} and {0, 2055}.
    const std::pair<DWORD, DWORD> wrong[] = {{c.inSize + 1, c.outSize},
                                             {c.inSize, c.outSize + 1},
                                             {c.inSize ? c.inSize - 1 : 0, c.outSize ? c.outSize - 1 : 1}};
    for (auto [inSize, outSize] : wrong) {
      EXPECT_EQ(chip_->Request(c.code, in, inSize, out, outSize, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER))
          << std::hex << "code 0x" << c.code << " in " << inSize << " out " << outSize;
    }
    // A null buffer is wrong only where bytes are expected; with size 0 it is the normal way to
    // call.
    if (c.inSize) {
      EXPECT_EQ(chip_->Request(c.code, nullptr, c.inSize, out, c.outSize, nullptr),
                static_cast<DWORD>(ERROR_INVALID_PARAMETER))
          << "null input, code 0x" << std::hex << c.code;
    }
    if (c.outSize) {
      EXPECT_EQ(chip_->Request(c.code, in, c.inSize, nullptr, c.outSize, nullptr),
                static_cast<DWORD>(ERROR_INVALID_PARAMETER))
          << "null output, code 0x" << std::hex << c.code;
    }
  }
  // An unknown code has its own error, distinct from a known code with bad buffers.
  EXPECT_EQ(chip_->Request(IoctlCode(0x7F6), nullptr, 0, nullptr, 0, nullptr), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(chip_->CurrentSector(), 0u) << "a refused transfer does not advance";
  for (uint32_t b = 0; b < kBlocks; b++) EXPECT_EQ(chip_->Counters().erasesPerBlock[b], 0u);
  // A flag request of the wrong size leaves no journal line, unlike one with a wrong key, which is
  // journalled as a failure. The message is evaluated only if the check fails, so front() is never
  // called on an empty journal.
  EXPECT_TRUE(journal_.empty()) << journal_.front();
}

TEST_F(NandFlashTest, TheCurrentSectorAdvancesAfterEveryTransfer) {
  ASSERT_TRUE(Start());
  ASSERT_EQ(SetFlag(Region::OsImage), ERROR_SUCCESS);
  // Sector 510 is the last but one of block 7, so the three writes go to 510, 511 and 512 and
  // leave the position at 513.
  ASSERT_EQ(Word(kSetSectorAddr, 7 * 64 + 62), ERROR_SUCCESS);
  ASSERT_EQ(Write(Filled(0xA1)), ERROR_SUCCESS);
  ASSERT_EQ(Write(Filled(0xA2)), ERROR_SUCCESS);
  ASSERT_EQ(Write(Filled(0xA3)), ERROR_SUCCESS) << "runs on into the next block";
  EXPECT_EQ(chip_->CurrentSector(), 8u * 64 + 1);
  ASSERT_EQ(Word(kSetSectorAddr, 7 * 64 + 62), ERROR_SUCCESS);
  Record r;
  // The fourth read reaches sector 513, which was never written and so is still erased.
  for (uint8_t want : {0xA1, 0xA2, 0xA3, 0xFF}) {
    ASSERT_EQ(Read(r), ERROR_SUCCESS);
    EXPECT_EQ(r, Filled(want));
  }
  auto counters = chip_->Counters();
  EXPECT_EQ(counters.writesPerBlock[7], 2u);
  EXPECT_EQ(counters.writesPerBlock[8], 1u);
  EXPECT_EQ(counters.Of(Request::ReadSector), 4u);
  EXPECT_EQ(counters.Of(Request::WriteSector), 3u);
  EXPECT_EQ(counters.Of(Request::SetSectorAddr), 2u);
  EXPECT_EQ(counters.Of(Request::SetNkFlag), 1u);
  // One flag, two addresses, three writes and four reads make 10.
  EXPECT_EQ(counters.requests, 10u);
  EXPECT_EQ(counters.failed, 0u);
}

// The blank check sees a single programmed byte wherever it is: in any lane
// of the data, at its end, in the spare.
TEST_F(NandFlashTest, APageWithOneByteProgrammedIsNotBlank) {
  ASSERT_TRUE(Start());
  ASSERT_EQ(SetFlag(Region::OsImage), ERROR_SUCCESS);
  ASSERT_EQ(Word(kEraseBlock, 7), ERROR_SUCCESS);
  uint32_t sector = 7 * 64;
  EXPECT_EQ(WriteAt(sector, Filled(0xFF)), ERROR_SUCCESS);
  EXPECT_EQ(WriteAt(sector, Filled(0x00)), ERROR_SUCCESS) << "a page programmed with 0xFF only is still blank";
  // Each offset gets a sector of its own, 449 to 456, because a sector that has been programmed
  // could not be used for the next case.
  for (uint32_t at : {0u, 8u, 16u, 31u, 1000u, kSectorDataSize - 1, kSectorDataSize, kSectorRecordSize - 1}) {
    Record one = Filled(0xFF);
    // 0xFE differs from erased in a single bit.
    one[at] = 0xFE;
    ++sector;
    ASSERT_EQ(WriteAt(sector, one), ERROR_SUCCESS) << "byte " << at;
    // Even a record of 0xFF, which would clear no bit, is refused once the page is not blank.
    EXPECT_EQ(WriteAt(sector, Filled(0xFF)), static_cast<DWORD>(ERROR_IO_DEVICE)) << "byte " << at;
  }
}

// Each rule that a real chip or driver enforces, with the error it gives.
TEST_F(NandFlashTest, TheDriverRefusesWhatTheChipWould) {
  ASSERT_TRUE(Start());
  // All three flags are set so that the refusals below come from the chip's own rules and not from
  // write protection.
  for (Region r : {Region::BootLoader, Region::Toc, Region::OsImage}) ASSERT_EQ(SetFlag(r), ERROR_SUCCESS);
  const uint32_t last = kBlocks * 64 - 1;

  EXPECT_EQ(Word(kEraseBlock, 3), static_cast<DWORD>(ERROR_IO_DEVICE)) << "erase of a bad block";
  EXPECT_EQ(OnDisk(3 * 64)[kSectorDataSize + kSpareBadMarkOffset], 0x00) << "the factory mark stays";
  EXPECT_EQ(WriteAt(3 * 64 + 1, Filled(0)), static_cast<DWORD>(ERROR_IO_DEVICE)) << "program in a bad block";

  ASSERT_EQ(WriteAt(7 * 64, Filled(0xF0)), ERROR_SUCCESS);
  EXPECT_EQ(WriteAt(7 * 64, Filled(0xF0)), static_cast<DWORD>(ERROR_IO_DEVICE)) << "programming a sector twice";
  EXPECT_EQ(chip_->CurrentSector(), 7u * 64) << "a failed program does not advance";
  // The block has to be erased as a whole; there is no request that clears one sector.
  ASSERT_EQ(Word(kEraseBlock, 7), ERROR_SUCCESS);
  EXPECT_EQ(WriteAt(7 * 64, Filled(0x0F)), ERROR_SUCCESS) << "erased again, it programs";
  EXPECT_EQ(OnDisk(7 * 64), Filled(0x0F));

  EXPECT_EQ(Word(kSetSectorAddr, last + 1), static_cast<DWORD>(ERROR_SECTOR_NOT_FOUND));
  EXPECT_EQ(Word(kEraseBlock, kBlocks), static_cast<DWORD>(ERROR_SECTOR_NOT_FOUND));
  uint32_t status = 0;
  EXPECT_EQ(Status(kBlocks, status), static_cast<DWORD>(ERROR_SECTOR_NOT_FOUND));
  ASSERT_EQ(Word(kSetSectorAddr, last), ERROR_SUCCESS);
  Record r;
  // Reading sector 1023 succeeds and moves the position to 1024. The chip can thus stand past its
  // end, although kSetSectorAddr refuses that address, and each transfer has to check the range
  // itself.
  ASSERT_EQ(Read(r), ERROR_SUCCESS);
  EXPECT_EQ(Read(r), static_cast<DWORD>(ERROR_SECTOR_NOT_FOUND)) << "reading on past the last sector";
  EXPECT_EQ(Write(Filled(0)), static_cast<DWORD>(ERROR_SECTOR_NOT_FOUND)) << "writing on past the last sector";

  // The refusals are the erase and the program in bad block 3, the second program, the three
  // out-of-range numbers, and the read and write past the end.
  EXPECT_EQ(chip_->Counters().failed, 8u);
}

// Each request the chip carries out moves the virtual clock on by its time;
// requests the driver answers itself, and refused ones, take none.
TEST_F(NandFlashTest, RequestsTakeTheirTimeOnTheVirtualClock) {
  EXPECT_EQ(device::DeviceConfig().nandReadSectorUs, 78u) << "defaults of a 2 KiB-page SLC part";
  EXPECT_EQ(device::DeviceConfig().nandProgramSectorUs, 253u);
  EXPECT_EQ(device::DeviceConfig().nandEraseBlockUs, 1500u);
  EXPECT_EQ(device::DeviceConfig().nandBlockStatusUs, 25u);
  // Four different times, so a request charged with another request's time fails its case.
  config_.nandReadSectorUs = 10;
  config_.nandProgramSectorUs = 200;
  config_.nandEraseBlockUs = 3000;
  config_.nandBlockStatusUs = 7;
  host::UseVirtualClock(SYSTEMTIME{2026, 12, 0, 21, 8, 0, 0, 0});
  ASSERT_TRUE(Start());
  // The cases share one chip and must run in this order: the flag and the address prepare the
  // transfers, the read at 448 moves on to 449, and the program lands there.
  const struct {
    const char* what;
    std::function<DWORD()> request;
    DWORD result;
    uint64_t us;
  } cases[] = {
      {"flag", [&] { return SetFlag(Region::OsImage); }, ERROR_SUCCESS, 0},
      {"address", [&] { return Word(kSetSectorAddr, 7 * 64); }, ERROR_SUCCESS, 0},
      {"read",
       [&] {
         Record r;
         return Read(r);
       },
       ERROR_SUCCESS, 10},
      {"program", [&] { return Write(Filled(0x5A)); }, ERROR_SUCCESS, 200},
      {"erase", [&] { return Word(kEraseBlock, 7); }, ERROR_SUCCESS, 3000},
      {"status",
       [&] {
         uint32_t s;
         return Status(7, s);
       },
       ERROR_SUCCESS, 7},
      {"refused erase of a bad block", [&] { return Word(kEraseBlock, 9); }, ERROR_IO_DEVICE, 0},
      {"a program, then a refused second program of the same sector",
       [&] {
         // The first program takes 200 us and the refused second one adds nothing, so the whole
         // case takes 200.
         EXPECT_EQ(WriteAt(7 * 64 + 2, Filled(1)), ERROR_SUCCESS);
         return WriteAt(7 * 64 + 2, Filled(1));
       },
       ERROR_IO_DEVICE, 200},
  };
  uint64_t busy = 0;
  for (const auto& c : cases) {
    const uint64_t before = host::ClockElapsedUs();
    EXPECT_EQ(c.request(), c.result) << c.what;
    EXPECT_EQ(host::ClockElapsedUs() - before, c.us) << c.what;
    busy += c.us;
  }
  // The times add up to 10 + 200 + 3000 + 7 + 200 = 3417 us, which the millisecond clock shows as
  // 3.
  EXPECT_EQ(chip_->Counters().busyUs, busy);
  EXPECT_EQ(host::ClockElapsedMs(), busy / 1000);
}

TEST_F(NandFlashTest, EachRegionIsWritableOnlyWhileItsFlagIsSet) {
  ASSERT_TRUE(Start());
  struct Case {
    Region region;
    uint32_t firstBlock, lastBlock;
    const char* name;
  } cases[] = {
      {Region::BootLoader, 0, 4, "eboot"}, {Region::Toc, 5, 5, "toc"}, {Region::OsImage, 6, kBlocks - 1, "nk"}};
  for (auto& c : cases) {
    for (uint32_t block : {c.firstBlock, c.lastBlock}) {
      if (block == 3 || block == 9) continue;  // bad blocks refuse anyway
      EXPECT_EQ(Word(kEraseBlock, block), static_cast<DWORD>(ERROR_WRITE_PROTECT)) << c.name << " " << block;
      EXPECT_EQ(WriteAt(block * 64 + 5, Filled(0)), static_cast<DWORD>(ERROR_WRITE_PROTECT)) << c.name;
    }
    // Each region is checked against a journal of its own, so lines from the previous turn must
    // go.
    journal_.clear();
    ASSERT_EQ(SetFlag(c.region), ERROR_SUCCESS);
    EXPECT_TRUE(chip_->FlagSet(c.region));
    // Each turn ends by clearing its flag, so at this point no other region's flag may be set.
    for (auto& other : cases) {
      if (other.region != c.region) {
        EXPECT_FALSE(chip_->FlagSet(other.region)) << "flags are separate";
      }
    }
    // The erase comes before the program because the toc has only block 5, which is both its first
    // and its last block; the other way round, the erase would wipe the sector just written.
    EXPECT_EQ(Word(kEraseBlock, c.lastBlock), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(WriteAt(c.firstBlock * 64 + 5, Filled(0)), ERROR_SUCCESS) << c.name;

    EXPECT_EQ(SetFlag(c.region, DRIVER_FLAG_KEY ^ 0x0100), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << "wrong key";
    EXPECT_TRUE(chip_->FlagSet(c.region)) << "a refused request changes nothing";
    // The low 16 bits still match the key, so a comparison of those bits alone would accept this
    // value.
    EXPECT_EQ(SetFlag(c.region, DRIVER_FLAG_KEY | 0x10000), static_cast<DWORD>(ERROR_ACCESS_DENIED))
        << "the key is 16 bits in a zero-extended word";
    ASSERT_EQ(SetFlag(c.region, 0), ERROR_SUCCESS);
    EXPECT_FALSE(chip_->FlagSet(c.region));
    EXPECT_EQ(Word(kEraseBlock, c.lastBlock), static_cast<DWORD>(ERROR_WRITE_PROTECT));

    std::string flag = std::string("nand flag ") + c.name;
    // The two wrong keys are journalled as failed attempts to switch the flag on, in order between
    // the real on and off.
    EXPECT_EQ(journal_, (std::vector<std::string>{flag + " on", flag + " on fail", flag + " on fail", flag + " off"}));
  }
  Record r;
  ASSERT_EQ(Word(kSetSectorAddr, 0), ERROR_SUCCESS);
  EXPECT_EQ(Read(r), ERROR_SUCCESS) << "reading needs no flag";
}

TEST_F(NandFlashTest, WithoutStrictProgrammingBitsAreAnded) {
  config_.nandStrictProgram = false;
  ASSERT_TRUE(Start());
  ASSERT_EQ(SetFlag(Region::OsImage), ERROR_SUCCESS);
  ASSERT_EQ(WriteAt(6 * 64, Filled(0xF0)), ERROR_SUCCESS);
  ASSERT_EQ(WriteAt(6 * 64, Filled(0x3C)), ERROR_SUCCESS);
  // Programming can only clear bits, so the second write leaves 0xF0 & 0x3C = 0x30. With strict
  // programming the same write would be refused.
  EXPECT_EQ(OnDisk(6 * 64), Filled(0x30));
}

TEST_F(NandFlashTest, EbootUpdateAnswersTheSetting) {
  struct Case {
    uint32_t value;
    bool fails;
  } cases[] = {{1, false}, {0, false}, {7, false}, {1, true}};
  for (auto& c : cases) {
    // Each case starts a chip with new settings, so the platform is reset to end the one before.
    host::ResetPlatform();
    // The value 7 shows that the setting is handed out as it stands and not reduced to 0 or 1.
    config_.nandEbootUpdate = c.value;
    config_.nandEbootUpdateFails = c.fails;
    ASSERT_TRUE(Start());
    uint32_t answer = 0xDEAD;
    DWORD returned = 0;
    DWORD error = chip_->Request(kGetEbootUpdate, nullptr, 0, &answer, 4, &returned);
    if (c.fails) {
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_GEN_FAILURE));
    } else {
      EXPECT_EQ(error, ERROR_SUCCESS);
      EXPECT_EQ(answer, c.value);
      EXPECT_EQ(returned, 4u);
    }
  }
}

TEST_F(NandFlashTest, ChosenRequestsFailWithoutEffect) {
  // Requests are numbered from 1 and failed ones count too, so repeating a failed request gives it
  // the next number.
  config_.nandFailRequests = {2, 4, 5};
  ASSERT_TRUE(Start());
  EXPECT_EQ(SetFlag(Region::OsImage), ERROR_SUCCESS);                                  // 1
  EXPECT_EQ(Word(kSetSectorAddr, 6 * 64 + 3), static_cast<DWORD>(ERROR_GEN_FAILURE));  // 2
  EXPECT_EQ(chip_->CurrentSector(), 0u);
  EXPECT_EQ(Word(kSetSectorAddr, 6 * 64 + 3), ERROR_SUCCESS);                     // 3
  EXPECT_EQ(Write(Filled(0)), static_cast<DWORD>(ERROR_GEN_FAILURE));             // 4
  EXPECT_EQ(SetFlag(Region::OsImage, 0), static_cast<DWORD>(ERROR_GEN_FAILURE));  // 5
  EXPECT_TRUE(chip_->FlagSet(Region::OsImage));
  EXPECT_EQ(chip_->CurrentSector(), 6u * 64 + 3);
  EXPECT_EQ(OnDisk(6 * 64 + 3), Filled(0xFF));
  // Needs no new address: the failed write neither moved the position nor programmed the sector,
  // so this one finds it blank.
  EXPECT_EQ(Write(Filled(0)), ERROR_SUCCESS);  // 6
  // A failed flag request is journalled with its failure, while the failed address and write
  // requests leave no line.
  EXPECT_EQ(journal_, (std::vector<std::string>{"nand flag nk on", "nand flag nk off fail"}));
  EXPECT_EQ(chip_->Counters().failed, 3u);
}

TEST_F(NandFlashTest, ReadHookSeesAndMayAlterTheRecordHandedOut) {
  ASSERT_TRUE(Start());
  std::vector<uint32_t> seen;
  // The hook gets the copy on its way to the caller. It holds a reference to the local list, so no
  // read may follow once this test body has ended.
  chip_->SetReadHook([&](uint32_t sector, uint8_t* record) {
    seen.push_back(sector);
    record[10] ^= 1;
  });
  ASSERT_EQ(Word(kSetSectorAddr, 320), ERROR_SUCCESS);
  Record r;
  ASSERT_EQ(Read(r), ERROR_SUCCESS);
  // The erased byte 0xFF with its lowest bit flipped.
  EXPECT_EQ(r[10], 0xFE);
  EXPECT_EQ(OnDisk(320)[10], 0xFF) << "the chip itself is unchanged";
  EXPECT_EQ(seen, std::vector<uint32_t>{320});
}

TEST_F(NandFlashTest, PowerCutEndsTheProcessRightAfterTheChosenRequest) {
  config_.nandPowerCutAfter = 3;
  // The requests run in a child process whose memory is gone afterwards, so its journal lines go
  // to a file. The sink opens and closes that file for each line, which keeps them through an
  // abrupt end.
  const auto journalFile = root_.path() / "child-journal";
  std::string error;
  ASSERT_TRUE(device::CreateNandImage(root_.path(), config_, false, error)) << error;
  // Exit code 77 is reached only if the process outlives request 3, so the test accepts any ending
  // but that one.
  EXPECT_EXIT(
      {
        host::SetJournalSink(
            [&](const std::string& line) { std::ofstream(journalFile, std::ios::app) << line << "\n"; });
        Start();
        SetFlag(Region::OsImage);      // 1
        Word(kSetSectorAddr, 6 * 64);  // 2
        Write(Filled(0x42));           // 3: the power goes here
        Write(Filled(0x43));
        std::exit(77);
      },
      [](int status) { return !(WIFEXITED(status) && WEXITSTATUS(status) == 77); }, "");
  EXPECT_EQ(OnDisk(6 * 64), Filled(0x42)) << "what was written stays in nand.img";
  EXPECT_EQ(OnDisk(6 * 64 + 1), Filled(0xFF));
  auto lines = testsupport::ReadLines(journalFile);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "nand flag nk on");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "nand power_cut 0x3 write_sector 3"), lines.end());
}

// With tearing, the request at which the power goes is left half done: an
// erase has cleared the first half of the block, a program has reached the
// first half of the data bytes and not the spare.
TEST_F(NandFlashTest, ATornRequestIsLeftHalfDone) {
  ASSERT_TRUE(Start());
  ASSERT_EQ(SetFlag(Region::OsImage), ERROR_SUCCESS);
  // Every sector of the block is programmed, so each one tells whether the half erase reached it.
  for (uint32_t s = 0; s < 64; s++) ASSERT_EQ(WriteAt(7 * 64 + s, Filled(0x42)), ERROR_SUCCESS);
  chip_.reset();
  config_.nandPowerCutTear = true;
  // The count starts afresh with the chip started in the child; the requests sent above do not add
  // to it.
  config_.nandPowerCutAfter = 2;
  EXPECT_EXIT(
      {
        Start();
        SetFlag(Region::OsImage);  // 1
        Word(kEraseBlock, 7);      // 2: the power goes in the middle
        std::exit(77);
      },
      ::testing::ExitedWithCode(device::kPowerLossExitCode), "");
  // Half of 64 sectors is 32, so sectors 448 to 479 are erased and 480 to 511 are not; the checks
  // take both ends of each half.
  EXPECT_EQ(OnDisk(7 * 64), Filled(0xFF));
  EXPECT_EQ(OnDisk(7 * 64 + 31), Filled(0xFF));
  EXPECT_EQ(OnDisk(7 * 64 + 32), Filled(0x42)) << "the second half keeps its old data";
  EXPECT_EQ(OnDisk(7 * 64 + 63), Filled(0x42));

  // WriteAt sends the address as request 2 and the program as request 3, so a cut at 3 strikes the
  // program itself.
  config_.nandPowerCutAfter = 3;
  EXPECT_EXIT(
      {
        Start();
        SetFlag(Region::OsImage);       // 1
        WriteAt(6 * 64, Filled(0x11));  // 2, 3: the power goes in the middle of the program
        std::exit(77);
      },
      ::testing::ExitedWithCode(device::kPowerLossExitCode), "");
  // Beyond the first half of the data, both the remaining data and the spare are still erased.
  Record torn = Filled(0xFF);
  std::fill(torn.begin(), torn.begin() + kSectorDataSize / 2, 0x11);
  EXPECT_EQ(OnDisk(6 * 64), torn);
}

// The chip's memory of interrupted writes: a region's write starts with its
// first erase or program under the flag and ends when the flag is cleared.
TEST_F(NandFlashTest, TheStateRemembersAWriteThatWasNotEnded) {
  const auto file = root_.path() / "device.state";
  // Loads the file anew at each call, so it shows what the chip has saved and not what it holds in
  // memory.
  auto interrupted = [&] {
    device::DeviceStateValues v;
    std::string error;
    EXPECT_TRUE(device::LoadDeviceState(file, v, error)) << error;
    return v.interruptedWrites;
  };
  ASSERT_TRUE(Start());
  chip_->AttachState(std::make_shared<device::DeviceState>(file, device::DeviceStateValues{}));
  ASSERT_EQ(SetFlag(Region::OsImage), ERROR_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(file)) << "a flag alone changes nothing";
  ASSERT_EQ(Word(kEraseBlock, 6), ERROR_SUCCESS);
  // The array follows the order boot loader, toc, OS image. The erase alone must already have
  // saved the mark, since a power cut could come at any later moment.
  EXPECT_EQ(interrupted(), (std::array<bool, 3>{false, false, true}));
  ASSERT_EQ(SetFlag(Region::Toc), ERROR_SUCCESS);
  ASSERT_EQ(WriteAt(5 * 64, Filled(0x01)), ERROR_SUCCESS);
  // Regions are tracked separately: starting a toc write leaves the OS image's open write marked.
  EXPECT_EQ(interrupted(), (std::array<bool, 3>{false, true, true}));
  ASSERT_EQ(SetFlag(Region::Toc, 0), ERROR_SUCCESS);
  ASSERT_EQ(SetFlag(Region::OsImage, 0), ERROR_SUCCESS);
  EXPECT_EQ(interrupted(), (std::array<bool, 3>{false, false, false}));

  // An earlier cut stays remembered through a pass that changes nothing.
  device::DeviceStateValues cut;
  cut.interruptedWrites[2] = true;
  chip_->AttachState(std::make_shared<device::DeviceState>(file, cut));
  ASSERT_EQ(SetFlag(Region::OsImage), ERROR_SUCCESS);
  ASSERT_EQ(SetFlag(Region::OsImage, 0), ERROR_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".new"));
}

}  // namespace
