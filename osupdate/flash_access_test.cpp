#include "flash_access.h"

#include <functional>
#include <numeric>

#include "nand_test_fixture.h"
#include "recording_driver.h"
#include "vorn_build_settings.h"

namespace {

using testsupport::RecordingDriver;

// The word is copied in host byte order, as the functions under test send it. An input of another
// length gives 0 instead of being read past its end.
DWORD Word(const std::string& bytes) {
  DWORD v = 0;
  if (bytes.size() == 4) std::memcpy(&v, bytes.data(), 4);
  return v;
}

// DSK1: as a recording driver that fails the request numbered failAt (1 = first)
// and answers reads with a recognisable pattern.
class FlashAccessTest : public testsupport::PlatformTest {
 protected:
  // The base fixture goes first here and last in TearDown, so the device handle is opened and
  // closed while the platform is set up.
  void SetUp() override {
    PlatformTest::SetUp();
    Install();
  }
  void TearDown() override {
    CloseHandle(hDsk_);
    PlatformTest::TearDown();
  }

  // A fresh driver and handle, for the next case of a table.
  void Install() {
    // On the call from SetUp the handle is still INVALID_HANDLE_VALUE and there is nothing to
    // close. Later calls give up the previous row's handle before it is overwritten.
    if (hDsk_ != INVALID_HANDLE_VALUE) CloseHandle(hDsk_);
    // Requests are numbered from 1, so failAt_ = 0 means that none fails. A test must therefore
    // set failAt_ after Install, not before.
    count_ = failAt_ = reads_ = 0;
    trace_.clear();
    traceAtFirstRequest_.clear();
    driver_ = RecordingDriver::Register(
        u"DSK1:", [this](DWORD code, const void*, DWORD, void* out, DWORD outSize, DWORD*) -> DWORD {
          // Keeps the log as it stood when the first request arrived, which lets a test prove that
          // a line was written before the driver was touched.
          if (++count_ == 1) traceAtFirstRequest_ = trace_;
          if (count_ == failAt_) return ERROR_GEN_FAILURE;
          if (code == IOCTL_FMD_READ_SECTOR && out) {
            auto* b = static_cast<BYTE*>(out);
            // Byte i of a read is the number of earlier reads plus 7i, cut to a byte. In the third
            // read byte 3 is 2 + 21 = 23, so a sector stored in the wrong place shows up in its
            // first byte.
            for (DWORD i = 0; i < outSize; i++) b[i] = static_cast<BYTE>(reads_ + i * 7);
            reads_++;
          }
          if (code == IOCTL_FMD_GET_BLOCK_STATUS && out) std::memcpy(out, &status_, 4);
          return ERROR_SUCCESS;
        });
    hDsk_ = CreateFileW(TEXT("DSK1:"), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(hDsk_, INVALID_HANDLE_VALUE);
  }

  size_t CountOf(DWORD code) const {
    auto codes = driver_->Codes();
    return std::count(codes.begin(), codes.end(), code);
  }

  std::shared_ptr<RecordingDriver> driver_;
  HANDLE hDsk_ = INVALID_HANDLE_VALUE;
  int count_ = 0;
  int failAt_ = 0;
  // Counts answered sector reads alone, unlike count_, which also takes in address and failed
  // requests. The first read therefore starts with byte 0.
  int reads_ = 0;
  DWORD status_ = 0;
  std::string traceAtFirstRequest_;
};

TEST_F(FlashAccessTest, FlagFunctionsSendTheKeyOrZeroAsAWord) {
  struct Case {
    BOOL (*fn)(HANDLE, BOOL);
    DWORD code;
    const char* failure;
  } cases[] = {
      {SetEbootFlag, IOCTL_FMD_SET_EBOOT_FLAG, "[VornShell]FMD DeviceIoControl IOCTL_FMD_SET_EBOOT_FLAG fail \r\n"},
      {SetTocFlag, IOCTL_FMD_SET_TOC_FLAG, "[VornShell]FMD DeviceIoControl IOCTL_FMD_SET_TOC_FLAG fail \r\n"},
      {SetNkFlag, IOCTL_FMD_SET_NK_FLAG, "[VornShell]FMD DeviceIoControl IOCTL_FMD_SET_NK_FLAG fail \r\n"},
  };
  // The codes are compared with plain numbers because the table above uses the same names as the
  // functions, so a changed definition would alter both sides and go unnoticed there.
  EXPECT_EQ(IOCTL_FMD_SET_EBOOT_FLAG, 466940u);
  EXPECT_EQ(IOCTL_FMD_SET_NK_FLAG, 466944u);
  EXPECT_EQ(IOCTL_FMD_SET_TOC_FLAG, 466948u);
  for (auto& c : cases) {
    // All rows share one driver, so positions are taken relative to the requests already recorded.
    // A row sends two good requests and one failing one, which puts the starts at 0, 3 and 6.
    size_t before = driver_->Requests().size();
    EXPECT_EQ(c.fn(hDsk_, TRUE), TRUE);
    EXPECT_EQ(c.fn(hDsk_, FALSE), TRUE);
    auto requests = driver_->Requests();
    ASSERT_EQ(requests.size(), before + 2);
    EXPECT_EQ(requests[before].code, c.code);
    EXPECT_EQ(requests[before].input.size(), 4u);
    EXPECT_EQ(Word(requests[before].input), DRIVER_FLAG_KEY);
    EXPECT_EQ(Word(requests[before + 1].input), 0u);
    EXPECT_EQ(requests[before].outSize, 0u);
    EXPECT_EQ(trace_, "");

    // Picks the very next request. In the first row two have been sent, so number 3 fails, and the
    // count then moves past it and the next row succeeds again.
    failAt_ = count_ + 1;
    EXPECT_EQ(c.fn(hDsk_, TRUE), FALSE);
    EXPECT_EQ(trace_, c.failure);
    // The next row expects an empty log after its two good calls.
    trace_.clear();
  }
}

TEST_F(FlashAccessTest, BlockStatusGoesStraightIntoTheCallersWord) {
  DWORD status = 0x55;
  // This call sends nothing, so the successful one below is still request 1 and failAt_ = 2 hits
  // the call after it.
  EXPECT_EQ(NandGetBlockStatus(hDsk_, 9, nullptr), FALSE);
  EXPECT_TRUE(driver_->Requests().empty()) << "a null status pointer sends nothing";

  status_ = 0xA;
  EXPECT_EQ(NandGetBlockStatus(hDsk_, 9, &status), TRUE);
  EXPECT_EQ(status, 0xAu);
  auto r = driver_->Requests().at(0);
  EXPECT_EQ(r.code, 466920u);
  EXPECT_EQ(Word(r.input), 9u);
  EXPECT_EQ(r.outSize, 4u);

  failAt_ = 2;
  // Clears the 0xA left by the successful call, so that a value written by the failing request
  // would be seen.
  status = 0;
  EXPECT_EQ(NandGetBlockStatus(hDsk_, 9, &status), FALSE);
  EXPECT_EQ(status, 0u) << "a failed request leaves the preset value";
  EXPECT_EQ(trace_, "[VornShell]FMD DeviceIoControl IOCTL_FMD_GET_BLOCK_STATUS fail \r\n");
}

TEST_F(FlashAccessTest, EraseSendsTheBlockNumber) {
  EXPECT_EQ(NandEraseBlock(hDsk_, 77), TRUE);
  EXPECT_EQ(driver_->Requests().at(0).code, 466916u);
  EXPECT_EQ(Word(driver_->Requests().at(0).input), 77u);
  failAt_ = 2;
  EXPECT_EQ(NandEraseBlock(hDsk_, 77), FALSE);
  EXPECT_EQ(trace_, "[VornShell]FMD DeviceIoControl IOCTL_FMD_ERASE_BLOCK fail \r\n");
}

TEST_F(FlashAccessTest, ReadPageSetsTheAddressAndReadsEvenWithoutDestinations) {
  // The driver must still see both requests when the caller wants neither part, and the read still
  // asks for the full record of 2048 + 8 = 2056 bytes.
  EXPECT_EQ(NandReadPage(hDsk_, 321, nullptr, nullptr), TRUE);
  EXPECT_EQ(driver_->Codes(), (std::vector<DWORD>{IOCTL_FMD_SET_SECTOR_ADDR, IOCTL_FMD_READ_SECTOR}));
  EXPECT_EQ(Word(driver_->Requests()[0].input), 321u);
  EXPECT_EQ(driver_->Requests()[1].outSize, 2056u);
  EXPECT_TRUE(driver_->Requests()[1].input.empty());

  std::vector<BYTE> data(2048);
  SectorInfo si;
  EXPECT_EQ(NandReadPage(hDsk_, 5, data.data(), &si), TRUE);
  EXPECT_EQ(data[0], 1) << "second read: byte i = 1 + 7i";
  EXPECT_EQ(data[1], 8);
  BYTE spare[8];
  std::memcpy(spare, &si, 8);
  // The spare follows the data, so its first byte is byte 2048 of the record: 1 + 2048 * 7 =
  // 14337, which leaves 1 in a byte.
  EXPECT_EQ(spare[0], static_cast<BYTE>(1 + 2048 * 7));
}

TEST_F(FlashAccessTest, WritePageSendsOneRecordOfDataAndSpare) {
  std::vector<BYTE> data(2048);
  std::iota(data.begin(), data.end(), 0);
  // Unlike values in the fields make the spare's byte layout visible: a 4-byte little-endian tag,
  // two single bytes and a 2-byte little-endian word, 8 bytes without padding.
  SectorInfo si = {0x11223344, 0xFE, 0xFF, 0xABCD};
  EXPECT_EQ(NandWritePage(hDsk_, 320, data.data(), &si), TRUE);
  auto requests = driver_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Word(requests[0].input), 320u);
  EXPECT_EQ(requests[1].code, 466912u);
  ASSERT_EQ(requests[1].input.size(), 2056u);
  EXPECT_EQ(requests[1].input.substr(0, 2048), std::string(data.begin(), data.end()));
  // The length is given so that the comparison covers exactly the 8 spare bytes.
  EXPECT_EQ(requests[1].input.substr(2048), std::string("\x44\x33\x22\x11\xFE\xFF\xCD\xAB", 8));
}

TEST_F(FlashAccessTest, SectorLevelFailuresAreReportedByWhicheverFunctionSentThem) {
  std::vector<BYTE> block(64 * 2048);
  std::vector<SectorInfo> infos(64);
  // The address request is number 1, so transfer n is request n + 1 and the 10th read fails at 11.
  // The expected number of requests equals failAt because the functions stop at the failure.
  struct Case {
    const char* name;
    // The closures read hDsk_ when they are called, not when the table is built, so they use the
    // handle that Install has just opened.
    std::function<BOOL()> call;
    int failAt;
    size_t requestsSent;
    const char* message;
  } cases[] = {
      {"read page, address", [&] { return NandReadPage(hDsk_, 1, block.data(), nullptr); }, 1, 1,
       "[VornShell]FMD DeviceIoControl IOCTL_FMD_SET_SECTOR_ADDR fail \r\n"},
      {"read page, read", [&] { return NandReadPage(hDsk_, 1, block.data(), nullptr); }, 2, 2,
       "[VornShell]FMD DeviceIoControl IOCTL_FMD_READ_SECTOR fail \r\n"},
      {"write page, write", [&] { return NandWritePage(hDsk_, 1, block.data(), &infos[0]); }, 2, 2,
       "[VornShell]FMD DeviceIoControl IOCTL_FMD_WRITE_SECTOR fail \r\n"},
      {"read block, 10th read", [&] { return NandReadBlock(hDsk_, 7, block.data(), infos.data()); }, 11, 11,
       "[VornShell]FMD DeviceIoControl IOCTL_FMD_READ_SECTOR fail \r\n"},
      {"write block, address", [&] { return NandWriteBlock(hDsk_, 7, block.data(), infos.data()); }, 1, 1,
       "[VornShell]FMD DeviceIoControl IOCTL_FMD_SET_SECTOR_ADDR fail \r\n"},
      {"write block, 3rd write", [&] { return NandWriteBlock(hDsk_, 7, block.data(), infos.data()); }, 4, 4,
       "[VornShell]FMD DeviceIoControl IOCTL_FMD_WRITE_SECTOR fail \r\n"},
  };
  for (auto& c : cases) {
    Install();
    failAt_ = c.failAt;
    EXPECT_EQ(c.call(), FALSE) << c.name;
    EXPECT_EQ(driver_->Requests().size(), c.requestsSent) << c.name << ": nothing after the failure, no retry";
    EXPECT_EQ(trace_, c.message) << c.name;
  }
}

TEST_F(FlashAccessTest, BlockTransfersSetTheAddressOnceAtBlockTimes64) {
  // The filler differs from the values expected at the checked sector starts, so a sector that was
  // never stored would fail the comparison.
  std::vector<BYTE> data(64 * 2048, 0xEE);
  std::vector<SectorInfo> infos(64, SectorInfo{0, 0, 0, 0});
  EXPECT_EQ(NandReadBlock(hDsk_, 9, data.data(), infos.data()), TRUE);
  EXPECT_EQ(CountOf(IOCTL_FMD_SET_SECTOR_ADDR), 1u);
  EXPECT_EQ(Word(driver_->Requests()[0].input), 9u * 64);
  EXPECT_EQ(CountOf(IOCTL_FMD_READ_SECTOR), 64u);
  // Checks the first, second and last sector. The low tag byte is the first spare byte, and since
  // 2048 * 7 is a multiple of 256 it comes out as s, for example 63 in the last sector.
  for (int s : {0, 1, 63}) {
    EXPECT_EQ(data[s * 2048], static_cast<BYTE>(s)) << "sector " << s << " lands at s * 2048";
    EXPECT_EQ(infos[s].tag & 0xFF, static_cast<BYTE>(s + 2048 * 7));
  }

  EXPECT_EQ(NandReadBlock(hDsk_, 10, nullptr, nullptr), TRUE) << "both destinations may be null";
  EXPECT_EQ(CountOf(IOCTL_FMD_READ_SECTOR), 128u);

  // Numbers the data and the tag of each sector separately, so a swapped order or a spare paired
  // with the wrong data is noticed.
  for (int s = 0; s < 64; s++) {
    data[s * 2048] = static_cast<BYTE>(s);
    infos[s].tag = 0x1000 + s;
  }
  size_t before = driver_->Requests().size();
  EXPECT_EQ(NandWriteBlock(hDsk_, 11, data.data(), infos.data()), TRUE);
  auto requests = driver_->Requests();
  // One address request and 64 writes. An address sent again for each sector would make it 128.
  ASSERT_EQ(requests.size(), before + 65);
  EXPECT_EQ(requests[before].code, IOCTL_FMD_SET_SECTOR_ADDR);
  EXPECT_EQ(Word(requests[before].input), 11u * 64);
  for (int s = 0; s < 64; s++) {
    const auto& r = requests[before + 1 + s];
    ASSERT_EQ(r.code, IOCTL_FMD_WRITE_SECTOR);
    EXPECT_EQ(static_cast<BYTE>(r.input[0]), s);
    EXPECT_EQ(testsupport::Le32(r.input, 2048), 0x1000u + s);
  }
  EXPECT_EQ(trace_, "") << "only block 0 logs";
}

TEST_F(FlashAccessTest, BlockZeroGetsTheStepLoaderChecksumAndOnlyEightSectors) {
  struct Case {
    const char* name;
    std::function<BYTE(size_t)> fill;  // byte at offset i of the step loader
    uint32_t checksum;
  } cases[] = {
      {"zero body", [](size_t i) { return i < 16 ? BYTE(0xA0 + i) : BYTE(0); }, 0},
      {"0xFF body", [](size_t) { return BYTE(0xFF); }, 0xFFu * (16384 - 16)},
      {"ramp", [](size_t i) { return BYTE(i); }, 0},  // set below
  };
  // Sum of (i mod 256) for i in [16, 16384): 64 full cycles of 0..255 minus 0..15.
  cases[2].checksum = 64u * (255u * 256u / 2u) - (15u * 16u / 2u);

  for (auto& c : cases) {
    Install();
    std::vector<BYTE> data(64 * 2048, 0x77);  // bytes past the 16 KB are never counted
    for (size_t i = 0; i < 16384; i++) data[i] = c.fill(i);
    const std::vector<BYTE> original = data;
    std::vector<SectorInfo> infos(64, SectorInfo{0xFFFFFFFF, 0xFF, 0xFF, 0xFFFF});

    EXPECT_EQ(NandWriteBlock(hDsk_, 0, data.data(), infos.data()), TRUE) << c.name;

    EXPECT_EQ(LoadLe32(data.data() + 8), c.checksum) << c.name;
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 8, original.begin())) << c.name << ": bytes 0-7";
    EXPECT_TRUE(std::equal(data.begin() + 12, data.end(), original.begin() + 12)) << c.name << ": bytes 12-";

