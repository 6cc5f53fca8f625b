/*
 * Runs CheckSystemInfo on a simulated chip and a \NAND folder in the temporary root, then checks
 * the serial number in flash, the .sys files and the trace. FlashToc stores a TOC through the
 * fixture's own handle and wipes the copy in memory, so the code under test has to load it from
 * flash again. The usual order is MakeImage, StartChip, FlashToc, MakeFile, then the call; in a
 * table NextCase goes first, because it empties the folder.
 */
#include <array>

#include "nand_test_fixture.h"
#include "recording_driver.h"
#include "osupdate.h"
#include "toc.h"

namespace {

using Serial = std::array<BYTE, 16>;
using testsupport::ReadFileBytes;

// First sector of the TOC block: 5 * 64.
constexpr uint32_t kTocSector = 320;
constexpr size_t kSerialOffset = 0x30;  // in the TOC record
// The length is given because the first byte is zero; without it the string would end there and be
// empty.
const std::string kMac("\x00\x1B\x2C\xA0\xFE\x07", 6);

// Puts the values into bytes 6 to 15, the part of the serial number that the file name carries;
// bytes 0 to 5 and values not given stay 0. More than ten values would run past the array.
Serial Digits(std::initializer_list<BYTE> tenDigits) {
  Serial s{};
  size_t k = 6;
  for (BYTE d : tenDigits) s[k++] = d;
  return s;
}

// Builds the line PrintSerial prints: hexadecimal without leading zeros, so a byte below 16 takes
// one character. Digits({1, 2, 3}) gives 0000001230000000.
std::string SerialLine(const Serial& s) {
  std::string line;
  char hex[4];
  for (BYTE b : s) {
    std::snprintf(hex, sizeof hex, "%x", b);
    line += hex;
  }
  return line + "\r\n";
}

class CheckSystemInfoTest : public testsupport::NandTest {
 protected:
  void SetUp() override {
    NandTest::SetUp();
    std::filesystem::remove_all(HostPath("\\NAND"));  // the cases of a table share the root
    MakeFolder("\\NAND");
    // Both are globals that keep their values from test to test; cleared, they cannot supply a
    // serial number that the flash does not hold.
    std::memset(&g_TOC, 0, sizeof g_TOC);
    g_pBootCfg = nullptr;
  }

  // Leaves a valid TOC with this serial number and the test MAC in flash.
  void FlashToc(const Serial& serial) {
    // TOC_Init supplies the signature without which TOC_Write refuses the record. This write
    // counts as one erase and one sector write of block 5, which the counter checks have to allow
    // for.
    TOC_Init();
    std::memcpy(g_TOC.BootCfg.SerialNumber, serial.data(), 16);
    std::memcpy(g_TOC.BootCfg.MacAddress, kMac.data(), 6);
    ASSERT_EQ(TOC_Write(hDsk_), TRUE);
    std::memset(&g_TOC, 0, sizeof g_TOC);
    g_pBootCfg = nullptr;
    trace_.clear();
    journal_.clear();
  }

  // Takes the bytes straight from nand.img, so the result depends neither on TOC_Read nor on what
  // g_TOC holds.
  Serial FlashSerial() const {
    std::string sector = OnDisk(kTocSector);
    Serial s;
    std::memcpy(s.data(), sector.data() + kSerialOffset, 16);
    return s;
  }

  // The trace from the serial number dump on.
  std::string TraceFromSerial() const {
    // Leaves out the lines of loading the TOC. If the dump was never printed the whole trace comes
    // back, so a failing comparison shows what happened.
    size_t at = trace_.find("Device Serial \r\n");
    return at == std::string::npos ? trace_ : trace_.substr(at);
  }

  uint32_t TocErases() const { return chip_->Counters().erasesPerBlock[5]; }

  // Directory order is unspecified; the lists compared here have one name at most. The folder must
  // exist, or the iterator throws.
  std::vector<std::string> SysInfoFiles() const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(HostPath("\\NAND")))
      if (e.path().extension() == ".sys") names.push_back(e.path().filename().string());
    return names;
  }
};

