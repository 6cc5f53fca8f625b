// The OS and boot loader update as a user meets it: a device made by vornsim
// init, update files made by vornpack in its update folder, and vornsim boot
// or vornshell running the device program on it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>

#include "device_folder.h"
#include "test_support.h"
#include "vornpack_format.h"

namespace {

using namespace testsupport::scenario;

constexpr size_t kSector = 2056;
constexpr size_t kEbootBytes = 16384 + 4 * 131072;

std::string Bytes(size_t size, uint32_t seed) { return testsupport::PseudoRandomBytes(size, seed * 7919u + 1); }

std::vector<std::string> Sounds(const std::vector<std::string>& journal) {
  std::vector<std::string> s;
  for (auto& l : journal)
    if (l.rfind("sound ", 0) == 0) s.push_back(l.substr(6));
  return s;
}

class OsUpdateProgramTest : public testsupport::DeviceFolderTest {
 protected:
  void PackOs(const std::string& raw, const std::string& name, std::vector<std::string> extra = {}) {
    WriteFileBytes(dir_.path() / "raw", raw);
    fs::create_directories(UpdateFolder());
    std::vector<std::string> args = {BuiltProgram("vornpack"),
                                     "os",
                                     (dir_.path() / "raw").string(),
                                     "--start",
                                     "0x80020000",
                                     "--launch",
                                     "0x80021000",
                                     "--version",
                                     "150401",
                                     "--language",
                                     "ENG",
                                     "--record-size",
                                     "4096",
                                     "-o",
                                     (UpdateFolder() / name).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string err;
    ASSERT_EQ(RunProgram(args, nullptr, &err), 0) << err;
  }

  void PackEboot(const std::string& nb0, const std::string& name) {
    WriteFileBytes(dir_.path() / "eboot.nb0", nb0);
    fs::create_directories(UpdateFolder());
    std::string err;
    ASSERT_EQ(RunProgram({BuiltProgram("vornpack"), "eboot", (dir_.path() / "eboot.nb0").string(), "-o",
                          (UpdateFolder() / name).string()},
                         nullptr, &err),
              0)
        << err;
  }

  // vornsim boot: boots again after every restart request.
  int Boot(std::string* out = nullptr, std::vector<std::string> extra = {}) {
    std::string o, err;
    std::vector<std::string> args = {BuiltProgram("vornsim"), "boot", device().string(), "--virtual-clock"};
    args.insert(args.end(), extra.begin(), extra.end());
    int code = RunProgram(args, &o, &err);
    if (out) *out = o;
    return code;
  }
  // One run of the device program.
  int Shell() {
    std::string err;
    return RunProgram({BuiltProgram("vornshell"), "--device", device().string(), "--virtual-clock"}, nullptr, &err);
  }

  // The journal of each boot, the "boot" line first.
  std::vector<std::vector<std::string>> Boots() const {
    std::vector<std::vector<std::string>> boots;
    for (auto& l : ReadLines(device() / "journal.log")) {
      if (l == "boot") boots.emplace_back();
      if (!boots.empty()) boots.back().push_back(l);
    }
    return boots;
  }
  std::string Trace() const { return ReadFileBytes(device() / "trace.log"); }
  std::string Nand() const { return ReadFileBytes(device() / "nand.img"); }
  static std::string Data(const std::string& nand, size_t firstSector, size_t sectors) {
    std::string out;
    for (size_t s = firstSector; s < firstSector + sectors; s++) out += nand.substr(s * kSector, 2048);
    return out;
  }
};

TEST_F(OsUpdateProgramTest, TheFirstBootWritesBothImagesAndTheSecondIsANormalBoot) {
  MakeDevice(64);
  const std::string raw = Bytes(700000, 1);
  std::string nb0 = Bytes(kEbootBytes, 2);
  PackOs(raw, "Q7nk_150401.bin");
  PackEboot(nb0, "Q7boot_150401.nb0");

  std::string out;
  ASSERT_EQ(Boot(&out), 0) << out;
  auto boots = Boots();
  ASSERT_EQ(boots.size(), 2u) << out;
  const std::vector<std::string> first = boots[0];
  EXPECT_EQ(first[1], "power os_update_mode 0x5aa5c33c");
  EXPECT_EQ(Sounds(first), (std::vector<std::string>{"\\windows\\update_start.wav", "\\windows\\success.wav",
                                                     "\\windows\\reboot.wav"}));
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[first.size() - 2], "power reboot");
  EXPECT_EQ(Sounds(boots[1]), std::vector<std::string>{}) << "the second boot finds no update";
  EXPECT_NE(std::find(boots[1].begin(), boots[1].end(), "process \\NAND\\APPS\\MelTask.exe"), boots[1].end());
  EXPECT_NE(std::find(boots[1].begin(), boots[1].end(), "power app_execute 0xa55a"), boots[1].end());
  EXPECT_FALSE(fs::exists(UpdateFolder())) << "the update folder is removed";

