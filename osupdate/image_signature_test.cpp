/*
 * Runs CheckImageSignature on files made up for each case and compares both the result and the
 * complete log. Check stores the bytes, clears the log and then calls the function, so trace_
 * holds nothing but the lines of that call. The expected text is put together from the fixed
 * opening line, the lines of the case and the fixed closing line, which shows that failures end
 * with the closing line too. The sharing rules of the file handle are used both to prove that the
 * file was closed and to force a failed open.
 */
#include "update_test_fixture.h"
#include "vorn_build_settings.h"

namespace {

using testsupport::OsImage;
using testsupport::Pattern;

class SignatureTest : public testsupport::UpdateTest {
 protected:
  BOOL Check(const std::string& bytes) {
    // The name stays the same for all cases because the expected opening and closing lines spell
    // out the full path.
    std::string path = PutUpdateFile("Q7nk_150401.bin", bytes);
    trace_.clear();
    return CheckImageSignature(testsupport::AsWide(host::FromUtf8(path)));
  }
  // An image whose last 30 bytes are `trailer`.
  static std::string WithTrailer(const std::string& trailer) { return Pattern(100) + trailer; }
  static std::string Trailer(std::string company, std::string product, std::string version = "150401",
                             std::string language = "ENG") {
    return vornpack::TrailerBytes({company, product, version, language});
  }
};

constexpr const char* kOpen = "OSUPDATE: CheckImageSignature ++ \\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin \r\n";
constexpr const char* kClose = "OSUPDATE: CheckImageSignature -- \\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin \r\n";

// The logs expected below contain these values as plain text, so a build with other settings is
// reported here by its cause.
TEST_F(SignatureTest, TheBuildsCompanyAndProductAreExpected) {
  EXPECT_STREQ(EXPECTED_COMPANY_TAG, "VORN");
  EXPECT_STREQ(EXPECTED_PRODUCT_CODE, "Q7M3R");
}

TEST_F(SignatureTest, AMatchingTrailerIsAcceptedAndLogged) {
  EXPECT_EQ(Check(OsImage(Pattern(1000))), TRUE);
  EXPECT_EQ(trace_, std::string(kOpen) +
                        "OSUPDATE: CheckImageSignature Company:VORN Product:Q7M3R Version:150401 Language:ENG \r\n"
                        "OSUPDATE: CheckImageSignature Company and Product signature is matched. Company: VORN "
                        "Product: Q7M3R \r\n" +
                        kClose);
}

TEST_F(SignatureTest, TrailerCases) {
  std::string junkAfterProduct = Trailer("VORN", "Q7M3R");
  // The product field starts at 5 and its five characters end at 9, which puts the zero byte at
  // 10. The junk fills 11 to 14, the rest of the field, and must be ignored.
  junkAfterProduct.replace(5 + 6, 4, "\xC3\x01zz");  // after the product's zero byte
  std::string blank = Trailer("VORN", "Q7M3R");
  // Offset 10 is the zero byte that ended the product. As a blank it becomes part of the string,
  // and "Q7M3R " no longer matches.
  blank[5 + 5] = ' ';
  std::string wild = Trailer("VORN", "Q7M3R");
  for (int i : {4, 15, 22, 27, 28, 29}) wild[i] = '\x9C';  // the bytes that are not read
  // Both fields are filled to their full width without a zero byte, so their ends come from the
  // extra character in the function's buffers. The literal is split because A and B would
  // otherwise be read as more digits of the hex escape.
  std::string fullVersion = Trailer("VORN", "Q7M3R",
                                    "\x01\x7F"
                                    "AB~x",
                                    "\x05\x06\x07\x08");

  // Rejected images still log all four fields before the reason. In the full-width case the
  // product has no zero byte of its own, and the log shows that it stops after 10 characters
  // without running into the version.
  struct Case {
    const char* name;
    std::string file;
    BOOL result;
    std::string lines;  // between the opening and the closing line
  } cases[] = {
      {"product followed by its zero byte and anything after", WithTrailer(junkAfterProduct), TRUE,
       "OSUPDATE: CheckImageSignature Company:VORN Product:Q7M3R Version:150401 Language:ENG \r\n"
       "OSUPDATE: CheckImageSignature Company and Product signature is matched. Company: VORN Product: Q7M3R \r\n"},
      {"bytes outside the fields", WithTrailer(wild), TRUE,
       "OSUPDATE: CheckImageSignature Company:VORN Product:Q7M3R Version:150401 Language:ENG \r\n"
       "OSUPDATE: CheckImageSignature Company and Product signature is matched. Company: VORN Product: Q7M3R \r\n"},
      {"version and language of arbitrary bytes", WithTrailer(fullVersion), TRUE,
       "OSUPDATE: CheckImageSignature Company:VORN Product:Q7M3R Version:\x01\x7F"
       "AB~x Language:\x05\x06\x07\x08 \r\n"
       "OSUPDATE: CheckImageSignature Company and Product signature is matched. Company: VORN Product: Q7M3R \r\n"},
      {"product followed by a blank", WithTrailer(blank), FALSE,
       "OSUPDATE: CheckImageSignature Company:VORN Product:Q7M3R  Version:150401 Language:ENG \r\n"
       "OSUPDATE: CheckImageSignature Product Signature is not match. exp:Q7M3R real:Q7M3R  \r\n"},
      {"foreign product", WithTrailer(Trailer("VORN", "Q7M4X")), FALSE,
       "OSUPDATE: CheckImageSignature Company:VORN Product:Q7M4X Version:150401 Language:ENG \r\n"
       "OSUPDATE: CheckImageSignature Product Signature is not match. exp:Q7M3R real:Q7M4X \r\n"},
      {"company in other letter case", WithTrailer(Trailer("Vorn", "Q7M3R")), FALSE,
       "OSUPDATE: CheckImageSignature Company:Vorn Product:Q7M3R Version:150401 Language:ENG \r\n"
       "OSUPDATE: CheckImageSignature Company Signature is not match. exp:VORN real:Vorn \r\n"},
      {"both foreign: only the company is reported", WithTrailer(Trailer("ACME", "Z1")), FALSE,
       "OSUPDATE: CheckImageSignature Company:ACME Product:Z1 Version:150401 Language:ENG \r\n"
       "OSUPDATE: CheckImageSignature Company Signature is not match. exp:VORN real:ACME \r\n"},
      {"a full-width product field", WithTrailer(Trailer("VORN", "Q7M3R12345")), FALSE,
       "OSUPDATE: CheckImageSignature Company:VORN Product:Q7M3R12345 Version:150401 Language:ENG \r\n"
       "OSUPDATE: CheckImageSignature Product Signature is not match. exp:Q7M3R real:Q7M3R12345 \r\n"},
      {"exactly the trailer", Trailer("VORN", "Q7M3R"), TRUE,
       "OSUPDATE: CheckImageSignature Company:VORN Product:Q7M3R Version:150401 Language:ENG \r\n"
       "OSUPDATE: CheckImageSignature Company and Product signature is matched. Company: VORN Product: Q7M3R \r\n"},
      {"a file of 29 bytes has no trailer", Trailer("VORN", "Q7M3R").substr(1), FALSE,
       "OSUPDATE: CheckImageSignature file of 29 bytes is too short for a signature \r\n"},
      {"an empty file", "", FALSE, "OSUPDATE: CheckImageSignature file of 0 bytes is too short for a signature \r\n"},
  };
  for (auto& c : cases) {
    NextCase();
    EXPECT_EQ(Check(c.file), c.result) << c.name;
    EXPECT_EQ(trace_, std::string(kOpen) + c.lines + kClose) << c.name;
    // This open also asks for share mode 0, so it would be refused if the function had left its
    // handle open on the path just taken.
    HANDLE h = CreateFileW(TEXT("\\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin"), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << c.name << ": the file is closed again";
    CloseHandle(h);
  }
}

TEST_F(SignatureTest, AFileThatCannotBeOpenedStillGetsBothLines) {
  PutUpdateFile("Q7nk_150401.bin", OsImage(Pattern(10)));
  // Holding the file with share mode 0 makes the function's own open fail although the file
  // exists.
  HANDLE held = CreateFileW(TEXT("\\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin"), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Drops whatever the preparation logged, since this test calls the function directly and not
  // through Check.
  trace_.clear();
  EXPECT_EQ(CheckImageSignature(TEXT("\\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin")), FALSE);
  EXPECT_EQ(trace_, std::string(kOpen) + "OSUPDATE: CheckImageSignature Open file handle fail \r\n" + kClose);
  CloseHandle(held);
}

}  // namespace
