// sspd's decoder: requests laid out as the format says decode; every other
// layout is refused before anything is read.
#include "request_decoder.h"

#include <gtest/gtest.h>

#include "status.h"

namespace sspd {
namespace {

// Two digits make one byte; a lone digit at the end is dropped, and an empty string gives an empty
// buffer.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// NTLMDeleteUser("ab") and NTLMEnumUser(7, 3 code units), as the format lays them out.
const char kDeleteAb[] = "0300000000000000100000000300000061006200"
                         "0000";
// The 24-byte record is followed by "pqr" at 24-29, two bytes of padding and the count word at
// 32-35. The text has no terminator, which decoding accepts: only ReadText looks at the content.
const char kEnum3[] = "020000000000000007000000180000000300000020000000700071007200"
                      "0000"
                      "03000000";

// Covers a counted block, padding between two blocks and an absent reference. The same `request`
// is decoded into three times, which works because DecodeRequest empties it first.
TEST(RequestDecoder, DecodesTheFieldsOfWellFormedRequests) {
  Request request;
  auto bytes = FromHex(kDeleteAb);
  ASSERT_EQ(DecodeRequest(bytes, request), kOk);
  EXPECT_EQ(request.operation, 3);
  ASSERT_EQ(request.fields.size(), 1u);
  std::optional<std::u16string> text;
  ASSERT_TRUE(ReadText(bytes, request.fields[0], text));
  EXPECT_EQ(text, std::u16string(u"ab"));

  bytes = FromHex(kEnum3);
  ASSERT_EQ(DecodeRequest(bytes, request), kOk);
  EXPECT_EQ(request.fields[0].value, 7u);
  EXPECT_EQ(request.fields[1].offset, 24u);
  EXPECT_EQ(request.fields[1].bytes, 6u);
  // The text ends at 30 and a WordRef block is aligned to 4, hence 32.
  EXPECT_EQ(request.fields[2].offset, 32u);

  // A null count: WordRef offset 0 and no block.
  bytes = FromHex("02000000000000000000000018000000000000000000000000");
  // The literal holds 25 bytes, and dropping one leaves just the 24-byte record. The empty text
  // takes no room but must still name offset 24, where its block would start.
  bytes.pop_back();
  ASSERT_EQ(DecodeRequest(bytes, request), kOk);
  EXPECT_EQ(request.fields[2].offset, 0u);
}

// Most cases take a request that decodes and spoil one spot, so that a failure points at the check
// concerned.
TEST(RequestDecoder, RefusesEveryMalformedLayout) {
  struct Case {
    const char* name;
    std::string hex;
    uint32_t status;
  };
  const std::string del = kDeleteAb;
  const std::string enumerate = kEnum3;
  // Overwrites digits in place, so the number of bytes stays the same: with(del, 12, "04") raises
  // the text length from 3 to 4 and leaves the other 21 bytes alone.
  auto with = [](std::string hex, size_t byteOffset, const std::string& replacement) {
    hex.replace(byteOffset * 2, replacement.size(), replacement);
    return hex;
  };
  // The odd offset and the gap get extra bytes so that the text would still fit, 17 + 6 = 23 and
  // 18 + 6 = 24, and only its position is wrong. The overflowing length is 0x80000000 units, or
  // 2^32 bytes, which would become 0 in 32-bit arithmetic. The misaligned count sits at 30, right
  // where the text ends, instead of 32.
  const Case cases[] = {
      {"empty", "", kInvalidParameter},
      {"shorter than a header", std::string("0300000000000000").substr(0, 14), kInvalidParameter},
      {"operation 0", with(del, 0, "0000"), kInvalidParameter},
      {"operation 40", with(del, 0, "2800"), kInvalidParameter},
      {"operation 20 with another operation's layout", with(del, 0, "1400"), kInvalidParameter},
      {"shorter than its record", del.substr(0, 28), kInvalidParameter},
      {"a byte missing", del.substr(0, del.size() - 2), kInvalidParameter},
      {"a byte left over", del + "00", kInvalidParameter},
      {"text at an odd offset", with(del + "00", 8, "11"), kInvalidParameter},
      {"text after a gap", with(del + "0000", 8, "12"), kInvalidParameter},
      {"text inside the record", with(del, 8, "08"), kInvalidParameter},
      {"length past the buffer", with(del, 12, "04"), kInvalidParameter},
      {"length that overflows", with(del, 12, "00000080"), kInvalidParameter},
      {"length past 32 bits", with(del, 12, "ffffffff"), kInvalidParameter},
      {"offset past 32 bits", with(del, 8, "ffffffff"), kInvalidParameter},
      {"count misaligned", with(enumerate, 20, "1e"), kInvalidParameter},
      {"count past the end", with(enumerate, 20, "24"), kInvalidParameter},
  };
  // EXPECT_EQ lets the loop go on after a failure, and the name tells which case it was.
  for (const Case& c : cases) {
    auto bytes = FromHex(c.hex);
    Request request;
    EXPECT_EQ(DecodeRequest(bytes, request), c.status) << c.name;
  }
}

// Content is no part of the layout, so the bytes may change after decoding while the Field stays
// valid. The text lies at 16-21: byte 20 is the low byte of the terminator and byte 16 that of the
// first letter.
TEST(RequestDecoder, TextMustBeOneTerminatedString) {
  Request request;
  auto bytes = FromHex(kDeleteAb);
  ASSERT_EQ(DecodeRequest(bytes, request), kOk);
  std::optional<std::u16string> text;
  bytes[20] = 'c';  // the terminator
  EXPECT_FALSE(ReadText(bytes, request.fields[0], text));
  bytes[20] = 0;
  bytes[16] = 0;  // a zero inside
  EXPECT_FALSE(ReadText(bytes, request.fields[0], text));
  // A length of 0 is settled before the buffer is looked at, so offset 16, which still points at
  // text, plays no part.
  Field empty;
  empty.kind = Kind::WideText;
  empty.offset = 16;
  EXPECT_TRUE(ReadText(bytes, empty, text));
  EXPECT_FALSE(text.has_value());
}

}  // namespace
}  // namespace sspd

