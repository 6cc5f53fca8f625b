// vornsim check against a table of update folders: each verdict, then the
// boot that shows it was right (vornsim boot's summary and journal).
#include <gtest/gtest.h>

#include <functional>

#include "device_folder.h"
#include "test_support.h"
#include "vorn_build_settings.h"
#include "vornpack_format.h"

namespace {

using namespace testsupport::scenario;

std::string Bytes(size_t size, uint32_t seed) { return testsupport::PseudoRandomBytes(size, seed * 2654435761u + 7); }

// An OS image of `length` bytes with the given product in its trailer.
std::string OsImage(size_t length, const std::string& product = EXPECTED_PRODUCT_CODE) {
  vornpack::OsImageOptions o;
  o.launch = 0x80021000;
  o.trailer = {EXPECTED_COMPANY_TAG, product, "150401", "ENG"};
  return vornpack::MakeOsImage(Bytes(length, 1), o);
}

const std::string kBootLoader = Bytes(16384 + 4 * 131072, 2);

struct Folder {
  fs::path path;
  void Put(const std::string& name, const std::string& bytes) const { WriteFileBytes(path / name, bytes); }
  void BootLoader(bool withCrc) const {
    Put("Q7boot_150401.nb0", kBootLoader);
    if (withCrc) Put("Q7boot_150401.nb0.crc", vornpack::CrcSideFile(vornpack::BootLoaderCheckValue(kBootLoader)));
  }
};

struct Case {
  const char* name;
  uint32_t blocks;
  std::function<void(const Folder&)> make;
  int checkCode;
  std::vector<std::string> verdict;      // lines of vornsim check's output
  std::vector<std::string> bootSummary;  // lines of vornsim boot's summary that confirm it
};

TEST(VornsimCheckTest, EachVerdictIsWhatTheBootThenDoes) {
  const Case cases[] = {
      {"a good update",
       64,
       [](const Folder& f) {
         f.Put("Q7nk_150401.bin", OsImage(300000));
         f.BootLoader(true);
         f.Put("APP_DATA/apps/MelTask.exe", "the new product application");
       },
       0,
       {"  take    Q7nk_150401.bin: the OS image (key 150401)\n",
        "  ok      the OS image fits: 3 blocks needed from block 6 on, 58 good blocks there (chip of 64 blocks)\n",
        "  ok      boot loader CRC file matches; blocks 0 to 4 are written\n",
        "  take    \\NAND\\apps is replaced by APP_DATA\\apps (1 file, 27 bytes)\n",
        "the next boot applies the update\n"},
       {"  boot loader written: \\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0 (5 blocks)\n",
        "  OS image written: \\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin, version 150401 ENG, 3 blocks from block 6, 0 "
        "bad "
        "blocks skipped\n",
        "  application folders replaced: apps\n", "boot 2: ended\n", "  program started: \\NAND\\APPS\\MelTask.exe\n"}},
      {"an OS image for another product",
       64,
       [](const Folder& f) { f.Put("Q7nk_150401.bin", OsImage(300000, "Q9X")); },
       1,
       {"  FAIL    the OS image is refused: the trailer's product is \"Q9X\", the device expects "
        "\"" EXPECTED_PRODUCT_CODE "\"; nothing is written and the file is removed\n"},
       {"boot 1: ended\n",
        "  OS image NOT written: \\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin: OSUPDATE: CheckImageSignature Product "
        "Signature is not match. exp:" EXPECTED_PRODUCT_CODE " real:Q9X\n",
        "  cues: update_start.wav, firmware.wav, updatefail.wav\n",
        "  removed with the update folder, NOT applied: Q7nk_150401.bin\n"}},
      {"an OS image too large for the chip",
       16,
       [](const Folder& f) { f.Put("Q7nk_150401.bin", OsImage(0x1F800 + 10 * 0x20000 + 1)); },
       1,
       {"  FAIL    the OS image does not fit the chip: 12 blocks needed from block 6 on, 10 good blocks there (chip of "
        "16 blocks); the write fails part-way and leaves the OS region broken\n"},
       {"boot 1: ended\n",
        "  OS image NOT written: \\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin: [VornShell]FMD DeviceIoControl "
        "IOCTL_FMD_GET_BLOCK_STATUS fail\n"}},
      {"a boot loader without its CRC file",
       64,
       [](const Folder& f) {
         f.Put("Q7nk_150401.bin", OsImage(300000));
         f.BootLoader(false);
       },
       1,
       {"  FAIL    the boot loader is not written: there is no .crc side file (the file is removed with the folder)\n"},
       {"  boot loader NOT written: \\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0: CheckCRCFile: CreateFile "
        "\\flashdisk\\Q7M3R-Update\\Q7boot_150401.nb0.crc fail\n",
        "  OS image written: ", "  removed with the update folder, NOT applied: Q7boot_150401.nb0\n"}},
      {"a boot loader without an OS image",
       64,
       [](const Folder& f) { f.BootLoader(true); },
       1,
       {"  FAIL    Q7boot_150401.nb0: a boot loader without an OS image is not looked at; it is removed with the "
        "folder\n"},
       {"boot 1: ended\n  cues: none\n  program started: \\NAND\\APPS\\MelTask.exe\n"
        "  removed with the update folder, NOT applied: Q7boot_150401.nb0, Q7boot_150401.nb0.crc\n"}},
      {"an empty APP_DATA/apps",
       64,
       [](const Folder& f) { fs::create_directories(f.path / "APP_DATA/apps"); },
       1,
       {"  FAIL    \\NAND\\apps is replaced by APP_DATA\\apps (0 files, 0 bytes), which holds no MelTask.exe: the "
        "product application \\NAND\\APPS\\MelTask.exe is gone after the update and is not started\n"},
       {"boot 1: ended\n  application folders replaced: apps\n  cues: update_start.wav, success.wav\n  program "
        "started: none\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path dev = dir.path() / "dev";
    std::string out, err;
    ASSERT_EQ(
        RunProgram({BuiltProgram("vornsim"), "init", dev.string(), "--blocks", std::to_string(c.blocks)}, &out, &err),
        0)
        << err;
    Folder folder{dev / "fs/flashdisk/Q7M3R-Update"};
    fs::create_directories(folder.path);
    c.make(folder);
    auto before = testsupport::SnapshotTree(dev);

    EXPECT_EQ(RunProgram({BuiltProgram("vornsim"), "check", dev.string()}, &out, &err), c.checkCode) << out << err;
    for (auto& line : c.verdict) EXPECT_TRUE(Contains(out, line)) << line << "\n---\n" << out;
    EXPECT_EQ(testsupport::SnapshotTree(dev), before) << "the check changes nothing";

    EXPECT_EQ(RunProgram({BuiltProgram("vornsim"), "boot", dev.string(), "--virtual-clock", "--quiet"}, &out, &err), 0)
        << err;
    const std::string summary = out.substr(std::min(out.size(), out.find("\nSummary: ")));
    for (auto& line : c.bootSummary) EXPECT_TRUE(Contains(summary, line)) << line << "\n---\n" << out;
    EXPECT_FALSE(fs::exists(folder.path)) << "every boot removes the update folder";
  }
}

TEST(VornsimCheckTest, NoUpdateFolderAndTheNewestKey) {
  testsupport::TempDir dir;
  const fs::path dev = dir.path() / "dev";
  std::string out, err;
  ASSERT_EQ(RunProgram({BuiltProgram("vornsim"), "init", dev.string(), "--blocks", "64"}, &out, &err), 0) << err;
  EXPECT_EQ(RunProgram({BuiltProgram("vornsim"), "check", dev.string()}, &out, &err), 0);
  EXPECT_TRUE(Contains(out, "there is no update folder")) << out;

  // The folder's name in another case is the same folder, and the greatest key wins.
  Folder folder{dev / "fs/flashdisk/q7m3r-update"};
  fs::create_directories(folder.path);
  folder.Put("Q7nk_150312.bin", OsImage(1000));
  folder.Put("q7NK_150401.BIN", OsImage(1000));
  folder.Put("notes.txt", "x");
  EXPECT_EQ(RunProgram({BuiltProgram("vornsim"), "check", dev.string()}, &out, &err), 0) << out;
  EXPECT_TRUE(
      Contains(out, "  ignore  Q7nk_150312.bin: an older key than the one taken; removed with the update folder\n"))
      << out;
  EXPECT_TRUE(Contains(out, "  take    q7NK_150401.BIN: the OS image (key 150401)\n")) << out;
  EXPECT_TRUE(Contains(out, "  ignore  notes.txt: not an update file; removed with the update folder\n")) << out;
}

}  // namespace
