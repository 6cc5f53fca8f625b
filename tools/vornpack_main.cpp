// vornpack: makes the files of an update folder. `os` turns raw image bytes
// into a BIN image with its trailer; `eboot` copies a boot loader image and
// writes its ".crc" side file. Output is written under a temporary name and
// renamed, so a failed run leaves no output file.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vorn_build_settings.h"
#include "vornpack_format.h"

namespace {

const char kUsage[] = "usage: vornpack os RAW --start ADDR --launch ADDR --version V --language L\n"
                      "                   [--company C] [--product P] [--record-size N] -o FILE\n"
                      "       vornpack eboot NB0 -o FILE\n"
                      "\n"
                      "  os     a BIN image of the raw bytes in RAW, placed at address ADDR (--start):\n"
                      "         records of N bytes (default 65536), the end record carrying the launch\n"
                      "         address, and the 30-byte trailer: company (at most 4 characters,\n"
                      "         default " EXPECTED_COMPANY_TAG "), product (at most 10, default " EXPECTED_PRODUCT_CODE
                      "), version (at most 6)\n"
                      "         and language (at most 4). The image must lie inside the device's image\n"
                      "         buffer, 0x80020000 to 0x82B00000. Name it Q7nk_KEY.bin for the update folder.\n"
                      "  eboot  the boot loader image NB0 copied to FILE, and FILE.crc with its check\n"
                      "         value. NB0 is the 16384-byte step loader followed by the boot loader;\n"
                      "         the device writes no file that ends with the step loader. Name it\n"
                      "         Q7boot_KEY.nb0 for the update folder.\n"
                      "\n"
                      "FILE's folder is made when it is missing (a device's update folder, for one).\n"
                      "Numbers are decimal or 0x hexadecimal. Exit code 0 on success, 1 on an error\n"
                      "(the message says what is wrong; no output file is written).\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "vornpack: %s\n", message.c_str());
  return 1;
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "vornpack: %s\n\n%s", message.c_str(), kUsage);
  return 1;
}

// Size first, so that an input too large for the device is refused unread.
bool InputSize(const std::string& file, uint64_t& size, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    error = "cannot read " + file + ": " + (std::filesystem::exists(file, ec) ? "not a regular file" : "no such file");
    return false;
  }
  size = std::filesystem::file_size(file, ec);
  if (ec) {
    error = "cannot read " + file + ": " + ec.message();
    return false;
  }
  return true;
}

bool ReadInput(const std::string& file, std::string& bytes, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in && !in.eof()) {
    error = "cannot read " + file;
    return false;
  }
  bytes = s.str();
  return true;
}

// One positional argument and --name value options; the names allowed are given.
struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
};

bool Parse(int argc, char** argv, const std::vector<std::string>& names, Arguments& args, std::string& error) {
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    if (a.size() > 1 && a[0] == '-') {
      bool known = false;
      for (auto& n : names) known = known || n == a;
      if (!known) {
        error = "unknown option " + a;
        return false;
      }
      if (i + 1 >= argc) {
        error = a + " needs a value";
        return false;
      }
      if (args.options.count(a)) {
        error = a + " given twice";
        return false;
      }
      args.options[a] = argv[++i];
    } else {
      args.positional.push_back(a);
    }
  }
  return true;
}

bool WantsHelp(int argc, char** argv) {
  for (int i = 0; i < argc; i++)
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) return true;
  return false;
}

int PackOs(int argc, char** argv) {
  Arguments args;
  std::string error;
  if (!Parse(argc, argv,
             {"--start", "--launch", "--version", "--language", "--company", "--product", "--record-size", "-o"}, args,
             error))
    return Usage(error);
  if (args.positional.size() != 1) return Usage("os takes one RAW file");
  for (const char* required : {"--start", "--launch", "--version", "--language", "-o"})
    if (!args.options.count(required)) return Usage(std::string("os needs ") + required);

  vornpack::OsImageOptions options;
  auto number = [&](const char* name, uint32_t& into) {
    auto it = args.options.find(name);
    if (it == args.options.end()) return true;
    auto value = vornpack::ParseNumber(it->second);
    if (!value) {
      error = std::string(name) + ": '" + it->second + "' is not a 32-bit number";
      return false;
    }
    into = *value;
    return true;
  };
  if (!number("--start", options.start) || !number("--launch", options.launch) ||
      !number("--record-size", options.recordSize))
    return Usage(error);
  options.trailer.company = args.options.count("--company") ? args.options["--company"] : EXPECTED_COMPANY_TAG;
  options.trailer.product = args.options.count("--product") ? args.options["--product"] : EXPECTED_PRODUCT_CODE;
  options.trailer.version = args.options["--version"];
  options.trailer.language = args.options["--language"];

  uint64_t size = 0;
  if (!InputSize(args.positional[0], size, error)) return Fail(error);
  std::string problem = vornpack::CheckOsImage(size, options);
  if (!problem.empty()) return Fail(problem);
  std::string raw;
  if (!ReadInput(args.positional[0], raw, error)) return Fail(error);
  if (raw.size() != size) return Fail(args.positional[0] + " changed while it was read");
  if (!vornpack::WriteFileAtomically(args.options["-o"], vornpack::MakeOsImage(raw, options), error))
    return Fail(error);
  return 0;
}

int PackEboot(int argc, char** argv) {
  Arguments args;
  std::string error;
  if (!Parse(argc, argv, {"-o"}, args, error)) return Usage(error);
  if (args.positional.size() != 1) return Usage("eboot takes one NB0 file");
  if (!args.options.count("-o")) return Usage("eboot needs -o");

  uint64_t size = 0;
  if (!InputSize(args.positional[0], size, error)) return Fail(error);
  // The device reads the whole file into its image buffer.
  if (size > vornpack::kImageBufferSize)
    return Fail(args.positional[0] + " is " + std::to_string(size) + " bytes, more than the device's image buffer (" +
                std::to_string(vornpack::kImageBufferSize) + ")");
  // The device erases the boot loader blocks whatever the file holds.
  if (size <= vornpack::kStepLoaderBytes)
    return Fail(args.positional[0] + " is " + std::to_string(size) + " bytes: nothing after the " +
                std::to_string(vornpack::kStepLoaderBytes) + "-byte step loader, which the device refuses");
  std::string image;
  if (!ReadInput(args.positional[0], image, error)) return Fail(error);
  if (image.size() > vornpack::kBootLoaderBytes)
    std::fprintf(stderr, "vornpack: note: only the first %llu bytes of %s are written to flash\n",
                 static_cast<unsigned long long>(vornpack::kBootLoaderBytes), args.positional[0].c_str());

  const std::filesystem::path out = args.options["-o"];
  const std::filesystem::path side = out.string() + ".crc";
  if (!vornpack::WriteFileAtomically(out, image, error)) return Fail(error);
  if (!vornpack::WriteFileAtomically(side, vornpack::CrcSideFile(vornpack::BootLoaderCheckValue(image)), error)) {
    // Without its side file the image would fail the device's check: take it back.
    std::error_code ec;
    std::filesystem::remove(out, ec);
    return Fail(error);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command");
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help" || WantsHelp(argc - 2, argv + 2)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command == "os") return PackOs(argc - 2, argv + 2);
  if (command == "eboot") return PackEboot(argc - 2, argv + 2);
  return Usage("unknown command '" + command + "'");
}
