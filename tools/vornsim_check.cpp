// vornsim check DIR: a preflight of the device's update folder without
// booting. Says which files the next boot takes and which it ignores,
// whether the OS image fits the chip and carries this build's company and
// product, whether the boot loader's CRC file matches, and what happens to
// each application folder; exit 1 when the boot would fail or lose
// something. Everything is only read.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device_config.h"
#include "nand_chip.h"
#include "program_cli.h"
#include "vorn_build_settings.h"
#include "vornpack_inspect.h"
#include "vornsim_commands.h"

namespace {

namespace fs = std::filesystem;

// The text names block 6 and the Q7M3R-Update folder literally, while the code counts from
// vornpack::kFirstNkBlock and looks the folder up by its own string. A change to either has to be
// made here too.
const char kCheckUsage[] = "Usage: vornsim check DIR\n"
                           "\n"
                           "Looks at the update folder of the device in DIR (fs/flashdisk/Q7M3R-Update)\n"
                           "without booting and says what the next boot will do with it: which OS image\n"
                           "and boot loader file it takes and which files it ignores (the whole folder is\n"
                           "removed at the end of every boot), whether the OS image is one the device\n"
                           "accepts (company and product of this build, BIN records, size) and fits the\n"
                           "chip (blocks needed against good blocks from block 6 on), whether the boot\n"
                           "loader's .crc file matches, and what happens to each application folder\n"
                           "under APP_DATA. Nothing is changed.\n"
                           "\n"
                           "Exit codes: 0 when the next boot applies everything in the folder, 1 when it\n"
                           "would fail or lose something (each such finding is marked FAIL), 2 for a\n"
                           "usage error or a device that cannot be loaded.\n";

// These names must stay in lower case: CheckAppData compares them with names that went through
// Lower. Folders listed here are reported as replaced; everything else in APP_DATA is reported as
// copied over what is there.
constexpr const char* kAppFolders[] = {"apps", "melhelp", "manual", "sound"};

// Only ASCII letters change, whatever the locale, so bytes outside A to Z, including those of
// UTF-8 names, must match exactly.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The entry of `folder` named `name` ignoring case, as the device's file system finds it.
std::optional<fs::path> FindEntry(const fs::path& folder, const std::string& name) {
  // With the error code, a folder that is missing or cannot be opened gives an end iterator: the
  // loop does not run and the answer is nullopt, the same as for a name that is not there.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec))
    if (Lower(e.path().filename().string()) == Lower(name)) return e.path();
  return std::nullopt;
}

// Entries in the order of the device's directory search (ordinal, ignoring case).
std::vector<fs::path> Entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
  // The host lists a directory in no particular order. Sorting gives the report a stable order and
  // also settles ties in Newest, which keeps the first of equal keys.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return Lower(a.filename().string()) < Lower(b.filename().string());
  });
  return out;
}

// Reads the whole file into `bytes` when it is a regular file of at most `limit` bytes. An empty
// file succeeds with empty `bytes`; a folder, a missing file or one that cannot be opened gives
// false.
bool ReadSmallFile(const fs::path& file, uint64_t limit, std::string& bytes) {
  std::error_code ec;
  // When the size query fails, file_size returns the largest possible value, which is over the
  // limit, so that case is refused here as well.
  if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) > limit) return false;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  bytes = s.str();
  return static_cast<bool>(in) || in.eof();
}

// Adds to `files` without resetting it, so the caller has to start it at 0. Subfolders are walked
// but count for nothing themselves: an empty tree gives 0 files and 0 bytes.
uint64_t TreeBytes(const fs::path& folder, size_t& files) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.is_regular_file(ec)) {
      total += e.file_size(ec);
      ++files;
    }
  return total;
}

// The device's pick among files of one kind: the greatest key, the first of equal ones.
const fs::path* Newest(const std::vector<fs::path>& files) {
  // The result points into `files`, so the vector must outlive it and must not change meanwhile.
  // An empty vector gives nullptr, which the caller reads as no file of that kind. With keys
  // 150312 and 150401 the second is picked.
  const fs::path* best = nullptr;
  for (auto& f : files)
    if (!best || vornpack::UpdateFileKey(best->filename().string()) < vornpack::UpdateFileKey(f.filename().string()))
      best = &f;
  return best;
}

// Prints each finding at once, so the order of the calls is the order of the output. Only Fail is
// counted, and that count decides the exit code of the command.
class Report {
 public:
  void Take(const std::string& text) { std::printf("  take    %s\n", text.c_str()); }
  void Ignore(const std::string& text) { std::printf("  ignore  %s\n", text.c_str()); }
  void Ok(const std::string& text) { std::printf("  ok      %s\n", text.c_str()); }
  void Note(const std::string& text) { std::printf("  note    %s\n", text.c_str()); }
  // Counting does not stop anything: a check that cannot go on after a failure has to return by
  // itself.
  void Fail(const std::string& text) {
    std::printf("  FAIL    %s\n", text.c_str());
    ++failures_;
  }
  int failures() const { return failures_; }

