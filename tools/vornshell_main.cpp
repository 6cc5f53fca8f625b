// vornshell: one boot of the device program on a simulated device.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device_root.h"
#include "host/number_text.h"
#include "program_cli.h"
#include "vornshell.h"

namespace {

const char kUsage[] = "Usage: vornshell --device DIR [--trace] [--virtual-clock] [power cut options]\n"
                      "\n"
                      "Runs the boot sequence once on the simulated device in DIR (made by\n"
                      "'vornsim init DIR'); the environment variable VORN_DEVICE may name DIR instead.\n"
                      "\n"
                      "  --device DIR     the device root (device.conf, fs/, nand.img, journal.log, trace.log)\n"
                      "  --trace          also write the device's debug output to standard error\n"
                      "  --virtual-clock  use the virtual clock for this run whatever device.conf says\n"
                      "  -h, --help       show this text\n"
                      "  -V, --version    show the version\n"
                      "\n"
                      "Power cuts for this run only, in place of those of device.conf:\n"
                      "  --power-cut-after N     cut the power right after the N-th request to DSK1:\n"
                      "  --fs-power-cut-after N  cut the power right after the N-th change of the file\n"
                      "                          system (a write, a creation, a rename, a deletion, an\n"
                      "                          attribute change)\n"
                      "  --torn                  the request at which the power is cut is left half done\n"
                      "  --cut-points FILE       list every point at which this run could be cut in FILE\n"
                      "\n"
                      "Exit codes: 0 after a normal end or a restart request (the journal then ends\n"
                      "with 'power reboot' and 'exit 0'); 2 for a usage error or a device that\n"
                      "cannot be loaded, with the reason (the device is left as it was); 3 when the\n"
                      "power is cut.\n";

// Gives the message the program's name and returns the exit code, so main can report and leave in
// one statement.
int UsageError(const std::string& message) { return cli::UsageError("vornshell", message); }

// A count of at least 1, in decimal.
bool ParseCount(const char* text, uint64_t max, uint64_t& value) {
  // A null text stands for an option given as the last argument and is tested before parsing. Zero
  // is refused because requests and changes are counted from 1.
  return text && host::ParseNumber(text, max, value, host::NumberForms::DecimalOnly) && value >= 1;
}

}  // namespace

int main(int rawArgc, char** rawArgv) {
  cli::Arguments arguments(rawArgc, rawArgv);  // --opt=value as --opt value
  int argc = arguments.argc();
  char** argv = arguments.argv();
  std::string deviceDir;
  device::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (cli::IsHelpOption(arg)) {
      std::fputs(kUsage, stdout);
      return cli::kOk;
    } else if (cli::IsVersionOption(arg)) {
      return cli::PrintVersion("vornshell");
    } else if (arg == "--device") {
      if (++i >= argc) return UsageError("--device needs a folder");
      deviceDir = argv[i];
    } else if (arg.rfind("--device=", 0) == 0) {
      deviceDir = arg.substr(9);
    } else if (arg == "--trace") {
      options.traceToStderr = true;
    } else if (arg == "--virtual-clock") {
      options.virtualClock = true;
    } else if (arg == "--power-cut-after" || arg == "--fs-power-cut-after") {
      uint64_t n = 0;
      const bool nand = arg == "--power-cut-after";
      if (!ParseCount(++i < argc ? argv[i] : nullptr, nand ? UINT32_MAX : UINT64_MAX, n))
        return UsageError(arg + " needs a number of at least 1");
      if (nand)
        options.nandPowerCutAfter = static_cast<uint32_t>(n);
      else
        options.fsPowerCutAfterChanges = n;
    } else if (arg == "--torn") {
      options.powerCutTear = true;
    } else if (arg == "--cut-points") {
      if (++i >= argc) return UsageError("--cut-points needs a file");
      options.cutPointsFile = argv[i];
    } else {
      return UsageError("unknown argument '" + arg + "'");
    }
  }
  if (deviceDir.empty()) {
    const char* env = std::getenv("VORN_DEVICE");
    if (env && *env) deviceDir = env;
  }
  if (deviceDir.empty()) return UsageError("no device: give --device DIR or set VORN_DEVICE");

  std::string error;
  if (!device::OpenDevice(deviceDir, options, error)) {
    std::fprintf(stderr, "vornshell: %s\n", error.c_str());
    return 2;
  }
  static WCHAR commandLine[1] = {0};
  int code = WinMain(nullptr, nullptr, commandLine, 1);
  device::CloseDevice(code);
  return code;
}
