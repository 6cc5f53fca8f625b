// A table of update folders, each checked by booting: vornsim check's
// verdict, vornpack info's exit code for the row's image file and vornsim
// boot's exit code must agree with what the device then did (the boot's
// record of each file, read from its --json document with python3's JSON
// parser). Where the outcome is the device's settled behaviour the row says
// it too; the rows whose outcome other parts of the system decide (a file the
// device cannot delete, an application copy that fails twice, a FIFO) hold
// the three tools to the device whatever it does (a boot that hangs on the
// FIFO is killed after a few seconds and counts as not applying it).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>

#include "device_folder.h"
#include "json_fields.h"
#include "test_support.h"
#include "vorn_build_settings.h"
#include "vornpack_format.h"

namespace {

namespace fs = std::filesystem;
using scenarios::ParseJson;
using testsupport::BuiltProgram;
using testsupport::RunProgram;
using testsupport::WriteFileBytes;

std::string Bytes(size_t size, uint32_t seed) { return testsupport::PseudoRandomBytes(size, seed * 2654435761u + 7); }

// An OS image of `length` bytes with the given product and start address.
std::string OsImage(size_t length, const std::string& product = EXPECTED_PRODUCT_CODE, uint32_t start = 0x80020000) {
  vornpack::OsImageOptions o;
  o.start = start;
  o.launch = start + 0x1000;
  o.trailer = {EXPECTED_COMPANY_TAG, product, "150401", "ENG"};
  return vornpack::MakeOsImage(Bytes(length, 1), o);
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

size_t Count(const std::map<std::string, std::string>& doc, const std::string& array) {
  auto it = doc.find(array);
  if (it == doc.end() || it->second.size() < 3 || it->second[0] != '[') return 0;
  return std::stoul(it->second.substr(1));
}

// The files a --json document names under `array`[i].file.
std::set<std::string> Files(const std::map<std::string, std::string>& doc, const std::string& array,
                            const std::string& onlyWhere = "") {
  std::set<std::string> files;
  for (size_t i = 0; i < Count(doc, array); ++i) {
    const std::string at = array + "[" + std::to_string(i) + "]";
    if (!onlyWhere.empty() && doc.at(at + "." + onlyWhere) != "false") continue;
    files.insert(doc.at(at + ".file"));
  }
  return files;
}

// The device folder's entries with regular files' bytes; a FIFO is named,
// never opened. The lock file that the commands make is left out.
std::map<std::string, std::string> Tree(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(folder, ec)) {
    const std::string rel = fs::relative(e.path(), folder).generic_string();
    if (rel == "vornsim.lock") continue;
    tree[rel] = e.is_directory() ? "<folder>" : e.is_regular_file() ? testsupport::ReadFileBytes(e.path()) : "<other>";
  }
  return tree;
}

struct Folder {
  fs::path path;
  void Put(const std::string& name, const std::string& bytes) const { WriteFileBytes(path / name, bytes); }
  void BootLoader(const std::string& bytes, bool withCrc, const std::string& name = "Q7boot_150401.nb0") const {
    Put(name, bytes);
    if (withCrc) Put(name + ".crc", vornpack::CrcSideFile(vornpack::BootLoaderCheckValue(bytes)));
  }
};

const std::string kBootLoader = Bytes(16384 + 4 * 131072, 2);

enum class Outcome { AllApplied, NotAllApplied, DeviceDecides };

// A boot that may hang (on a FIFO) is killed after this; any other has all
// the time it needs, also under an emulator or a sanitizer.
#if defined(VORN_SLOW_PROGRAMS)
constexpr const char* kHangSeconds = "30";
#else
constexpr const char* kHangSeconds = "4";
#endif
constexpr const char* kBootSeconds = "300";

struct Row {
  const char* name;
  uint32_t blocks;
  std::string conf;  // appended to device.conf
  std::function<void(const Folder&)> make;
  std::string infoFile;  // the row's image file for vornpack info, inside the folder
  Outcome outcome;
  std::string notApplied;  // a file the device does not apply, when known
  bool mayHang = false;
};

TEST(VornsimCheckTest, CheckInfoAndBootAgreeWithWhatTheDeviceDid) {
  const std::string good = OsImage(300000);
  std::string truncated = good;
  truncated.erase(truncated.size() - 30 - 5000, 5000);  // the last record cut short, the trailer kept
  const Row rows[] = {
      {"a good update", 64, "",
       [](const Folder& f) {
         f.Put("Q7nk_150401.bin", OsImage(300000));
         f.BootLoader(kBootLoader, true);
         f.Put("APP_DATA/apps/MelTask.exe", "the new product application");
       },
       "Q7boot_150401.nb0", Outcome::AllApplied, ""},
      {"a boot loader of 16384 bytes or less with a matching .crc", 64, "",
       [](const Folder& f) {
         f.Put("Q7nk_150401.bin", OsImage(300000));
         f.BootLoader(Bytes(16384, 3), true);
       },
       "Q7boot_150401.nb0", Outcome::NotAllApplied, "Q7boot_150401.nb0"},
      {"a 3-byte boot loader without .crc", 64, "",
       [](const Folder& f) {
         f.Put("Q7nk_150401.bin", OsImage(300000));
         f.BootLoader("abc", false);
       },
       "Q7boot_150401.nb0", Outcome::NotAllApplied, "Q7boot_150401.nb0"},
      {"a boot loader without its .crc", 64, "",
       [](const Folder& f) {
         f.Put("Q7nk_150401.bin", OsImage(300000));
         f.BootLoader(kBootLoader, false);
       },
       "Q7boot_150401.nb0", Outcome::NotAllApplied, "Q7boot_150401.nb0"},
      {"an OS image for another product", 64, "",
       [](const Folder& f) { f.Put("Q7nk_150401.bin", OsImage(300000, "Q9X")); }, "Q7nk_150401.bin",
       Outcome::NotAllApplied, "Q7nk_150401.bin"},
      {"an OS image too large for the chip", 16, "",
       [](const Folder& f) { f.Put("Q7nk_150401.bin", OsImage(0x1F800 + 10 * 0x20000 + 1)); }, "Q7nk_150401.bin",
       Outcome::NotAllApplied, "Q7nk_150401.bin"},
      {"an OS image whose start is not 0x80020000", 64, "",
       [](const Folder& f) { f.Put("Q7nk_150401.bin", OsImage(300000, EXPECTED_PRODUCT_CODE, 0x80030000)); },
       "Q7nk_150401.bin", Outcome::NotAllApplied, "Q7nk_150401.bin"},
      {"an OS image whose records are cut short", 64, "",
       [&truncated](const Folder& f) { f.Put("Q7nk_150401.bin", truncated); }, "Q7nk_150401.bin",
       Outcome::NotAllApplied, "Q7nk_150401.bin"},
      {"a file the device cannot delete beside two OS images", 64, "files.held = \\flashdisk\\Q7M3R-Update\\keep.txt\n",
       [](const Folder& f) {
         f.Put("Q7nk_150312.bin", OsImage(200000));
         f.Put("Q7nk_150401.bin", OsImage(300000));
         f.Put("keep.txt", "held open elsewhere");
       },
       "Q7nk_150401.bin", Outcome::DeviceDecides, "keep.txt"},
      {"an application copy that fails twice", 64, "",
       [](const Folder& f) {
         f.Put("APP_DATA/apps/MelTask.exe", "the new product application");
         f.Put("APP_DATA/apps/" + std::string(240, 'n') + ".dat", "a name the device cannot hold");
       },
       "", Outcome::DeviceDecides, ""},
      {"a FIFO where the OS image file is expected", 64, "",
       [](const Folder& f) { ASSERT_EQ(::mkfifo((f.path / "Q7nk_150401.bin").c_str(), 0644), 0); }, "Q7nk_150401.bin",
       Outcome::DeviceDecides, "", true},
      {"a folder where the OS image file is expected", 64, "",
       [](const Folder& f) { f.Put("Q7nk_150401.bin/inside.bin", OsImage(1000)); }, "Q7nk_150401.bin",
       Outcome::DeviceDecides, ""},
      {"a boot loader without an OS image", 64, "", [](const Folder& f) { f.BootLoader(kBootLoader, true); }, "",
       Outcome::DeviceDecides, ""},
      {"an empty APP_DATA/apps", 64, "", [](const Folder& f) { fs::create_directories(f.path / "APP_DATA/apps"); }, "",
       Outcome::AllApplied, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::TempDir dir;
    const fs::path dev = dir.path() / "dev";
    std::string out, err;
    ASSERT_EQ(
        RunProgram({BuiltProgram("vornsim"), "init", dev.string(), "--blocks", std::to_string(row.blocks)}, &out, &err),
        0)
        << err;
    if (!row.conf.empty()) {
      // The row's settings in place of the defaults of the same keys.
      std::string conf = testsupport::ReadFileBytes(dev / "device.conf");
      const std::string key = row.conf.substr(0, row.conf.find(" ="));
      const size_t at = conf.find("\n" + key + " =");
      ASSERT_NE(at, std::string::npos) << key;
      conf.replace(at + 1, conf.find('\n', at + 1) - at, row.conf);
      WriteFileBytes(dev / "device.conf", conf);
    }
    Folder folder{dev / "fs/flashdisk/Q7M3R-Update"};
    fs::create_directories(folder.path);
    row.make(folder);
    const auto before = Tree(dev);
    const bool infoFileIsAFile = !row.infoFile.empty() && fs::is_regular_file(folder.path / row.infoFile);

    const char* timeout = row.mayHang ? kHangSeconds : kBootSeconds;
    const int checkCode =
        RunProgram({BuiltProgram("vornsim"), "check", dev.string(), "--json", "--timeout", timeout}, &out, &err);
    const auto check = ParseJson(out);
    EXPECT_EQ(Tree(dev), before) << "the check changes nothing";
    int infoCode = -1;
    if (!row.infoFile.empty()) {
      infoCode = RunProgram(
          {BuiltProgram("vornpack"), "info", (folder.path / row.infoFile).string(), "--device", dev.string(), "--json"},
          &out, &err);
      if (infoFileIsAFile) {
        const auto info = ParseJson(out);
        EXPECT_EQ(info.at("exit_code"), std::to_string(infoCode));
      }
    }
    const int bootCode = RunProgram(
        {BuiltProgram("vornsim"), "boot", dev.string(), "--virtual-clock", "--json", "--timeout", timeout}, &out, &err);
    const auto boot = ParseJson(out);
    ASSERT_FALSE(boot.empty()) << err;
    EXPECT_EQ(boot.at("exit_code"), std::to_string(bootCode));
    EXPECT_EQ(check.at("exit_code"), std::to_string(checkCode));

    // What the device did: every file applied, the boots ended normally.
    const std::set<std::string> refused = Files(boot, "not_applied");
    const bool deviceAppliedAll = bootCode == 0;
    EXPECT_EQ(deviceAppliedAll, refused.empty() && boot.at("would_not_start") == "null") << out;
    EXPECT_TRUE(bootCode == 0 || bootCode == 6 || bootCode == 8) << bootCode;
    // check booted the same code on the same state: the same files, the same verdict.
    EXPECT_EQ(checkCode, deviceAppliedAll ? 0 : 1);
    EXPECT_EQ(check.at("verdict"), deviceAppliedAll ? Quoted("applies") : Quoted("fails"));
    EXPECT_EQ(Files(check, "files", "applied"), refused);
    // info says of the row's file what the device did with it.
    if (!row.infoFile.empty()) {
      const bool refusedFile = refused.count(Quoted(row.infoFile)) || !infoFileIsAFile;
      EXPECT_EQ(infoCode, refusedFile ? 1 : 0) << row.infoFile;
    }
    if (row.outcome == Outcome::AllApplied) {
      EXPECT_EQ(bootCode, 0) << out;
    } else if (row.outcome == Outcome::NotAllApplied) {
      EXPECT_EQ(bootCode, 6) << out;
    }
    if (!row.notApplied.empty()) {
      EXPECT_TRUE(refused.count(Quoted(row.notApplied))) << row.notApplied << "\n" << out;
    }
  }
}

TEST(VornsimCheckTest, NoUpdateFolderAndTheNewestKey) {
  testsupport::TempDir dir;
  const fs::path dev = dir.path() / "dev";
  std::string out, err;
  ASSERT_EQ(RunProgram({BuiltProgram("vornsim"), "init", dev.string(), "--blocks", "64"}, &out, &err), 0) << err;
  EXPECT_EQ(RunProgram({BuiltProgram("vornsim"), "check", dev.string()}, &out, &err), 0);
  EXPECT_NE(out.find("there is no update folder"), std::string::npos) << out;

  // The folder's name in another case is the same folder, and the greatest
  // key wins; the older image and a stray file are not applied, and say so.
  Folder folder{dev / "fs/flashdisk/q7m3r-update"};
  fs::create_directories(folder.path);
  folder.Put("Q7nk_150312.bin", OsImage(1000));
  folder.Put("q7NK_150401.BIN", OsImage(1000));
  folder.Put("notes.txt", "x");
  EXPECT_EQ(RunProgram({BuiltProgram("vornsim"), "check", dev.string()}, &out, &err), 1) << out;
  EXPECT_NE(out.find("  ok      q7NK_150401.BIN (1069 bytes): applied\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  FAIL    Q7nk_150312.bin (1069 bytes): NOT applied: not taken by the device; removed\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  FAIL    notes.txt (1 bytes): NOT applied: not taken by the device; removed\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  ok      the flash holds all 1 records (1000 bytes) at their addresses\n"), std::string::npos)
      << out;
}

}  // namespace