namespace sspd {
namespace {

// `n` counts bytes, so the string has two digits for each.
std::string Zeros(size_t n) { return std::string(2 * n, '0'); }

// CompleteAuthToken with one 5-byte buffer: handle 40-47, descriptor 48-59,
// array 60-71, content 80-84, pair list 88-95 holding {80, 5}.
const std::string kComplete = std::string("1a000000") + "00000000" + "28000000" + "30000000" + "3c000000" + "01000000" +
                              "01000000" + "58000000" + Zeros(8) + "0a0000000b000000" + "000000000100000000000000" +
                              "050000000200000000000000" + Zeros(8) + "68656c6c6f" + Zeros(3) + "5000000005000000";
// QuerySecurityPackageInfoW("NTLM"): name 36-45, record 48-67, name area 68-79, comment area 80-125.
const std::string kPackageInfo = std::string("24000000") + "00000000" + "24000000" + "05000000" + "30000000" +
                                 "44000000" + "0c000000" + "50000000" + "2e000000" + "4e0054004c004d000000" + "0000" +
                                 Zeros(20) + Zeros(12) + Zeros(46);

// Works on its own copy, so the shared constants stay intact and calls can be nested to change two
// places.
std::string With(std::string hex, size_t byteOffset, const std::string& replacement) {
  hex.replace(byteOffset * 2, replacement.size(), replacement);
  return hex;
}

// Checks that each decoded offset is the position in the buffer, not one relative to the record or
// to the descriptor. The array entry at 60 supplies cbBuffer and type, while the content's place
// and length come from the pair list at 88.
TEST(RequestDecoder, DecodesDescriptorsAndPackageRecords) {
  Request request;
  auto bytes = FromHex(kComplete);
  ASSERT_EQ(bytes.size(), 96u);
  ASSERT_EQ(DecodeRequest(bytes, request), kOk);
  ASSERT_EQ(request.fields.size(), 2u);
  HandleValue handle;
  ASSERT_TRUE(ReadHandle(bytes, request.fields[0], handle));
  EXPECT_EQ(handle.lower, 10u);
  const Field& desc = request.fields[1];
  EXPECT_EQ(desc.offset, 48u);
  EXPECT_EQ(desc.cBuffers, 1u);
  ASSERT_EQ(desc.buffers.size(), 1u);
  EXPECT_EQ(desc.buffers[0].entryOffset, 60u);
  EXPECT_EQ(desc.buffers[0].cbBuffer, 5u);
  EXPECT_EQ(desc.buffers[0].type, 2u);
  EXPECT_EQ(desc.buffers[0].contentOffset, 80u);
  EXPECT_EQ(desc.buffers[0].contentLength, 5u);

  bytes = FromHex(kPackageInfo);
  ASSERT_EQ(DecodeRequest(bytes, request), kOk);
  const Field& info = request.fields[1];
  EXPECT_EQ(info.offset, 48u);
  EXPECT_EQ(info.nameOffset, 68u);
  EXPECT_EQ(info.nameSize, 12u);
  EXPECT_EQ(info.commentOffset, 80u);
  EXPECT_EQ(info.commentSize, 46u);
}

// Bytes 12 to 39 of kComplete are the seven descriptor words, and bytes 16 to 35 of kPackageInfo
// the five record words; the cases change these or the pair list.
TEST(RequestDecoder, RefusesDescriptorsAndPackageRecordsOutOfPlace) {
  struct Case {
    const char* name;
    std::string hex;
  };
  // Content of 9 bytes would end at 89 and push the pair list to 92, but it is given at 88. Two
  // buffers need 16 bytes of pairs, and 88 + 16 = 104 exceeds the 96 sent. The huge count asks for
  // an array of nearly 24 GiB, with a content count of 0 so that the comparison of the counts lets
  // it through to Place. A comment area of 47 bytes would end at 127, one past the 126 sent.
  const Case cases[] = {
      {"descriptor words 5 and 6 not zero", With(kComplete, 32, "01")},
      {"descriptor after a gap", With(kComplete, 12, "34")},
      {"count neither 0 nor the buffer count", With(kComplete, 24, "02")},
      {"a null descriptor with an array", With(kComplete, 12, "00000000")},
      {"content not 16-aligned", With(kComplete, 88, "51")},
      {"content over the pair list", With(kComplete, 92, "09")},
      {"pair list past the end", With(kComplete, 28, "5c")},
      {"a larger buffer array", With(With(kComplete, 20, "02"), 24, "02")},
      {"a byte left over", kComplete + "00"},
      {"a huge buffer count", With(With(kComplete, 20, "ffffff7f"), 24, "00000000")},
      {"package record misaligned", With(kPackageInfo, 16, "31")},
      {"name area not after the record", With(kPackageInfo, 20, "45")},
      {"comment area past the end", With(kPackageInfo, 32, "2f")},
      {"a null record with areas", With(kPackageInfo, 16, "00000000")},
  };
  for (const Case& c : cases) {
    auto bytes = FromHex(c.hex);
    Request request;
    EXPECT_EQ(DecodeRequest(bytes, request), kInvalidParameter) << c.name;
  }
}

}  // namespace
}  // namespace sspd
