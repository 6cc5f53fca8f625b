#include <algorithm>
#include <functional>

#include "update_test_fixture.h"

namespace {

using testsupport::ImageBuffer;
using testsupport::Pattern;
using testsupport::SameBytes;

// 540672 bytes: block 0 takes only the 16384 bytes of the step loader, the next four blocks 131072
// each. File offset 16384 therefore lands at the start of block 1, and 147456 at the start of
// block 2.
constexpr size_t kEbootBytes = 16384 + 4 * 131072;

// The CRC register step by step, straight from the definition.
uint32_t SlowCrcChunk(const std::string& data, uint32_t value) {
  // The start value is complemented on entry but the result is not complemented on return. Passing
  // one result in as the next start value thus inverts the register between chunks, and the value
  // over several chunks differs from one CRC over all the bytes.
  uint32_t r = ~value;
  for (unsigned char c : data) {
    r ^= c;
    for (int k = 0; k < 8; k++) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
  }
  return r;
}

// With the default start value 0 the register begins as all ones.
DWORD Crc(const std::string& data, DWORD value = 0) {
  return CrcChunk(reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), value);
}

// Upper case without leading zeros, as the 0x%X of the mismatch message prints it.
std::string Hex(uint32_t v) {
  char t[16];
  std::snprintf(t, sizeof t, "0x%X", v);
  return t;
}

TEST(CrcTest, TableAndChunkFollowTheDefinition) {
  DWORD table[256];
  CrcMakeTable(table, 0xEDB88320);
  EXPECT_EQ(table[0], 0u);
  EXPECT_EQ(table[1], 0x77073096u);
  // 128 has only bit 7 set: seven shifts bring it down to bit 0, and the eighth shifts it out and
  // leaves the bare polynomial.
  EXPECT_EQ(table[128], 0xEDB88320u);
  EXPECT_EQ(table[255], 0x2D02EF8Du);

  // The complement of the usual CRC-32 of "abc", 0x352441C2, because the register is returned
  // without a final inversion.
  EXPECT_EQ(Crc("abc"), 0xCADBBE3Du);
  EXPECT_EQ(Crc(""), 0xFFFFFFFFu) << "no byte: the complemented start value";
  // The table steps give what the bit-by-bit definition gives, at every
  // length and alignment and from any start value.
  const std::string data = Pattern(600, 5);
  // Lengths 0 to 70 are tried one by one, which crosses the 16-byte steps and the start of folding
  // at 64. From there steps of 37 give 107, 144 and so on, where folding goes round its loop and
  // leaves tails of varying size.
  for (size_t offset = 0; offset < 16; offset++)
    for (size_t len = 0; offset + len <= data.size(); len += (len < 70 ? 1 : 37))
      ASSERT_EQ(CrcChunk(reinterpret_cast<const BYTE*>(data.data()) + offset, static_cast<DWORD>(len), 0x12345678),
                SlowCrcChunk(data.substr(offset, len), 0x12345678))
          << "offset " << offset << " length " << len;
  // Whole 32 KiB chunks, also several in one call and with a tail.
  const std::string big = Pattern(3 * 32768 + 40, 6);
  // One byte below, at and above a chunk, then two chunks, then three with 40 bytes over. On a
  // host that folds, the 64-byte steps take these lengths first and leave at most 63 bytes, so the
  // two-halves loop gets whole chunks only where folding is not available.
  for (size_t len : {32767u, 32768u, 32769u, 65536u, 3 * 32768u + 40})
    for (size_t offset : {0u, 3u})
      if (offset + len <= big.size()) {
        // The longest length fits only at offset 0: 98344 bytes are all the data there is, so
        // offset 3 is passed over for it.
        ASSERT_EQ(Crc(big.substr(offset, len), 0xA5A5A5A5), SlowCrcChunk(big.substr(offset, len), 0xA5A5A5A5)) << len;
      }
}

