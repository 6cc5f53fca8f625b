// vornpack as a user runs it, and its files read back by the device's own
// readers: the BIN reader, the trailer check and the CRC check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "osupdate.h"
#include "device_folder.h"
#include "test_support.h"
#include "vorn_build_settings.h"
#include "vornpack_format.h"

namespace {

using namespace testsupport::scenario;

std::string Bytes(size_t size, uint32_t seed) { return testsupport::PseudoRandomBytes(size, seed); }

class VornpackTest : public testsupport::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    folder_ = HostPath("\\flashdisk\\Q7M3R-Update");
    fs::create_directories(folder_);
  }

  int Pack(std::vector<std::string> args, std::string* err = nullptr) {
    args.insert(args.begin(), BuiltProgram("vornpack"));
    std::string out, e;
    int code = RunProgram(args, &out, &e);
    if (err) *err = e;
    return code;
  }

  std::vector<std::string> Names(const fs::path& dir) const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Reads the file back with the device's BIN reader into a buffer of the device's size.
  BOOL ReadBack(const std::string& deviceName) {
    std::u16string path = u"\\flashdisk\\Q7M3R-Update\\" + host::FromUtf8(deviceName);
    std::memset(g_ImageFilePath, 0, sizeof g_ImageFilePath);
    std::memcpy(g_ImageFilePath, path.data(), path.size() * 2);
    if (!buffer_) buffer_.reset(new BYTE[IMAGE_BUFFER_SIZE]);
    trace_.clear();
    return ReadBinImage(buffer_.get());
  }

  fs::path folder_;
  std::unique_ptr<BYTE[]> buffer_;
};

TEST_F(VornpackTest, HelpForTheProgramAndEachCommand) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"os", "--help"}, {"eboot", "-h"}}) {
    std::string out;
    args.insert(args.begin(), BuiltProgram("vornpack"));
    EXPECT_EQ(RunProgram(args, &out), 0);
    EXPECT_NE(out.find("Usage: vornpack os RAW"), std::string::npos) << out;
    EXPECT_NE(out.find("vornpack eboot NB0 -o FILE"), std::string::npos) << out;
  }
}

TEST_F(VornpackTest, AnOsImageReadsBackThroughTheDeviceReaderAndTrailerCheck) {
  const std::string raw = Bytes(10000, 3);
  WriteFileBytes(root_.path() / "raw", raw);
  const std::string out = (folder_ / "Q7nk_150401.bin").string();
  std::string err;
  ASSERT_EQ(Pack({"os", (root_.path() / "raw").string(), "--start", "0x80020000", "--launch", "2148732928", "--version",
                  "150401", "--language", "ENG", "--record-size", "3000", "-o", out},
                 &err),
            0)
      << err;
  EXPECT_EQ(Names(folder_), std::vector<std::string>{"Q7nk_150401.bin"}) << "no temporary file left";

  ASSERT_EQ(ReadBack("Q7nk_150401.bin"), TRUE) << trace_;
  EXPECT_EQ(g_ImageStart, 0x80020000u);
  EXPECT_EQ(g_ImageLen, 10000u);
  EXPECT_EQ(g_LaunchAddr, 0x80131000u);
  EXPECT_EQ(std::memcmp(buffer_.get(), raw.data(), raw.size()), 0);
  for (const char* line : {"RecNum:1 RecAddr:0x80020000 RecLen:0xBB8 ", "RecNum:4 RecAddr:0x80022328 RecLen:0x3E8 ",
                           "RecNum:5 RecAddr:0x0 RecLen:0x80131000 RecChk:0x0 \r\n"})
    EXPECT_NE(trace_.find(line), std::string::npos) << line << "\n" << trace_;

  trace_.clear();
  EXPECT_EQ(CheckImageSignature(g_ImageFilePath), TRUE);
  EXPECT_NE(
      trace_.find("Company:" EXPECTED_COMPANY_TAG " Product:" EXPECTED_PRODUCT_CODE " Version:150401 Language:ENG"),
      std::string::npos)
      << "company and product default to the build's";
}