  std::string toc;
  ASSERT_EQ(RunProgram({BuiltProgram("vornsim"), "toc", device().string()}, &toc), 0);
  EXPECT_NE(toc.find("ID[3] OS image\n"
                     "  version        0x00000001\n"
                     "  signature      CFSH (0x48534643)\n"
                     "  name           \"nk.bin\"\n"
                     "  image type     8\n"
                     "  sectors        342 (0x156)\n"
                     "  load address   0x80020000\n"
                     "  jump address   0x80021000\n"
                     "  store offset   0\n"),
            std::string::npos)
      << toc;

  const std::string nand = Nand();
  EXPECT_TRUE(Data(nand, 6 * 64 + 1, 342) == raw.substr(0, 342 * 2048) + std::string(342 * 2048 - raw.size(), '\xFF'))
      << "the OS image from block 6 sector 1 on";
  uint32_t sum = 0;
  for (size_t i = 16; i < 16384; i++) sum += static_cast<uint8_t>(nb0[i]);
  for (int i = 0; i < 4; i++) nb0[8 + i] = static_cast<char>(sum >> (8 * i));
  EXPECT_TRUE(Data(nand, 0, 8) == nb0.substr(0, 16384)) << "the step loader with its checksum at bytes 8 to 11";
  EXPECT_TRUE(Data(nand, 64, 4 * 64) == nb0.substr(16384)) << "the boot loader in blocks 1 to 4";
}

TEST_F(OsUpdateProgramTest, BadInputChangesNothing) {
  const std::string raw = Bytes(150000, 3);
  vornpack::OsImageOptions o;
  o.launch = 0x80021000;
  o.recordSize = 4096;
  o.trailer = {"VORN", "Q7M3R", "150401", "ENG"};
  const std::string good = vornpack::MakeOsImage(raw, o);
  const std::string body = good.substr(0, good.size() - 30);
  auto trailer = [&](std::string company, std::string product) {
    return vornpack::TrailerBytes({company, product, "150401", "ENG"});
  };
  std::string badSig = good, badSum = good, blank = trailer("VORN", "Q7M3R");
  badSig[0] = 'C';
  badSum[15 + 8] = static_cast<char>(badSum[15 + 8] + 1);
  blank[10] = ' ';
  const std::string outside = vornpack::BinHeader(0x80020000, 5) + vornpack::BinRecord(0x82B00000, "hello") +
                              vornpack::BinEndRecord(0) + trailer("VORN", "Q7M3R");
  const std::string tooLong = vornpack::BinHeader(0x80020000, 0x02AE0001) + good.substr(15);
  const std::string nb0 = Bytes(kEbootBytes, 4);
  const std::string crc = vornpack::CrcSideFile(vornpack::BootLoaderCheckValue(nb0));

  const std::vector<std::string> refused = {"\\windows\\update_start.wav", "\\windows\\updatefail.wav"};
  const std::vector<std::string> foreign = {"\\windows\\update_start.wav", "\\windows\\firmware.wav",
                                            "\\windows\\updatefail.wav"};
  const std::vector<std::string> written = {"\\windows\\update_start.wav", "\\windows\\success.wav",
                                            "\\windows\\reboot.wav"};
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string message;
    std::vector<std::string> sounds;
    bool osWritten;
  } cases[] = {
      {"wrong BIN signature", {{"Q7nk_150401.bin", badSig}}, "ERROR - This is not a .BIN file", refused, false},
      {"truncated header",
       {{"Q7nk_150401.bin", good.substr(0, 10) + trailer("VORN", "Q7M3R")}},
       "OS NK Image upload fail!!!! ",
       refused,
       false},
      {"a record cut short",
       {{"Q7nk_150401.bin", good.substr(0, 15 + 12 + 2000) + trailer("VORN", "Q7M3R")}},
       "ReadAndVerify ReadData fail 3",
       refused,
       false},
      {"a checksum off by one",
       {{"Q7nk_150401.bin", badSum}},
       "Checksum fail 02 Addr:0x80020000 Len:0x1000",
       refused,
       false},
      {"a record outside the window",
       {{"Q7nk_150401.bin", outside}},
       "ERROR - Record outside the image buffer Addr:0x82B00000 Len:0x5",
       refused,
       false},
      {"an image length over the buffer",
       {{"Q7nk_150401.bin", tooLong}},
       "WriteNK ImageLen 0x2AE0001 does not fit",
       refused,
       false},
      {"a foreign company",
       {{"Q7nk_150401.bin", body + trailer("ACME", "Q7M3R")}},
       "Company Signature is not match. exp:VORN real:ACME",
       foreign,
       false},
      {"a foreign product",
       {{"Q7nk_150401.bin", body + trailer("VORN", "Q7X")}},
       "Product Signature is not match. exp:Q7M3R real:Q7X ",
       foreign,
       false},
      {"a product followed by a blank",
       {{"Q7nk_150401.bin", body + blank}},
       "Product Signature is not match. exp:Q7M3R real:Q7M3R  ",
       foreign,
       false},
      {"a file under 30 bytes",
       {{"Q7nk_150401.bin", good.substr(0, 29)}},
       "file of 29 bytes is too short",
       foreign,
       false},
      {"a boot loader with a wrong CRC",
       {{"Q7nk_150401.bin", good},
        {"Q7boot_150401.nb0", nb0},
        {"Q7boot_150401.nb0.crc", vornpack::CrcSideFile(vornpack::BootLoaderCheckValue(nb0) + 1)}},
       "Check CRC for Eboot Image File fail",
       written,
       true},
      {"an empty boot loader without a side file",
       {{"Q7nk_150401.bin", good}, {"Q7boot_150401.nb0", ""}},
       "Write EBoot Image fail",
       written,
       true},
      {"a boot loader without its side file",
       {{"Q7nk_150401.bin", good}, {"Q7boot_150401.nb0", nb0}},
       "CheckCRCFile: CreateFile \\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0.crc fail",
       written,
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeDevice(16);
    ASSERT_EQ(Shell(), 0);  // an earlier boot: whatever the boot writes of its own is in place
    const std::string before = Nand();
    const size_t traceBefore = Trace().size();
    for (auto& [name, bytes] : c.files) WriteFileBytes(UpdateFolder() / name, bytes);

    ASSERT_EQ(Shell(), 0);
    const std::string trace = Trace().substr(traceBefore);
    EXPECT_NE(trace.find(c.message), std::string::npos) << trace;
    auto boot = Boots().back();
    EXPECT_EQ(Sounds(boot), c.sounds);
    const std::string after = Nand();
    if (!c.osWritten) {
      EXPECT_TRUE(after == before) << "nand.img changed";
      EXPECT_EQ(std::count(boot.begin(), boot.end(), "power reboot"), 0);
    } else {
      EXPECT_TRUE(Data(after, 0, 5 * 64) == Data(before, 0, 5 * 64)) << "boot loader blocks unchanged";
      EXPECT_TRUE(Data(after, 6 * 64 + 1, 63).substr(0, 129024) == raw.substr(0, 129024)) << "the OS image is written";
      EXPECT_EQ(boot[boot.size() - 2], "power reboot");
    }
  }
}

TEST_F(OsUpdateProgramTest, APowerCutInTheMiddleOfTheOsImageIsMadeGoodByTheNextBoot) {
  MakeDevice(32);
  const std::string raw = Bytes(400000, 5);
  PackOs(raw, "Q7nk_150401.bin");
  // Requests of the first boot: 1 boot loader question, 2-3 TOC read, then the
  // OS image writer; 230 is a sector write of its second block.
  SetSetting("nand.power_cut_after", "230");
  std::string out;
  EXPECT_EQ(Boot(&out), 3) << out;
  auto boots = Boots();
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_EQ(boots[0].back(), "nand power_cut 0xe6 write_sector 230");
  EXPECT_NE(Trace().find("NandWriteBlock: 7 block \r\n"), std::string::npos);
  EXPECT_FALSE(Data(Nand(), 7 * 64, 64) == raw.substr(129024, 131072)) << "the second block is cut short";
  EXPECT_TRUE(fs::exists(UpdateFolder() / "Q7nk_150401.bin"));

  SetSetting("nand.power_cut_after", "");
  // A real device would not start from this flash; one with a recovery path boots VornShell again.
  EXPECT_EQ(Boot(&out), 4) << out;
  EXPECT_NE(out.find("=== the device would not start: a power cut interrupted the OS image write (blocks 6 on) ===\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(Boots().size(), 1u) << "no boot without a start";
  EXPECT_EQ(Boot(&out, {"--assume-recovery"}), 0) << out;
  boots = Boots();
  ASSERT_EQ(boots.size(), 3u);
  EXPECT_EQ(Sounds(boots[1]), (std::vector<std::string>{"\\windows\\update_start.wav", "\\windows\\success.wav",
                                                        "\\windows\\reboot.wav"}));
  EXPECT_EQ(Sounds(boots[2]), std::vector<std::string>{});
  const std::string nand = Nand();
  EXPECT_TRUE(Data(nand, 6 * 64 + 1, 63 + 3 * 64).substr(0, raw.size()) == raw);
  EXPECT_FALSE(fs::exists(UpdateFolder()));
  std::string toc;
  ASSERT_EQ(RunProgram({BuiltProgram("vornsim"), "toc", device().string()}, &toc), 0);
  EXPECT_NE(toc.find("  sectors        196 (0xc4)\n"), std::string::npos) << toc;
}

// vornsim boot shows what each boot takes on the device and the part of it
// that the flash requests need (nand.time.*, on the virtual clock).
TEST_F(OsUpdateProgramTest, BootShowsTheTimeOnTheDeviceAndTheFlashFloor) {
  auto times = [](const std::string& out, size_t boot) {
    size_t at = out.find("=== boot " + std::to_string(boot) + " ===");
    at = out.find("estimated time on the device: ", at);
    double clock = -1, flash = -1;
    if (at != std::string::npos)
      std::sscanf(out.c_str() + at, "estimated time on the device: %lf s, of which the flash alone needs %lf s", &clock,
                  &flash);
    return std::pair<double, double>(clock, flash);
  };
  const std::string raw = Bytes(700000, 3);
  for (bool timed : {true, false}) {
    SCOPED_TRACE(timed ? "datasheet times" : "no flash times");
    MakeDevice(64);
    if (!timed)
      for (const char* key : {"nand.time.read_sector_us", "nand.time.program_sector_us", "nand.time.erase_block_us",
                              "nand.time.block_status_us"})
        SetSetting(key, "0");
    PackOs(raw, "Q7nk_150401.bin");
    std::string out;
    ASSERT_EQ(Boot(&out), 0) << out;
    auto [clock, flash] = times(out, 1);
    ASSERT_GE(flash, 0) << out;
    EXPECT_GE(clock, flash) << out;
    if (timed) {
      EXPECT_GE(flash, 342 * 253e-6) << "each of the 342 image pages programmed at least once";
      EXPECT_LT(flash, 2.0) << out;
    } else {
      EXPECT_EQ(flash, 0) << out;
    }
  }
}

// A FIFO where the update file would be: the boot refuses it as an
// unreadable file and goes on, instead of waiting for a writer forever.
TEST_F(OsUpdateProgramTest, AFifoInTheUpdateFolderDoesNotHoldUpTheBoot) {
  MakeDevice(16);
  fs::create_directories(UpdateFolder());
  ASSERT_EQ(mkfifo((UpdateFolder() / "Q7nk_150401.bin").c_str(), 0666), 0);
  EXPECT_EQ(Shell(), 0);
  const auto boots = Boots();
  ASSERT_EQ(boots.size(), 1u);
  const auto& boot = boots[0];
  EXPECT_EQ(Sounds(boot), (std::vector<std::string>{"\\windows\\update_start.wav", "\\windows\\firmware.wav",
                                                    "\\windows\\updatefail.wav"}));
  EXPECT_NE(std::find(boot.begin(), boot.end(), "process \\NAND\\APPS\\MelTask.exe"), boot.end());
}

}  // namespace