// Check drives CheckCRCFile; PutEboot followed by Write drives WriteEBootImage. PutEboot must come
// first, since the writer takes its file from g_ImageFilePath and not from an argument.
class EbootTest : public testsupport::UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    // The writer reads no SectorInfo back for block 0 and writes this array there as it stands, so
    // its spares come out as erased bytes. For the later blocks the block read replaces the
    // contents.
    std::memset(info_, 0xFF, sizeof info_);
  }

  // A null side means no side file at all, while an empty string makes a side file of zero bytes;
  // the two take different exits. The folder is removed first so that a side file from an earlier
  // case cannot be found by the next one.
  BOOL Check(const std::string& image, const std::string* side = nullptr) {
    std::filesystem::remove_all(HostPath(kFolder));
    std::string path = PutUpdateFile("Q7boot_150401.nb0", image);
    if (side) PutUpdateFile("Q7boot_150401.nb0.crc", *side);
    trace_.clear();
    return CheckCRCFile(testsupport::AsWide(host::FromUtf8(path)));
  }

  // The boot loader file in the update folder and g_ImageFilePath at it.
  void PutEboot(const std::string& bytes) {
    // Kept so that a test can compare the flash with the bytes of the file after the run.
    nb0_ = bytes;
    SetImagePath(PutUpdateFile("Q7boot_150401.nb0", bytes));
  }

  BOOL Write() {
    trace_.clear();
    journal_.clear();
    return WriteEBootImage(hDsk_, ImageBuffer(), info_);
  }

  // Lists the blocks by number, not in the order they were erased, and a block erased twice
  // appears once.
  std::vector<uint32_t> Erased() const {
    std::vector<uint32_t> blocks;
    auto erases = chip_->Counters().erasesPerBlock;
    for (uint32_t b = 0; b < erases.size(); b++)
      if (erases[b]) blocks.push_back(b);
    return blocks;
  }

  // A block is 64 sectors of 2048 data bytes, so Blocks(1, 4) reads sectors 64 to 319, 524288
  // bytes.
  std::string Blocks(uint32_t first, uint32_t count) const { return SectorData(first * 64, count * 64); }

  // The step loader as it must reach the flash: bytes 8 to 11 carry the sum of bytes 16 to 16383.
  static std::string WithChecksum(std::string stepLoader) {
    // The sum starts at byte 16, past the field that holds it, so storing the result does not
    // change what was summed.
    uint32_t sum = vornpack::ByteSum(std::string_view(stepLoader).substr(16, 16384 - 16));
    // Low byte first: a sum of 0x1F4A20 is stored as 20 4A 1F 00.
    for (int i = 0; i < 4; i++) stepLoader[8 + i] = static_cast<char>(sum >> (8 * i));
    return stepLoader;
  }

  // One entry per sector of a block. The writer uses it as its buffer: the spares of each of
  // blocks 1 to 4 are read into it before the erase and written back from it.
  SectorInfo info_[64];
  std::string nb0_;
};