// Only presence counts, not agreement: in the first case the file name says 9999999999 and the TOC
// 1234567890, and both stay as they are.
TEST_F(CheckSystemInfoTest, TheFourCasesOfSerialNumberAndFile) {
  const Serial serial = Digits({1, 2, 3, 4, 5, 6, 7, 8, 9, 0});
  struct Case {
    const char* name;
    bool serialInToc;
    const char* existingFile;  // nullptr: none
    std::string trace;         // from "Device Serial" on
    std::vector<std::string> filesAfter;
    Serial flashSerialAfter;
  } cases[] = {
      {"both present",
       true,
       "V8ALTO_9999999999.sys",
       "Device Serial \r\n" + SerialLine(serial) + "Serial Number is exist in TOC \r\n",
       {"V8ALTO_9999999999.sys"},
       serial},
      {"file missing",
       true,
       nullptr,
       "Device Serial \r\n" + SerialLine(serial) +
           "Serial Number is exist in TOC \r\n"
           "Sys info is not exist. But SN is exist in TOC \r\n"
           "Sys Info Path \\NAND\\V8ALTO_1234567890.sys \r\n",
       {"V8ALTO_1234567890.sys"},
       serial},
      {"neither",
       false,
       nullptr,
       "Device Serial \r\n0000000000000000\r\n"
       "Serial Number is not exist in TOC \r\n"
       "SN is not exist in TOC. And sys info is not exist either \r\n",
       {},
       Serial{}},
      {"serial missing",
       false,
       "V8ALTO_12345abcDE.sys",
       "Device Serial \r\n0000000000000000\r\n"
       "Serial Number is not exist in TOC \r\n"
       "SN is not exist in TOC. But sys info is exist \r\n"
       "Serial Number from Sys Info File \r\n00000012345abcde\r\n"
       "+ TOC_Write\r\n- TOC_Write\r\n"
       "TOC_Read: 5 \r\n [VornShell] g_ImageType: 0x8 \r\n - TOC_Read \r\n",
       {"V8ALTO_12345abcDE.sys"},
       Digits({1, 2, 3, 4, 5, 10, 11, 12, 13, 14})},
  };
  for (auto& c : cases) {
    NextCase();
    MakeImage();
    StartChip();
    FlashToc(c.serialInToc ? serial : Serial{});
    // Content that is not a MAC address shows whether the file was rewritten. It does not get into
    // the TOC either: FlashToc stored a nonzero MAC address, so RestoreMacAddress is not called.
    if (c.existingFile) MakeFile(std::string("\\NAND\\") + c.existingFile, "old content");
    // Taken after FlashToc, whose own erase must not count.
    const uint32_t erasesBefore = TocErases();

    CheckSystemInfo();

    EXPECT_EQ(TraceFromSerial(), c.trace) << c.name;
    EXPECT_EQ(SysInfoFiles(), c.filesAfter) << c.name;
    EXPECT_EQ(FlashSerial(), c.flashSerialAfter) << c.name;
    if (c.existingFile) {
      EXPECT_EQ(ReadFileBytes(HostPath(std::string("\\NAND\\") + c.existingFile)), "old content") << c.name;
    } else if (!c.filesAfter.empty()) {
      EXPECT_EQ(ReadFileBytes(HostPath("\\NAND\\" + c.filesAfter[0])), kMac) << c.name << ": exactly the MAC";
    }
    // One erase is expected just where a file exists and the serial number does not.
    EXPECT_EQ(TocErases() - erasesBefore, c.existingFile && !c.serialInToc ? 1u : 0u)
        << c.name << ": the TOC is written only to restore the serial number";
    // This count includes the sector written by FlashToc, hence 1 without and 2 with a restore.
    EXPECT_EQ(chip_->Counters().writesPerBlock[5], c.existingFile && !c.serialInToc ? 2u : 1u) << c.name;
  }
}

