#include <algorithm>
#include <functional>

#include "update_test_fixture.h"

namespace {

using testsupport::ImageBuffer;
using testsupport::Pattern;
using testsupport::ReadFileBytes;
using testsupport::SameBytes;

// 63 sectors of 2048 bytes, 129024: block 6 gives its sector 0 to the kept data, so the image gets
// one sector less there than in a later block.
constexpr uint32_t kFirstBytes = 0x1F800;
constexpr uint32_t kBlock = 0x20000;
// Sector 384: a block has 64 sectors, and sector numbers run through the whole chip.
constexpr uint32_t kSector0Of6 = 6 * 64;

class NkWriterTest : public testsupport::UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    // WriteNK must fill this array from the flash before it writes a block back. A spare area
    // taken from the caller's content instead would show up as 0x5A bytes.
    std::memset(info_, 0x5A, sizeof info_);
  }

  // Starts the chip with a default TOC in memory (as UpdateSystemImage's TOC_Load leaves it).
  void Start() {
    StartChip();
    // WriteNK changes only the OS entry of g_TOC and then stores the whole record, which TOC_Write
    // refuses without a signature. The lines printed up to here are dropped so that a trace begins
    // with the writer.
    TOC_Init();
    trace_.clear();
    journal_.clear();
  }

  // The copy into the image buffer has no bound of its own, so length must not exceed
  // IMAGE_BUFFER_SIZE. Load and launch address differ, so swapping them in the TOC entry would be
  // noticed.
  BOOL Write(uint32_t length, uint32_t seed = 1) {
    image_ = Pattern(length, seed);
    std::memcpy(ImageBuffer(), image_.data(), length);
    trace_.clear();
    journal_.clear();
    return WriteNK(hDsk_, ImageBuffer(), info_, 0x80020000, length, 0x80021000);
  }

  // Lists the blocks in ascending order, not in the order of erasing, and a block erased twice
  // appears once. The TOC block 5 therefore comes first although it is erased last.
  std::vector<uint32_t> ErasedBlocks() const {
    std::vector<uint32_t> blocks;
    auto erases = chip_->Counters().erasesPerBlock;
    for (uint32_t b = 0; b < erases.size(); b++)
      if (erases[b]) blocks.push_back(b);
    return blocks;
  }

  std::vector<std::string> FlagLines() const {
    std::vector<std::string> lines;
    // The journal holds other entries too; rfind with position 0 matches only at the start of a
    // line.
    for (auto& l : journal_)
      if (l.rfind("nand flag nk", 0) == 0) lines.push_back(l);
    return lines;
  }

  // A sector record with recognisable data and spare, as an earlier image left it.
  static std::string OldSector(uint32_t sector) {
    // The seed differs per sector, so data put back into the wrong sector is noticed.
    std::string record = Pattern(2048, 1000 + sector);
    record += std::string("\x44\x33\x22\x11\xFE\xFF\xCD\xAB", 8);
    // The low byte of the sector number makes each spare area distinct over the 192 sectors used
    // here: 384 gives 0x80, 512 gives 0x00, 575 gives 0x3F.
    record[2048] = static_cast<char>(sector);
    return record;
  }

  SectorInfo info_[64];
  std::string image_;
};