 private:
  int failures_ = 0;
};

// Good blocks for the writers, from the settings (the OS writer asks the
// driver's block status) and the factory marks in nand.img (the boot loader
// writer reads sector 0's bad mark).
struct ChipView {
  // Length of both vectors below, so a block number must be under it before it is used as an
  // index.
  uint32_t blocks = 0;
  std::vector<bool> statusBad;  // status 0x2 or 0x8
  std::vector<bool> markedBad;  // sector 0: bad mark 0x00, flags not 0xFC
};

// Combines two sources. The settings come first: bad blocks count against both writers, reserved
// ones only against the OS writer. The marks in nand.img are then added on top; they can set a
// block bad but never clear one. Block numbers in the settings index the vectors directly, so they
// must be below nandBlocks.
ChipView ViewChip(const fs::path& dir, const device::DeviceConfig& config) {
  namespace nand = device::nand;
  ChipView v;
  v.blocks = config.nandBlocks;
  v.statusBad.assign(v.blocks, false);
  v.markedBad.assign(v.blocks, false);
  for (uint32_t b : config.nandBadBlocks) v.statusBad[b] = v.markedBad[b] = true;
  for (uint32_t b : config.nandReservedBlocks) v.statusBad[b] = true;
  std::ifstream image(dir / "nand.img", std::ios::binary);
  if (!image) return v;  // made erased on first use, with the factory marks of the settings
  for (uint32_t b = 0; b < v.blocks; ++b) {
    unsigned char spare[nand::kSpareSize] = {};
    // Skips the data of the block's first sector to land on that sector's spare bytes. The product
    // is taken in 64 bits so that the offset of a late block does not wrap at 32 bits.
    image.seekg(static_cast<std::streamoff>(uint64_t{b} * nand::kBlockImageSize + nand::kSectorDataSize));
    // An image that ends early stops the scan, and the remaining blocks keep what the settings
    // said.
    if (!image.read(reinterpret_cast<char*>(spare), sizeof spare)) break;
    if (spare[nand::kSpareBadMarkOffset] == 0x00 && spare[4] != 0xFC) v.markedBad[b] = true;
  }
  return v;
}

// Goes from reading to inspection to the fit on the chip and returns at the first step that fails,
// because each step needs the result of the one before.
void CheckOsImage(const fs::path& file, const ChipView& chip, Report& report) {
  std::string bytes;
  // The limit is the image buffer plus 1 MiB, so a file slightly over the buffer is still read and
  // left to InspectOsImage to judge.
  if (!ReadSmallFile(file, uint64_t{vornpack::kImageBufferSize} + (1u << 20), bytes)) {
    report.Fail(file.filename().string() + ": cannot be read, or larger than the image buffer");
    return;
  }
  auto info = vornpack::InspectOsImage(bytes, EXPECTED_COMPANY_TAG, EXPECTED_PRODUCT_CODE);
  // Printed before the refusal is looked at, so an image for another product shows its own trailer
  // next to the reason it is refused.
  if (info.hasTrailer)
    report.Ok("trailer: company " + info.trailer.company + ", product " + info.trailer.product + ", version " +
              info.trailer.version + ", language " + info.trailer.language);
  if (!info.refusal.empty()) {
    report.Fail("the OS image is refused: " + info.refusal + "; nothing is written and the file is removed");
    return;
  }
  for (auto& w : info.warnings) report.Note(w);
  // The first block holds less than the later ones. The test's image of 0x1F800 + 10 * 0x20000 + 1
  // bytes needs 12 blocks: one for the first 0x1F800 bytes, ten full ones and one for the last
  // byte.
  const uint32_t needed = vornpack::NkBlocksNeeded(info.imageLength);
  uint32_t good = 0;
  // Each good block adds 1. A 64-block chip without bad or reserved blocks gives 58, for blocks 6
  // to 63. Only the number matters, not whether the blocks are adjacent, since the writer skips
  // bad ones.
  for (uint32_t b = vornpack::kFirstNkBlock; b < chip.blocks; ++b) good += !chip.statusBad[b];
  std::string fit = std::to_string(needed) + " blocks needed from block 6 on, " + std::to_string(good) +
                    " good blocks there (chip of " + std::to_string(chip.blocks) + " blocks)";
  // An exact fit passes: needing 10 blocks with 10 good ones is enough.
  if (needed > good)
    report.Fail("the OS image does not fit the chip: " + fit +
                "; the write fails part-way and leaves the OS region broken");
  else
    report.Ok("the OS image fits: " + fit);
}