TEST_F(VornpackTest, TrailerFieldsAsGiven) {
  WriteFileBytes(root_.path() / "raw", "abc");
  const std::string out = (folder_ / "Q7nk_1.bin").string();
  ASSERT_EQ(Pack({"os", (root_.path() / "raw").string(), "--start", "0x80020000", "--launch", "0", "--version", "1.2",
                  "--language", "KOR", "--company", "ACME", "--product", "Z9Z9Z9Z9Z9", "-o", out}),
            0);
  const std::string file = ReadFileBytes(out);
  ASSERT_GE(file.size(), 30u);
  EXPECT_EQ(file.substr(file.size() - 30), std::string("ACME\0Z9Z9Z9Z9Z9\0001.2\0\0\0\0KOR\0\0\0\0", 30));
  EXPECT_EQ(file.substr(0, 15), std::string("B000FF\n\x00\x00\x02\x80\x03\x00\x00\x00", 15));
  trace_.clear();
  std::u16string path = u"\\flashdisk\\Q7M3R-Update\\Q7nk_1.bin";
  EXPECT_EQ(CheckImageSignature(path.c_str()), FALSE) << "a foreign company";
}

TEST_F(VornpackTest, ABootLoaderAndItsSideFilePassTheDeviceCheck) {
  const std::string nb0 = Bytes(16384 + 4 * 131072 + 77, 9);
  WriteFileBytes(root_.path() / "eboot.nb0", nb0);
  const std::string out = (folder_ / "Q7boot_150401.nb0").string();
  std::string err;
  ASSERT_EQ(Pack({"eboot", (root_.path() / "eboot.nb0").string(), "-o", out}, &err), 0) << err;
  EXPECT_NE(err.find("only the first 540672 bytes"), std::string::npos) << err;
  EXPECT_EQ(Names(folder_), (std::vector<std::string>{"Q7boot_150401.nb0", "Q7boot_150401.nb0.crc"}));
  EXPECT_EQ(ReadFileBytes(out), nb0);
  EXPECT_EQ(ReadFileBytes(out + ".crc").size(), 4u);
  trace_.clear();
  EXPECT_EQ(CheckCRCFile(u"\\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0"), TRUE) << trace_;

  // One byte after the step loader is the shortest file the device writes.
  WriteFileBytes(root_.path() / "short.nb0", Bytes(16385, 3));
  ASSERT_EQ(Pack({"eboot", (root_.path() / "short.nb0").string(), "-o", out}, &err), 0) << err;
  EXPECT_EQ(err, "");
  trace_.clear();
  EXPECT_EQ(CheckCRCFile(u"\\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0"), TRUE) << trace_;
}

