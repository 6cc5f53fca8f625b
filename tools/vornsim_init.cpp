// vornsim init DIR [--blocks N] [--force]
#include <cstdio>
#include <string>

#include "device_config.h"
#include "device_root.h"
#include "host/number_text.h"
#include "program_cli.h"
#include "vornsim_commands.h"

namespace {

// Checks the arguments of the init command and then leaves the whole job to InitDevice. The disk
// is not touched until the complete command line has been accepted, so a usage error changes
// nothing.
const char kInitUsage[] = "Usage: vornsim init DIR [--blocks N] [--force]\n"
                          "\n"
                          "Makes a fresh device in DIR: device.conf with every setting at its default,\n"
                          "fs/flashdisk/, fs/NAND/APPS/MelTask.exe, fs/windows/Q7T5KFunctionTest.exe, the\n"
                          "five wave files in fs/windows/ and an erased nand.img. No SD card or USB stick\n"
                          "is inserted: make fs/SD, fs/USB or fs/SMD to mount one.\n"
                          "\n"
                          "  --blocks N  chip size in blocks of 64 sectors (decimal or 0x hex; default 1024)\n"
                          "  --force     replace the device already in DIR (its device.conf, fs/, nand.img,\n"
                          "              journal.log and trace.log; nothing else in DIR is touched), or make\n"
                          "              one in a folder that is not empty\n"
                          "\n"
                          "Exit code 0 when the device was made, 1 when it could not be (nothing is left\n"
                          "half made), 2 for a usage error.\n";

// The bound is the largest 32-bit number, which keeps a huge count from reaching the cast to
// uint32_t later; the chip's real limits are tested by the caller.
bool ParseCount(const std::string& text, uint64_t& value) { return host::ParseNumber(text, 0xFFFFFFFFu, value); }

}  // namespace

int VornsimInit(int argc, char** argv) {
  std::string dir;
  uint64_t blocks = 1024;
  bool force = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (cli::IsHelpOption(arg)) {
      std::fputs(kInitUsage, stdout);
      return cli::kOk;
    } else if (arg == "--force") {
      force = true;
    } else if (arg == "--blocks") {
      // The order of these tests matters: the index is checked before argv[i] is read, and the
      // number is compared only after it was parsed. The limits themselves are allowed values.
      if (++i >= argc || !ParseCount(argv[i], blocks) || blocks < device::kMinNandBlocks ||
          blocks > device::kMaxNandBlocks)
        return cli::UsageError("vornsim init", "--blocks needs a number from " +
                                                   std::to_string(device::kMinNandBlocks) + " to " +
                                                   std::to_string(device::kMaxNandBlocks));
    } else if (!arg.empty() && arg[0] == '-') {
      return cli::UsageError("vornsim init", "unknown option '" + arg + "'");
    } else if (dir.empty()) {
      // An empty argument also lands here and leaves dir empty, so it ends in the "no folder
      // given" error.
      dir = arg;
    } else {
      return cli::UsageError("vornsim init", "one folder only");
    }
  }
  if (dir.empty()) return cli::UsageError("vornsim init", "no folder given");
  std::string error;
  // blocks is the default 1024 or a number that passed the range test, so the cast loses nothing.
  // force is passed on untouched: InitDevice decides what it allows.
  if (!device::InitDevice(dir, static_cast<uint32_t>(blocks), force, error)) {
    std::fprintf(stderr, "vornsim init: %s\n", error.c_str());
    return cli::kFailure;
  }
  std::printf("vornsim init: made a device of %u blocks in %s\n", static_cast<unsigned>(blocks), dir.c_str());
  return 0;
}