    char line[128];
    std::snprintf(line, sizeof line, "Checksum = %x,  header = %x %x %x %x\r\n", c.checksum, LoadLe32(data.data() + 0),
                  LoadLe32(data.data() + 4), c.checksum, LoadLe32(data.data() + 12));
    EXPECT_EQ(traceAtFirstRequest_, line) << c.name << ": the checksum line comes before any request";
    EXPECT_EQ(trace_, std::string(line) + "OSUPDATE NandWriteBlock StepLoader break \r\n") << c.name;

    auto requests = driver_->Requests();
    ASSERT_EQ(requests.size(), 9u) << c.name;
    EXPECT_EQ(requests[0].code, IOCTL_FMD_SET_SECTOR_ADDR);
    EXPECT_EQ(Word(requests[0].input), 0u);
    for (int s = 0; s < 8; s++) {
      EXPECT_EQ(requests[1 + s].code, IOCTL_FMD_WRITE_SECTOR);
      EXPECT_EQ(requests[1 + s].input.substr(0, 2048),
                std::string(data.begin() + s * 2048, data.begin() + (s + 1) * 2048));
    }
  }
}

// The same functions against the simulated chip.
class FlashAccessOnChipTest : public testsupport::NandTest {};

TEST_F(FlashAccessOnChipTest, ABlockWrittenAfterAnEraseReadsBack) {
  StartChip();
  std::vector<BYTE> data(64 * 2048);
  // The pattern repeats every 256 bytes, so all sectors hold the same data. It is the tag s in the
  // spare that tells whether a sector came back in its own place.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<BYTE>(i * 31 + 5);
  std::vector<SectorInfo> infos(64);
  for (DWORD s = 0; s < 64; s++) infos[s] = SectorInfo{s, 0xFE, 0xFF, 0xFFFF};

  // With the flag clear the address is accepted and the first write is refused, which is why
  // exactly one line is logged.
  EXPECT_EQ(NandWriteBlock(hDsk_, 7, data.data(), infos.data()), FALSE) << "the NK flag is clear";
  EXPECT_EQ(trace_, "[VornShell]FMD DeviceIoControl IOCTL_FMD_WRITE_SECTOR fail \r\n");
  ASSERT_EQ(SetNkFlag(hDsk_, TRUE), TRUE);
  ASSERT_EQ(NandEraseBlock(hDsk_, 7), TRUE);
  ASSERT_EQ(NandWriteBlock(hDsk_, 7, data.data(), infos.data()), TRUE);
  EXPECT_EQ(NandWriteBlock(hDsk_, 7, data.data(), infos.data()), FALSE) << "not erased again";
  // The flag is cleared before reading back, which shows that reads do not depend on it.
  ASSERT_EQ(SetNkFlag(hDsk_, FALSE), TRUE);

  std::vector<BYTE> back(64 * 2048);
  std::vector<SectorInfo> backInfos(64);
  ASSERT_EQ(NandReadBlock(hDsk_, 7, back.data(), backInfos.data()), TRUE);
  EXPECT_EQ(back, data);
  EXPECT_EQ(std::memcmp(backInfos.data(), infos.data(), 64 * 8), 0);
  // Sector 7 * 64 + 63 = 511 is the last of the block, and its tag 63 is 0x3F at the start of the
  // spare. The length 4 is needed because the string contains zero bytes.
  EXPECT_EQ(OnDisk(7 * 64 + 63).substr(2048, 4), std::string("\x3F\0\0\0", 4));
  // The two refused attempts leave no mark, so the count is that of the single accepted pass.
  EXPECT_EQ(chip_->Counters().writesPerBlock[7], 64u);

  DWORD status = 0;
  // Blocks are numbered from 0, so the block count itself is the first number outside the chip.
  EXPECT_EQ(NandGetBlockStatus(hDsk_, config_.nandBlocks, &status), FALSE) << "past the end of the chip";
}

}  // namespace