TEST_F(VornpackTest, ErrorsGiveAMessageAndNoOutputFile) {
  WriteFileBytes(root_.path() / "raw", Bytes(5000, 1));
  const std::string raw = (root_.path() / "raw").string();
  const std::string out = (folder_ / "out.bin").string();
  auto os = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {"os",        raw, "--start",    "0x80020000", "--launch", "0x80020000",
                                  "--version", "1", "--language", "ENG",        "-o",       out};
    for (size_t i = 0; i + 1 < extra.size(); i += 2) {
      auto it = std::find(a.begin(), a.end(), extra[i]);
      if (it != a.end())
        *(it + 1) = extra[i + 1];
      else
        a.insert(a.end() - 2, {extra[i], extra[i + 1]});
    }
    return a;
  };
  fs::resize_file(root_.path() / "raw", 5000);
  WriteFileBytes(root_.path() / "huge.nb0", "");
  fs::resize_file(root_.path() / "huge.nb0", 0x02AE0001);
  WriteFileBytes(root_.path() / "step.nb0", Bytes(16384, 2));
  WriteFileBytes(root_.path() / "big.nb0", Bytes(20000, 2));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"missing input", os({}), ""},
      {"company longer than 4", os({"--company", "VORNX"}), "company \"VORNX\" is longer than 4 characters"},
      {"product longer than 10", os({"--product", "Q7M3R123456"}),
       "product \"Q7M3R123456\" is longer than 10 characters"},
      {"version longer than 6", os({"--version", "1504011"}), "version \"1504011\" is longer than 6 characters"},
      {"language longer than 4", os({"--language", "ENGLI"}), "language \"ENGLI\" is longer than 4 characters"},
      {"start below the buffer", os({"--start", "0x8001FFFF"}),
       "start address 0x8001FFFF lies below the image buffer, which begins at 0x80020000"},
      {"image past the end of the buffer", os({"--start", "0x82AFF000"}),
       "the image ends at 0x82B00388, past the end of the image buffer at 0x82B00000"},
      {"record size 0", os({"--record-size", "0"}), "--record-size needs a number of at least 1"},
      {"not a number", os({"--launch", "0x8002000G"}), "--launch: '0x8002000G' is not a 32-bit number"},
      {"number too large", os({"--start", "0x180020000"}), "is not a 32-bit number"},
      {"no output", {"os", raw, "--start", "0", "--launch", "0", "--version", "1", "--language", "E"}, "os needs -o"},
      {"no start", {"os", raw, "--launch", "0", "--version", "1", "--language", "E", "-o", out}, "os needs --start"},
      {"unknown option", os({"--colour", "red"}), "unknown option --colour"},
      {"unknown command", {"bin", raw}, "unknown command 'bin'"},
      {"boot loader larger than the image buffer",
       {"eboot", (root_.path() / "huge.nb0").string(), "-o", out},
       "more than the device's image buffer"},
      {"boot loader of the step loader alone",
       {"eboot", (root_.path() / "step.nb0").string(), "-o", out},
       "step.nb0 is 16384 bytes: nothing after the 16384-byte step loader, which the device refuses"},
      {"boot loader missing", {"eboot", (root_.path() / "none.nb0").string(), "-o", out}, "no such file"},
      {"output names a folder",
       {"eboot", (root_.path() / "big.nb0").string(), "-o", folder_.string()},
       "cannot write " + folder_.string() + ": "},
  };
  cases[0].args[1] = (root_.path() / "none").string();
  cases[0].message = "cannot read " + (root_.path() / "none").string() + ": no such file";
  // Arguments that cannot be used are usage errors (2); the rest are failures (1).
  const std::vector<std::string> usageErrors = {"record size 0", "not a number",   "number too large", "no output",
                                                "no start",      "unknown option", "unknown command"};
  for (auto& c : cases) {
    std::string err;
    const bool usage = std::find(usageErrors.begin(), usageErrors.end(), c.name) != usageErrors.end();
    EXPECT_EQ(Pack(c.args, &err), usage ? 2 : 1) << c.name;
    if (usage) {
      EXPECT_NE(err.find("(try 'vornpack --help')"), std::string::npos) << c.name << ": " << err;
    }
    EXPECT_NE(err.find("vornpack: "), std::string::npos) << c.name;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(err.find(".tmp"), std::string::npos) << c.name << ": the message names the user's file: " << err;
    EXPECT_EQ(Names(folder_), std::vector<std::string>{}) << c.name << ": no output, no temporary file";
    EXPECT_EQ(Names(folder_.parent_path()), std::vector<std::string>{"Q7M3R-Update"}) << c.name;
  }
}

TEST_F(VornpackTest, TheOutputFolderIsMadeWhenMissing) {
  WriteFileBytes(root_.path() / "raw", Bytes(20000, 4));
  fs::remove_all(folder_);
  std::string err;
  EXPECT_EQ(Pack({"eboot", (root_.path() / "raw").string(), "-o", (folder_ / "Q7boot_1.nb0").string()}, &err), 0)
      << err;
  EXPECT_EQ(Names(folder_), (std::vector<std::string>{"Q7boot_1.nb0", "Q7boot_1.nb0.crc"}));
}

TEST(VornpackFormatTest, RecordsOfTheChosenSizeAndTheEndRecord) {
  vornpack::OsImageOptions o;
  o.recordSize = 4;
  o.launch = 0x11223344;
  o.trailer = {"VORN", "Q7M3R", "1", "E"};
  const std::string bin = vornpack::MakeOsImage("abcdefghij", o);
  std::string want = vornpack::BinHeader(0x80020000, 10) + vornpack::BinRecord(0x80020000, "abcd") +
                     vornpack::BinRecord(0x80020004, "efgh") + vornpack::BinRecord(0x80020008, "ij") +
                     std::string("\0\0\0\0\x44\x33\x22\x11\0\0\0\0", 12) + vornpack::TrailerBytes(o.trailer);
  EXPECT_EQ(bin, want);
  EXPECT_EQ(vornpack::BinRecord(0x01020304, "ab"), std::string("\x04\x03\x02\x01\x02\0\0\0\xC3\0\0\0ab", 14));
  EXPECT_EQ(vornpack::BootLoaderCheckValue("abc"), 0xCADBBE3Du);
  EXPECT_EQ(vornpack::ParseNumber("0x10"), 16u);
  EXPECT_EQ(vornpack::ParseNumber("4294967295"), 4294967295u);
  EXPECT_FALSE(vornpack::ParseNumber("4294967296"));
  EXPECT_FALSE(vornpack::ParseNumber("0x"));
  EXPECT_FALSE(vornpack::ParseNumber("-1"));
}

}  // namespace