void CheckBootLoader(const fs::path& file, const ChipView& chip, Report& report) {
  std::string bytes, side;
  if (!ReadSmallFile(file, uint64_t{vornpack::kImageBufferSize} + (1u << 20), bytes)) {
    report.Fail(file.filename().string() + ": cannot be read, or larger than the image buffer; not written");
    return;
  }
  // The side file's name is the full name plus .crc, as in Q7boot_150401.nb0.crc, and it must lie
  // in the same folder; its case does not matter.
  std::optional<fs::path> sidePath = FindEntry(file.parent_path(), file.filename().string() + ".crc");
  // A side file over 4096 bytes or one that cannot be read is handled like a missing one:
  // InspectBootLoader then gets nullopt. Otherwise it gets a view into `side`, which must stay
  // alive and unchanged during that call.
  bool haveSide = sidePath && ReadSmallFile(*sidePath, 4096, side);
  auto info = vornpack::InspectBootLoader(bytes, haveSide ? std::optional<std::string_view>(side) : std::nullopt);
  if (!info.refusal.empty()) {
    report.Fail("the boot loader is not written: " + info.refusal + " (the file is removed with the folder)");
    return;
  }
  for (auto& w : info.warnings) report.Note("boot loader: " + w);
  uint32_t good = 0;
  // Uses the factory marks, not the driver status, so a block that is merely reserved still counts
  // as good. One marked block among the four leaves 3 and fails the check. The second condition
  // keeps the index inside the vector on a very small chip.
  for (uint32_t b = 1; b <= 4 && b < chip.blocks; ++b) good += !chip.markedBad[b];
  if (good < 4)
    report.Fail("the boot loader needs 4 good blocks among blocks 1 to 4, the chip has " + std::to_string(good));
  else
    report.Ok("boot loader CRC file matches; blocks 0 to 4 are written");
}

void CheckAppData(const fs::path& appData, const fs::path& nand, Report& report) {
  // Without the target folder no part of the application update runs, so one failure stands for
  // all of APP_DATA.
  if (!fs::is_directory(nand)) {
    report.Fail("there is no \\NAND: the application update fails before it starts");
    return;
  }
  // First pass: the fixed folders, in the order of the array and not of the directory. Those
  // missing from APP_DATA are passed over without a line.
  for (const char* name : kAppFolders) {
    auto source = FindEntry(appData, name);
    if (!source) continue;
    size_t files = 0;
    uint64_t bytes = TreeBytes(*source, files);
    // Built once because the failure and the normal line both begin with it. One 27-byte file
    // gives "(1 file, 27 bytes)".
    std::string what = "\\NAND\\" + std::string(name) + " is replaced by APP_DATA\\" + source->filename().string() +
                       " (" + std::to_string(files) + " file" + (files == 1 ? "" : "s") + ", " + std::to_string(bytes) +
                       " bytes)";
    // Only this folder can cost the device its program, since replacing it removes the old
    // MelTask.exe. The file must lie directly in the folder; one in a subfolder is not found.
    if (std::string(name) == "apps") {
      // The product application is started from there after the update.
      if (!FindEntry(*source, "MelTask.exe")) {
        report.Fail(what + ", which holds no MelTask.exe: the product application \\NAND\\APPS\\MelTask.exe is gone "
                           "after the update and is not started");
        continue;
      }
      // Just a note: a leftover backup does not stop the update, so it leaves the exit code alone.
      if (FindEntry(nand, "apps_bk"))
        report.Note("\\NAND\\apps_bk is left from an earlier update: the new files are copied over \\NAND\\apps, and "
                    "the old backup is removed on success");
    }
    report.Take(what);
  }
  // Second pass: whatever the first did not cover, files and folders alike. Names from kAppFolders
  // are skipped here so that they are not reported twice.
  for (auto& entry : Entries(appData)) {
    std::string n = Lower(entry.filename().string());
    if (std::find(std::begin(kAppFolders), std::end(kAppFolders), n) != std::end(kAppFolders)) continue;
    report.Take("APP_DATA\\" + entry.filename().string() + " is copied to \\NAND\\" + entry.filename().string() +
                (fs::is_directory(entry) ? " over what is there (not emptied first)" : ""));
  }
}

}  // namespace

