/*
 * Checks the BIN image reader against files built in memory with the vornpack helpers. The fixture
 * stores such a file, points g_ImageFilePath at it and runs ReadBinImage; the tests then look at
 * the returned BOOL, the bytes in the image buffer, the globals taken from the file and the debug
 * text collected in trace_. Expected messages are spelled out to the character, so rewording one
 * in the reader breaks tests here. ByteSum and ReadData are also called directly, without an image
 * around them.
 */
#include <numeric>

#include "update_test_fixture.h"

namespace {

using testsupport::ImageBuffer;
using testsupport::OsImage;
using testsupport::Pattern;
using testsupport::SameBytes;
using vornpack::BinEndRecord;
using vornpack::BinHeader;
using vornpack::BinRecord;

class BinReaderTest : public testsupport::UpdateTest {
 protected:
  // Writes the file, points g_ImageFilePath at it, fills the buffer's first
  // `canary` bytes with 0xA5 and reads it.
  BOOL Read(const std::string& bytes, size_t canary = 0) {
    SetImagePath(PutUpdateFile("Q7nk_150401.bin", bytes));
    // The 0xA5 fill shows later which bytes the reader left alone. With the default of 0 nothing
    // is filled, so such a test may compare only bytes that its own records store.
    std::memset(ImageBuffer(), 0xA5, canary);
    // Clearing comes after the setup and right before the read, so that trace_ can be compared as
    // a whole with the reader's messages.
    trace_.clear();
    return ReadBinImage(ImageBuffer());
  }
  // The offset counts from IMAGE_BASE, as in the reader: a record for 0x80020BB8 is found at
  // offset 3000. There is no range check; offset plus size must stay inside the image buffer.
  std::string Buffer(size_t offset, size_t size) const {
    return std::string(reinterpret_cast<const char*>(ImageBuffer()) + offset, size);
  }
};

TEST(ByteSumTest, MatchesTheSumOfSingleBytesAtEveryLengthAndAlignment) {
  std::string data = Pattern(4200, 7);
  // Lengths rise one by one to 40 and then in steps of 61, at eight start offsets: short runs are
  // covered completely while the byte-by-byte reference sum stays affordable.
  for (size_t offset = 0; offset < 8; offset++)
    for (size_t len = 0; len + offset <= data.size(); len += (len < 40 ? 1 : 61)) {
      uint32_t want = 0;
      for (size_t i = 0; i < len; i++) want += static_cast<uint8_t>(data[offset + i]);
      ASSERT_EQ(ByteSum(reinterpret_cast<const BYTE*>(data.data()) + offset, static_cast<DWORD>(len)), want)
          << "offset " << offset << " length " << len;
    }
  // A megabyte of 0xFF: the sum of many large bytes.
  std::string ff(1 << 20, '\xFF');
  // 1048576 bytes of 255 add up to 267386880 (0x0FF00000), which fits in 32 bits without wrapping;
  // a sum kept in 16 bits would fail here.
  EXPECT_EQ(ByteSum(reinterpret_cast<const BYTE*>(ff.data()), static_cast<DWORD>(ff.size())), 255u << 20);
}

TEST_F(BinReaderTest, ReadsEveryRecordIntoItsPlaceAndTracesEachStep) {
  const std::string raw = Pattern(5000);
  ASSERT_EQ(Read(OsImage(raw, 3000, 0x80021234)), TRUE);
  EXPECT_EQ(g_ImageStart, 0x80020000u);
  EXPECT_EQ(g_ImageLen, 5000u);
  EXPECT_EQ(g_LaunchAddr, 0x80021234u);
  EXPECT_TRUE(SameBytes(Buffer(0, 5000), raw));
  const std::string sum1 = [&] {
    char t[16];
    std::snprintf(t, sizeof t, "0x%X", vornpack::ByteSum(raw.substr(0, 3000)));
    return std::string(t);
  }();
  const std::string sum2 = [&] {
    char t[16];
    std::snprintf(t, sizeof t, "0x%X", vornpack::ByteSum(raw.substr(3000)));
    return std::string(t);
  }();
  // Sizes appear in hex: 0x1388 is the 5000 bytes, 0xBB8 and 0x7D0 the records of 3000 and 2000.
  // The third record has address 0 and checksum 0, which makes it the end record, so its RecLen is
  // the launch address.
  EXPECT_EQ(trace_, "Open OS update image file... \\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin \r\n"
                    "ImageStart: 0x80020000 ImageLen: 0x1388 \r\n"
                    "RecNum:1 RecAddr:0x80020000 RecLen:0xBB8 RecChk:" +
                        sum1 +
                        " \r\n"
                        "RecNum:2 RecAddr:0x80020BB8 RecLen:0x7D0 RecChk:" +
                        sum2 +
                        " \r\n"
                        "RecNum:3 RecAddr:0x0 RecLen:0x80021234 RecChk:0x0 \r\n"
                        "\r\nOS Image End!\r\n");
  EXPECT_EQ(host::LiveLocalBlocks(), 0u);
}

TEST_F(BinReaderTest, RecordsLargerThanOneReadPieceAndInAnyOrderAreAssembled) {
  // A record of 300000 bytes takes three file reads; later records overwrite earlier ones.
  const std::string raw = Pattern(300000, 3);
  // The record of x bytes covers the full range first, then the tail from 200000 and last the head
  // replace it; a leftover x would reveal a record that was not stored in its place. With pieces
  // of 131072 bytes the first record is read as 131072, 131072 and 37856.
  std::string bin = BinHeader(0x80020000, 300000) + BinRecord(0x80020000, std::string(300000, 'x')) +
                    BinRecord(0x80020000 + 200000, raw.substr(200000)) + BinRecord(0x80020000, raw.substr(0, 200000)) +
                    BinEndRecord(0x80020000) + "anything after the end record";
  ASSERT_EQ(Read(bin), TRUE);
  EXPECT_TRUE(SameBytes(Buffer(0, 300000), raw));
}

TEST_F(BinReaderTest, AcceptedEdgeRecords) {
  // The window ends just below 0x82B00000. The record at 0x82AFFFFC has exactly 4 bytes of room
  // and uses them; the empty one at 0x82B00000 has an offset equal to the buffer size and passes
  // because 0 bytes are left and 0 are asked for. Empty records have checksum 0 too, but their
  // non-zero address keeps them from ending the image.
  struct Case {
    const char* name;
    std::string records;
    size_t offset;  // where the data must land
    std::string data;
  } cases[] = {
      {"empty record inside the window", BinRecord(0x80030000, ""), 0, ""},
      {"record at the base lands at offset 0", BinRecord(0x80020000, "abc"), 0, "abc"},
      {"record ending at the end of the window", BinRecord(0x80020000 + 0x02AE0000 - 4, "wxyz"), 0x02AE0000 - 4,
       "wxyz"},
      {"empty record at the very end of the window", BinRecord(0x80020000 + 0x02AE0000, ""), 0, ""},
  };
  for (auto& c : cases) {
    NextCase();
    // The length of 4 in the header is only stored and traced, not compared with the records, so
    // it can stay the same for data of 0, 3 or 4 bytes.
    EXPECT_EQ(Read(BinHeader(0x80020000, 4) + c.records + BinEndRecord(0x8002ABCD)), TRUE) << c.name;
    EXPECT_EQ(Buffer(c.offset, c.data.size()), c.data) << c.name;
    EXPECT_EQ(g_LaunchAddr, 0x8002ABCDu) << c.name;
  }
}

TEST_F(BinReaderTest, RefusedFilesEndWithFalseAndTheirMessage) {
  const std::string good = BinRecord(0x80020000, "hello");
  std::string badSum = good;
  // Bytes 0 to 3 of a record are the address, 4 to 7 the length and 8 to 11 the checksum, lowest
  // byte first. The sum of "hello" is 532 (0x214), so this turns it into 0x215.
  badSum[8] = static_cast<char>(badSum[8] + 1);  // checksum one more than the sum
  // Just the seventh signature byte differs, and the message prints only the first six, so its
  // bytes look like a correct signature.
  std::string notBin = "B000FF\x0B" + BinHeader(0, 0).substr(7);
  // Error 38 is ERROR_HANDLE_EOF, set for a short read; the signature message prints it in hex as
  // 26. Each cut decides dwReadByte: 13 bytes leave 2 of the image length after signature and
  // start, 6 leave 2 of the record length, 15 leave 3 data bytes after the 12-byte record header.
  // Five bytes at 0x82AFFFFC end one byte past the window.
  struct Case {
    const char* name;
    std::string file;
    std::string tail;  // the trace ends with this
  } cases[] = {
      {"signature with a wrong last byte", notBin + good, "ERROR - This is not a .BIN file 0 42 30 30 30 46 46\r\n"},
      {"file shorter than the signature", "B000",
       "ERROR(38)- File Read Error cbData=0x7 dwReadByte=0x4!\r\n"
       "ERROR - This is not a .BIN file 26 42 30 30 30 0 0\r\n"},
      {"header cut in the length", BinHeader(0x80020000, 5).substr(0, 13),
       "ERROR(38)- File Read Error cbData=0x4 dwReadByte=0x2!\r\n"
       "ERROR - Unable to read image start/length\r\n"},
      {"no end record", BinHeader(0x80020000, 5) + good,
       "RecNum:1 RecAddr:0x80020000 RecLen:0x5 RecChk:0x214 \r\n"
       "ERROR(38)- File Read Error cbData=0x4 dwReadByte=0x0!\r\n\r\n"},
      {"record header cut short", BinHeader(0x80020000, 5) + good.substr(0, 6),
       "ImageStart: 0x80020000 ImageLen: 0x5 \r\n"
       "ERROR(38)- File Read Error cbData=0x4 dwReadByte=0x2!\r\n\r\n"},
      {"record data cut short", BinHeader(0x80020000, 5) + good.substr(0, 15),
       "RecNum:1 RecAddr:0x80020000 RecLen:0x5 RecChk:0x214 \r\n"
       "ERROR(38)- File Read Error cbData=0x5 dwReadByte=0x3!\r\n"
       "ReadAndVerify ReadData fail 3\r\n"
       "**** ReadAndVerify fail \r\n"},
      {"checksum off by one", BinHeader(0x80020000, 5) + badSum + BinEndRecord(0),
       "RecNum:1 RecAddr:0x80020000 RecLen:0x5 RecChk:0x215 \r\n"
       "Checksum fail 02 Addr:0x80020000 Len:0x5 Chksum:0x215 real:0x214 \r\n"
       "**** ReadAndVerify fail \r\n"},
      {"record below the window", BinHeader(0x80020000, 5) + BinRecord(0x8001FFFF, "hello") + BinEndRecord(0),
       "ERROR - Record outside the image buffer Addr:0x8001FFFF Len:0x5 \r\n"},
      {"record past the end of the window", BinHeader(0x80020000, 5) + BinRecord(0x82AFFFFC, "hello") + BinEndRecord(0),
       "ERROR - Record outside the image buffer Addr:0x82AFFFFC Len:0x5 \r\n"},
      {"address 0 with a checksum is a data record", BinHeader(0x80020000, 5) + BinRecord(0, "hello"),
       "RecNum:1 RecAddr:0x0 RecLen:0x5 RecChk:0x214 \r\n"
       "ERROR - Record outside the image buffer Addr:0x0 Len:0x5 \r\n"},
  };
  for (auto& c : cases) {
    NextCase();
    EXPECT_EQ(Read(c.file, 64), FALSE) << c.name;
    // With a shorter trace the unsigned subtraction below would wrap and substr would throw, so
    // the test stops here and names the case.
    ASSERT_GE(trace_.size(), c.tail.size()) << c.name;
    EXPECT_EQ(trace_.substr(trace_.size() - c.tail.size()), c.tail) << c.name << "\n" << trace_;
    // The file is closed on every path: it can be opened again without sharing.
    HANDLE h = CreateFileW(g_ImageFilePath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << c.name;
    CloseHandle(h);
  }
}

// A file cut short after a record larger than one read piece is reported at
// the cut, exactly as the words and the data are read; nothing after the
// record reaches the buffer.
TEST_F(BinReaderTest, AFileCutShortAfterALargeRecordFailsAtTheCut) {
  const std::string data = Pattern(20000, 5);
  // 0x180000 bytes take twelve read pieces. The record lies 0x200000 above the base, clear of the
  // 20064 bytes that the cases look at.
  const std::string first = BinRecord(0x80020000 + 0x200000, Pattern(0x180000, 6));
  const std::string large = BinHeader(0x80020000, 20000) + first + BinRecord(0x80020000, data);
  char rec[80];
  std::snprintf(rec, sizeof rec, "RecNum:2 RecAddr:0x80020000 RecLen:0x4E20 RecChk:0x%X \r\n", vornpack::ByteSum(data));
  struct Case {
    const char* name;
    std::string file;
    BOOL result;
    std::string tail;  // the trace ends with this
  } cases[] = {
      {"end record after it", large + BinEndRecord(0x80021000), TRUE, "\r\nOS Image End!\r\n"},
      {"end record cut short", large + BinEndRecord(0x80021000).substr(0, 6), FALSE,
       std::string(rec) + "ERROR(38)- File Read Error cbData=0x4 dwReadByte=0x2!\r\n\r\n"},
      {"the file ends with the record", large, FALSE,
       std::string(rec) + "ERROR(38)- File Read Error cbData=0x4 dwReadByte=0x0!\r\n\r\n"},
      {"data cut short", large.substr(0, large.size() - 7), FALSE,
       std::string(rec) +
           "ERROR(38)- File Read Error cbData=0x4E20 dwReadByte=0x4E19!\r\nReadAndVerify ReadData fail 3\r\n"
           "**** ReadAndVerify fail \r\n"},
  };
  for (auto& c : cases) {
    NextCase();
    // The fill covers the 20000 data bytes and 64 guard bytes behind them, and is renewed for each
    // case.
    EXPECT_EQ(Read(c.file, 20000 + 64), c.result) << c.name;
    ASSERT_GE(trace_.size(), c.tail.size()) << c.name;
    EXPECT_EQ(trace_.substr(trace_.size() - c.tail.size()), c.tail) << c.name << "\n" << trace_;
    // Data is compared only on success: a failed read does not undo what was already stored, so
    // the buffer then says nothing about the result.
    if (c.result) {
      EXPECT_TRUE(SameBytes(Buffer(0, 20000), data)) << c.name;
    }
    EXPECT_EQ(Buffer(20000, 64), std::string(64, '\xA5')) << c.name << ": nothing is stored after the record";
  }
  // A record may end at the very end of the window.
  NextCase();
  // This is 0x82AFB1E0; 20000 bytes (0x4E20) from there end exactly at 0x82B00000.
  const DWORD last = 0x80020000 + 0x02AE0000 - 20000;
  EXPECT_EQ(Read(BinHeader(last, 20000) + first + BinRecord(last, data) + BinEndRecord(0x80021000)), TRUE);
  EXPECT_TRUE(SameBytes(Buffer(0x02AE0000 - 20000, 20000), data));
}

TEST_F(BinReaderTest, ARecordReachingPastTheWindowIsNeverStored) {
  // Length large enough to wrap the 32-bit end address: must not be taken as fitting.
  std::string bin = BinHeader(0x80020000, 8) + BinRecord(0x80020000, "12345678");
  std::string wrap = BinRecord(0x80020010, "ab");
  // Address 0x80020010 plus this length wraps to 0x80020008, which looks like an end inside the
  // window. RecordFits compares the length with the room left after the offset instead, so nothing
  // can wrap.
  wrap.replace(4, 4, std::string("\xF8\xFF\xFF\xFF", 4));  // length 0xFFFFFFF8
  bin += wrap + BinEndRecord(0);
  EXPECT_EQ(Read(bin, 64), FALSE);
  EXPECT_EQ(Buffer(0, 8), "12345678");
  EXPECT_EQ(Buffer(8, 56), std::string(56, '\xA5')) << "nothing of the refused record reaches the buffer";
  EXPECT_NE(trace_.find("ERROR - Record outside the image buffer Addr:0x80020010 Len:0xFFFFFFF8 \r\n"),
            std::string::npos);
}

TEST_F(BinReaderTest, AMissingFileIsReportedWithTheLastError) {
  SetImagePath("\\flashdisk\\Q7M3R-Update\\Q7nk_none.bin");
  // The folder exists and only the file is missing, hence error 2 (file not found) below rather
  // than 3 (path not found).
  MakeFolder(kFolder);
  EXPECT_EQ(ReadBinImage(ImageBuffer()), FALSE);
  EXPECT_EQ(trace_, "Open OS update image file... \\flashdisk\\Q7M3R-Update\\Q7nk_none.bin \r\n"
                    "ERROR(2)- Cannot open OS update image file\r\n");
}

TEST_F(BinReaderTest, ReadDataReportsAFailingReadWithTheCountsAsked) {
  MakeFile("\\flashdisk\\x.bin", "abc");
  // Opened for writing only, so that ReadFile itself fails with error 5 (access denied), unlike
  // the short reads above, which succeed with too few bytes.
  HANDLE h = CreateFileW(TEXT("\\flashdisk\\x.bin"), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BYTE out[8];
  // A count of 0 never enters the read loop, so even this handle gives TRUE and no message.
  EXPECT_EQ(ReadData(h, 0, out), TRUE) << "nothing to read";
  EXPECT_EQ(trace_, "");
  EXPECT_EQ(ReadData(h, 3, out), FALSE) << "a handle without read access";
  EXPECT_EQ(trace_, "ERROR(5)- File Read Error cbData=0x3 dwReadByte=0x0!\r\n");
  CloseHandle(h);
}

}  // namespace
