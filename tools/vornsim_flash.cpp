// vornsim toc DIR and vornsim map DIR: what nand.img of a device holds.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>
#include <string>

#include "device_config.h"
#include "device_root.h"
#include "device_state.h"
#include "flash_view.h"
#include "nand_chip.h"
#include "pictures.h"
#include "program_cli.h"
#include "json_writer.h"
#include "vornsim_commands.h"

namespace {

// Shows what a device folder's flash and hardware state hold, without changing them. The toc and
// map commands go through Run, which parses the arguments, opens an ImageView and calls the body
// it was given with the view and the block count. The state command goes through CheckBootChain
// instead, the same call the check and sweep commands make on their copies. ImageView accepts an
// image only when its size fits device.conf, and the code behind it relies on that when it turns
// block numbers into offsets.
const char kTocUsage[] = "Usage: vornsim toc DIR\n"
                         "\n"
                         "Decodes the TOC in sector 320 of DIR/nand.img and prints it: signature,\n"
                         "boot configuration with MAC address and serial number, and each image\n"
                         "descriptor. Prints \"no TOC\" and the reason for a sector that is erased or\n"
                         "that the shell would not accept. The image is only read.\n"
                         "\n"
                         "Exit code 0 (also for \"no TOC\"), 2 for a usage error or a device that\n"
                         "cannot be loaded.\n";

const char kStateUsage[] = "Usage: vornsim state DIR [--json]\n"
                           "\n"
                           "Shows what the simulated hardware of DIR keeps across power cuts and restarts\n"
                           "(DIR/device.state): the OS update mode of the power controller as\n"
                           "SET_OS_UPDATE_MODE last set it, the flash regions whose write a power cut\n"
                           "interrupted, and whether a real device would start from this flash (the\n"
                           "check 'vornsim boot' makes before each boot). Nothing is changed.\n"
                           "--json: one JSON document on standard output (see docs/reference.md).\n"
                           "\n"
                           "Exit code 0, 2 for a usage error or a device that cannot be loaded.\n";

const char kMapUsage[] = "Usage: vornsim map DIR [--svg FILE]\n"
                         "\n"
                         "Draws DIR/nand.img, one character per block, 64 blocks a row: boot loader,\n"
                         "TOC, the OS image as the TOC describes it, erased, bad and reserved blocks\n"
                         "(from device.conf and the factory marks), in colour on a terminal (not with\n"
                         "NO_COLOR set), followed by a legend. The image is only read.\n"
                         "\n"
                         "  --svg FILE  also draw the chip as an SVG picture in FILE: each block in its\n"
                         "              kind's colour, a legend with counts, the TOC's descriptors\n"
                         "\n"
                         "Exit code 0, 1 when FILE cannot be written, 2 for a usage error or a device\n"
                         "that cannot be loaded.\n";

// nand.img of the device in DIR, mapped read-only.
class ImageView {
 public:
  // base_ is set only after a successful mapping, so a view whose Open failed unmaps nothing.
  // Views are handed on by reference, since a copy would unmap the same memory a second time.
  ~ImageView() {
    if (base_) ::munmap(base_, size_);
  }
  // Call this once per view, as base_ is simply overwritten. The block count and the two lists
  // come from device.conf before the image is opened, so they can be filled even when the result
  // is false.
  bool Open(const std::string& dir, uint32_t& blocks, std::string& error) {
    device::DeviceConfig config;
    const std::string conf = dir + "/device.conf";
    if (!device::LoadDeviceConfig(conf, config, error)) return false;
    blocks = config.nandBlocks;
    bad = config.nandBadBlocks;
    reserved = config.nandReservedBlocks;
    const std::string image = dir + "/nand.img";
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error = "cannot open " + image + ": " + std::strerror(errno);
      return false;
    }
    // Zeroed so that the message below prints a defined size when fstat fails.
    struct stat st {};
    const uint64_t want = device::nand::ImageSize(blocks);
    // The size has to match exactly, neither shorter nor longer, because readers take the block
    // count as proof that a sector lies inside the mapping.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != want) {
      error = image + " is " + std::to_string(st.st_size) + " bytes, but nand.blocks = " + std::to_string(blocks) +
              " needs " + std::to_string(want) + " bytes";
      ::close(fd);
      return false;
    }
    if (want > SIZE_MAX) {  // a 32-bit process: the length would be cut and the mapping too short
      error = image + " (" + std::to_string(want) + " bytes) is too large to map in this process";
      ::close(fd);
      return false;
    }
    // The mapping outlives the descriptor, which can therefore be closed before the result is
    // examined.
    void* base = ::mmap(nullptr, static_cast<size_t>(want), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (base == MAP_FAILED) {
      error = "cannot map " + image + ": " + std::strerror(errno);
      return false;
    }
    base_ = static_cast<uint8_t*>(base);
    size_ = want;
    return true;
  }
  std::span<const uint8_t> Bytes() const { return {base_, size_}; }

