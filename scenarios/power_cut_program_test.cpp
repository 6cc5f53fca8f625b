// Power cuts aimed at the exact flash request or file-system change, as a
// user aims them with vornsim: a device with factory data (MAC address and
// serial number in the TOC, the system information file, factory bytes in
// sector 0 of the first OS block) and old firmware, then a small update.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "device_folder.h"
#include "test_support.h"

#ifndef VORN_SWEEP_STRIDE
#define VORN_SWEEP_STRIDE 1  // every cut point
#endif

namespace {

using namespace testsupport::scenario;

constexpr size_t kRecord = 2056;
constexpr size_t kTocSector = 320;
constexpr size_t kFirstOsSector = 6 * 64;
const std::string kMac("\x00\x1B\x2C\xA0\xFE\x07", 6);

std::string Bytes(size_t size, uint32_t seed) { return testsupport::PseudoRandomBytes(size, seed * 2654435761u + 7); }

void Patch(const fs::path& image, size_t offset, const std::string& bytes) {
  std::fstream io(image, std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(static_cast<std::streamoff>(offset));
  io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct CutPoint {
  std::string what;  // nand or fs
  unsigned long number;
  std::string kind;
  std::string regions;
};

class PowerCutProgramTest : public testsupport::DeviceFolderTest {
 protected:
  fs::path Image() const { return device() / "nand.img"; }

  static std::string FactorySector() { return Bytes(2048, 99) + std::string("\x11\x22\x33\x44\xFE\xFF\x12\x34", 8); }

  int Vornsim(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), BuiltProgram("vornsim"));
    std::string o, err;
    int code = RunProgram(args, &o, &err);
    if (out) *out = o + err;
    return code;
  }
  void Pack(const std::vector<std::string>& args) {
    std::vector<std::string> all = {BuiltProgram("vornpack")};
    all.insert(all.end(), args.begin(), args.end());
    std::string err;
    ASSERT_EQ(RunProgram(all, nullptr, &err), 0) << err;
  }
  void PackOs(const std::string& raw, const std::string& name) {
    WriteFileBytes(dir_.path() / "raw", raw);
    fs::create_directories(UpdateFolder());
    Pack({"os", (dir_.path() / "raw").string(), "--start", "0x80020000", "--launch", "0x80021000", "--version",
          name.substr(5, 6), "--language", "ENG", "-o", (UpdateFolder() / name).string()});
  }

  // Factory data and old firmware, then the update: OS image, boot loader, application data.
  void MakeDevice(uint32_t blocks = 8) {
    std::string out;
    ASSERT_EQ(Vornsim({"init", device().string(), "--blocks", std::to_string(blocks)}, &out), 0) << out;
    Patch(Image(), kFirstOsSector * kRecord, FactorySector());
    PackOs(Bytes(150000, 1), "Q7nk_150101.bin");
    ASSERT_EQ(Vornsim({"boot", device().string(), "--virtual-clock"}, &out), 0) << out;
    std::string serial(16, '\0');
    for (int k = 0; k < 10; k++) serial[6 + k] = static_cast<char>((k + 1) % 10);
    Patch(Image(), kTocSector * kRecord + 0x24, kMac);
    Patch(Image(), kTocSector * kRecord + 0x30, serial);
    ASSERT_EQ(Vornsim({"boot", device().string(), "--virtual-clock"}, &out), 0) << out;
    ASSERT_EQ(ReadFileBytes(device() / "fs/NAND/V8ALTO_1234567890.sys"), kMac) << "the system information file";

    PackOs(Bytes(200000, 2), "Q7nk_150401.bin");
    WriteFileBytes(dir_.path() / "eboot.nb0", Bytes(20000, 3));
    Pack({"eboot", (dir_.path() / "eboot.nb0").string(), "-o", (UpdateFolder() / "Q7boot_150401.nb0").string()});
    fs::create_directories(UpdateFolder() / "APP_DATA/apps");
    WriteFileBytes(UpdateFolder() / "APP_DATA/apps/MelTask.exe", "new product application");
    WriteFileBytes(UpdateFolder() / "APP_DATA/apps/data.bin", Bytes(70000, 4));
  }

  // The cut points of the update boot, listed by a run on a copy of the device.
  std::vector<CutPoint> CutPoints() {
    const fs::path copy = dir_.path() / "listing";
    fs::remove_all(copy);
    fs::copy(device(), copy, fs::copy_options::recursive);
    const fs::path list = dir_.path() / "cut-points";
    std::string err;
    EXPECT_EQ(RunProgram({BuiltProgram("vornshell"), "--device", copy.string(), "--virtual-clock", "--cut-points",
                          list.string()},
                         nullptr, &err),
              0)
        << err;
    std::vector<CutPoint> points;
    std::istringstream lines(ReadFileBytes(list));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      CutPoint p;
      f >> p.what >> p.number >> p.kind >> p.regions;
      points.push_back(p);
    }
    fs::remove_all(copy);
    return points;
  }
  // The number of the first flash request of `kind` while `region`'s write flag is set.
  unsigned long FirstRequest(const std::string& kind, const std::string& region, unsigned long after = 0) {
    for (auto& p : CutPoints())
      if (p.what == "nand" && p.number > after && p.kind == kind && p.regions.find(region) != std::string::npos)
        return p.number;
    ADD_FAILURE() << "no " << kind << " under " << region;
    return 0;
  }

