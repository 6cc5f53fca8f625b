/*
 * Drives CheckBINFS against a simulated flash store and a real log file, then compares the debug
 * trace and the bytes of the log with the expected ones. The fixture provides the folder that
 * holds the log; a test seeds the log where it matters, describes the partitions with SetStore and
 * runs the check. Expected traces are put together from the text pieces below and must match to
 * the last blank. Expected log lines rely on the simulated clock, which starts at a fixed time and
 * is moved on by Sleep.
 */
#include "test_support.h"
#include "vornshell.h"

namespace {

const char kLog[] = "\\flashdisk\\BINFS_CHECK.log";
const std::string kInfoHead = "===============Partition Info====================\r\n";
const std::string kInfoTail = "==================================================\r\n";
const std::string kExists = "[VornShell]CheckBINFS: BINFS is exist \r\n";
const std::string kWrongSize = "[VornShell]CheckBINFS: BINFS size is wrong size \r\n";

// sectorsHex is the text as printed, in upper case and without leading zeros. CheckBINFS narrows
// the count to a DWORD for printing, so only the low 32 bits belong here.
std::string Info(const std::string& name, const std::string& fs, const std::string& sectorsHex) {
  return kInfoHead + "PartitionName\t==" + name + " \r\nFileSys\t\t\t==" + fs + " \r\nNumSectors\t\t==0x" + sectorsHex +
         " \r\n" + kInfoTail;
}

// The log as UTF-16LE bytes of one line.
std::string Utf16(const std::string& ascii) {
  std::string bytes;
  for (char c : ascii) {
    bytes += c;
    // A zero high byte makes a UTF-16LE unit of an ASCII character only; other text needs a real
    // conversion.
    bytes += '\0';
  }
  return bytes;
}

class CheckBinfsTest : public testsupport::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // OPEN_ALWAYS creates a missing file but not a missing folder, so without this no log could be
    // written.
    MakeFolder("\\flashdisk");
  }
  bool LogExists() const { return std::filesystem::exists(HostPath(kLog)); }
  std::string Log() const { return testsupport::ReadFileBytes(HostPath(kLog)); }
};

// The limit is 0x55C0 = 21952 sectors, hence the cases 21952 and 21951. The count 0x100000010
// prints as 0x10 but passes, because the comparison uses the full 64-bit value.
TEST_F(CheckBinfsTest, FirstPartitionDecidesWhatHappensToTheLog) {
  const std::string oldLog = Utf16("Check BINFS: 2020/ 1/ 2  3: 4 \r\n");
  // Clock of the fixture: 2026-12-20 08:30:15.
  const std::string bootLine = Utf16("Check BINFS: 2026/12/20  8:30 \r\n");
  struct Case {
    const char* name;
    std::vector<host::PartitionConfig> partitions;
    std::string trace;
    bool logAfter;  // otherwise deleted
    std::string logContent;
  } cases[] = {
      {"exactly the minimum",
       {{u"Part00", u"BINFS", 21952}, {u"Part01", u"FATFS", 10}},
       Info("Part00", "BINFS", "55C0") + kExists,
       false,
       ""},
      {"one sector short",
       {{u"Part00", u"BINFS", 21951}},
       Info("Part00", "BINFS", "55BF") + kExists + kWrongSize,
       true,
       bootLine},
      {"2^32 sectors and more",
       {{u"Part00", u"BINFS", 0x100000010ull}},
       Info("Part00", "BINFS", "10") + kExists,
       false,
       ""},
      {"name in lower case", {{u"part00", u"BINFS", 5}}, Info("part00", "BINFS", "5"), true, oldLog},
      {"another first partition",
       {{u"Part01", u"FATFS", 5}, {u"Part00", u"BINFS", 5}},
       Info("Part01", "FATFS", "5"),
       true,
       oldLog},
      {"empty partition list", {}, "[VornShell]CheckBINFS: FindFirstPartition fail \r\n", true, oldLog},
  };
  for (auto& c : cases) {
    trace_.clear();
    // Cases share one fixture, and a good partition deletes the log, so each case needs the old
    // log put back.
    MakeFile(kLog, oldLog);
    host::SetStore(true, c.partitions);
    CheckBINFS();
    EXPECT_EQ(trace_, c.trace) << c.name;
    EXPECT_EQ(LogExists(), c.logAfter) << c.name;
    if (c.logAfter) {
      EXPECT_EQ(Log(), c.logContent) << c.name;
    }
  }
}

TEST_F(CheckBinfsTest, TwoBootsWithATooSmallPartitionLeaveOneLineOfTheSecond) {
  host::SetStore(true, {{u"Part00", u"BINFS", 100}});
  CheckBINFS();
  EXPECT_EQ(Log(), Utf16("Check BINFS: 2026/12/20  8:30 \r\n"));
  // From 08:30:15, 95 minutes lead to 10:05:15; the minute is padded with a blank, hence "10: 5".
  Sleep((2 * 24 * 60 + 95) * 60 * 1000);  // the next boot, two days and 95 minutes later
  CheckBINFS();
  std::string log = Log();
  EXPECT_EQ(log.size(), 64u) << "32 characters, no byte-order mark, no terminator";
  EXPECT_EQ(log, Utf16("Check BINFS: 2026/12/22 10: 5 \r\n"));
}

TEST_F(CheckBinfsTest, TheLineGoesOverTheStartOfALogWithoutCuttingIt) {
  // A log longer than one line, as another writer may have left it: opened as
  // it is, not emptied, and the line written at its start.
  const std::string tail = Utf16("left by an older check \r\n");
  // The old line is 64 bytes long like the new one, so the tail starts exactly where the write
  // ends.
  MakeFile(kLog, Utf16("Check BINFS: 2020/ 1/ 2  3: 4 \r\n") + tail);
  host::SetStore(true, {{u"Part00", u"BINFS", 100}});
  CheckBINFS();
  EXPECT_EQ(Log(), Utf16("Check BINFS: 2026/12/20  8:30 \r\n") + tail);
}

TEST_F(CheckBinfsTest, NoStoreMeansNoOutputAtAll) {
  MakeFile(kLog, "keep");
  // The partition is too small on purpose: had the check gone past OpenStore, it would have traced
  // and overwritten the log.
  host::SetStore(false, {{u"Part00", u"BINFS", 1}});
  CheckBINFS();
  EXPECT_EQ(trace_, "");
  EXPECT_EQ(Log(), "keep");
}

TEST_F(CheckBinfsTest, ALogThatCannotBeOpenedIsSkipped) {
  host::SetStore(true, {{u"Part00", u"BINFS", 1}});
  MakeFile(kLog, "held");
  // WriteBinfsLog then gets no handle and returns quietly, after the wrong-size line has been
  // traced.
  host::SetHeldFiles({u"\\flashdisk\\BINFS_CHECK.log"});
  CheckBINFS();
  EXPECT_EQ(trace_, Info("Part00", "BINFS", "1") + kExists + kWrongSize);
  host::SetHeldFiles({});  // a file held elsewhere cannot be read either
  EXPECT_EQ(Log(), "held");
}

// CheckBINFS ignores the result of DeleteFileW, so a log that is not there adds nothing to the
// trace.
TEST_F(CheckBinfsTest, MissingLogIsNoErrorForAGoodPartition) {
  host::SetStore(true, {{u"Part00", u"BINFS", 0x55C0}});
  CheckBINFS();
  EXPECT_EQ(trace_, Info("Part00", "BINFS", "55C0") + kExists);
  EXPECT_FALSE(LogExists());
}

}  // namespace