TEST_F(NkWriterTest, WritesTheImageFromSector1OfBlock6KeepingSector0AndEverySpare) {
  MakeImage();
  // Blocks 6 to 8 get old content, so both the kept sector 0 and the spare areas have something to
  // lose in the erase.
  for (uint32_t s = kSector0Of6; s < 9 * 64; s++) PutSector(s, OldSector(s));
  Start();

  // 129024 + 131072 + 100 = 260196 bytes (0x3F864): a full first block, one whole block straight
  // from the image buffer, and a last block of 100 bytes that goes through the padded block
  // buffer.
  const uint32_t length = kFirstBytes + kBlock + 100;
  ASSERT_EQ(Write(length), TRUE);

  EXPECT_EQ(OnDisk(kSector0Of6), OldSector(kSector0Of6)) << "sector 0 of the first block, data and spare";
  EXPECT_TRUE(SameBytes(SectorData(kSector0Of6 + 1, 63), image_.substr(0, kFirstBytes)));
  EXPECT_TRUE(SameBytes(SectorData(7 * 64, 64), image_.substr(kFirstBytes, kBlock)));
  EXPECT_TRUE(
      SameBytes(SectorData(8 * 64, 64), image_.substr(kFirstBytes + kBlock) + std::string(kBlock - 100, '\xFF')))
      << "the last block is padded with erased bytes";
  for (uint32_t s = kSector0Of6; s < 9 * 64; s++)
    ASSERT_EQ(Spare(s), OldSector(s).substr(2048)) << "SectorInfo of sector " << s << " written back unchanged";
  EXPECT_EQ(ErasedBlocks(), (std::vector<uint32_t>{5, 6, 7, 8})) << "the image blocks and the TOC block";

  const IMAGE_DESCRIPTOR& id = g_TOC.id[OS_IMAGE_INDEX];
  EXPECT_EQ(id.dwVersion, 1u);
  EXPECT_EQ(id.dwSignature, IMAGE_CFSH_SIG);
  EXPECT_EQ(id.dwImageType, 8u);
  EXPECT_EQ(id.dwLoadAddress, 0x80020000u);
  EXPECT_EQ(id.dwJumpAddress, 0x80021000u);
  EXPECT_EQ(id.dwStoreOffset, 0u);
  // Rounded up: 260196 bytes are 127 whole sectors and 100 bytes, so 128, the 0x80 in the dump
  // below. The kept sector 0 is not counted.
  EXPECT_EQ(id.dwTtlSectors, (length + 2047) / 2048);
  EXPECT_STREQ(reinterpret_cast<const char*>(id.String), "nk.bin") << "the name stays";
  // Sector 320 is the first of block 5 (5 * 64).
  EXPECT_EQ(OnDisk(320).substr(0, 2048), std::string(reinterpret_cast<const char*>(&g_TOC), 2048))
      << "the TOC reached the flash";

  // Compared only up to the dump that TOC_Print adds; of that dump, just the OS entry is looked at
  // below.
  EXPECT_EQ(trace_.substr(0, trace_.find("TOC {")), "[VornShell] WriteNK ++ ImageStart:0x80020000 ImageLen:0x3F864 \r\n"
                                                    "NandWriteBlock: 6 block \r\n"
                                                    "[VornShell] WriteNK NumBlocks 2 block from 7 block \r\n"
                                                    "NandWriteBlock: 7 block \r\n"
                                                    "NandWriteBlock: 8 block \r\n"
                                                    "+ TOC_Write\r\n"
                                                    "- TOC_Write\r\n"
                                                    "TOC_Read: 5 \r\n"
                                                    " [VornShell] g_ImageType: 0x8 \r\n"
                                                    " - TOC_Read \r\n");
  EXPECT_NE(trace_.find("ID[3]\r\n{\r\n  dwVersion: 0x1\r\n  dwSignature: 0x48534643\r\n  String: nk.bin\r\n"
                        "  dwImageType: 0x8\r\n  dwTtlSectors: 0x80\r\n  dwLoadAddress: 0x80020000\r\n"
                        "  dwJumpAddress: 0x80021000\r\n  dwStoreOffset: 0x0\r\n}\r\n"),
            std::string::npos);
  // The last 28 characters are the closing brace of the dump with its line end (3) and the
  // writer's final line (25).
  EXPECT_EQ(trace_.substr(trace_.size() - 28), "}\r\n[VornShell] WriteNK -- \r\n");
  EXPECT_EQ(FlagLines(), (std::vector<std::string>{"nand flag nk on", "nand flag nk off"}));
  EXPECT_EQ(host::LiveLocalBlocks(), 0u) << "the block buffer is released";
}

// The lengths sit on both sides of each limit: 2048 and 2049 for the sector count, 129024 and
// 129025 for the first further block, 260096 and 260097 for the second.
TEST_F(NkWriterTest, BlockCountAndSectorCountFollowTheImageLength) {
  struct Case {
    uint32_t length;
    uint32_t further;  // blocks after the first
    uint32_t sectors;  // dwTtlSectors
  } cases[] = {
      {1, 0, 1},
      {2048, 0, 1},
      {2049, 0, 2},
      {4096, 0, 2},
      {kFirstBytes, 0, 63},
      {kFirstBytes + 1, 1, 64},
      {kFirstBytes + kBlock, 1, 127},
      {kFirstBytes + kBlock + 1, 2, 128},
  };
  // Each case gets its own pattern, so bytes left in nand.img or in the image buffer by the case
  // before cannot pass for the new image.
  uint32_t seed = 7;
  for (auto& c : cases) {
    NextCase();
    Start();
    SCOPED_TRACE("length " + std::to_string(c.length));
    ASSERT_EQ(Write(c.length, seed++), TRUE);
    EXPECT_EQ(g_TOC.id[OS_IMAGE_INDEX].dwTtlSectors, c.sectors);
    EXPECT_NE(trace_.find("[VornShell] WriteNK NumBlocks " + std::to_string(c.further) + " block from 7 block \r\n"),
              std::string::npos);
    std::vector<uint32_t> erased{5};
    for (uint32_t b = 6; b <= 6 + c.further; b++) erased.push_back(b);
    std::sort(erased.begin(), erased.end());
    EXPECT_EQ(ErasedBlocks(), erased) << "an image that fits the first block needs no further block";

    // Everything after the image up to the end of its last block is erased bytes,
    // whatever the buffer or the flash held there before.
    const uint32_t span = kFirstBytes + c.further * kBlock;
    // The span covers whole blocks less the kept sector: with one further block it is 129024 +
    // 131072 = 260096 bytes, 127 sectors from sector 385 on.
    std::string flash = SectorData(kSector0Of6 + 1, span / 2048);
    EXPECT_TRUE(SameBytes(flash, image_ + std::string(span - c.length, '\xFF')));
  }
}

