// vornshell: one boot of the device program on a simulated device.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device_root.h"
#include "program_cli.h"
#include "vornshell.h"

namespace {

const char kUsage[] = "Usage: vornshell --device DIR [--trace] [--virtual-clock]\n"
                      "\n"
                      "Runs the boot sequence once on the simulated device in DIR (made by\n"
                      "'vornsim init DIR'); the environment variable VORN_DEVICE may name DIR instead.\n"
                      "\n"
                      "  --device DIR     the device root (device.conf, fs/, nand.img, journal.log, trace.log)\n"
                      "  --trace          also write the device's debug output to standard error\n"
                      "  --virtual-clock  use the virtual clock for this run whatever device.conf says\n"
                      "  --help           show this text\n"
                      "  --version        show the version\n"
                      "\n"
                      "Exit codes: 0 after a normal end or a restart request (the journal then ends\n"
                      "with 'power reboot' and 'exit 0'); 2 for a usage error or a device that\n"
                      "cannot be loaded, with the reason (the device is left as it was); 3 when the\n"
                      "device's settings cut the power.\n";

int UsageError(const std::string& message) { return cli::UsageError("vornshell", message); }

}  // namespace

int main(int argc, char** argv) {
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
