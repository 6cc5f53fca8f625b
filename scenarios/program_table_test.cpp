// Every program as a user meets it on a mistake: usage errors (exit 2, one
// line that ends with "try --help"), --version, and bad input (its exit
// code, its message, and nothing changed on disk).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "device_folder.h"
#include "test_support.h"
#include "vorn_build_settings.h"
#include "vornpack_format.h"

namespace {

using namespace testsupport::scenario;

const char* const kPrograms[] = {"vornshell", "vornsim", "vornpack", "sspd", "authgate-demo", "authgate-accounts"};

class ProgramTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_EQ(RunProgram({BuiltProgram("vornsim"), "init", Dev(), "--blocks", "16"}, nullptr, &err), 0) << err;
    fs::create_directories(Path("folder"));
    WriteFileBytes(Path("raw"), std::string(5000, 'r'));
    WriteFileBytes(Path("eboot.nb0"), std::string(20000, 'e'));
    WriteFileBytes(Path("in.crc"), std::string(20000, 'c'));
    WriteFileBytes(Path("password"), "s3cret\n");
  }
  std::string Dev() const { return Path("dev"); }
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }

  // Replaces DEV and DIR/ in the arguments.
  std::vector<std::string> Args(std::vector<std::string> args) const {
    for (auto& a : args) {
      if (a == "DEV") a = Dev();
      if (a.rfind("DIR/", 0) == 0) a = Path(a.substr(4));
    }
    args[0] = BuiltProgram(args[0]);
    return args;
  }
  testsupport::TempDir dir_;
};

std::string Shown(const std::vector<std::string>& args) {
  std::string s;
  for (auto& a : args) s += a + " ";
  return s;
}

TEST_F(ProgramTableTest, UsageErrorsAreOneLineWithCode2) {
  const std::vector<std::vector<std::string>> cases = {
      {"vornshell"},
      {"vornshell", "--device"},
      {"vornshell", "--device", "DEV", "--bogus"},
      {"vornsim"},
      {"vornsim", "bogus"},
      {"vornsim", "init"},
      {"vornsim", "init", "DIR/new", "--blocks", "many"},
      {"vornsim", "init", "DIR/new", "--blocks", "6"},  // numbers out of range are usage errors too
      {"vornsim", "init", "DIR/new", "--blocks=65537"},
      {"vornsim", "init", "DIR/new", "--colour"},
      {"vornsim", "boot"},
      {"vornsim", "boot", "DEV", "--max-boots", "0"},
      {"vornsim", "boot", "DEV", "DEV"},
      {"vornsim", "check"},
      {"vornsim", "check", "DEV", "--deep"},
      {"vornsim", "toc", "DEV", "DEV"},
      {"vornsim", "map"},
      {"vornsim", "state"},
      {"vornsim", "sweep", "DEV", "--bogus"},
      {"vornpack"},
      {"vornpack", "zip"},
      {"vornpack", "os", "DIR/raw"},
      {"vornpack", "os", "DIR/raw", "--start", "0x8002000G", "--launch", "0", "--version", "1", "--language", "E", "-o",
       "DIR/folder/Q7nk_1.bin"},
      {"vornpack", "os", "DIR/raw", "--start", "0x80020000", "--launch", "0x80020000", "--version", "1", "--language",
       "E", "--record-size=0", "-o", "DIR/folder/Q7nk_1.bin"},
      {"vornpack", "eboot", "DIR/eboot.nb0"},
      {"vornpack", "info"},
      {"vornpack", "info", "DIR/raw", "DIR/raw"},
      {"sspd"},
      {"sspd", "--socket"},
      {"sspd", "--socket", "DIR/s", "--accounts", "DIR/a", "--bogus"},
      {"sspd", "--socket", "DIR/s", "--accounts", "DIR/folder"},
      {"sspd", "--socket", "DIR/same", "--accounts", "DIR/same"},
      {"sspd", "--socket", "DIR/s", "--accounts", "DIR/a", "--hash-iterations", "7"},
      {"authgate-demo"},
      {"authgate-demo", "--user"},
      {"authgate-demo", "--user", "ann", "--password", "s3cret"},
      {"authgate-accounts"},
      {"authgate-accounts", "add", "ann"},
      {"authgate-accounts", "launch"},
  };
  const auto before = SnapshotTree(dir_.path());
  for (const auto& c : cases) {
    const auto args = Args(c);
    SCOPED_TRACE(Shown(c));
    std::string out, err;
    EXPECT_EQ(RunProgram(args, &out, &err), 2);
    EXPECT_EQ(out, "");
    // One line: the program (and its command), what is wrong, and where to read more.
    const std::string program = c[0] == "vornsim" && c.size() > 1 && c[1] != "bogus" ? "vornsim " + c[1] : c[0];
    EXPECT_TRUE(std::regex_match(err, std::regex(program + ": [^\n]+ \\(try '" + program + " --help'\\)\n"))) << err;
  }
  EXPECT_TRUE(SnapshotTree(dir_.path()) == before) << "a usage error changes nothing";
}