// The image needs one first block and three more. With 6, 7, 10 and 11 unusable these become 8,
// then 9, 12 and 13: a skipped block moves the block number on but leaves both the remaining count
// and the source position alone.
TEST_F(NkWriterTest, BadAndReservedBlocksAreSkippedWithoutReducingTheCount) {
  config_.nandBadBlocks = {6, 7, 10};
  config_.nandReservedBlocks = {11};
  Start();
  const uint32_t length = kFirstBytes + 2 * kBlock + 5;  // three further blocks
  ASSERT_EQ(Write(length), TRUE);

  EXPECT_TRUE(
      TraceInOrder({"[VornShell] WriteNK: 6 block is bad block. So skip it \r\n",
                    "[VornShell] WriteNK: 7 block is bad block. So skip it \r\n", "NandWriteBlock: 8 block \r\n",
                    "[VornShell] WriteNK NumBlocks 3 block from 9 block \r\n", "NandWriteBlock: 9 block \r\n",
                    "[VornShell] WriteNK: 10 block is bad block. So skip it \r\n",
                    "[VornShell] WriteNK: 11 block is bad block. So skip it \r\n", "NandWriteBlock: 12 block \r\n",
                    "NandWriteBlock: 13 block \r\n"}))
      << trace_;
  EXPECT_EQ(ErasedBlocks(), (std::vector<uint32_t>{5, 8, 9, 12, 13}));
  EXPECT_TRUE(SameBytes(SectorData(8 * 64 + 1, 63), image_.substr(0, kFirstBytes)));
  EXPECT_TRUE(SameBytes(SectorData(9 * 64, 64), image_.substr(kFirstBytes, kBlock)));
  EXPECT_TRUE(SameBytes(SectorData(12 * 64, 64), image_.substr(kFirstBytes + kBlock, kBlock)));
  // The last block holds just the final 5 bytes of the image.
  EXPECT_TRUE(SameBytes(SectorData(13 * 64, 64).substr(0, 5), image_.substr(kFirstBytes + 2 * kBlock)));
}