  std::string Toc() {
    std::string out;
    EXPECT_EQ(Vornsim({"toc", device().string()}, &out), 0);
    return out;
  }
  std::string Sector(size_t sector) { return ReadFileBytes(Image()).substr(sector * kRecord, kRecord); }
  std::string LastJournalLine() {
    std::string j = ReadFileBytes(device() / "journal.log");
    j.pop_back();
    return j.substr(j.rfind('\n') + 1);
  }
};

TEST_F(PowerCutProgramTest, TheMacAddressSurvivesACutBetweenTheTocEraseAndItsWrite) {
  MakeDevice();
  const unsigned long erase = FirstRequest("erase_block", "toc");
  std::string out;
  ASSERT_EQ(Vornsim({"boot", device().string(), "--virtual-clock", "--power-cut-after", std::to_string(erase)}, &out),
            3)
      << out;
  EXPECT_EQ(
      LastJournalLine(), "nand power_cut 0x" + [&] {
        std::ostringstream s;
        s << std::hex << erase;
        return s.str();
      }() + " erase_block " + std::to_string(erase));
  EXPECT_NE(Toc().find("no TOC in sector 320: the sector is erased"), std::string::npos);

  ASSERT_EQ(Vornsim({"boot", device().string(), "--virtual-clock", "--assume-recovery"}, &out), 0) << out;
  const std::string toc = Toc();
  EXPECT_NE(toc.find("MAC address    00:1B:2C:A0:FE:07\n"), std::string::npos) << toc;
  EXPECT_NE(toc.find("(digits 1234567890)"), std::string::npos) << toc;
}

