// vornsim toc and map on devices made and booted by the real programs.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "device_folder.h"
#include "test_support.h"

namespace {

using namespace testsupport::scenario;

// Runs the real programs on the fixture's device folder. Boot starts vornshell directly instead of
// going through `vornsim boot`, so a test can make the device write its flash and then read the
// result with `toc` and `map`.
class FlashViewProgramTest : public testsupport::DeviceFolderTest {
 protected:
  void SetUp() override { MakeDevice(); }
  int Vornsim(const std::string& command, std::string* out, std::string* err = nullptr) {
    return RunProgram({BuiltProgram("vornsim"), command, device().string()}, out, err);
  }
  int Boot(std::string* err) {
    return RunProgram({BuiltProgram("vornshell"), "--device", device().string()}, nullptr, err);
  }
};

TEST_F(FlashViewProgramTest, AFreshDeviceHasNoTocAndAnErasedChip) {
  std::string out, err;
  EXPECT_EQ(Vornsim("toc", &out, &err), 0) << err;
  // Sector 320 is the first sector of block 5, as a block has 64 sectors.
  EXPECT_EQ(out, "no TOC in sector 320: the sector is erased\n");
  EXPECT_EQ(Vornsim("map", &out, &err), 0) << err;
  EXPECT_TRUE(Contains(out, "nand.img: 16 blocks of 64 sectors\n     0  ................\n")) << out;
  EXPECT_TRUE(Contains(out, ".     16  erased\n")) << out;
  EXPECT_FALSE(Contains(out, "\x1b")) << "no colour when the output is not a terminal";
}

TEST_F(FlashViewProgramTest, TheTocThatABootRestoredIsDecodedAndMapped) {
  SetSetting("nand.bad_blocks", "8");
  SetSetting("nand.reserved_blocks", "12");
  // The file is empty, so the serial number can only come from its name.
  testsupport::WriteFileBytes(device() / "fs/NAND/V8ALTO_12345abcDE.sys", "");
  std::string out, err;
  ASSERT_EQ(Boot(&err), 0) << err;

  std::string trace = ReadFileBytes(device() / "trace.log");
  EXPECT_TRUE(Contains(trace, "SN is not exist in TOC. But sys info is exist \r\n")) << trace;
  EXPECT_TRUE(Contains(trace, "[VornShell]CheckBINFS: BINFS is exist \r\n")) << trace;
  std::string journal = ReadFileBytes(device() / "journal.log");
  // The two flag lines must be adjacent: nothing else is journalled while the TOC is being
  // written.
  EXPECT_TRUE(Contains(journal, "\nnand flag toc on\nnand flag toc off\n")) << journal;

  ASSERT_EQ(Vornsim("toc", &out, &err), 0) << err;
  // Each digit of the name becomes one byte, with letters in lower case: 1 gives 01 and D gives
  // 0d. Ten digits fill the end of the 16 bytes, after six zero bytes.
  EXPECT_TRUE(Contains(out, "  serial number  00 00 00 00 00 00 01 02 03 04 05 0a 0b 0c 0d 0e  (digits 12345abcde)\n"))
      << out;
  // The signature is a little-endian number: the bytes 43 46 53 48 spell CFSH.
  EXPECT_TRUE(Contains(out, "ID[3] OS image\n  version        0x00000001\n  signature      CFSH (0x48534643)\n"))
      << out;

  ASSERT_EQ(Vornsim("map", &out, &err), 0) << err;
  // One character per block: T at 5 is the TOC block (320 / 64), B at 8 and R at 12 are the bad
  // and reserved blocks set above.
  EXPECT_TRUE(Contains(out, "     0  .....TnnBnnnRnnn\n")) << out;

  // The next boot finds both and leaves the flash alone.
  ASSERT_EQ(Boot(&err), 0) << err;
  // The search starts at the last "boot" line, because the first boot's flag lines are still in
  // the journal.
  journal = ReadFileBytes(device() / "journal.log");
  EXPECT_EQ(journal.find("nand flag", journal.rfind("boot\n")), std::string::npos) << journal;
}

TEST_F(FlashViewProgramTest, AnImageOfTheWrongSizeIsRefusedByEveryProgramAndLeftAsItIs) {
  // One sector short: 16 blocks of 64 sectors at 2056 bytes make 2105344, and one sector less is
  // 2103288. The filler is not the erased value 0xFF, so an erase would show in the comparison at
  // the end.
  std::string image(2105344 - 2056, '\x3C');
  testsupport::WriteFileBytes(device() / "nand.img", image);
  std::string err;
  EXPECT_EQ(Boot(&err), 2);
  EXPECT_TRUE(Contains(err, "nand.img is 2103288 bytes, but nand.blocks = 16 needs 2105344 bytes")) << err;
  for (const char* command : {"toc", "map"}) {
    std::string out;
    EXPECT_EQ(Vornsim(command, &out, &err), 2) << command;
    EXPECT_TRUE(Contains(err, "nand.img is 2103288 bytes, but nand.blocks = 16 needs 2105344 bytes")) << err;
    EXPECT_EQ(out, "");
  }
  EXPECT_EQ(ReadFileBytes(device() / "nand.img"), image);
  // The size is checked before the journal is opened, so a refused start leaves no trace of a
  // boot.
  EXPECT_FALSE(fs::exists(device() / "journal.log")) << "the device did not start";
}

TEST_F(FlashViewProgramTest, HelpUsageAndMissingDevice) {
  for (const char* command : {"toc", "map"}) {
    std::string out, err;
    EXPECT_EQ(RunProgram({BuiltProgram("vornsim"), command, "--help"}, &out), 0);
    EXPECT_TRUE(Contains(out, std::string("Usage: vornsim ") + command + " DIR")) << out;
    EXPECT_EQ(RunProgram({BuiltProgram("vornsim"), command}, &out, &err), 2);
    EXPECT_TRUE(Contains(err, std::string("(try 'vornsim ") + command + " --help')")) << err;
    EXPECT_EQ(RunProgram({BuiltProgram("vornsim"), command, "a", "b"}, &out, &err), 2);
    // An unknown option is a usage error like a missing or a second DIR: exit code 2.
    EXPECT_EQ(RunProgram({BuiltProgram("vornsim"), command, "--colour"}, &out, &err), 2);
    EXPECT_EQ(RunProgram({BuiltProgram("vornsim"), command, (dir_.path() / "none").string()}, &out, &err), 2);
    // `err` is from the last run, the one with a missing folder; the message has to name the file
    // that makes a folder a device.
    EXPECT_TRUE(Contains(err, "device.conf")) << err;
  }
}

}  // namespace