// The request numbers hold only while Start sends nothing to the chip and the writer keeps its
// order of calls; one request more or less shifts all later ones. The cases fail a read, an erase
// and a write in the first block, then a read and an erase in the second.
TEST_F(NkWriterTest, AFailingRequestStopsTheWriterAndClearsTheFlag) {
  // Requests in order: 1 flag, 2 status of 6, 3 address, 4-67 reads, 68 erase,
  // 69 address, 70-133 writes, 134 status of 7, 135 address, 136-199 reads, 200 erase, ...
  struct Case {
    uint32_t request;
    std::vector<uint32_t> erased;
    std::string lines;
  } cases[] = {
      {4,
       {},
       "[VornShell]FMD DeviceIoControl IOCTL_FMD_READ_SECTOR fail \r\n[VornShell] WriteNK: NandReadBlock fail \r\n"},
      {68,
       {},
       "[VornShell]FMD DeviceIoControl IOCTL_FMD_ERASE_BLOCK fail \r\n[VornShell] WriteNK: NandEraseBlock fail \r\n"},
      {100,
       {6},
       "NandWriteBlock: 6 block \r\n[VornShell]FMD DeviceIoControl IOCTL_FMD_WRITE_SECTOR fail \r\n"
       "[VornShell] WriteNK: NandWriteBlock fail \r\n"},
      {136,
       {6},
       "[VornShell]FMD DeviceIoControl IOCTL_FMD_READ_SECTOR fail \r\n[VornShell] WriteNK: NandReadBlock fail \r\n"},
      {200,
       {6},
       "[VornShell]FMD DeviceIoControl IOCTL_FMD_ERASE_BLOCK fail \r\n[VornShell] WriteNK: NandEraseBlock fail \r\n"},
  };
  for (auto& c : cases) {
    NextCase();
    // NextCase has just replaced config_, so the failing request has to be set after it and before
    // the chip starts.
    config_.nandFailRequests = {c.request};
    Start();
    SCOPED_TRACE("request " + std::to_string(c.request));
    // The 10 bytes beyond the first block make the writer go on to block 7; without them requests
    // 134 to 200 would not be those of the list above.
    EXPECT_EQ(Write(kFirstBytes + 10), FALSE);
    const std::string tail = c.lines + "[VornShell] WriteNK -- \r\n";
    // The min keeps the start position from wrapping below zero when the trace is shorter than the
    // expected tail.
    EXPECT_EQ(trace_.substr(trace_.size() - std::min(tail.size(), trace_.size())), tail) << trace_;
    // A failed erase is not counted, so request 68 leaves the list empty, while request 100 fails
    // on the 31st sector write, after block 6 was erased. Block 5 is missing because the writer
    // leaves before TOC_Write.
    EXPECT_EQ(ErasedBlocks(), c.erased) << "the TOC is left alone";
    EXPECT_EQ(FlagLines(), (std::vector<std::string>{"nand flag nk on", "nand flag nk off"}));
    EXPECT_EQ(host::LiveLocalBlocks(), 0u);
  }
}

TEST_F(NkWriterTest, AFailedStatusRequestCountsTheBlockAsGood) {
  // Request 2 asks for the status of block 6. IsUnusable starts from status 0 and ignores the
  // failure, so the block is used rather than skipped.
  config_.nandFailRequests = {2};
  Start();
  EXPECT_EQ(Write(100), TRUE);
  EXPECT_TRUE(TraceInOrder({"[VornShell] WriteNK ++ ImageStart:0x80020000 ImageLen:0x64 \r\n",
                            "[VornShell]FMD DeviceIoControl IOCTL_FMD_GET_BLOCK_STATUS fail \r\n",
                            "NandWriteBlock: 6 block \r\n"}));
}

// WriteNK does not look at the result of TOC_Write: once the image blocks are written it returns
// TRUE.
TEST_F(NkWriterTest, AFailingTocWriteStillGivesTrue) {
  // A TOC without its signature is refused by TOC_Write; a bad TOC block fails its erase.
  for (bool badTocBlock : {false, true}) {
    NextCase();
    if (badTocBlock) config_.nandBadBlocks = {5};
    // StartChip is called instead of Start because the first case needs g_TOC without a signature;
    // only the bad block case gets a valid TOC, so that TOC_Write gets as far as the erase.
    StartChip();
    if (badTocBlock) TOC_Init();
    const std::string tocBefore = OnDisk(320);
    EXPECT_EQ(Write(5000), TRUE) << badTocBlock;
    EXPECT_NE(trace_.find(badTocBlock ? "TOC_Write ERROR: EraseBlock[5] \r\n- TOC_Write fail \r\n"
                                      : "+ TOC_Write\r\nTOC_Write ERROR: INVALID_TOC Signature: 0x0\r\n"),
              std::string::npos)
        << trace_;
    EXPECT_EQ(OnDisk(320), tocBefore);
    // 5000 bytes reach into the third sector after the kept one.
    EXPECT_TRUE(SameBytes(SectorData(kSector0Of6 + 1, 3).substr(0, 5000), image_));
  }
}

// \NAND\NKSector0.sav: "NKS0", the block (little-endian), the sector record.
std::string KeptCopy(uint32_t block, const std::string& record, const std::string& magic = "NKS0") {
  std::string file = magic + std::string(4, '\0') + record;
  testsupport::PutLe32(file, 4, block);
  return file;
}