  std::vector<uint32_t> bad, reserved;

 private:
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
};

// 0 to run, otherwise the exit code; `dir` receives the one argument, `svg`
// (when the command takes it) the file of --svg.
int ParseArgs(int argc, char** argv, const char* usage, std::string& dir, std::string* svg = nullptr) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const std::string program = std::string("vornsim ") + argv[0];
    if (cli::IsHelpOption(a)) {
      std::fputs(usage, stdout);
      // Minus one keeps "help was printed" apart from 0, which means go on; both callers turn it
      // into exit code 0.
      return -1;
    }
    if (svg && a == "--svg") {
      if (++i >= argc || !*argv[i]) return cli::UsageError(program, "--svg needs a file");
      *svg = argv[i];
      continue;
    }
    if (!a.empty() && a[0] == '-') return cli::UsageError(program, "unknown option '" + a + "'");
    if (!dir.empty()) return cli::UsageError(program, "one device folder only");
    dir = a;
  }
  if (dir.empty()) return cli::UsageError(std::string("vornsim ") + argv[0], "no device folder given");
  return 0;
}

// Global because the body functions take just the view and the block count. ParseArgs fills it
// before Run calls PrintMap; empty means no picture was asked for.
std::string g_svgFile;  // vornsim map --svg

int Run(int argc, char** argv, const char* usage, int (*body)(const ImageView&, uint32_t), bool takesSvg = false) {
  std::string dir;
  int parsed = ParseArgs(argc, argv, usage, dir, takesSvg ? &g_svgFile : nullptr);
  if (parsed != 0) return parsed < 0 ? 0 : parsed;
  ImageView view;
  uint32_t blocks = 0;
  std::string error;
  if (!view.Open(dir, blocks, error)) {
    std::fprintf(stderr, "vornsim %s: %s\n", argv[0], error.c_str());
    return 2;
  }
  return body(view, blocks);
}

int PrintToc(const ImageView& view, uint32_t blocks) {
  using device::nand::kSectorRecordSize;
  // The TOC's sector would lie beyond the image of such a chip, and subspan does not check that.
  // With the TOC in sector 320 and 64 sectors a block it is in block 5, so a chip of 5 blocks, 0
  // to 4, ends before it.
  if (blocks <= flashview::kTocBlock) {
    std::printf("no TOC: the chip has no block %u\n", flashview::kTocBlock);
    return 0;
  }
  std::string whyNot;
  auto record = view.Bytes().subspan(size_t{flashview::kTocSector} * kSectorRecordSize, kSectorRecordSize);
  auto toc = flashview::DecodeToc(record, whyNot);
  if (!toc) {
    std::printf("no TOC in sector %u: %s\n", flashview::kTocSector, whyNot.c_str());
    return 0;
  }
  std::fputs(flashview::FormatToc(*toc).c_str(), stdout);
  return 0;
}

// Labels are padded to 20 columns so the values line up. A mode of 0 reads as clear; a mode of 1
// prints "set (0x1)".
std::string StateText(const device::DeviceStateValues& state, const std::optional<std::string>& notStarting) {
  char mode[16];
  std::snprintf(mode, sizeof mode, "0x%x", static_cast<unsigned>(state.osUpdateMode));
  std::string regions;
  for (size_t r = 0; r < device::nand::kRegions; r++) {
    if (!state.interruptedWrites[r]) continue;
    if (!regions.empty()) regions += ", ";
    regions += device::nand::RegionName(static_cast<device::nand::Region>(r));
  }
  std::string text = "OS update mode      ";
  text += state.osUpdateMode ? std::string("set (") + mode + ")\n" : std::string("clear\n");
  text += "interrupted writes  " + (regions.empty() ? std::string("none") : regions) + "\n";
  text += "boot chain          " +
          (notStarting ? "the device would not start: " + *notStarting : std::string("the device would start")) + "\n";
  return text;
}

