// vornpack: makes the files of an update folder and reads them back. `os`
// turns raw image bytes into a BIN image with its trailer; `eboot` copies a
// boot loader image and writes its ".crc" side file; `info` shows what the
// device would see in either. Output is written under a temporary name and
// renamed, so a failed run leaves no output file.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "program_cli.h"
#include "host/hex_text.h"
#include "vorn_build_settings.h"
#include "vornpack_format.h"
#include "vornpack_inspect.h"

namespace {

const char kUsage[] = "Usage: vornpack os RAW --start ADDR --launch ADDR --version V --language L\n"
                      "                   [--company C] [--product P] [--record-size N] -o FILE\n"
                      "       vornpack eboot NB0 -o FILE\n"
                      "       vornpack info FILE\n"
                      "\n"
                      "  os     a BIN image of the raw bytes in RAW (the OS image as it lies in memory,\n"
                      "         for example nk.raw from the OS build), placed at address ADDR (--start):\n"
                      "         records of N bytes (default 65536), the end record carrying the launch\n"
                      "         address, and the 30-byte trailer: company (at most 4 characters,\n"
                      "         default " EXPECTED_COMPANY_TAG "), product (at most 10, default " EXPECTED_PRODUCT_CODE
                      "), version (at most 6)\n"
                      "         and language (at most 4). The image must lie inside the device's image\n"
                      "         buffer, 0x80020000 to 0x82B00000 (at most 45 MB); the launch address\n"
                      "         should lie inside the image. Name it Q7nk_KEY.bin for the update folder.\n"
                      "  eboot  the boot loader image NB0 (a raw flash image, for example eboot.nb0:\n"
                      "         the 16384-byte step loader followed by the boot loader, of which the\n"
                      "         device writes the first 540672 bytes) copied to FILE, and FILE.crc with\n"
                      "         its check value. The device writes no file that ends with the step\n"
                      "         loader. Name it Q7boot_KEY.nb0 for the update folder.\n"
                      "  info   reads FILE back (an OS image when it starts as a BIN image or is named\n"
                      "         *.bin, else a boot loader file) and shows what the device would see:\n"
                      "         trailer fields, records, image start and length, launch address, the\n"
                      "         blocks it needs, or the boot loader's size and its CRC side file.\n"
                      "\n"
                      "KEY is the version the device compares: of several files it takes the one\n"
                      "whose 6 characters after the first underscore are greatest. FILE's folder is\n"
                      "made when it is missing (a device's update folder, for one); FILE may not be\n"
                      "the input. Numbers are decimal or 0x hexadecimal; --opt=value is --opt value.\n"
                      "-h (--help) shows this text, -V (--version) the version.\n"
                      "\n"
                      "Exit codes: 0 on success (info: the device would take the file), 1 on an error\n"
                      "(the message says what is wrong; no output file is written; info: the device\n"
                      "would refuse the file, and why), 2 for a usage error.\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "vornpack: %s\n", message.c_str());
  return cli::kFailure;
}

int Usage(const std::string& message) { return cli::UsageError("vornpack", message); }

void Warn(const std::string& message) { std::fprintf(stderr, "vornpack: warning: %s\n", message.c_str()); }

// The output may not be the input: the input would be gone before it is read whole.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return std::filesystem::exists(b, ec) && std::filesystem::equivalent(a, b, ec);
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
  if (options.recordSize == 0) return Usage("--record-size needs a number of at least 1");
  options.trailer.company = args.options.count("--company") ? args.options["--company"] : EXPECTED_COMPANY_TAG;
  options.trailer.product = args.options.count("--product") ? args.options["--product"] : EXPECTED_PRODUCT_CODE;
  options.trailer.version = args.options["--version"];
  options.trailer.language = args.options["--language"];

  uint64_t size = 0;
  if (!InputSize(args.positional[0], size, error)) return Fail(error);
  const std::filesystem::path out = args.options["-o"];
  if (SameFile(args.positional[0], out)) return Fail(out.string() + " is the input file; give another output name");
  std::string problem = vornpack::CheckOsImage(size, options);
  if (!problem.empty()) return Fail(problem);
  std::string raw;
  if (!ReadInput(args.positional[0], raw, error)) return Fail(error);
  if (raw.size() != size) return Fail(args.positional[0] + " changed while it was read");
  const uint64_t imageEnd = uint64_t{options.start} + size;
  if (options.launch < options.start || options.launch >= imageEnd) {
    char range[64];
    std::snprintf(range, sizeof range, "0x%X to 0x%llX", static_cast<unsigned>(options.start),
                  static_cast<unsigned long long>(imageEnd));
    Warn("the launch address " + args.options["--launch"] + " lies outside the image (" + range + ")");
  }
  if (!vornpack::IsOsImageName(out.filename().string()))
    Warn(out.filename().string() + " is not a name the device looks for (Q7nk_KEY.bin)");
  if (!vornpack::WriteFileAtomically(out, vornpack::MakeOsImage(raw, options), error)) return Fail(error);
  return cli::kOk;
}

int PackEboot(int argc, char** argv) {
  Arguments args;
  std::string error;
  if (!Parse(argc, argv, {"-o"}, args, error)) return Usage(error);
  if (args.positional.size() != 1) return Usage("eboot takes one NB0 file");
  if (!args.options.count("-o")) return Usage("eboot needs -o");

  uint64_t size = 0;
  if (!InputSize(args.positional[0], size, error)) return Fail(error);
  const std::filesystem::path out = args.options["-o"];
  const std::filesystem::path side = out.string() + ".crc";
  if (SameFile(args.positional[0], out) || SameFile(args.positional[0], side))
    return Fail((SameFile(args.positional[0], out) ? out : side).string() +
                " is the input file; give another output name");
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

  if (!vornpack::IsBootLoaderName(out.filename().string()))
    Warn(out.filename().string() + " is not a name the device looks for (Q7boot_KEY.nb0)");
  if (!vornpack::WriteFileAtomically(out, image, error)) return Fail(error);
  if (!vornpack::WriteFileAtomically(side, vornpack::CrcSideFile(vornpack::BootLoaderCheckValue(image)), error)) {
    // Without its side file the image would fail the device's check: take it back.
    std::error_code ec;
    std::filesystem::remove(out, ec);
    return Fail(error);
  }
  return cli::kOk;
}

