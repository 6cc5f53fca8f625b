/*
 * Runs the TOC functions against a simulated flash chip and compares return values, exact log
 * text, flag changes and stored bytes. The expected record is built from plain offsets rather than
 * through the TOC struct, so a shifted field is caught. Failures come from spoiled sectors,
 * numbered requests that are made to fail, or a hook that alters data as it is read. Log text
 * accumulates in trace_, so tests clear it after setup calls that print, and table-driven tests
 * call NextCase before preparing each chip.
 */
#include "toc.h"

#include <functional>

#include "nand_test_fixture.h"

namespace {

using testsupport::Le32;
using testsupport::PutLe32;

// Block 5 times 64 sectors per block gives sector 320.
constexpr uint32_t kTocSector = 320;
// The first descriptor follows the 4-byte signature and the 240-byte configuration: 4 + 240 =
// 0x0F4. Slot 3 lies three 400-byte descriptors later, at 244 + 1200 = 1444, or 0x5A4.
constexpr size_t kId0 = 0x0F4, kId3 = 0x5A4, kCfg = 0x004;
// The spare as stored: four tag bytes, the flags byte 0xFE at index 4, the bad-block mark, then
// two more bytes.
const std::string kTocSpare("\xFF\xFF\xFF\xFF\xFE\xFF\xFF\xFF", 8);

class TocTest : public testsupport::NandTest {
 protected:
  // The globals outlive a single test, so each test starts with them cleared. The null pointer
  // also lets a test see whether TOC_Read set it.
  void SetUp() override {
    NandTest::SetUp();
    std::memset(&g_TOC, 0, sizeof g_TOC);
    g_pBootCfg = nullptr;
    g_ImageType = 0;
  }

  // The default TOC as this test reads the tables: every byte at its offset.
  static std::string DefaultTocBytes() {
    // Starting from zeros makes the expected record cover the untouched parts too: slots 1 and 2,
    // the tail and the reserved bytes must all be zero.
    std::string t(2048, '\0');
    PutLe32(t, 0x000, 0x434F544E);
    PutLe32(t, kCfg + 0x00, 0x07020317);
    PutLe32(t, kCfg + 0x04, 0x00002020);
    PutLe32(t, kCfg + 0x18, 5);
    PutLe32(t, kCfg + 0x4C, 1);
    // Offset 0x50 is skipped on purpose of the layout: the four words from 0x4C read 1, 0, 1, 1.
    PutLe32(t, kCfg + 0x54, 1);
    PutLe32(t, kCfg + 0x58, 1);
    PutLe32(t, kId0 + 0x000, 0x00020005);
    PutLe32(t, kId0 + 0x004, 0x544F4245);
    // The explicit length 10 keeps the terminator in the string. Replacing 10 bytes with 10 also
    // keeps the record at 2048 bytes.
    t.replace(kId0 + 0x008, 10, std::string("eboot.bin\0", 10));
    PutLe32(t, kId0 + 0x10C, 1);
    PutLe32(t, kId0 + 0x110, 0x100);
    PutLe32(t, kId0 + 0x114, 0x87700000);
    PutLe32(t, kId0 + 0x118, 0x87700000);
    PutLe32(t, kId0 + 0x18C, 1);
    PutLe32(t, kId3 + 0x000, 1);
    PutLe32(t, kId3 + 0x004, 0x48534643);
    t.replace(kId3 + 0x008, 7, std::string("nk.bin\0", 7));
    PutLe32(t, kId3 + 0x10C, 8);
    PutLe32(t, kId3 + 0x110, 0x6000);
    PutLe32(t, kId3 + 0x114, 0x80020000);
    PutLe32(t, kId3 + 0x118, 0x80020000);
    PutLe32(t, kId3 + 0x18C, 0);
    return t;
  }

  // An image whose TOC sector holds `toc` with spare `spare`, then the chip started.
  void StartWithToc(const std::string& toc, const std::string& spare = kTocSpare) {
    MakeImage();
    // A stored sector is the 2048 data bytes followed by the 8 spare bytes, 2056 in all.
    PutSector(kTocSector, toc + spare);
    StartChip();
  }

