// vornshell: one boot of the device program on a simulated device.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "device_root.h"
#include "vornshell.h"

namespace {

const char kUsage[] = "usage: vornshell --device DIR [--trace] [--virtual-clock]\n"
                      "\n"
                      "Runs the boot sequence once on the simulated device in DIR (made by\n"
                      "'vornsim init DIR'); the environment variable VORN_DEVICE may name DIR instead.\n"
                      "\n"
                      "  --device DIR     the device root (device.conf, fs/, nand.img, journal.log, trace.log)\n"
                      "  --trace          also write the device's debug output to standard error\n"
                      "  --virtual-clock  use the virtual clock for this run whatever device.conf says\n"
                      "  --help           show this text\n"
                      "\n"
                      "Exit codes: 0 after a normal end or a restart request (the journal then ends\n"
                      "with 'power reboot' and 'exit 0'); 1 for a usage error; 2 for a device that\n"
                      "cannot be loaded, with the reason (the device is left as it was); 3 when the\n"
                      "device's settings cut the power.\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "vornshell: %s\n%s", message.c_str(), kUsage);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string deviceDir;
  device::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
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