// IsSerialPresent looks at all 16 bytes, but the file name is built from bytes 6 to 15 only. A
// serial number with just byte 0 set therefore counts as present and gives a name of ten zeros.
TEST_F(CheckSystemInfoTest, ASerialWithOnlyByteZeroSetCountsAsPresent) {
  MakeImage();
  StartChip();
  Serial serial{};
  serial[0] = 0x7;
  FlashToc(serial);
  CheckSystemInfo();
  EXPECT_EQ(TraceFromSerial(), "Device Serial \r\n7000000000000000\r\n"
                               "Serial Number is exist in TOC \r\n"
                               "Sys info is not exist. But SN is exist in TOC \r\n"
                               "Sys Info Path \\NAND\\V8ALTO_0000000000.sys \r\n");
  EXPECT_EQ(ReadFileBytes(HostPath("\\NAND\\V8ALTO_0000000000.sys")), kMac);
}

// The serial number starts as zeros, so a character that is skipped shows as 0 at its own place
// and later digits do not move up: "9x8Fg" gives 9, 0, 8, 15, 0. None of the characters of ".sys"
// is a hexadecimal digit.
TEST_F(CheckSystemInfoTest, DigitsAfterTheUnderscoreRestoreTheirBytesOnly) {
  struct Case {
    const char* file;
    Serial restored;
  } cases[] = {
      {"V8ALTO_12345abcDE.sys", Digits({1, 2, 3, 4, 5, 10, 11, 12, 13, 14})},
      {"V8ALTO_123.sys", Digits({1, 2, 3})},                                    // ".sys" and the end leave the rest
      {"V8ALTO_9x8Fg.sys", Digits({9, 0, 8, 15})},                              // 'x' and 'g' are no digits
      {"V8ALTO_0123456789ABCDEF.sys", Digits({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})},  // ten at most
  };
  for (auto& c : cases) {
    NextCase();
    MakeImage();
    StartChip();
    FlashToc(Serial{});
    MakeFile(std::string("\\NAND\\") + c.file, "");
    CheckSystemInfo();
    EXPECT_EQ(FlashSerial(), c.restored) << c.file;
    EXPECT_NE(trace_.find("Serial Number from Sys Info File \r\n" + SerialLine(c.restored)), std::string::npos)
        << c.file;
  }
}

TEST_F(CheckSystemInfoTest, RestoringIntoAnUnreadableTocWritesTheDefaultWithTheSerial) {
  MakeImage();  // erased: no TOC
  StartChip();
  // The file is empty, so it cannot give the 6 bytes RestoreMacAddress asks for, and the MAC
  // address stays that of the default record.
  MakeFile("\\NAND\\V8ALTO_5550001112.sys", "");
  CheckSystemInfo();
  EXPECT_NE(trace_.find("TOC_Read ERROR: INVALID_TOC Signature: 0xffffffff\r\n"
                        "[VornShell]CheckSystemInfo: TOC_Read fail. So Initialize TOC \r\n+BootConfigInit\r\n"),
            std::string::npos)
      << trace_;
  EXPECT_EQ(FlashSerial(), Digits({5, 5, 5, 0, 0, 0, 1, 1, 1, 2}));
  // Cleared so that the values checked next come from the flash and not from the record
  // CheckSystemInfo left in memory.
  std::memset(&g_TOC, 0, sizeof g_TOC);
  ASSERT_EQ(TOC_Read(hDsk_), TRUE);
  EXPECT_EQ(g_TOC.id[0].dwSignature, 0x544F4245u) << "the default record around it";
  EXPECT_EQ(g_TOC.BootCfg.ConfigFlags, 0x2020u);
}