TEST_F(EbootTest, CheckCrcFileCases) {
  // Exactly one chunk, one chunk and a byte, and three chunks with 1696 bytes over.
  const std::string one = Pattern(32768, 1), two = Pattern(32769, 2), big = Pattern(100000, 3);
  // The same chaining as in CheckCRCFile: the result of the first 32768 bytes is the start value
  // for the one byte left.
  const uint32_t twoValue = SlowCrcChunk(two.substr(32768), SlowCrcChunk(two.substr(0, 32768), 0));
  auto side = [](uint32_t v) { return vornpack::CrcSideFile(v); };
  struct Case {
    const char* name;
    std::string image;
    // nullopt stands for no side file; an empty string is a side file that exists and reads as 0.
    std::optional<std::string> side;
    BOOL result;
    // The whole trace of the call, so an extra message fails the case as well as a missing one.
    std::string trace;
  } cases[] = {
      {"empty image, no side file", "", std::nullopt, TRUE, ""},
      {"four bytes, no side file", "abcd", std::nullopt, TRUE, ""},
      {"five bytes need their side file", "abcde", std::nullopt, FALSE,
       "CheckCRCFile: CreateFile \\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0.crc fail \r\n"},
      {"one whole chunk", one, side(SlowCrcChunk(one, 0)), TRUE,
       "CheckCRCFile: Check CRC of \\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0 success \r\n"},
      {"one byte more is two chunks", two, side(twoValue), TRUE,
       "CheckCRCFile: Check CRC of \\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0 success \r\n"},
      {"the plain CRC over both chunks is not the check value", two, side(SlowCrcChunk(two, 0)), FALSE,
       "CheckCRCFile: CRC is not match. CAL: " + Hex(twoValue) + " READ: " + Hex(SlowCrcChunk(two, 0)) + " \r\n"},
      {"vornpack's side file", big, side(vornpack::BootLoaderCheckValue(big)), TRUE,
       "CheckCRCFile: Check CRC of \\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0 success \r\n"},
      {"wrong first word", big, side(vornpack::BootLoaderCheckValue(big) ^ 1), FALSE,
       "CheckCRCFile: CRC is not match. CAL: " + Hex(vornpack::BootLoaderCheckValue(big)) +
           " READ: " + Hex(vornpack::BootLoaderCheckValue(big) ^ 1) + " \r\n"},
      {"bytes after the first word are ignored", big, side(vornpack::BootLoaderCheckValue(big)) + "junk", TRUE,
       "CheckCRCFile: Check CRC of \\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0 success \r\n"},
      {"a short side file counts its missing bytes as zero", "abcdef", side(SlowCrcChunk("abcdef", 0)).substr(0, 2),
       FALSE,
       "CheckCRCFile: CRC is not match. CAL: " + Hex(SlowCrcChunk("abcdef", 0)) +
           " READ: " + Hex(SlowCrcChunk("abcdef", 0) & 0xFFFF) + " \r\n"},
      {"an empty side file reads as 0", "abcdef", std::string(), FALSE,
       "CheckCRCFile: CRC is not match. CAL: " + Hex(SlowCrcChunk("abcdef", 0)) + " READ: 0x0 \r\n"},
  };
  for (auto& c : cases) {
    NextCase();
    EXPECT_EQ(Check(c.image, c.side ? &*c.side : nullptr), c.result) << c.name;
    EXPECT_EQ(trace_, c.trace) << c.name;
    // Both files closed again.
    for (auto* name : {TEXT("\\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0"),
                       TEXT("\\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0.crc")}) {
      // CheckCRCFile opens both files with share mode 0. A handle it left open would make this
      // open fail with a sharing error, whereas a side file the case did not create gives
      // ERROR_FILE_NOT_FOUND, which is accepted below.
      HANDLE h = CreateFileW(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
      EXPECT_TRUE(h != INVALID_HANDLE_VALUE || GetLastError() == ERROR_FILE_NOT_FOUND) << c.name;
    }
  }
  NextCase();
  // The folder exists and only the image is missing, so the call ends at its first open, before
  // any side file is looked for.
  MakeFolder(kFolder);
  EXPECT_EQ(CheckCRCFile(TEXT("\\flashdisk\\Q7M3R-Update\\Q7boot_1.nb0")), FALSE);
  EXPECT_EQ(trace_, "CheckCRCFile: CreateFile \\flashdisk\\Q7M3R-Update\\Q7boot_1.nb0 fail r\n");
}

TEST_F(EbootTest, WritesTheStepLoaderAndFourBlocksBelowTheToc) {
  MakeImage();
  // Earlier boot loader blocks: data and spares that must survive where they should.
  for (uint32_t b = 0; b <= 5; b++)
    for (uint32_t s = 0; s < 64; s++) {
      // 2048 data bytes, then 8 spare bytes. Of the spare, byte 4 is the flags and byte 5 the
      // badMark; both are 0xFF here, so the blocks count as good.
      std::string record = Pattern(2048, b * 64 + s) + std::string("\x10\x20\x30\x40\xFF\xFF\x11\x22", 8);
      // The sector number in the first spare byte shows later that each spare went back to its own
      // sector and not to a neighbour.
      record[2048] = static_cast<char>(s);
      PutSector(b * 64 + s, record);
    }
  // Sector 320 is 5 * 64, the first sector of block 5.
  const std::string toc = OnDisk(320);
  StartChip();
  PutEboot(Pattern(kEbootBytes + 1000, 9));  // a longer file: only the first part is written
  ASSERT_EQ(Write(), TRUE);

  EXPECT_TRUE(SameBytes(Blocks(0, 1).substr(0, 16384), WithChecksum(nb0_.substr(0, 16384))));
  EXPECT_TRUE(SameBytes(Blocks(0, 1).substr(16384), std::string(131072 - 16384, '\xFF')))
      << "block 0 holds only the step loader";
  EXPECT_TRUE(SameBytes(Blocks(1, 4), nb0_.substr(16384, 4 * 131072)));
  // The step loader fills 16384 / 2048 = 8 sectors.
  for (uint32_t s = 0; s < 8; s++) EXPECT_EQ(Spare(s), std::string(8, '\xFF')) << "block 0 takes the caller's array";
  for (uint32_t b = 1; b <= 4; b++)
    for (uint32_t s = 0; s < 64; s++) {
      std::string want("\x10\x20\x30\x40\xFF\xFF\x11\x22", 8);
      want[0] = static_cast<char>(s);
      if (s == 0) want[4] = '\xFE';  // bit 0 of the flags of sector 0 cleared
      ASSERT_EQ(Spare(b * 64 + s), want) << "block " << b << " sector " << s;
    }
  EXPECT_EQ(OnDisk(320), toc) << "block 5 untouched";
  EXPECT_EQ(Erased(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));

  char checksum[80];
  std::snprintf(checksum, sizeof checksum, "Checksum = %x,",
                vornpack::ByteSum(std::string_view(nb0_).substr(16, 16384 - 16)));
  // Blocks 2 and 3 are left out of the list; the lines given need only appear in this order.
  EXPECT_TRUE(TraceInOrder(
      {"WriteEBootImage ++ \r\n", "Open EBoot image file... \\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0 \r\n",
       "[VornShell] dwBlock 0 NumBlocks 5 \r\n", "[VornShell] WriteEBootImage: Erase 0 block \r\n",
       "[VornShell] WriteEBootImage: Write 0 block \r\n", checksum, "OSUPDATE NandWriteBlock StepLoader break \r\n",
       "[VornShell] WriteEBootImage: Erase 1 block \r\n", "[VornShell] WriteEBootImage: Write 1 block \r\n",
       "[VornShell] WriteEBootImage: Erase 4 block \r\n", "[VornShell] WriteEBootImage: Write 4 block \r\n",
       "WriteEBootImage -- return 1 \r\n"}))
      << trace_;
  // One line for the flag going on before the first erase and one for it going off at the exit.
  EXPECT_EQ(std::count_if(journal_.begin(), journal_.end(), [](auto& l) { return l.rfind("nand flag", 0) == 0; }), 2);
  EXPECT_EQ(journal_.front(), "nand flag eboot on");
  EXPECT_EQ(journal_.back(), "nand flag eboot off");
  EXPECT_EQ(host::LiveLocalBlocks(), 0u);
}

TEST_F(EbootTest, SpareMarksDecideWhichBlocksAreUsed) {
  auto spare = [](uint8_t flags, uint8_t badMark) {
    std::string s("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);
    s[4] = static_cast<char>(flags);
    s[5] = static_cast<char>(badMark);
    return s;
  };
  struct Case {
    const char* name;
    uint32_t block;
    std::string spare;
    // False when the spare makes one of blocks 1 to 4 bad: three are left where four are needed,
    // and the run stops before its first erase.
    bool written;
  } cases[] = {
      {"badMark 0x00 with flags 0xFC is a good block", 2, spare(0xFC, 0x00), true},
      {"flags other than 0xFC with badMark 0xFF is a good block", 3, spare(0x00, 0xFF), true},
      {"block 0 is written even when it looks bad", 0, spare(0xFF, 0x00), true},
      {"badMark 0x00 with flags 0xFF is a bad block", 2, spare(0xFF, 0x00), false},
  };
  for (auto& c : cases) {
    NextCase();
    MakeImage();
    // The verdict on a block rests on the spare of its sector 0 alone, so one sector per case is
    // enough.
    PutSector(c.block * 64, std::string(2048, '\x77') + c.spare);
    StartChip();
    const std::string before = testsupport::ReadFileBytes(Image());
    PutEboot(Pattern(kEbootBytes, 4));
    EXPECT_EQ(Write(), c.written ? TRUE : FALSE) << c.name;
    if (c.written) {
      EXPECT_EQ(Erased(), (std::vector<uint32_t>{0, 1, 2, 3, 4})) << c.name;
      EXPECT_EQ(trace_.find("is bad block"), std::string::npos) << c.name;
    } else {
      // Three good blocks below the TOC cannot take the boot loader: nothing is written.
      EXPECT_TRUE(
          TraceInOrder({"[VornShell] WriteEBootImage: 2 block is bad block \r\n",
                        "[VornShell] WriteEBootImage: 3 good blocks in blocks 1 to 4, 4 needed. Nothing written \r\n",
                        "WriteEBootImage -- return 0 \r\n"}))
          << trace_;
      EXPECT_EQ(Erased(), std::vector<uint32_t>{}) << c.name;
      EXPECT_TRUE(testsupport::ReadFileBytes(Image()) == before) << "nand.img unchanged";
      // The flag is set only after the count of good blocks has passed, so a refused run journals
      // just the clearing at the exit.
      EXPECT_EQ(journal_, std::vector<std::string>{"nand flag eboot off"});
    }
  }
}

TEST_F(EbootTest, AFactoryBadBlockLeavesTooFewBlocksAndNothingIsWritten) {
  config_.nandBadBlocks = {4};
  StartChip();
  PutEboot(Pattern(kEbootBytes, 4));
  EXPECT_EQ(Write(), FALSE);
  EXPECT_EQ(Erased(), std::vector<uint32_t>{});
  EXPECT_EQ(chip_->Counters().Of(device::nand::Request::WriteSector), 0u);
  EXPECT_EQ(chip_->Counters().erasesPerBlock[5], 0u) << "block 5 is never used for the boot loader";
}

TEST_F(EbootTest, FailedPageReads) {
  // Requests: 1-8 the check of blocks 1 to 4 (address, read), 9 flag, then per
  // block: address, read (block 0: 10, 11), erase, address, writes.
  // Block 0: 12 erase, 13 address, 14-21 writes; block 1: 22, 23 page read.
  struct Case {
    const char* name;
    // Requests count from 1 over the whole run, so a change in how many requests the writer makes,
    // or in their order, shifts these numbers.
    uint32_t request;
    BOOL result;
  } cases[] = {
      {"the check cannot read block 1: it is not trusted and nothing is written", 2, FALSE},
      {"the page read of block 0 fails: block 0 is written anyway", 11, TRUE},
      {"the page read of block 1 fails: the check's verdict stands", 23, TRUE},
  };
  for (auto& c : cases) {
    NextCase();
    config_.nandFailRequests = {c.request};
    StartChip();
    PutEboot(Pattern(kEbootBytes, 8));
    EXPECT_EQ(Write(), c.result) << c.name;
    EXPECT_NE(trace_.find("[VornShell]FMD DeviceIoControl IOCTL_FMD_READ_SECTOR fail \r\n"
                          "[VornShell] WriteEBootImage: NandReadPage fail \r\n"),
              std::string::npos)
        << c.name << "\n"
        << trace_;
    // Block 1 unreadable in the check leaves three good blocks and nothing is erased. A read that
    // fails later, in the write loop, falls back on the earlier verdict, and all five blocks are
    // written.
    const std::vector<uint32_t> all{0, 1, 2, 3, 4}, none;
    EXPECT_EQ(Erased(), c.result ? all : none) << c.name;
    if (c.result) {
      EXPECT_TRUE(SameBytes(Blocks(1, 4), nb0_.substr(16384))) << c.name;
    }
  }
}

TEST_F(EbootTest, FailuresEndTheWriterWithTheirMessage) {
  // Request numbers as above; block 1: 22-23 page read, 24 address, 25-88 block read, 89 erase, 90 address, 91- writes.
  struct Case {
    const char* name;
    // Some cases fail in the middle of a block: 15 is the second sector write of block 0, 30 the
    // sixth sector read of block 1, and 100 the tenth sector write of block 1.
    uint32_t request;
    std::string line;
  } cases[] = {
      {"erase of block 0", 12, "[VornShell] WriteEBootImage: failed to erase block (0x0).\r\n"},
      {"write of block 0", 15, "[VornShell] WriteEBootImage: failed to write block (0x0).\r\n"},
      {"block read of block 1", 30, "[VornShell] WriteEBootImage: failed to read block (0x1).\r\n"},
      {"erase of block 1", 89, "[VornShell] WriteEBootImage: failed to erase block (0x1).\r\n"},
      {"write of block 1", 100, "[VornShell] WriteEBootImage: failed to write block (0x1).\r\n"},
  };
  for (auto& c : cases) {
    NextCase();
    config_.nandFailRequests = {c.request};
    StartChip();
    PutEboot(Pattern(kEbootBytes, 8));
    EXPECT_EQ(Write(), FALSE) << c.name;
    EXPECT_TRUE(TraceInOrder({c.line, "WriteEBootImage -- return 0 \r\n"})) << c.name << "\n" << trace_;
    // Failures after the flag was set leave through the same exit as success, which clears it.
    EXPECT_EQ(journal_.back(), "nand flag eboot off") << c.name;
    EXPECT_EQ(host::LiveLocalBlocks(), 0u) << c.name;
  }
}

TEST_F(EbootTest, FileProblemsAndRefusals) {
  // One chip serves all the cases, since each of them ends before the first erase and the erase
  // count must still be 0 after the last.
  StartChip();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    // Only the lines between the two opening ones and the closing one, which are added when the
    // case is checked.
    std::string trace;
    int invalid = 0;  // 1: no image buffer, 2: no array; no closing line
  } cases[] = {
      {"no image buffer", [] {}, "[VornShell] WriteEBootImage Invalid Parameter \r\n", 1},
      {"no SectorInfo array", [] {}, "[VornShell] WriteEBootImage Invalid Parameter \r\n", 2},
      {"work buffer not allocated",
       [&] {
         PutEboot("x");
         // Armed last, after the file is in place, so that the failure meets the writer's block of
         // working memory.
         host::FailAllocation(1);
       },
       "[VornShell] WriteEBootImage malloc fail \r\n"},
      {"file missing",
       [&] {
         SetImagePath("\\flashdisk\\Q7M3R-Update\\Q7boot_none.nb0");
         // With the folder present the open reports error 2, file not found; a missing folder
         // would be a different error.
         MakeFolder(kFolder);
       },
       "ERROR(2)- Cannot open bootimage file\r\n"},
      {"empty file", [&] { PutEboot(""); }, "WriteEBootImage: ReadFile fail Error(0) \r\n"},
      {"file larger than the image buffer",
       [&] {
         // One byte past the end of the buffer, written there (the Windows C
         // runtime cannot resize a file to this size).
         PutEboot("");
         // Seeking to the buffer size and writing one byte gives a file of 0x2AE0001 bytes. The
         // stream is a temporary and closes at the end of the statement, before the writer opens
         // the file.
         std::ofstream(HostPath("\\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0"), std::ios::binary)
             .seekp(IMAGE_BUFFER_SIZE)
             .put('\0');
       },
       "WriteEBootImage: file of 0x2AE0001 bytes does not fit the image buffer (0x2AE0000) \r\n"},
  };
  for (auto& c : cases) {
    trace_.clear();
    journal_.clear();
    // The cases without a buffer or array set no path, so their second trace line must show an
    // empty one.
    std::memset(g_ImageFilePath, 0, sizeof g_ImageFilePath);
    c.prepare();
    // Write passes valid arguments, so the two parameter cases call the writer directly. They
    // return before the common exit, hence no closing line and no flag entry.
    BOOL result = c.invalid == 1   ? WriteEBootImage(hDsk_, nullptr, info_)
                  : c.invalid == 2 ? WriteEBootImage(hDsk_, ImageBuffer(), nullptr)
                                   : Write();
    EXPECT_EQ(result, FALSE) << c.name;
    std::string want = "WriteEBootImage ++ \r\nOpen EBoot image file... " +
                       host::ToUtf8(testsupport::AsU16(g_ImageFilePath)) + " \r\n" + c.trace +
                       (c.invalid ? "" : "WriteEBootImage -- return 0 \r\n");
    EXPECT_EQ(trace_, want) << c.name;
    EXPECT_EQ(journal_, c.invalid ? std::vector<std::string>{} : std::vector<std::string>{"nand flag eboot off"})
        << c.name << ": the flag is cleared on every exit after the start";
    EXPECT_EQ(chip_->Counters().Of(device::nand::Request::EraseBlock), 0u) << c.name;
    EXPECT_EQ(host::LiveLocalBlocks(), 0u) << c.name;
  }
}

TEST_F(EbootTest, AFileThatEndsWithTheStepLoaderIsNeverWritten) {
  // Writing erases the four boot loader blocks: a file with nothing after the
  // step loader would leave the device without a boot loader. Files of up to
  // 4 bytes even pass the CRC check without a side file.
  for (size_t size : {1u, 4u, 16384u}) {
    NextCase();
    StartChip();
    SCOPED_TRACE(size);
    const std::string before = testsupport::ReadFileBytes(Image());
    PutEboot(Pattern(size, 3));
    // A file of 16384 bytes would need a side file to pass the check, and none is written here.
    if (size <= 4) {
      EXPECT_EQ(CheckCRCFile(g_ImageFilePath), TRUE);
    }
    EXPECT_EQ(Write(), FALSE);
    char line[120];
    std::snprintf(line, sizeof line,
                  "WriteEBootImage: file of 0x%zX bytes holds no boot loader after the step loader (0x4000) \r\n",
                  size);
    EXPECT_EQ(trace_,
              "WriteEBootImage ++ \r\nOpen EBoot image file... \\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0 \r\n" +
                  std::string(line) + "WriteEBootImage -- return 0 \r\n");
    EXPECT_EQ(journal_, std::vector<std::string>{"nand flag eboot off"});
    EXPECT_TRUE(testsupport::ReadFileBytes(Image()) == before) << "nand.img unchanged";
    EXPECT_EQ(host::LiveLocalBlocks(), 0u);
  }
  // One byte past the step loader is written.
  NextCase();
  StartChip();
  // The single byte past the step loader becomes the first byte of block 1; the rest of the four
  // blocks is filled with 0xFF, and all five blocks are still erased and written.
  PutEboot(Pattern(16385, 3));
  EXPECT_EQ(Write(), TRUE);
  EXPECT_EQ(Erased(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

TEST_F(EbootTest, AShortFileIsFollowedByErasedBytes) {
  StartChip();
  // The 0x33 bytes would show up in the flash if the writer did not fill the buffer behind the
  // file's end.
  std::memset(ImageBuffer(), 0x33, kEbootBytes);  // what an earlier use left in the buffer
  // 16384 bytes go to block 0 and the other 3616 to the start of block 1, which leaves 520672
  // bytes of padding.
  PutEboot(Pattern(20000, 6));
  ASSERT_EQ(Write(), TRUE);
  std::string padded = nb0_ + std::string(kEbootBytes - nb0_.size(), '\xFF');
  EXPECT_TRUE(SameBytes(Blocks(0, 1).substr(0, 16384), WithChecksum(padded.substr(0, 16384))));
  EXPECT_TRUE(SameBytes(Blocks(1, 4), padded.substr(16384)));
}

}  // namespace