  // Picks the flag changes out of the journal in their original order, so a test can check both
  // that the flag was raised and that it was dropped last.
  std::vector<std::string> FlagJournal() const {
    std::vector<std::string> lines;
    for (auto& l : journal_)
      if (l.rfind("nand flag", 0) == 0) lines.push_back(l);
    return lines;
  }
};

// A full round trip: defaults are built in memory, written, compared on the chip, then read back
// into cleared globals.
TEST_F(TocTest, DefaultTocReachesFlashByteExactAndReadsBack) {
  config_.nandBadBlocks = {};
  StartChip();
  ASSERT_EQ(TOC_Init(), TRUE);
  EXPECT_EQ(g_pBootCfg, &g_TOC.BootCfg);
  for (int i = 0; i < 16; i++) EXPECT_EQ(g_pBootCfg->SerialNumber[i], 0) << "no serial number after TOC_Init";
  EXPECT_EQ(chip_->Counters().requests, 0u) << "TOC_Init writes nothing";
  trace_.clear();

  ASSERT_EQ(TOC_Write(hDsk_), TRUE);
  EXPECT_EQ(trace_, "+ TOC_Write\r\n- TOC_Write\r\n");
  EXPECT_EQ(FlagJournal(), (std::vector<std::string>{"nand flag toc on", "nand flag toc off"}));
  EXPECT_FALSE(chip_->FlagSet(device::nand::Region::Toc));

  const std::string sector = OnDisk(kTocSector);
  const std::string want = DefaultTocBytes();
  // Comparing byte by byte makes a failure report the offset of the first wrong byte, which can be
  // looked up in the layout in toc.h.
  for (size_t i = 0; i < 2048; i++)
    ASSERT_EQ(static_cast<uint8_t>(sector[i]), static_cast<uint8_t>(want[i])) << "TOC byte 0x" << std::hex << i;
  EXPECT_EQ(sector.substr(2048), kTocSpare);
  // TOC_Write erases the whole block but writes one sector, so the other 63 must hold nothing but
  // 0xFF, spare included.
  for (uint32_t s = kTocSector + 1; s < kTocSector + 64; s++)
    ASSERT_EQ(OnDisk(s), std::string(2056, '\xFF')) << "the rest of block 5 stays erased, sector " << s;

  // Without this reset, the values left by TOC_Init would satisfy the checks below even if
  // TOC_Read loaded nothing.
  std::memset(&g_TOC, 0, sizeof g_TOC);
  g_pBootCfg = nullptr;
  trace_.clear();
  ASSERT_EQ(TOC_Read(hDsk_), TRUE);
  EXPECT_EQ(g_ImageType, 8u);
  EXPECT_EQ(g_pBootCfg, &g_TOC.BootCfg);
  EXPECT_EQ(trace_, "TOC_Read: 5 \r\n [VornShell] g_ImageType: 0x8 \r\n - TOC_Read \r\n");
}

// Each case starts from a good record and spoils it in one way, then checks the refusal by
// TOC_Read and the rebuild by TOC_Load.
TEST_F(TocTest, TocReadRefusesABadSector) {
  // The erased case also has flags bit 0 set, yet logs the signature error because that check
  // comes first. In the other-spare case, bytes 01 02 03 04 11 22 33 44 are logged as 4030201 11
  // 22 4433, since the fields are little-endian; flags 0x11 fails because bit 0 is set.
  struct Case {
    const char* name;
    std::function<void(std::string& toc, std::string& spare)> spoil;
    const char* trace;
  } cases[] = {
      {"signature", [](std::string& t, std::string&) { PutLe32(t, 0, 0x434F544F); },
       "TOC_Read: 5 \r\nTOC_Read ERROR: INVALID_TOC Signature: 0x434f544f\r\n"},
      {"erased", [](std::string& t, std::string& s) { t.assign(2048, '\xFF'), s.assign(8, '\xFF'); },
       "TOC_Read: 5 \r\nTOC_Read ERROR: INVALID_TOC Signature: 0xffffffff\r\n"},
      {"flags bit 0", [](std::string&, std::string& s) { s[4] = '\xFF'; },
       "TOC_Read: 5 \r\nTOC_Read ERROR: SectorInfo verify failed: ffffffff ff ff ffff\r\n"},
      {"flags bit 0, other spare",
       [](std::string&, std::string& s) { s = std::string("\x01\x02\x03\x04\x11\x22\x33\x44", 8); },
       "TOC_Read: 5 \r\nTOC_Read ERROR: SectorInfo verify failed: 4030201 11 22 4433\r\n"},
      {"version", [](std::string& t, std::string&) { PutLe32(t, kId0, 0x00020006); },
       "TOC_Read: 5 \r\nTOC_Read WARN: Eboot version mismatch: TOC->dwVersion: 0x20006 , Expected: 0x20005\r\n"
       "Invalidating TOC for re-initializing.\r\n"},
  };
  for (auto& c : cases) {
    NextCase();
    std::string toc = DefaultTocBytes(), spare = kTocSpare;
    // The default is 0x2020, so a rebuild that kept the old configuration would leave 0x1234
    // behind and fail the comparison after TOC_Load.
    PutLe32(toc, kCfg + 0x04, 0x1234);  // a boot configuration that is not the default
    c.spoil(toc, spare);
    StartWithToc(toc, spare);
    EXPECT_EQ(TOC_Read(hDsk_), FALSE) << c.name;
    EXPECT_EQ(trace_, c.trace) << c.name;
    EXPECT_EQ(g_pBootCfg, nullptr) << c.name;
    // The comparison is with the spoiled record, not the default one: a refused read still
    // replaces the contents of g_TOC.
    EXPECT_EQ(std::memcmp(&g_TOC, toc.data(), 2048), 0) << c.name << ": g_TOC keeps what was read";

    trace_.clear();
    // The sector on the chip is still spoiled, so TOC_Load goes through the same refusal. That is
    // why the expected log repeats the case's trace before the caller's message.
    EXPECT_EQ(TOC_Load(hDsk_, TEXT("caller's message \r\n")), TRUE);
    EXPECT_EQ(std::memcmp(&g_TOC, DefaultTocBytes().data(), 2048), 0) << c.name << ": the whole record is replaced";
    EXPECT_NE(
        trace_.find(std::string(c.trace) + "caller's message \r\n+BootConfigInit\r\n-BootConfigInit\r\nTOC {\r\n"),
        std::string::npos)
        << c.name << "\n"
        << trace_;
    EXPECT_EQ(g_pBootCfg, &g_TOC.BootCfg);
  }
}

TEST_F(TocTest, TocReadOfAnUnreadableSector) {
  // A page read takes two requests, address then read, so failing the second hits the read itself.
  config_.nandFailRequests = {2};
  StartChip();
  EXPECT_EQ(TOC_Read(hDsk_), FALSE);
  EXPECT_EQ(trace_, "TOC_Read: 5 \r\n[VornShell]FMD DeviceIoControl IOCTL_FMD_READ_SECTOR fail \r\n"
                    "TOC_Read ERROR: Unable to read TOC\r\n");
}

// The stored record differs from the defaults in the configuration and in a descriptor, so a
// needless rebuild would be noticed in either part.
TEST_F(TocTest, TocLoadKeepsAGoodFlashToc) {
  std::string toc = DefaultTocBytes();
  // 0x2C is SerialNumber within the configuration, and index 6 is the first of its ten digit
  // values.
  toc[kCfg + 0x2C + 6] = 4;
  // 0x22 replaces the default OS image type 8, which shows that g_ImageType comes from flash.
  PutLe32(toc, kId3 + 0x10C, 0x22);
  StartWithToc(toc);
  EXPECT_EQ(TOC_Load(hDsk_, TEXT("not shown")), TRUE);
  EXPECT_EQ(trace_.find("not shown"), std::string::npos);
  EXPECT_EQ(g_ImageType, 0x22u);
  EXPECT_EQ(g_pBootCfg->SerialNumber[6], 4);
}

// Covers the two checks at the head of TOC_Write: the record's own signature and that of the OS
// slot. The three image signatures must be written; a zero, the TOC's own signature in the OS
// slot, or a wrong record signature must be refused.
TEST_F(TocTest, TocWriteChecksTheSignaturesBeforeTouchingTheFlash) {
  struct Case {
    uint32_t tocSignature, osSignature;
    bool written;
    const char* trace;
  } cases[] = {
      {0x434F544E, 0x48534643, true, "+ TOC_Write\r\n- TOC_Write\r\n"},  // CFSH
      {0x434F544E, 0x5049584D, true, "+ TOC_Write\r\n- TOC_Write\r\n"},  // MXIP
      {0x434F544E, 0x544F4245, true, "+ TOC_Write\r\n- TOC_Write\r\n"},  // EBOT
      {0x434F544E, 0, false, "+ TOC_Write\r\nTOC_Write ERROR: INVALID_IMAGE[3] Signature: 0x0\r\n"},
      {0x434F544E, 0x434F544E, false, "+ TOC_Write\r\nTOC_Write ERROR: INVALID_IMAGE[3] Signature: 0x434f544e\r\n"},
      {0x12345678, 0x48534643, false, "+ TOC_Write\r\nTOC_Write ERROR: INVALID_TOC Signature: 0x12345678\r\n"},
  };
  for (auto& c : cases) {
    NextCase();
    MakeImage();
    StartChip();
    TOC_Init();
    // TOC_Init sets valid signatures, so the values of the case have to be stored after it.
    g_TOC.dwSignature = c.tocSignature;
    g_TOC.id[OS_IMAGE_INDEX].dwSignature = c.osSignature;
    trace_.clear();
    EXPECT_EQ(TOC_Write(hDsk_), c.written ? TRUE : FALSE) << std::hex << c.osSignature;
    EXPECT_EQ(trace_, c.trace);
    if (c.written) {
      EXPECT_EQ(Le32(OnDisk(kTocSector), kId3 + 4), c.osSignature);
    } else {
      // A zero request count proves more than an unchanged sector, which was erased beforehand and
      // would look the same after another erase.
      EXPECT_EQ(chip_->Counters().requests, 0u) << "no flag set, nothing erased";
      EXPECT_TRUE(FlagJournal().empty());
      EXPECT_EQ(OnDisk(kTocSector), std::string(2056, '\xFF'));
    }
  }
}

// Breaks the write at each stage that can fail and checks that the result is FALSE, the right
// error is logged, and the flag ends up off.
TEST_F(TocTest, TocWriteThatCannotCompleteClearsTheFlagAndFails) {
  // Requests of one TOC_Write: 1 flag on, 2 erase, 3 address, 4 write, 5 address, 6 read, 7 flag off.
  struct Case {
    const char* name;
    std::vector<uint32_t> failing;
    // The hook changes the record as it is read back, data and spare together, so what TOC_Write
    // compares differs from what it wrote. The first hook flips the case of the "n" in "nk.bin",
    // 0x6E to 0x4E. The others alter byte 2047 and the last spare byte, which would slip through a
    // comparison that stopped short.
    std::function<void(uint32_t sector, uint8_t* record)> readHook;
    const char* lines;  // between "+ TOC_Write\r\n" and "- TOC_Write fail \r\n"
  } cases[] = {
      {"flag refused, so erase refused",
       {1},
       nullptr,
       "[VornShell]FMD DeviceIoControl IOCTL_FMD_SET_TOC_FLAG fail \r\n"
       "[VornShell]FMD DeviceIoControl IOCTL_FMD_ERASE_BLOCK fail \r\n"
       "TOC_Write ERROR: EraseBlock[5] \r\n"},
      {"erase",
       {2},
       nullptr,
       "[VornShell]FMD DeviceIoControl IOCTL_FMD_ERASE_BLOCK fail \r\nTOC_Write ERROR: EraseBlock[5] \r\n"},
      {"write",
       {4},
       nullptr,
       "[VornShell]FMD DeviceIoControl IOCTL_FMD_WRITE_SECTOR fail \r\nTOC_Write ERROR: Unable to save TOC\r\n"},
      {"read back",
       {6},
       nullptr,
       "[VornShell]FMD DeviceIoControl IOCTL_FMD_READ_SECTOR fail \r\n"
       "TOC_Write ERROR: Unable to read/verify TOC\r\n"},
      {"one data byte differs",
       {},
       [](uint32_t, uint8_t* r) { r[0x5A4 + 8] ^= 0x20; },
       "TOC_Write ERROR: TOC verify failed\r\n"},
      {"last data byte differs",
       {},
       [](uint32_t, uint8_t* r) { r[2047] = 1; },
       "TOC_Write ERROR: TOC verify failed\r\n"},
      {"one spare byte differs",
       {},
       [](uint32_t, uint8_t* r) { r[2048 + 7] = 0x7F; },
       "TOC_Write ERROR: SectorInfo verify failed: ffffffff fe ff ffff\r\n"},
  };
  for (auto& c : cases) {
    NextCase();
    // The numbers count requests from the start of the chip. TOC_Init sends none, so request 1 is
    // the flag being raised by TOC_Write. When a step fails the later ones are skipped: after a
    // failed erase, request 2, the flag is cleared by request 3 rather than 7.
    config_.nandFailRequests = c.failing;
    StartChip();
    chip_->SetReadHook(c.readHook);
    TOC_Init();
    trace_.clear();
    EXPECT_EQ(TOC_Write(hDsk_), FALSE) << c.name;
    EXPECT_EQ(trace_, std::string("+ TOC_Write\r\n") + c.lines + "- TOC_Write fail \r\n") << c.name;
    EXPECT_FALSE(chip_->FlagSet(device::nand::Region::Toc)) << c.name;
    ASSERT_FALSE(FlagJournal().empty());
    // Checking the last entry works for each case, including the one where raising the flag was
    // refused.
    EXPECT_EQ(FlagJournal().back(), "nand flag toc off") << c.name;
  }
}

TEST_F(TocTest, ImageSignatures) {
  IMAGE_DESCRIPTOR d{};
  EXPECT_EQ(IsValidImageSignature(nullptr), FALSE);
  // The refused values include the TOC's own signature, zero as in an empty slot, and one above
  // MXIP, so near matches do not pass.
  const std::pair<uint32_t, BOOL> cases[] = {{0x544F4245, TRUE},  {0x48534643, TRUE}, {0x5049584D, TRUE},
                                             {0x434F544E, FALSE}, {0, FALSE},         {0x5049584E, FALSE}};
  for (auto [signature, valid] : cases) {
    d.dwSignature = signature;
    EXPECT_EQ(IsValidImageSignature(&d), valid) << std::hex << signature;
  }
}

// trace_ is not cleared after TOC_Init, so the expected text begins with the two BootConfigInit
// lines and continues with the dump that TOC_Init prints.
TEST_F(TocTest, PrintDumpsEveryFieldOfTheDefaultToc) {
  TOC_Init();
  // One address argument serves both the load and the jump line, which holds because the default
  // descriptors use the same value for both.
  auto slot = [](int i, const char* version, const char* sig, const char* name, const char* type, const char* sectors,
                 const char* address, const char* store) {
    return "ID[" + std::to_string(i) + "]\r\n{\r\n  dwVersion: 0x" + version + "\r\n  dwSignature: 0x" + sig +
           "\r\n  String: " + name + "\r\n  dwImageType: 0x" + type + "\r\n  dwTtlSectors: 0x" + sectors +
           "\r\n  dwLoadAddress: 0x" + address + "\r\n  dwJumpAddress: 0x" + address + "\r\n  dwStoreOffset: 0x" +
           store + "\r\n}\r\n";
  };
  EXPECT_EQ(trace_, "+BootConfigInit\r\n-BootConfigInit\r\n"
                    "TOC {\r\ndwSignature: 0x434f544e\r\nBootCfg\r\n{\r\n  ConfigFlags: 0x2020\r\n"
                    "  dwBootDelay: 0x5\r\n  MAC Address: 00:00:00:00:00:00\r\n}\r\n" +
                        slot(0, "20005", "544F4245", "eboot.bin", "1", "100", "87700000", "1") +
                        slot(1, "0", "0", "", "0", "0", "0", "0") + slot(2, "0", "0", "", "0", "0", "0", "0") +
                        slot(3, "1", "48534643", "nk.bin", "8", "6000", "80020000", "0") +
                        slot(4, "0", "0", "", "0", "0", "0", "0"));
}

TEST_F(TocTest, PrintStaysInsideTheRecordWhateverTheFlashHolds) {
  // With every byte 0x41 no name has a terminator, so a printer that relied on one would run on
  // into the following fields. Each DWORD then reads 0x41414141.
  std::memset(&g_TOC, 'A', sizeof g_TOC);  // no name is terminated
  g_TOC.BootCfg.MacAddress[0] = 0x0A;
  g_TOC.BootCfg.MacAddress[5] = 0xFE;
  trace_.clear();
  TOC_Print();
  EXPECT_NE(trace_.find("  MAC Address: 0A:41:41:41:41:FE\r\n"), std::string::npos);
  EXPECT_NE(trace_.find("ID[3]\r\n{\r\n  dwVersion: 0x41414141\r\n  dwSignature: 0x41414141\r\n  String: " +
                        std::string(260, 'A') + "\r\n  dwImageType: 0x41414141\r\n"),
            std::string::npos);
  // The fifth slot ends with the record: its name is the 196 bytes inside, its other fields show 0.
  EXPECT_NE(trace_.find("ID[4]\r\n{\r\n  dwVersion: 0x41414141\r\n  dwSignature: 0x41414141\r\n  String: " +
                        std::string(196, 'A') +
                        "\r\n  dwImageType: 0x0\r\n  dwTtlSectors: 0x0\r\n  dwLoadAddress: 0x0\r\n"
                        "  dwJumpAddress: 0x0\r\n  dwStoreOffset: 0x0\r\n}\r\n"),
            std::string::npos)
      << trace_.substr(trace_.find("ID[4]"));
  // The dump ends with the closing brace of the last slot, and this pins that exact ending.
  EXPECT_EQ(trace_.substr(trace_.size() - 3), "}\r\n") << "nothing closes the opening TOC {";
}

}  // namespace
