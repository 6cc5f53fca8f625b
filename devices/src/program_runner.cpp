#include "program_runner.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "program_emulator.h"  // VORN_PROGRAM_EMULATOR: the emulator's argv, or nothing

namespace device {
namespace {

// The ELF machine number of a file, or 0 when it is not an ELF file.
uint16_t ElfMachine(const std::string& path) {
  std::array<unsigned char, 20> header{};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return 0;
  if (std::memcmp(header.data(),
                  "\x7f"
                  "ELF",
                  4) != 0)
    return 0;
  // e_machine at 18, in the byte order that e_ident[5] names (1: little-endian).
  return header[5] == 2 ? static_cast<uint16_t>(header[18] << 8 | header[19])
                        : static_cast<uint16_t>(header[19] << 8 | header[18]);
}

}  // namespace

std::vector<std::string> ProgramCommand(const std::vector<std::string>& argv) {
  static const std::vector<std::string> emulator{VORN_PROGRAM_EMULATOR};
  if (emulator.empty() || argv.empty()) return argv;
  // Under the emulator /proc/self/exe is the target program that runs now,
  // so a program of the same machine is a target program.
  static const uint16_t target = ElfMachine("/proc/self/exe");
  if (target == 0 || ElfMachine(argv[0]) != target) return argv;
  std::vector<std::string> command = emulator;
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

}  // namespace device
