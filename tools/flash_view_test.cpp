/*
 * Builds flash contents by hand and checks how flashview decodes a TOC sector, prints it, and
 * sorts whole blocks into a map. TocRecord() gives a record that DecodeToc accepts; the decoding
 * tests change a copy of it and compare either the reason for a refusal or the text from
 * FormatToc. FlashMapTest puts the same record into block 5 of an erased 16-block image, dirties
 * chosen sectors and compares one character per block. The expected strings depend on the bytes
 * set in TocRecord(), so the two have to change together.
 */
#include "flash_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

using flashview::BlockKind;
using Bytes = std::vector<uint8_t>;

// A record is 2048 data bytes followed by 8 spare bytes, so a block of 64 records takes 131584
// bytes of the image.
constexpr size_t kRecord = 2056;
constexpr size_t kBlock = kRecord * 64;

// Stores the low byte first: 0x434F544E at offset 0 becomes 4E 54 4F 43, which reads "NTOC". The
// at() call throws if the offset leaves the buffer.
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// A TOC sector record as the shell writes it, built from the record's tables.
Bytes TocRecord() {
  // Whatever is not set below stays zero, which is why ID[1], ID[2] and ID[4] print as empty.
  Bytes r(kRecord, 0);
  Put32(r, 0x000, 0x434F544E);
  Put32(r, 0x004, 0x07020317);
  Put32(r, 0x008, 0x2020);
  Put32(r, 0x01C, 5);
  const uint8_t mac[6] = {0x00, 0x1B, 0x2C, 0xA0, 0xFE, 0x07};
  std::memcpy(&r[0x024], mac, 6);
  // Ten digits stored as plain values, not characters, after six zero bytes; the modulo turns the
  // tenth into 0, giving 1234567890.
  for (int k = 0; k < 10; k++) r[0x030 + 6 + k] = static_cast<uint8_t>((k + 1) % 10);
  // Descriptors start at 0x0F4 and are 400 (0x190) bytes apart, so ID[3] is at 0x0F4 + 3 * 0x190 =
  // 0x5A4. Within one, the name starts at +8 and has 260 bytes, up to the image type at +0x10C.
  Put32(r, 0x0F4, 0x00020005);
  Put32(r, 0x0F8, 0x544F4245);
  std::memcpy(&r[0x0FC], "eboot.bin", 10);
  Put32(r, 0x0F4 + 0x10C, 1);
  Put32(r, 0x0F4 + 0x110, 256);
  Put32(r, 0x0F4 + 0x114, 0x87700000);
  Put32(r, 0x0F4 + 0x118, 0x87700000);
  Put32(r, 0x0F4 + 0x18C, 1);
  Put32(r, 0x5A4, 1);
  Put32(r, 0x5A8, 0x48534643);
  std::memcpy(&r[0x5AC], "nk.bin", 7);
  Put32(r, 0x5A4 + 0x10C, 8);
  Put32(r, 0x5A4 + 0x110, 0x6000);
  Put32(r, 0x5A4 + 0x114, 0x80020000);
  Put32(r, 0x5A4 + 0x118, 0x80020000);
  // Byte 4 of the spare area holds the flags, and 0xFE has bit 0 clear; DecodeToc refuses the
  // record when that bit is set.
  const uint8_t spare[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF};
  std::memcpy(&r[2048], spare, 8);
  return r;
}

TEST(FlashViewTest, DecodesAndPrintsATocTheShellWouldAccept) {
  std::string why;
  auto toc = flashview::DecodeToc(TocRecord(), why);
  ASSERT_TRUE(toc) << why;
  EXPECT_EQ(toc->ids[3].ttlSectors, 0x6000u);
  EXPECT_EQ(flashview::FormatToc(*toc),
            "TOC in sector 320 (block 5)\n"
            "  signature      NTOC (0x434f544e)\n"
            "  sector spare   tag 0xffffffff  flags 0xfe  badMark 0xff  spare 0xffff\n"
            "boot configuration\n"
            "  first word     0x07020317\n"
            "  config flags   0x00002020\n"
            "  boot delay     5\n"
            "  MAC address    00:1B:2C:A0:FE:07\n"
            "  serial number  00 00 00 00 00 00 01 02 03 04 05 06 07 08 09 00  (digits 1234567890)\n"
            "ID[0] boot loader\n"
            "  version        0x00020005\n"
            "  signature      EBOT (0x544f4245)\n"
            "  name           \"eboot.bin\"\n"
            "  image type     1\n"
            "  sectors        256 (0x100)\n"
            "  load address   0x87700000\n"
            "  jump address   0x87700000\n"
            "  store offset   1\n"
            "ID[1]: empty\n"
            "ID[2]: empty\n"
            "ID[3] OS image\n"
            "  version        0x00000001\n"
            "  signature      CFSH (0x48534643)\n"
            "  name           \"nk.bin\"\n"
            "  image type     8\n"
            "  sectors        24576 (0x6000)\n"
            "  load address   0x80020000\n"
            "  jump address   0x80020000\n"
            "  store offset   0\n"
            "ID[4] (only its first 204 bytes lie inside the record): empty\n");
}