// Bad arguments or a device that cannot be loaded end the command before any finding is made.
// After that it lists the update folder twice: once to pick the files the boot takes, once to
// report on each entry knowing those picks.
int VornsimCheck(int argc, char** argv) {
  const char* const kProgram = "vornsim check";
  std::string dirText;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (cli::IsHelpOption(arg)) {
      std::fputs(kCheckUsage, stdout);
      return cli::kOk;
    }
    // Anything starting with a dash counts as an option, so a device folder with such a name has
    // to be given as ./-name.
    if (!arg.empty() && arg[0] == '-') return cli::UsageError(kProgram, "unknown option '" + arg + "'");
    if (!dirText.empty()) return cli::UsageError(kProgram, "one device folder only");
    dirText = arg;
  }
  // An empty argument leaves dirText empty and ends up here too.
  if (dirText.empty()) return cli::UsageError(kProgram, "no device folder given");
  const fs::path dir = dirText;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    std::fprintf(stderr, "vornsim check: %s: no such device folder\n", dirText.c_str());
    return cli::kUsage;
  }
  device::DeviceConfig config;
  std::string error;
  if (!device::LoadDeviceConfig(dir / "device.conf", config, error)) {
    std::fprintf(stderr, "vornsim check: %s\n", error.c_str());
    return cli::kUsage;
  }

  Report report;
  const fs::path fsRoot = dir / "fs";
  // Both levels are looked up without regard to case. A missing flashdisk folder leads to the same
  // answer as a missing update folder.
  auto flashdisk = FindEntry(fsRoot, "flashdisk");
  auto folder = flashdisk ? FindEntry(*flashdisk, "Q7M3R-Update") : std::nullopt;
  std::printf("%s: update folder \\flashdisk\\Q7M3R-Update\n", dirText.c_str());
  if (!folder || !fs::is_directory(*folder)) {
    report.Ok("there is no update folder: the next boot updates nothing and starts the product application");
    return cli::kOk;
  }
  auto delay = config.mountDelayMs.find("flashdisk");
  // The bound is inclusive: a mount at 2900 ms is too late, one at 2899 ms is not. The check
  // carries on, so the other findings still appear, but the exit code is already settled as 1.
  if (delay != config.mountDelayMs.end() && delay->second >= 2900)
    report.Fail("the flash disk mounts after " + std::to_string(delay->second) +
                " ms, after the OS update probe has given up (2900 ms): no OS image is seen");

  const ChipView chip = ViewChip(dir, config);
  std::vector<fs::path> osImages, bootLoaders;
  std::optional<fs::path> appData;
  // The picks must be known before any line is printed: whether a boot loader is taken depends on
  // an OS image that may sort after it, and a file is only outdated relative to the winner.
  for (auto& entry : Entries(*folder)) {
    const std::string name = entry.filename().string();
    if (vornpack::IsOsImageName(name))
      osImages.push_back(entry);
    else if (vornpack::IsBootLoaderName(name))
      bootLoaders.push_back(entry);
    else if (Lower(name) == "app_data")
      appData = entry;
  }
  // Both pointers refer to elements of the vectors above, which must not be changed from here on.
  const fs::path* os = Newest(osImages);
  const fs::path* eboot = Newest(bootLoaders);
  // Either setting alone is enough to rule the boot loader out.
  const bool ebootAllowed = !config.nandEbootUpdateFails && config.nandEbootUpdate != 0;
  // Lists the same folder again, so the paths are spelled as in the first pass and can be compared
  // directly with the picks.
  for (auto& entry : Entries(*folder)) {
    const std::string name = entry.filename().string();
    if (os && entry == *os) {
      report.Take(name + ": the OS image (key " + vornpack::UpdateFileKey(name) + ")");
      CheckOsImage(entry, chip, report);
    } else if (eboot && entry == *eboot) {
      // The missing OS image is tested first because the boot then never looks at the boot loader,
      // whatever the driver allows or the CRC file says.
      if (!os)
        report.Fail(name + ": a boot loader without an OS image is not looked at; it is removed with the folder");
      else if (!ebootAllowed)
        report.Fail(name + ": the flash driver allows no boot loader update (nand.eboot_update); it is removed with "
                           "the folder");
      else {
        report.Take(name + ": the boot loader (key " + vornpack::UpdateFileKey(name) + ")");
        CheckBootLoader(entry, chip, report);
      }
    } else if (appData && entry == *appData) {
      if (!fs::is_directory(entry)) {
        report.Ignore(name + " is not a folder; removed with the update folder");
        continue;
      }
      report.Take(name + ": application data");
      CheckAppData(entry, fsRoot / "NAND", report);
    } else if (vornpack::IsOsImageName(name) || vornpack::IsBootLoaderName(name)) {
      // The picked files were caught by the branches above, so only those passed over arrive here.
      // They do not count as failures.
      report.Ignore(name + ": an older key than the one taken; removed with the update folder");
    } else if (eboot && Lower(name) == Lower(eboot->filename().string() + ".crc")) {
      // The side file of the boot loader, read with it.
    } else {
      report.Ignore(name + ": not an update file; removed with the update folder");
    }
  }
  if (!os && !appData) report.Note("nothing in the folder is applied");
  if (report.failures() > 0) {
    std::printf("the next boot would fail or lose something (%d finding%s marked FAIL)\n", report.failures(),
                report.failures() == 1 ? "" : "s");
    return cli::kFailure;
  }
  std::printf("the next boot applies the update\n");
  return cli::kOk;
}