TEST_F(CheckSystemInfoTest, NothingIsWrittenWhenBothAreMissing) {
  MakeImage();
  StartChip();
  CheckSystemInfo();
  EXPECT_NE(trace_.find("SN is not exist in TOC. And sys info is not exist either \r\n"), std::string::npos);
  // All 2056 bytes, data and spare, are still erased.
  EXPECT_EQ(OnDisk(kTocSector), std::string(2056, '\xFF')) << "the default TOC stays in memory";
  EXPECT_EQ(chip_->Counters().Of(device::nand::Request::EraseBlock), 0u);
}

TEST_F(CheckSystemInfoTest, FailuresEndTheStepQuietly) {
  struct Case {
    const char* name;
    Serial serial;
    bool nandFolder;
    bool driver;
    const char* tail;
  } cases[] = {
      {"no flash driver", Digits({1}), true, false, "[VornShell]CheckSystemInfo: CreateFile DSK1 fail \r\n"},
      {"no NAND folder", Digits({1}), false, true,
       "Sys Info Path \\NAND\\V8ALTO_1000000000.sys \r\nCreateFile Sys Info File fail \r\n"},
      // A byte above 15 would put '\' (44), '/' or a terminator into the name: no file is made.
      {"serial byte 44", Digits({1, 44}), true, true,
       "Sys info is not exist. But SN is exist in TOC \r\nCreateFile Sys Info File fail \r\n"},
      {"serial byte 16", Digits({16}), true, true,
       "Sys info is not exist. But SN is exist in TOC \r\nCreateFile Sys Info File fail \r\n"},
  };
  for (auto& c : cases) {
    NextCase();
    // Has to follow NextCase, whose SetUp creates the folder again.
    if (!c.nandFolder) std::filesystem::remove_all(HostPath("\\NAND"));
    MakeImage();
    StartChip();
    FlashToc(c.serial);
    // CheckSystemInfo opens DSK1: itself without sharing, so the fixture's handle is given up once
    // the TOC is stored. The member is reset so that TearDown does not close it a second time.
    CloseHandle(hDsk_);
    hDsk_ = INVALID_HANDLE_VALUE;
    if (!c.driver) host::UnregisterDevice(u"DSK1:");

    CheckSystemInfo();
    // Keeps the unsigned subtraction below from wrapping when the trace is shorter than the tail.
    ASSERT_GE(trace_.size(), std::strlen(c.tail)) << c.name;
    EXPECT_EQ(trace_.substr(trace_.size() - std::strlen(c.tail)), c.tail) << c.name << "\n" << trace_;
    if (c.nandFolder) {
      EXPECT_TRUE(SysInfoFiles().empty()) << c.name;
    }
    if (!c.driver) {
      // Nothing may be printed before the failure to open: the function returns before it loads
      // the TOC.
      EXPECT_EQ(trace_, c.tail);
    }
  }
}

// The character is '0' plus the value: 48 + 10 = 58 is ':' and 48 + 15 = 63 is '?', the last one
// allowed. These are not the letters a to f that PrintSerial shows.
TEST_F(CheckSystemInfoTest, SerialValuesTenToFifteenGiveTheCharactersAfterNine) {
  MakeImage();
  StartChip();
  FlashToc(Digits({10, 11, 12, 13, 14, 15, 0, 0, 0, 9}));
  CheckSystemInfo();
  EXPECT_NE(trace_.find("Sys Info Path \\NAND\\V8ALTO_:;<=>?0009.sys \r\n"), std::string::npos) << trace_;
}

TEST_F(CheckSystemInfoTest, TheFlashDriverIsOpenedOnceForReadAndWriteWithoutSharingAndClosed) {
  // Stands in for the chip, so StartChip is not called and the one open recorded is that of
  // CheckSystemInfo.
  auto driver = testsupport::RecordingDriver::Register(u"DSK1:");  // answers every request, reads zeros
  CheckSystemInfo();
  // Each pair is the access asked for and the share mode.
  EXPECT_EQ(driver->OpenModes(), (std::vector<std::pair<DWORD, DWORD>>{{GENERIC_READ | GENERIC_WRITE, 0}}));
  EXPECT_EQ(driver->OpenSessions(), 0);
}

}  // namespace