TEST_F(NkWriterTest, TheKeptSectorCopyIsMadeForItsBlockAndTakenOnlyForIt) {
  const std::string kept = "\\NAND\\NKSector0.sav";
  const std::string earlier = Pattern(2048, 77) + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  // An interrupted run leaves the copy: block 6 erased, the sector's record in the file.
  MakeImage();
  PutSector(kSector0Of6, OldSector(kSector0Of6));
  MakeFolder("\\NAND");
  config_.nandFailRequests = {70};  // the first sector write after the erase
  Start();
  ASSERT_EQ(Write(kFirstBytes + 10), FALSE);
  EXPECT_TRUE(SameBytes(ReadFileBytes(HostPath(kept)), KeptCopy(6, OldSector(kSector0Of6)))) << "byte for byte";
  EXPECT_FALSE(std::filesystem::exists(HostPath("\\NAND\\NKSector0.new")));

  struct Case {
    const char* name;
    std::string file;  // what stands in \NAND\NKSector0.sav before the run
    std::string sector0;
  } cases[] = {
      {"a copy of this block is written back", KeptCopy(6, earlier), earlier},
      {"a copy of another block is not", KeptCopy(7, earlier), OldSector(kSector0Of6)},
      {"nor one without a block (2056 bytes)", earlier, OldSector(kSector0Of6)},
      {"nor one with another mark", KeptCopy(6, earlier, "NKS1"), OldSector(kSector0Of6)},
      {"nor one cut short", KeptCopy(6, earlier).substr(0, 2063), OldSector(kSector0Of6)},
      {"nor one that runs on", KeptCopy(6, earlier) + "x", OldSector(kSector0Of6)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase();
    PutSector(kSector0Of6, OldSector(kSector0Of6));
    MakeFile(kept, c.file);
    Start();
    ASSERT_EQ(Write(kFirstBytes + 10), TRUE);
    EXPECT_TRUE(SameBytes(OnDisk(kSector0Of6), c.sector0));
    EXPECT_FALSE(std::filesystem::exists(HostPath(kept))) << "removed once the block is written";
    EXPECT_FALSE(std::filesystem::exists(HostPath("\\NAND\\NKSector0.new")));
  }
}

// The cases share one chip, as none of them may erase a block. Only the "off" line is expected:
// the flag is set after the parameter checks and the allocation, but the common exit clears it in
// any case.
TEST_F(NkWriterTest, RefusalsBeforeAnythingIsErased) {
  Start();
  struct Case {
    const char* name;
    std::function<BOOL()> call;
    std::string trace;
    std::vector<std::string> flags;
  } cases[] = {
      {"block buffer not allocated",
       [&] {
         // Makes the writer's LocalAlloc fail, its first allocation after this call.
         host::FailAllocation(1);
         return WriteNK(hDsk_, ImageBuffer(), info_, 0x80020000, 100, 0x80020000);
       },
       "[VornShell] WriteNK ++ ImageStart:0x80020000 ImageLen:0x64 \r\n[VornShell] WriteNK malloc fail \r\n"
       "[VornShell] WriteNK -- \r\n",
       {"nand flag nk off"}},
      {"image longer than the buffer",
       [&] { return WriteNK(hDsk_, ImageBuffer(), info_, 0x80020000, IMAGE_BUFFER_SIZE + 1, 0x80020000); },
       "[VornShell] WriteNK ++ ImageStart:0x80020000 ImageLen:0x2AE0001 \r\n"
       "[VornShell] WriteNK ImageLen 0x2AE0001 does not fit the image buffer (0x2AE0000) \r\n"
       "[VornShell] WriteNK -- \r\n",
       {"nand flag nk off"}},
      {"no image buffer",
       [&] { return WriteNK(hDsk_, nullptr, info_, 0x80020000, 100, 0x80020000); },
       "[VornShell] WriteNK ++ ImageStart:0x80020000 ImageLen:0x64 \r\n[VornShell] WriteNK Invalid Parameter \r\n"
       "[VornShell] WriteNK -- \r\n",
       {"nand flag nk off"}},
  };
  for (auto& c : cases) {
    trace_.clear();
    journal_.clear();
    EXPECT_EQ(c.call(), FALSE) << c.name;
    EXPECT_EQ(trace_, c.trace) << c.name;
    EXPECT_EQ(FlagLines(), c.flags) << c.name;
    EXPECT_EQ(ErasedBlocks(), std::vector<uint32_t>{}) << c.name;
    EXPECT_EQ(host::LiveLocalBlocks(), 0u) << c.name;
  }
  // The largest image that fits is taken.
  trace_.clear();
  // The length check comes before the allocation, so "malloc fail" proves that the length was
  // accepted, without writing 343 blocks (0x2AE0000 / 0x20000).
  host::FailAllocation(1);
  EXPECT_EQ(WriteNK(hDsk_, ImageBuffer(), info_, 0x80020000, IMAGE_BUFFER_SIZE, 0x80020000), FALSE);
  EXPECT_NE(trace_.find("malloc fail"), std::string::npos) << "a full buffer passes the length check";
}

}  // namespace