int Info(int argc, char** argv) {
  Arguments args;
  std::string error;
  if (!Parse(argc, argv, {}, args, error)) return Usage(error);
  if (args.positional.size() != 1) return Usage("info takes one FILE");
  const std::string& file = args.positional[0];
  uint64_t size = 0;
  if (!InputSize(file, size, error)) return Fail(error);
  // Nothing larger than the image buffer can be an update file; it is not read.
  if (size > uint64_t{vornpack::kImageBufferSize} + (1u << 20))
    return Fail(file + " is " + std::to_string(size) + " bytes, more than the device's image buffer");
  std::string bytes;
  if (!ReadInput(file, bytes, error)) return Fail(error);
  const std::string name = std::filesystem::path(file).filename().string();
  const bool binName =
      name.size() >= 4 && (name.substr(name.size() - 4) == ".bin" || name.substr(name.size() - 4) == ".BIN");
  const bool binImage = bytes.compare(0, 7, std::string("B000FF\n", 7)) == 0;
  std::string refusal;
  std::vector<std::string> warnings;
  if (binImage || binName) {
    auto info = vornpack::InspectOsImage(bytes, EXPECTED_COMPANY_TAG, EXPECTED_PRODUCT_CODE);
    std::printf("%s: OS image (BIN), %zu bytes\n", file.c_str(), bytes.size());
    if (info.hasTrailer)
      std::printf("  trailer: company \"%s\", product \"%s\", version \"%s\", language \"%s\"\n",
                  info.trailer.company.c_str(), info.trailer.product.c_str(), info.trailer.version.c_str(),
                  info.trailer.language.c_str());
    if (info.hasSignature) {
      std::printf("  image start %s, length %s (%u bytes)\n", host::HexUpper(info.imageStart).c_str(),
                  host::HexUpper(info.imageLength).c_str(), info.imageLength);
      std::printf("  records: %u, %llu bytes of data%s\n", info.records,
                  static_cast<unsigned long long>(info.recordBytes), info.ended ? ", then the end record" : "");
      if (info.ended) {
        std::printf("  launch address %s\n", host::HexUpper(info.launch).c_str());
        std::printf("  flash: %u blocks of the OS region from block %u on (bad blocks are skipped)\n",
                    vornpack::NkBlocksNeeded(info.imageLength), vornpack::kFirstNkBlock);
      }
    }
    if (!vornpack::IsOsImageName(name)) warnings.push_back(name + " is not a name the device looks for (Q7nk_KEY.bin)");
    warnings.insert(warnings.end(), info.warnings.begin(), info.warnings.end());
    refusal = info.refusal;
  } else {
    std::string sideBytes;
    std::optional<std::string_view> side;
    uint64_t sideSize = 0;
    std::string sideError;
    if (InputSize(file + ".crc", sideSize, sideError) && sideSize <= 4096 &&
        ReadInput(file + ".crc", sideBytes, sideError))
      side = sideBytes;
    auto info = vornpack::InspectBootLoader(bytes, side);
    std::printf("%s: boot loader file, %zu bytes (step loader 16384, then the boot loader)\n", file.c_str(),
                bytes.size());
    std::printf("  check value %s\n", host::HexUpper(info.checkValue).c_str());
    if (info.hasSideFile)
      std::printf("  %s.crc: %s (%s)\n", file.c_str(), host::HexUpper(info.sideValue).c_str(),
                  info.crcMatches ? "matches" : "does not match");
    else
      std::printf("  %s.crc: missing\n", file.c_str());
    std::printf("  flash: blocks 0 to 4 (block 0 and the first four good blocks after it)\n");
    if (!vornpack::IsBootLoaderName(name))
      warnings.push_back(name + " is not a name the device looks for (Q7boot_KEY.nb0)");
    warnings.insert(warnings.end(), info.warnings.begin(), info.warnings.end());
    refusal = info.refusal;
  }
  for (auto& w : warnings) std::printf("  warning: %s\n", w.c_str());
  if (!refusal.empty()) {
    std::printf("  the device would refuse it: %s\n", refusal.c_str());
    std::fprintf(stderr, "vornpack: %s: the device would refuse it: %s\n", file.c_str(), refusal.c_str());
    return cli::kFailure;
  }
  std::printf("  the device would take it\n");
  return cli::kOk;
}

}  // namespace

int main(int rawArgc, char** rawArgv) {
  cli::Arguments arguments(rawArgc, rawArgv);  // --opt=value as --opt value
  int argc = arguments.argc();
  char** argv = arguments.argv();
  if (argc < 2) return Usage("no command");
  std::string command = argv[1];
  if (cli::IsHelpOption(command) || command == "help" || WantsHelp(argc - 2, argv + 2)) {
    std::fputs(kUsage, stdout);
    return cli::kOk;
  }
  if (cli::IsVersionOption(command)) return cli::PrintVersion("vornpack");
  if (command == "os") return PackOs(argc - 2, argv + 2);
  if (command == "eboot") return PackEboot(argc - 2, argv + 2);
  if (command == "info") return Info(argc - 2, argv + 2);
  return Usage("unknown command '" + command + "'");
}
