// vornsim: makes, boots and inspects simulated devices.
#include <cstdio>
#include <cstring>
#include <string>

#include "program_cli.h"
#include "vornsim_commands.h"

namespace {

// Finds the subcommand named by the first argument in a table and runs it, returning its exit code
// as the program's own. The general help and the version are handled here; an option after the
// command name is left to the subcommand.
const char kUsage[] = "Usage: vornsim COMMAND DIR [options]\n"
                      "\n"
                      "  init DIR [--blocks N] [--force]          make a fresh device in DIR\n"
                      "  boot DIR [--max-boots N] [--virtual-clock] [--quiet]\n"
                      "                                           boot it, again after every restart\n"
                      "  check DIR                                what the next boot will do with the\n"
                      "                                           update folder, without booting\n"
                      "  toc DIR                                  print the TOC kept in nand.img\n"
                      "  map DIR                                  one character per NAND block\n"
                      "  state DIR                                power controller and flash state, and\n"
                      "                                           whether the device would start\n"
                      "  sweep DIR [--stride N] [--jobs N] [--torn] cut the power at every point of\n"
                      "                                           the update boot and compare\n"
                      "\n"
                      "'vornsim COMMAND -h' (--help) tells more; -V (--version) shows the version.\n"
                      "An option's value may follow it (--opt value) or be joined (--opt=value).\n"
                      "Exit codes: 0 success, 1 failure, 2 usage error or a device whose device.conf\n"
                      "cannot be read (the message names the file, the line and the key); boot and\n"
                      "check add their own (see their --help).\n";

}  // namespace

int main(int rawArgc, char** rawArgv) {
  // argv below comes from this object, so it has to stay alive while the subcommand runs.
  cli::Arguments arguments(rawArgc, rawArgv);  // --opt=value as --opt value
  int argc = arguments.argc();
  char** argv = arguments.argv();
  if (argc < 2) return cli::UsageError("vornsim", "no command");
  std::string command = argv[1];
  // Tested on the first argument alone: "vornsim map -h" passes this by and shows the help of map.
  if (cli::IsHelpOption(command) || command == "help") {
    std::fputs(kUsage, stdout);
    return cli::kOk;
  }
  if (cli::IsVersionOption(command)) return cli::PrintVersion("vornsim");
  struct Command {
    const char* name;
    int (*run)(int, char**);
  };
  // A new command needs a row here, a declaration in vornsim_commands.h and a line in the usage
  // text; nothing else ties the three together.
  static const Command kCommands[] = {{"init", VornsimInit},  {"boot", VornsimBoot}, {"check", VornsimCheck},
                                      {"toc", VornsimToc},    {"map", VornsimMap},   {"state", VornsimState},
                                      {"sweep", VornsimSweep}};
  // Names have to match exactly. The subcommand gets the arguments from its own name on: "vornsim
  // toc dev" calls VornsimToc with argc 2 and argv {"toc", "dev"}.
  for (const Command& c : kCommands)
    if (command == c.name) return c.run(argc - 1, argv + 1);
  return cli::UsageError("vornsim", "unknown command '" + command + "'");
}