// Every program takes --opt=value as --opt value (they share the splitting).
TEST_F(ProgramTableTest, OptionValueAfterAnEqualsSign) {
  std::string out, err;
  EXPECT_EQ(RunProgram({BuiltProgram("vornsim"), "init", Path("eq"), "--blocks=0x40"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("made a device of 64 blocks"), std::string::npos) << out;
  EXPECT_EQ(RunProgram({BuiltProgram("vornsim"), "init", "--force", Path("eq"), "--blocks=", "64"}, &out, &err), 2);
  EXPECT_NE(err.find("--blocks needs a number"), std::string::npos) << err;
}

TEST_F(ProgramTableTest, HelpAndVersion) {
  for (const char* program : kPrograms) {
    SCOPED_TRACE(program);
    std::string out, err;
    for (const char* version : {"--version", "-V"}) {
      EXPECT_EQ(RunProgram({BuiltProgram(program), version}, &out, &err), 0) << version;
      EXPECT_EQ(out, std::string(program) + " " VORN_VERSION "\n");
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(RunProgram({BuiltProgram(program), "--help"}, &out, &err), 0);
    EXPECT_EQ(out.rfind(std::string("Usage: ") + program, 0), 0u) << out;
    EXPECT_EQ(out.find("usage:"), std::string::npos) << "one spelling";
    EXPECT_NE(out.find("Exit code"), std::string::npos) << "the help says what the exit codes mean";
  }
  for (const char* command : {"init", "boot", "check", "toc", "map", "state", "sweep"}) {
    SCOPED_TRACE(command);
    std::string out;
    EXPECT_EQ(RunProgram({BuiltProgram("vornsim"), command, "--help"}, &out), 0);
    EXPECT_EQ(out.rfind(std::string("Usage: vornsim ") + command, 0), 0u) << out;
    EXPECT_NE(out.find("Exit code"), std::string::npos);
  }
}

TEST_F(ProgramTableTest, BadInputGivesItsCodeAndMessageAndChangesNothing) {
  vornpack::OsImageOptions o;
  o.trailer = {EXPECTED_COMPANY_TAG, "OTHER", "1", "E"};
  WriteFileBytes(Path("folder/Q7nk_other.bin"), vornpack::MakeOsImage("abcd", o));
  WriteFileBytes(Path("folder/Q7nk_notbin.bin"), "not a BIN image at all, and long enough for a trailer");
  WriteFileBytes(Path("folder/Q7boot_1.nb0"), std::string(20000, 'b'));
  WriteFileBytes(Path("folder/Q7boot_1.nb0.crc"), "\x01\x02\x03\x04");
  WriteFileBytes(Path("conf/device.conf"), "nand.blocks = 3\n");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;  // a part of standard error
  } cases[] = {
      {{"vornshell", "--device", "DIR/none"}, 2, "vornshell: " + Path("none") + ": no such device folder\n"},
      {{"vornsim", "boot", "DIR/none"}, 2, "vornsim boot: " + Path("none") + ": no such device folder\n"},
      {{"vornsim", "check", "DIR/conf"}, 2, "device.conf:1: nand.blocks: '3' is below 7"},
      {{"vornsim", "toc", "DIR/conf"}, 2, "device.conf:1: nand.blocks: '3' is below 7"},
      {{"vornsim", "init", "DEV"}, 1, "already holds a device (use --force to replace it)"},
      {{"vornpack", "info", "DIR/folder/Q7nk_other.bin"},
       1,
       "the device would refuse it: OSUPDATE: CheckImageSignature Product Signature is not match. "
       "exp:" EXPECTED_PRODUCT_CODE " real:OTHER"},
      {{"vornpack", "info", "DIR/folder/Q7nk_notbin.bin"},
       1,
       "the device would refuse it: OSUPDATE: CheckImageSignature Company Signature is not match."},
      {{"vornpack", "info", "DIR/folder/Q7boot_1.nb0"},
       1,
       "the device would refuse it: CheckCRCFile: CRC is not match."},
      {{"vornpack", "info", "DIR/none"}, 1, "cannot read " + Path("none") + ": no such file"},
      {{"vornpack", "os", "DIR/raw", "--start", "0x80020000", "--launch", "0x80020000", "--version", "1", "--language",
        "E", "-o", "DIR/raw"},
       1,
       "vornpack: " + Path("raw") + " is the input file; give another output name\n"},
      {{"vornpack", "eboot", "DIR/eboot.nb0", "-o", "DIR/eboot.nb0"},
       1,
       "vornpack: " + Path("eboot.nb0") + " is the input file; give another output name\n"},
      {{"vornpack", "eboot", "DIR/in.crc", "-o", "DIR/in"},
       1,
       "vornpack: " + Path("in.crc") + " is the input file; give another output name\n"},
      {{"authgate-demo", "--user", "ann", "--password-file", "DIR/none"}, 2, "cannot read the password from"},
      {{"authgate-demo", "--user", "ann", "--password-file", "DIR/password", "--library", "DIR/none.so"},
       1,
       "authgate-demo: cannot load " + Path("none.so") + ": "},
      {{"authgate-demo", "--user", "ann", "--password-file", "DIR/password", "--socket", "DIR/nobody"},
       1,
       "failed: cannot connect to " + Path("nobody") + ": is sspd running? (CE_DEVICE_SSP0)\n"},
      {{"authgate-accounts", "--socket", "DIR/nobody", "list"},
       1,
       "cannot connect to " + Path("nobody") + ": is sspd running? (CE_DEVICE_SSP0)\n"},
  };
  const auto before = SnapshotTree(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(Shown(c.args));
    std::string out, err;
    EXPECT_EQ(RunProgram(Args(c.args), &out, &err), c.code);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  EXPECT_TRUE(SnapshotTree(dir_.path()) == before) << "bad input changes nothing";
}

TEST_F(ProgramTableTest, VornpackWarnsOfALaunchAddressOutsideTheImageAndAnUnexpectedName) {
  std::string out, err;
  ASSERT_EQ(RunProgram(Args({"vornpack", "os", "DIR/raw", "--start", "0x80020000", "--launch", "0x90000000",
                             "--version", "1", "--language", "E", "-o", "DIR/folder/nk.bin"}),
                       &out, &err),
            0)
      << err;
  EXPECT_EQ(err, "vornpack: warning: the launch address 0x90000000 lies outside the image (0x80020000 to 0x80021388)\n"
                 "vornpack: warning: nk.bin is not a name the device looks for (Q7nk_KEY.bin)\n");
  ASSERT_EQ(RunProgram(Args({"vornpack", "eboot", "DIR/eboot.nb0", "-o", "DIR/folder/eboot.nb0"}), &out, &err), 0);
  EXPECT_EQ(err, "vornpack: warning: eboot.nb0 is not a name the device looks for (Q7boot_KEY.nb0)\n");
  // info reads them back with the device's code, which takes the image
  // (the device does not look at the launch address) and warns of the name.
  EXPECT_EQ(RunProgram(Args({"vornpack", "info", "DIR/folder/nk.bin"}), &out, &err), 0) << err;
  EXPECT_NE(out.find("  launch address 0x90000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  warning: nk.bin is not a name the device looks for"), std::string::npos) << out;
  EXPECT_NE(out.find("  the device would take it\n"), std::string::npos) << out;
}

}  // namespace
