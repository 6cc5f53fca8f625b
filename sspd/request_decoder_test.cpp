// sspd's decoder: requests laid out as the format says decode; every other
// layout is refused before anything is read.
#include "request_decoder.h"

#include <gtest/gtest.h>

#include "status.h"

namespace sspd {
namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// NTLMDeleteUser("ab") and NTLMEnumUser(7, 3 code units), as the format lays them out.
const char kDeleteAb[] = "0300000000000000100000000300000061006200" "0000";
const char kEnum3[] = "020000000000000007000000180000000300000020000000700071007200" "0000" "03000000";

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
  EXPECT_EQ(request.fields[2].offset, 32u);

  // A null count: WordRef offset 0 and no block.
  bytes = FromHex("02000000000000000000000018000000000000000000000000");
  bytes.pop_back();
  ASSERT_EQ(DecodeRequest(bytes, request), kOk);
  EXPECT_EQ(request.fields[2].offset, 0u);
}

TEST(RequestDecoder, RefusesEveryMalformedLayout) {
  struct Case {
    const char* name;
    std::string hex;
    uint32_t status;
  };
  const std::string del = kDeleteAb;
  const std::string enumerate = kEnum3;
  auto with = [](std::string hex, size_t byteOffset, const std::string& replacement) {
    hex.replace(byteOffset * 2, replacement.size(), replacement);
    return hex;
  };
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
  for (const Case& c : cases) {
    auto bytes = FromHex(c.hex);
    Request request;
    EXPECT_EQ(DecodeRequest(bytes, request), c.status) << c.name;
  }
}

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
  Field empty;
  empty.kind = Kind::WideText;
  empty.offset = 16;
  EXPECT_TRUE(ReadText(bytes, empty, text));
  EXPECT_FALSE(text.has_value());
}

}  // namespace
}  // namespace sspd