// Each case spoils one thing in an accepted record and expects the exact reason. An all-0xFF
// record also has a wrong signature and a set flag bit, so its message shows that erasure is
// reported ahead of those.
TEST(FlashViewTest, RefusesWhatTheShellRefuses) {
  struct Case {
    const char* name;
    void (*spoil)(Bytes&);
    const char* why;
  } cases[] = {
      {"erased", [](Bytes& r) { std::fill(r.begin(), r.end(), 0xFF); }, "the sector is erased"},
      {"signature", [](Bytes& r) { r[0] = 'M'; }, "signature 0x434f544d is not NTOC"},
      {"flags", [](Bytes& r) { r[2052] = 0xFF; }, "bit 0 of the sector's spare flags is set (flags 0xff)"},
      {"version", [](Bytes& r) { Put32(r, 0x0F4, 0x20004); }, "boot loader descriptor version 0x20004 is not 0x20005"},
      {"short", [](Bytes& r) { r.pop_back(); }, "the sector record is 2055 bytes, not 2056"},
  };
  for (auto& c : cases) {
    Bytes r = TocRecord();
    c.spoil(r);
    std::string why;
    EXPECT_FALSE(flashview::DecodeToc(r, why)) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
}

TEST(FlashViewTest, FlashTextIsEscapedAndBoundedByItsField) {
  Bytes r = TocRecord();
  // Ten bytes without a terminator; the zero that ends the name is the one TocRecord() left at
  // offset 10 of the field.
  std::memcpy(&r[0x5AC], "nk\x1b[2J\n\"x\\", 10);  // a terminal escape in the name
  // Filling stops at byte 2048 so that the spare flags stay valid and the record still decodes.
  // ID[4] starts at 0x734 = 1844, leaving 204 bytes: 4 of version, 4 of signature and 196 of name.
  std::memset(&r[0x734], 'A', 2048 - 0x734);       // ID[4]: no terminator before the record ends
  std::memset(&r[0x284], 'B', 400);                // ID[1]: no terminator in its 260 bytes
  r[0x024] = 0xAB;
  std::string why;
  auto toc = flashview::DecodeToc(r, why);
  ASSERT_TRUE(toc) << why;
  std::string text = flashview::FormatToc(*toc);
  EXPECT_NE(text.find("  name           \"nk\\x1b[2J\\x0a\\x22x\\x5c\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(text.find("  name           \"" + std::string(260, 'B') + "\"  (not terminated)\n"), std::string::npos);
  EXPECT_NE(text.find("ID[4] (only its first 204 bytes lie inside the record)\n"
                      "  version        0x41414141\n"
                      "  signature      AAAA (0x41414141)  (not an image)\n"
                      "  name           \"" +
                      std::string(196, 'A') + "\"  (not terminated)\n"),
            std::string::npos)
      << text;
  // The last 30 characters are ten of the name and the 20 of its closing text, so no field beyond
  // the record's end is printed after it.
  EXPECT_EQ(text.substr(text.size() - 30), std::string(10, 'A') + "\"  (not terminated)\n") << "the dump ends there";
}

// Starts from an erased 16-block chip; a test then writes only the sectors it cares about.
class FlashMapTest : public ::testing::Test {
 public:
  static constexpr uint32_t kBlocks = 16;
  Bytes image_ = Bytes(kBlocks * kBlock, 0xFF);

  uint8_t* Sector(uint32_t block, uint32_t s) { return &image_[block * kBlock + s * kRecord]; }
  void Dirty(uint32_t block, uint32_t s = 1) { Sector(block, s)[100] = 0x00; }
  void PutToc(uint32_t osSectors) {
    Bytes r = TocRecord();
    // Only the OS image's sector count differs from the standard record, since that is what sets
    // the length of the OS region.
    Put32(r, 0x5A4 + 0x110, osSectors);
    std::memcpy(Sector(5, 0), r.data(), kRecord);
  }
  std::string Map(const std::vector<uint32_t>& bad, const std::vector<uint32_t>& reserved) {
    auto kinds = flashview::ClassifyBlocks(image_, kBlocks, bad, reserved);
    // Reads the kinds as characters, which works only while BlockKind is one byte wide and its
    // values are the map's letters.
    return std::string(reinterpret_cast<const char*>(kinds.data()), kinds.size());
  }
};

TEST_F(FlashMapTest, EachBlockShowsWhatItHolds) {
  Dirty(0, 0);
  // The image skips the first sector of block 6, so 63 sectors go there, 64 into block 8 and the
  // last one into block 9. Reserved block 7 is stepped over without using up any of the count.
  PutToc(63 + 64 + 1);  // the first OS block, then two more: blocks 6, 8 and 9 around reserved 7
  Dirty(6);
  Dirty(8);
  Dirty(12);
  // Byte 2053 of the record is the bad mark in the spare area of the block's first sector.
  Sector(14, 0)[2048 + 5] = 0x00;  // a factory mark that the settings do not list
  // Within the OS region N is a block with data and n one that is still erased; data outside any
  // known region shows as a question mark.
  EXPECT_EQ(Map({3}, {7}), "L..B.TNRNn..?.B.");
}

TEST_F(FlashMapTest, TheOsRegionFollowsTheTocOnly) {
  struct Case {
    const char* name;
    std::function<void(FlashMapTest&)> setUp;
    std::string map;
  } cases[] = {
      {"no TOC", [](FlashMapTest& t) { t.Dirty(6); }, "......?........."},
      {"erased TOC sector, data elsewhere in block 5", [](FlashMapTest& t) { t.Dirty(5, 3); }, ".....?.........."},
      {"63 sectors fill one block", [](FlashMapTest& t) { t.PutToc(63); }, ".....Tnn........"},
      {"64 sectors need a second", [](FlashMapTest& t) { t.PutToc(64); }, ".....Tnn........"},
      {"191 sectors: three blocks", [](FlashMapTest& t) { t.PutToc(191); }, ".....Tnnn......."},
      {"192 sectors: four blocks", [](FlashMapTest& t) { t.PutToc(192); }, ".....Tnnnn......"},
      {"no image", [](FlashMapTest& t) { t.PutToc(0); }, ".....T.........."},
      {"more than the chip", [](FlashMapTest& t) { t.PutToc(0xFFFFFFFF); }, ".....Tnnnnnnnnnn"},
  };
  // The image is erased before each case because the cases share one fixture. With 63 sectors in
  // the first block and 64 in each later one, 191 end exactly with the third block and 192 need a
  // fourth; the largest 32-bit count stops at the chip's last block.
  for (auto& c : cases) {
    std::fill(image_.begin(), image_.end(), 0xFF);
    c.setUp(*this);
    EXPECT_EQ(Map({}, {}), c.map) << c.name;
  }
}

TEST_F(FlashMapTest, RenderShowsRowsLegendAndCounts) {
  Dirty(0);
  // Seventy blocks make one full row of 64 and a second of 6, so the wrap and the row label 64 are
  // both covered.
  std::vector<BlockKind> kinds(70, BlockKind::Erased);
  kinds[0] = BlockKind::BootLoader;
  kinds[65] = BlockKind::Bad;
  std::string plain = flashview::RenderMap(kinds, false);
  // Each row begins with an 8-character label column: the first row is 8 + 64 + 1 characters, the
  // second 8 + 6 + 1.
  EXPECT_EQ(plain.substr(0, 8 + 64 + 1 + 8 + 6 + 1), "     0  L" + std::string(63, '.') + "\n    64  .B....\n");
  EXPECT_NE(plain.find("L      1  boot loader\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find(".     68  erased\n"), std::string::npos);
  EXPECT_NE(plain.find("B      1  bad\n"), std::string::npos);
  EXPECT_NE(plain.find("R      0  reserved\n"), std::string::npos);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);

  std::string coloured = flashview::RenderMap(kinds, true);
  // Neighbouring blocks of one kind share a single colour sequence; the 63 erased blocks are not
  // coloured one by one.
  EXPECT_NE(coloured.find("\x1b[1;34mL\x1b[0m\x1b[2m" + std::string(63, '.') + "\x1b[0m\n"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[1;31mB\x1b[0m"), std::string::npos);
}

}  // namespace
