// What every host program says the same way: exit codes, usage errors,
// --version, and the names of the statuses that the security calls return.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "status_names.h"  // StatusText, StatusName

namespace cli {

// Exit codes of every program. vornshell and vornsim add their own for a
// device that cannot be loaded (kUsage: the argument names no usable device)
// and a power cut (3, device::kPowerLossExitCode).
constexpr int kOk = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

// "PROGRAM: MESSAGE (try 'PROGRAM --help')" on standard error, one line;
// returns kUsage. `program` may hold a subcommand ("vornsim boot").
int UsageError(std::string_view program, std::string_view message);

// The project's version ("1.2.3").
const char* ProjectVersion();
// "PROGRAM VERSION" on standard output; returns kOk.
int PrintVersion(std::string_view program);

// True when `arg` asks for the version.
inline bool IsVersionOption(std::string_view arg) { return arg == "--version" || arg == "-V"; }
// True when `arg` asks for help.
inline bool IsHelpOption(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// The command line with every "--opt=value" as the two arguments "--opt"
// "value", so that each program takes both spellings; nothing after "--" is
// split. argc()/argv() stand in for main's (argv ends with a null pointer).
class Arguments {
 public:
  Arguments(int argc, char** argv);
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;
  int argc() const { return static_cast<int>(pointers_.size()) - 1; }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

// The CPUs this process may run on (its affinity mask, as taskset sets it),
// at least 1: the default of --jobs.
unsigned UsableCpus();

// Why the security service behind "SSP0:" cannot be reached through
// CE_DEVICE_SSP0, or empty when a connection to it succeeds:
// "cannot connect to PATH: is sspd running? (CE_DEVICE_SSP0)".
std::string ServiceProblem();

// The first line of `file` ("-": standard input) without its line end, for
// --password-file. An empty file is an empty password; only a read error
// fails. The read buffer is wiped before it is given back.
bool ReadPasswordFile(const std::string& file, std::string& password);

}  // namespace cli