TEST_F(PowerCutProgramTest, SectorZeroOfTheFirstOsBlockSurvivesACutBetweenItsEraseAndItsWrite) {
  struct Case {
    const char* name;
    bool atTheWrite;  // cut at the program of sector 0 instead of at the erase
    bool torn;
  } cases[] = {
      {"after the erase", false, false},
      {"in the middle of the erase", false, true},
      {"in the middle of programming sector 0", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(device());
    MakeDevice();
    const std::string factory = Sector(kFirstOsSector);
    ASSERT_TRUE(factory == FactorySector());
    unsigned long cut = FirstRequest("erase_block", "nk");
    if (c.atTheWrite) cut = FirstRequest("write_sector", "nk", cut);
    std::vector<std::string> args = {"boot", device().string(), "--virtual-clock", "--power-cut-after",
                                     std::to_string(cut)};
    if (c.torn) args.push_back("--torn");
    std::string out;
    ASSERT_EQ(Vornsim(args, &out), 3) << out;
    EXPECT_FALSE(Sector(kFirstOsSector) == factory) << "the cut hit the sector";
    EXPECT_TRUE(fs::exists(device() / "fs/NAND/NKSector0.sav")) << "kept before the erase";

    ASSERT_EQ(Vornsim({"boot", device().string(), "--virtual-clock", "--assume-recovery"}, &out), 0) << out;
    EXPECT_TRUE(Sector(kFirstOsSector) == factory) << "data and SectorInfo as the factory left them";
    EXPECT_FALSE(fs::exists(device() / "fs/NAND/NKSector0.sav")) << "removed once the sector is back";
  }
}

TEST_F(PowerCutProgramTest, ACopyKeptForABlockThatWentBadNeverReachesTheNextGoodBlock) {
  MakeDevice(16);
  const size_t firstOfBlock7 = 7 * 64;
  const std::string block7 = Sector(firstOfBlock7);
  std::string out;
  ASSERT_EQ(Vornsim({"boot", device().string(), "--virtual-clock", "--power-cut-after",
                     std::to_string(FirstRequest("erase_block", "nk"))},
                    &out),
            3)
      << out;
  ASSERT_TRUE(fs::exists(device() / "fs/NAND/NKSector0.sav")) << "kept for block 6";

  // An update the device refuses (another product) leaves the copy alone.
  fs::remove_all(UpdateFolder());
  WriteFileBytes(dir_.path() / "raw", Bytes(200000, 5));
  fs::create_directories(UpdateFolder());
  Pack({"os", (dir_.path() / "raw").string(), "--start", "0x80020000", "--launch", "0x80021000", "--version", "150402",
        "--language", "ENG", "--product", "Q7XXX", "-o", (UpdateFolder() / "Q7nk_150402.bin").string()});
  // Exit code 6: the boot ended normally, the image was not applied.
  ASSERT_EQ(Vornsim({"boot", device().string(), "--virtual-clock", "--assume-recovery"}, &out), 6) << out;
  ASSERT_FALSE(fs::exists(UpdateFolder())) << "the refused image went with the folder";

  // Block 6 goes bad; the next good update starts at block 7.
  const std::string conf = ReadFileBytes(device() / "device.conf");
  WriteFileBytes(device() / "device.conf",
                 std::regex_replace(conf, std::regex("\nnand\\.bad_blocks =[^\n]*"), "\nnand.bad_blocks = 6"));
  PackOs(Bytes(200000, 6), "Q7nk_150501.bin");
  ASSERT_EQ(Vornsim({"boot", device().string(), "--virtual-clock", "--assume-recovery"}, &out), 0) << out;
  EXPECT_TRUE(Sector(firstOfBlock7) == block7) << "sector 0 of block 7, data and SectorInfo, bit for bit";
  EXPECT_FALSE(fs::exists(device() / "fs/NAND/NKSector0.sav")) << "the copy of block 6 is gone";
}

TEST_F(PowerCutProgramTest, ACutInTheBootLoaderWriteLeavesADeviceThatWouldNotStart) {
  MakeDevice();
  const unsigned long erase = FirstRequest("erase_block", "eboot");
  std::string out;
  ASSERT_EQ(Vornsim({"boot", device().string(), "--virtual-clock", "--power-cut-after", std::to_string(erase)}, &out),
            3)
      << out;
  ASSERT_EQ(Vornsim({"state", device().string()}, &out), 0);
  EXPECT_EQ(out,
            "OS update mode      set (0x5aa5c33c)\n"
            "interrupted writes  eboot\n"
            "boot chain          the device would not start: a power cut interrupted the boot loader write (blocks 0 "
            "to 4)\n");

  const size_t journalBefore = ReadFileBytes(device() / "journal.log").size();
  EXPECT_EQ(Vornsim({"boot", device().string(), "--virtual-clock"}, &out), 4);
  EXPECT_NE(out.find("=== the device would not start: a power cut interrupted the boot loader write (blocks 0 to 4) "
                     "===\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(ReadFileBytes(device() / "journal.log").size(), journalBefore) << "nothing was booted";

  EXPECT_EQ(Vornsim({"boot", device().string(), "--virtual-clock", "--assume-recovery"}, &out), 0) << out;
  ASSERT_EQ(Vornsim({"state", device().string()}, &out), 0);
  EXPECT_EQ(out, "OS update mode      clear\n"
                 "interrupted writes  none\n"
                 "boot chain          the device would start\n");
  EXPECT_FALSE(fs::exists(UpdateFolder())) << "the update is complete";
}

// The sweep over every cut point of the update, plain and torn: nothing is
// lost, every cut inside the boot loader and OS writes would leave a device
// that does not start, and each of those ends with the update complete once
// booted on.
TEST_F(PowerCutProgramTest, SweepOverEveryCutPointLosesNothing) {
  MakeDevice();
  const fs::path before = dir_.path() / "before.img";
  fs::copy_file(Image(), before);
  for (bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "torn" : "plain");
    const long stride = VORN_SWEEP_STRIDE;
    std::vector<std::string> args = {"sweep", device().string(), "--jobs", "2", "--stride", std::to_string(stride)};
    if (torn) args.insert(args.end(), {"--torn", "--assume-recovery"});
    std::string out;
    ASSERT_EQ(Vornsim(args, &out), 0) << out;
    EXPECT_NE(out.find("\nno cut point loses data\n"), std::string::npos) << out;
    std::smatch m;
    // phase, nand, fs, identical, different, would not start, hung or crashed
    auto row = [&](const std::string& phase) {
      std::regex re("\n" + phase + " +([0-9]+) +([0-9]+) +([0-9]+) +([0-9]+) +([0-9]+) +([0-9]+)\n");
      EXPECT_TRUE(std::regex_search(out, m, re)) << phase << "\n" << out;
      std::vector<long> v;
      for (size_t i = 1; i < m.size(); i++) v.push_back(std::stol(m[i]));
      return v;
    };
    auto total = row("total");
    ASSERT_EQ(total.size(), 6u);
    EXPECT_GT(total[0], 600 / stride) << "every flash request of the update boot";
    EXPECT_GT(total[1], 20 / stride) << "every change of the file system";
    EXPECT_EQ(total[3], 0) << "different";
    EXPECT_EQ(total[5], 0) << "hung or crashed";
    auto eboot = row("boot loader write");
    auto nk = row("OS image write");
    if (!torn) {
      EXPECT_GT(eboot[4], 500 / stride) << "the boot loader write: would not start";
      EXPECT_GT(nk[4], 100 / stride) << "the OS image write: would not start";
      EXPECT_NE(out.find("the " + std::to_string(total[4]) + " that would not start end " + std::to_string(total[4]) +
                         " identical, 0 different"),
                std::string::npos)
          << out;
    } else {
      EXPECT_EQ(total[2], total[0] + total[1]) << "with a recovery path, every cut point ends identical";
    }
  }
  EXPECT_TRUE(ReadFileBytes(Image()) == ReadFileBytes(before)) << "the swept device is only read";
}

// An application update alone ends its first boot without a restart: the
// sweep must not ask for the list of a further boot that never ran.
TEST_F(PowerCutProgramTest, SweepOfAnApplicationUpdateAloneRuns) {
  std::string out;
  ASSERT_EQ(Vornsim({"init", device().string(), "--blocks", "8"}, &out), 0) << out;
  const fs::path apps = UpdateFolder() / "APP_DATA/apps";
  fs::create_directories(apps);
  fs::copy_file(device() / "fs/NAND/APPS/MelTask.exe", apps / "MelTask.exe");
  WriteFileBytes(apps / "data.bin", std::string(3000, 'd'));
  ASSERT_EQ(Vornsim({"sweep", device().string(), "--jobs", "1"}, &out), 0) << out;
  EXPECT_NE(out.find("\nno cut point loses data\n"), std::string::npos) << out;
}

TEST_F(PowerCutProgramTest, SweepRefusesADeviceWithoutAnUpdateOrWithItsOwnPowerCut) {
  std::string out;
  ASSERT_EQ(Vornsim({"init", device().string(), "--blocks", "8"}, &out), 0);
  EXPECT_EQ(Vornsim({"sweep", device().string()}, &out), 1);
  EXPECT_NE(out.find("has no update in fs/flashdisk/Q7M3R-Update"), std::string::npos) << out;
  fs::create_directories(UpdateFolder());
  std::string conf = ReadFileBytes(device() / "device.conf");
  conf = std::regex_replace(conf, std::regex("\nnand.power_cut_after =[^\n]*"), "\nnand.power_cut_after = 5");
  WriteFileBytes(device() / "device.conf", conf);
  EXPECT_EQ(Vornsim({"sweep", device().string()}, &out), 1);
  EXPECT_NE(out.find("cuts the power itself"), std::string::npos) << out;
  EXPECT_EQ(Vornsim({"sweep", device().string(), "--stride", "0"}, &out), 2);
  EXPECT_EQ(Vornsim({"boot", device().string(), "--power-cut-after", "x"}, &out), 2);
  EXPECT_EQ(Vornsim({"boot", device().string(), "--power-cut-after", "1", "--fs-power-cut-after", "2"}, &out), 2);
}

}  // namespace
