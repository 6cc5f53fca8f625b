#include "program_cli.h"

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "vorn_build_settings.h"  // VORN_VERSION

namespace cli {

int UsageError(std::string_view program, std::string_view message) {
  // A string_view need not end in a zero byte, so each one is printed with an explicit length.
  std::fprintf(stderr, "%.*s: %.*s (try '%.*s --help')\n", static_cast<int>(program.size()), program.data(),
               static_cast<int>(message.size()), message.data(), static_cast<int>(program.size()), program.data());
  return kUsage;
}

const char* ProjectVersion() { return VORN_VERSION; }

int PrintVersion(std::string_view program) {
  // Cuts a subcommand off: "vornsim boot" prints as "vornsim". Without a space, find gives npos
  // and substr keeps the whole name.
  std::string name(program.substr(0, program.find(' ')));
  std::printf("%s %s\n", name.c_str(), ProjectVersion());
  return kOk;
}

std::string ServiceProblem() {
  const char* path = std::getenv("CE_DEVICE_SSP0");
  if (!path || !*path) return "CE_DEVICE_SSP0 is not set: point it (or --socket) at sspd's socket";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, since the copy below also needs room for the
  // terminating zero.
  if (std::strlen(path) >= sizeof address.sun_path)
    return std::string("cannot connect to ") + path + ": the path is too long for a socket (CE_DEVICE_SSP0)";
  std::strcpy(address.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  // Connecting is the whole test: nothing is sent, and the socket is closed whatever the outcome.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  if (connected) return {};
  return std::string("cannot connect to ") + path + ": is sspd running? (CE_DEVICE_SSP0)";
}

bool ReadPasswordFile(const std::string& file, std::string& password) {
  FILE* in = file == "-" ? stdin : std::fopen(file.c_str(), "r");
  if (!in) return false;
  // Zeroed first, so that an empty file, where fgets stores nothing, still leaves a valid empty
  // string. One call stores at most 1023 characters.
  char line[1024] = {};
  // fgets returns null both at the end of the file and on an error; ferror tells them apart, so an
  // empty file still succeeds.
  bool ok = std::fgets(line, sizeof line, in) != nullptr || !std::ferror(in);
  // Standard input was not opened here and is left open.
  if (in != stdin) std::fclose(in);
  // The copy has to come before the wipe. It is made on a read error too, so callers must go by
  // the return value.
  password = line;
  // Through a volatile pointer, so that the wipe is not dropped as a dead store.
  volatile char* wipe = line;
  for (size_t i = 0; i < sizeof line; ++i) wipe[i] = 0;
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return ok;
}

Arguments::Arguments(int argc, char** argv) {
  bool options = true;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") options = false;
    size_t eq = arg.find('=');
    if (i > 0 && options && arg.size() > 2 && arg.substr(0, 2) == "--" && eq != std::string_view::npos) {
      storage_.emplace_back(arg.substr(0, eq));
      storage_.emplace_back(arg.substr(eq + 1));
    } else {
      storage_.emplace_back(arg);
    }
  }
  for (std::string& arg : storage_) pointers_.push_back(arg.data());
  pointers_.push_back(nullptr);
}

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace cli