int PrintMap(const ImageView& view, uint32_t blocks) {
  auto kinds = flashview::ClassifyBlocks(view.Bytes(), blocks, view.bad, view.reserved);
  const char* term = std::getenv("TERM");
  // Colour needs a terminal, no NO_COLOR in the environment (an empty value counts as set) and a
  // TERM other than "dumb"; an unset TERM does not prevent it.
  const bool colour = ::isatty(STDOUT_FILENO) && !std::getenv("NO_COLOR") && !(term && std::strcmp(term, "dumb") == 0);
  std::printf("nand.img: %u blocks of 64 sectors\n", blocks);
  std::fputs(flashview::RenderMap(kinds, colour).c_str(), stdout);
  if (g_svgFile.empty()) return 0;
  // Stays empty when the chip ends before the TOC or the sector does not decode; ChipSvg is called
  // either way.
  std::optional<flashview::Toc> toc;
  if (blocks > flashview::kTocBlock) {
    std::string whyNot;
    using device::nand::kSectorRecordSize;
    toc = flashview::DecodeToc(
        view.Bytes().subspan(size_t{flashview::kTocSector} * kSectorRecordSize, kSectorRecordSize), whyNot);
  }
  std::ofstream out(g_svgFile, std::ios::binary | std::ios::trunc);
  out << pictures::ChipSvg(kinds, toc);
  // Closing flushes what is still buffered, so the test comes after it: a full disk may show only
  // here. A file that could not be opened is caught by the same test.
  out.close();
  if (!out) {
    std::fprintf(stderr, "vornsim map: cannot write %s\n", g_svgFile.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int VornsimToc(int argc, char** argv) { return Run(argc, argv, kTocUsage, PrintToc); }

int VornsimMap(int argc, char** argv) { return Run(argc, argv, kMapUsage, PrintMap, true); }

// False means the device could not be read. A device that was read but would not start gives true,
// with the reason in notStarting. The state is loaded first because the interrupted writes are an
// input of the chain check.
bool CheckBootChain(const std::string& dir, BootChainReport& report, std::string& error) {
  ImageView view;
  uint32_t blocks = 0;
  if (!view.Open(dir, blocks, error)) return false;
  if (!device::LoadDeviceState(std::filesystem::path(dir) / device::kDeviceStateFile, report.state, error))
    return false;
  report.notStarting = flashview::BootChainBreak(view.Bytes(), blocks, report.state.interruptedWrites);
  return true;
}

int VornsimState(int argc, char** argv) {
  std::string dir;
  bool asJson = false;
  std::vector<char*> args;
  // --json is taken out first because ParseArgs would refuse it. argv[0] stays in the list, as
  // ParseArgs builds its messages from it.
  for (int i = 0; i < argc; i++) {
    if (i > 0 && std::strcmp(argv[i], "--json") == 0)
      asJson = true;
    else
      args.push_back(argv[i]);
  }
  int parsed = ParseArgs(static_cast<int>(args.size()), args.data(), kStateUsage, dir);
  if (parsed != 0) return parsed < 0 ? 0 : parsed;
  BootChainReport report;
  std::string error;
  if (!CheckBootChain(dir, report, error)) {
    std::fprintf(stderr, "vornsim state: %s\n", error.c_str());
    return 2;
  }
  if (asJson) {
    json::Writer out;
    out.BeginObject().Field("device", dir).Field("os_update_mode", report.state.osUpdateMode);
    out.Key("interrupted_writes").BeginObject();
    for (size_t r = 0; r < device::nand::kRegions; r++)
      out.Field(device::nand::RegionName(static_cast<device::nand::Region>(r)), report.state.interruptedWrites[r]);
    // The same fact twice for programs: a flag, and the reason as a string or null. A device that
    // would not start still ends with exit code 0, since the command has answered.
    out.EndObject().Field("would_start", !report.notStarting).Key("not_starting");
    if (report.notStarting)
      out.String(*report.notStarting);
    else
      out.Null();
    out.EndObject().Print();
    return 0;
  }
  std::fputs(StateText(report.state, report.notStarting).c_str(), stdout);
  return 0;
}
