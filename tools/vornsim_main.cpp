// vornsim: makes, boots and inspects simulated devices.
#include <cstdio>
#include <cstring>
#include <string>

#include "vornsim_commands.h"

namespace {

const char kUsage[] = "usage: vornsim COMMAND DIR [options]\n"
                      "\n"
                      "  init DIR [--blocks N] [--force]          make a fresh device in DIR\n"
                      "  boot DIR [--max-boots N] [--virtual-clock] boot it, again after every restart\n"
                      "  toc DIR                                  print the TOC kept in nand.img\n"
                      "  map DIR                                  one character per NAND block\n"
                      "  state DIR                                power controller and flash state, and\n"
                      "                                           whether the device would start\n"
                      "  sweep DIR [--stride N] [--jobs N] [--torn] cut the power at every point of\n"
                      "                                           the update boot and compare\n"
                      "\n"
                      "'vornsim COMMAND --help' tells more. Exit code 1 for a usage error, 2 for a\n"
                      "device whose device.conf cannot be read (the message names the file, the line\n"
                      "and the key).\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 1;
  }
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  struct Command {
    const char* name;
    int (*run)(int, char**);
  };
  static const Command kCommands[] = {{"init", VornsimInit}, {"boot", VornsimBoot},   {"toc", VornsimToc},
                                      {"map", VornsimMap},   {"state", VornsimState}, {"sweep", VornsimSweep}};
  for (const Command& c : kCommands)
    if (command == c.name) return c.run(argc - 1, argv + 1);
  std::fprintf(stderr, "vornsim: unknown command '%s'\n%s", command.c_str(), kUsage);
  return 1;
}
