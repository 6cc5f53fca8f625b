// vornpack: makes the files of an update folder and reads them back. `os`
// turns raw image bytes into a BIN image with its trailer; `eboot` copies a
// boot loader image and writes its ".crc" side file; `info` shows what the
// device would see in either. Output is written under a temporary name and
// renamed, so a failed run leaves no output file.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "boot_report.h"
#include "device_snapshot.h"
#include "device_root.h"
#include "host/hex_text.h"
#include "host/host_platform.h"
#include "image_check.h"
#include "json_writer.h"
#include "osupdate.h"
#include "program_cli.h"
#include "vornshell.h"
#include "host/hex_text.h"
#include "vorn_build_settings.h"
#include "vornpack_format.h"
#include "vornpack_inspect.h"

namespace {

// The figures in this text are written out by hand and must follow the constants: 0x82B00000 is
// kImageBase + kImageBufferSize, and 540672 is kBootLoaderBytes, 16384 + 4 * 131072.
const char kUsage[] = "Usage: vornpack os RAW --start ADDR --launch ADDR --version V --language L\n"
                      "                   [--company C] [--product P] [--record-size N] -o FILE\n"
                      "       vornpack eboot NB0 -o FILE\n"
                      "       vornpack info FILE [--device DIR] [--json]\n"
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
                      "  info   judges FILE (an OS image when it starts as a BIN image or is named\n"
                      "         *.bin, else a boot loader file, with FILE.crc beside it) with the\n"
                      "         device's own code: the update runs on a scratch device holding the\n"
                      "         file, and an OS image written is read back from its chip against the\n"
                      "         records; with --device DIR, on a snapshot of that device (its chip\n"
                      "         and settings) with FILE alone in its update folder. Shows the\n"
                      "         trailer fields, records, image start and length, launch address and\n"
                      "         blocks written, or the device's reason for refusing the file.\n"
                      "         Text from the file is shown as printable characters only (\\xNN\n"
                      "         for any other byte). --json: one JSON document on standard output\n"
                      "         (see docs/reference.md).\n"
                      "\n"
                      "KEY is the version the device compares: of several files it takes the one\n"
                      "whose 6 characters after the first underscore are greatest. FILE's folder is\n"
                      "made when it is missing (a device's update folder, for one); FILE may not be\n"
                      "the input. Numbers are decimal or 0x hexadecimal; --opt=value is --opt value.\n"
                      "-h (--help) shows this text, -V (--version) the version.\n"
                      "\n"
                      "Exit codes: 0 on success (info: the device would take the file), 1 on an error\n"
                      "(the message says what is wrong; no output file is written; info: the device\n"
                      "would refuse the file, and why, or would write something other than its\n"
                      "records: an image whose start is not 0x80020000), 2 for a usage error.\n";

// Returns the exit code so that a caller can report and leave in one statement. Messages go to
// standard error, which keeps standard output free for the report or the JSON document.
int Fail(const std::string& message) {
  std::fprintf(stderr, "vornpack: %s\n", message.c_str());
  return cli::kFailure;
}

int Usage(const std::string& message) { return cli::UsageError("vornpack", message); }

// A warning leaves the exit code as it is.
void Warn(const std::string& message) { std::fprintf(stderr, "vornpack: warning: %s\n", message.c_str()); }

// The output may not be the input: the input would be gone before it is read whole.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  // The comparison is by file identity, so another path to the input, or a link to it, is caught
  // too. An output that doesn't exist yet can't be the input, and equivalent would only report an
  // error for it.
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
  // The contents are taken straight from the buffer, so an empty file leaves `in` good and gives
  // an empty string, while a file that can't be opened has already failed here. `bytes` is set
  // only on success.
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
  // Keyed by the option as typed, dashes included, for example "--start".
  std::map<std::string, std::string> options;
};

// Sorts the arguments after the command into `args` and stops at the first mistake. Each option it
// knows takes a value, so a flag without one has to be removed by the caller, as Info does with
// --json.
bool Parse(int argc, char** argv, const std::vector<std::string>& names, Arguments& args, std::string& error) {
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    // A lone "-" counts as a positional argument.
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
      // Giving an option twice is an error, so neither value silently wins.
      if (args.options.count(a)) {
        error = a + " given twice";
        return false;
      }
      // The next argument is taken as the value whatever it starts with, and the increment keeps
      // it from being read as an option itself.
      args.options[a] = argv[++i];
    } else {
      args.positional.push_back(a);
    }
  }
  return true;
}

// Looks at each argument by itself, option values included, so `-o -h` asks for help as well.
bool WantsHelp(int argc, char** argv) {
  for (int i = 0; i < argc; i++)
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) return true;
  return false;
}

// Mistakes in the command line are reported before a file is touched. Then the size alone decides
// whether the image fits, the bytes are read, and the output is written last, so that an error on
// the way leaves none.
int PackOs(int argc, char** argv) {
  Arguments args;
  std::string error;
  if (!Parse(argc, argv,
             {"--start", "--launch", "--version", "--language", "--company", "--product", "--record-size", "-o"}, args,
             error))
    return Usage(error);
  if (args.positional.size() != 1) return Usage("os takes one RAW file");
  // Once these are known to be present, the lookups with [] further down can't insert empty
  // entries for them.
  for (const char* required : {"--start", "--launch", "--version", "--language", "-o"})
    if (!args.options.count(required)) return Usage(std::string("os needs ") + required);

  vornpack::OsImageOptions options;
  // An option that was not given counts as success and leaves the default of OsImageOptions in
  // place. A bad number leaves its text in `error` for the caller.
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
  // CheckOsImage refuses zero too, but as a failure of the run; caught here it counts as a usage
  // error.
  if (options.recordSize == 0) return Usage("--record-size needs a number of at least 1");
  // Presence is tested, not emptiness, so an explicitly empty --company gives an empty field
  // instead of the default.
  options.trailer.company = args.options.count("--company") ? args.options["--company"] : EXPECTED_COMPANY_TAG;
  options.trailer.product = args.options.count("--product") ? args.options["--product"] : EXPECTED_PRODUCT_CODE;
  options.trailer.version = args.options["--version"];
  options.trailer.language = args.options["--language"];

  uint64_t size = 0;
  if (!InputSize(args.positional[0], size, error)) return Fail(error);
  const std::filesystem::path out = args.options["-o"];
  if (SameFile(args.positional[0], out)) return Fail(out.string() + " is the input file; give another output name");
  // MakeOsImage depends on this check. It needs only the length, so an image too large for the
  // buffer is refused before its bytes are read.
  std::string problem = vornpack::CheckOsImage(size, options);
  if (!problem.empty()) return Fail(problem);
  std::string raw;
  if (!ReadInput(args.positional[0], raw, error)) return Fail(error);
  // The check above was made for `size` bytes, so it says nothing about a file that has since
  // grown or shrunk.
  if (raw.size() != size) return Fail(args.positional[0] + " changed while it was read");
  const uint64_t imageEnd = uint64_t{options.start} + size;
  // The end is exclusive: 100000 bytes from 0x80020000 allow launch addresses up to 0x8003869F. An
  // address outside the image is only warned about, and the file is still written.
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

// Copies the image unchanged and writes its check value beside it. The device's limits on the size
// are applied before the bytes are read.
int PackEboot(int argc, char** argv) {
  Arguments args;
  std::string error;
  if (!Parse(argc, argv, {"-o"}, args, error)) return Usage(error);
  if (args.positional.size() != 1) return Usage("eboot takes one NB0 file");
  if (!args.options.count("-o")) return Usage("eboot needs -o");

  uint64_t size = 0;
  if (!InputSize(args.positional[0], size, error)) return Fail(error);
  const std::filesystem::path out = args.options["-o"];
  // The suffix is added to the whole name, so Q7boot_KEY.nb0 gets Q7boot_KEY.nb0.crc.
  const std::filesystem::path side = out.string() + ".crc";
  // Two files are written, and either could replace the input, so both names are compared with it.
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
  // This is only a note: the whole file is still copied, and the check value below covers all of
  // its bytes, not just those that reach the flash.
  if (image.size() > vornpack::kBootLoaderBytes)
    std::fprintf(stderr, "vornpack: note: only the first %llu bytes of %s are written to flash\n",
                 static_cast<unsigned long long>(vornpack::kBootLoaderBytes), args.positional[0].c_str());

  if (!vornpack::IsBootLoaderName(out.filename().string()))
    Warn(out.filename().string() + " is not a name the device looks for (Q7boot_KEY.nb0)");
  if (!vornpack::WriteFileAtomically(out, image, error)) return Fail(error);
  if (!vornpack::WriteFileAtomically(side, vornpack::CrcSideFile(vornpack::BootLoaderCheckValue(image)), error)) {
    // Without its side file the image would fail the device's check: take it back.
    std::error_code ec;
    // A failure to remove the image is ignored; the user is told why the side file could not be
    // written.
    std::filesystem::remove(out, ec);
    return Fail(error);
  }
  return cli::kOk;
}

// Changes only the letters A to Z, whatever the locale.
std::string Lowered(std::string t) {
  for (char& c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return t;
}

// Text from the file (or the device's trace of it) for the terminal: printable
// ASCII as it is, every other byte as \xNN.
std::string Printable(const std::string& text) { return host::EscapedBytes(text, "\\"); }

// What the device does with a file: a scratch device (a chip just large
// enough, the file in its update folder under a name the device takes, with
// FILE.crc beside a boot loader) on which the system's own UpdateSystemImage
// runs in this process; its trace says what was written or refused, and an
// OS image written is read back from the scratch chip against its records.
struct DeviceJudgement {
  // Taken from the trace of the run; `os` or `bootLoader` in it says whether that kind of file was
  // written and, if not, may give the reason.
  bootreport::BootSummary summary;
  // Set only for an OS image the device wrote; empty means there was nothing to read back.
  std::optional<imagecheck::FlashVerdict> flash;
  imagecheck::ReadImage image;  // an OS image as the device's reader read it
};

// `deviceDir`: judge on a snapshot of that device (its chip and settings)
// instead of a fresh scratch device.
bool JudgeWithDevice(const std::string& file, bool osImage, uint64_t size, const std::string& deviceDir,
                     DeviceJudgement& j, std::string& error) {
  namespace fs = std::filesystem;
  // mkdtemp replaces the X's in this array, so `pattern` afterwards holds the name of the new
  // folder.
  char pattern[] = "/tmp/vornpack-info-XXXXXX";
  if (!::mkdtemp(pattern)) {
    error = std::string("cannot make a scratch folder: ") + std::strerror(errno);
    return false;
  }
  const fs::path root = fs::path(pattern) / "device";
  // Made as soon as the folder exists, so that the returns below need no clean-up of their own.
  const snapshot::RemoveOnExit remove{pattern};
  // Blocks 0 to 5, then the OS region with room for the image and a spare block.
  const uint32_t blocks = static_cast<uint32_t>(8 + size / 0x1F800);
  if (deviceDir.empty() ? !device::InitDevice(root, blocks, false, error)
                        : !snapshot::MakeSnapshot(deviceDir, root, error))
    return false;
  const fs::path folder = root / "fs/flashdisk/Q7M3R-Update";
  // The copy gets a fixed name the device accepts, so the verdict is about the contents; Info
  // warns about the user's own file name separately.
  const fs::path target = folder / (osImage ? "Q7nk_info.bin" : "Q7boot_info.nb0");
  std::error_code ec;
  // A snapshot may bring update files of its own, and the device takes the one with the greatest
  // key, so they have to go before FILE is put in. The folder is matched in any mixture of upper
  // and lower case.
  if (!deviceDir.empty()) {
    for (auto& top : fs::directory_iterator(root / "fs", ec))
      if (top.path().filename() != "flashdisk")
        continue;
      else
        for (auto& e : fs::directory_iterator(top.path(), ec))
          if (Lowered(e.path().filename().string()) == "q7m3r-update") fs::remove_all(e.path(), ec);
    ec.clear();
  }
  fs::create_directories(folder, ec);
  fs::copy_file(file, target, ec);
  // A missing side file is no error here: the boot loader goes in without it, and the device's own
  // code gives the verdict on that.
  if (!osImage && !ec && fs::exists(file + ".crc", ec)) fs::copy_file(file + ".crc", target.string() + ".crc", ec);
  if (ec) {
    error = "cannot copy " + file + ": " + ec.message();
    return false;
  }
  device::RunOptions options;
  options.virtualClock = true;
  // The device's functions below take no handle, so they work on the one device that is open in
  // this process.
  if (!device::OpenDevice(root, options, error)) return false;
  // As the boot sequence does: the probe for an OS image, then the update.
  IsExistImageFile(1);
  UpdateSystemImage(1);
  // The device is closed and the platform reset before the trace and the chip under `root` are
  // read, so both are looked at as the finished run left them.
  device::CloseDevice(0);
  host::ResetPlatform();
  std::ifstream trace(root / "trace.log", std::ios::binary);
  bootreport::BootRecorder recorder;
  // The trace is the only account of the run used here; the calls above return nothing that is
  // kept.
  for (std::string line; std::getline(trace, line);) recorder.TraceLine(line);
  j.summary = recorder.Finish("", "");
  if (osImage) {
    // This reads the user's file, not the copy, and runs even when the device refused the image,
    // so Info can show its trailer and the reader's own reason.
    if (!imagecheck::ReadWithDeviceReader(file, j.image, error)) return false;
    if (j.summary.os && j.summary.os->written) j.flash = imagecheck::CheckFlash(root, j.image);
  }
  return true;
}

// Judges one file and reports the result as text or JSON. `refusal` decides the outcome: while it
// is empty the device would take the file, and otherwise it holds the reason and the exit code is
// a failure.
int Info(int argc, char** argv) {
  Arguments args;
  std::string error;
  bool asJson = false;
  // --json takes no value and Parse knows only options that do, so it is taken out wherever it
  // stands.
  std::vector<char*> rest;
  for (int i = 0; i < argc; i++) {
    if (!std::strcmp(argv[i], "--json"))
      asJson = true;
    else
      rest.push_back(argv[i]);
  }
  if (!Parse(static_cast<int>(rest.size()), rest.data(), {"--device"}, args, error)) return Usage(error);
  const std::string deviceDir = args.options.count("--device") ? args.options["--device"] : "";
  // A folder counts as a device when it holds device.conf; this is tested before any scratch
  // folder is made.
  if (!deviceDir.empty() && !std::filesystem::exists(std::filesystem::path(deviceDir) / "device.conf"))
    return Fail(deviceDir + ": no device (no device.conf)");
  if (args.positional.size() != 1) return Usage("info takes one FILE");
  const std::string& file = args.positional[0];
  uint64_t size = 0;
  if (!InputSize(file, size, error)) return Fail(error);
  // Nothing larger than the image buffer can be an update file; it is not read.
  if (size > uint64_t{vornpack::kImageBufferSize} + (1u << 20))
    return Fail(file + " is " + std::to_string(size) + " bytes, more than the device's image buffer");
  std::string head;
  {
    std::ifstream in(file, std::ios::binary);
    head.resize(7);
    in.read(head.data(), 7);
    // Cut to what was really read, so that a file shorter than 7 bytes doesn't compare with
    // padding.
    head.resize(static_cast<size_t>(in.gcount()));
  }
  const std::string name = std::filesystem::path(file).filename().string();
  const bool binName =
      name.size() >= 4 && (name.substr(name.size() - 4) == ".bin" || name.substr(name.size() - 4) == ".BIN");
  // Either sign is enough. A damaged image named *.bin is still judged as an OS image, and a BIN
  // image under another name is known by its first bytes.
  const bool osImage = head == std::string("B000FF\n", 7) || binName;
  DeviceJudgement j;
  if (!JudgeWithDevice(file, osImage, size, deviceDir, j, error)) return Fail(error);

  std::vector<std::string> warnings;
  std::string refusal;
  // False only when the device wrote the image and the chip doesn't hold what the records say; for
  // a refused file it stays true.
  bool writesContents = true;
  if (osImage) {
    if (!vornpack::IsOsImageName(name)) warnings.push_back(name + " is not a name the device looks for (Q7nk_KEY.bin)");
    if (!j.summary.os || !j.summary.os->written) {
      // The reason the run itself gave comes first, then that of the device's reader, and the
      // general sentence only when both are empty.
      refusal = j.summary.os && !j.summary.os->error.empty() ? j.summary.os->error : j.image.refusal;
      if (refusal.empty()) refusal = "the device does not write it";
    } else if (j.flash && !j.flash->holdsImage) {
      writesContents = false;
      refusal = "the device writes it, but not as its records say: " + j.flash->detail;
    }
  } else {
    if (!vornpack::IsBootLoaderName(name))
      warnings.push_back(name + " is not a name the device looks for (Q7boot_KEY.nb0)");
    if (!j.summary.bootLoader || !j.summary.bootLoader->written)
      refusal = j.summary.bootLoader && !j.summary.bootLoader->error.empty() ? j.summary.bootLoader->error
                                                                             : "the device does not write it";
  }
  // An image that was written but reads back differently fails too, so the JSON can show accepted
  // true, writes_contents false and a failing exit code together.
  const int code = refusal.empty() ? cli::kOk : cli::kFailure;
  if (asJson) {
    json::Writer out;
    out.BeginObject().Field("file", file).Field("kind", osImage ? "os_image" : "boot_loader").Field("size", size);
    out.Field("accepted",
              osImage ? j.summary.os && j.summary.os->written : j.summary.bootLoader && j.summary.bootLoader->written);
    out.Field("writes_contents", writesContents).Field("reason", Printable(refusal));
    if (osImage) {
      out.Key("trailer")
          .BeginObject()
          .Field("company", Printable(j.image.company))
          .Field("product", Printable(j.image.product))
          .Field("version", Printable(j.image.version))
          .Field("language", Printable(j.image.language))
          .EndObject();
      out.Field("read", j.image.read)
          .Field("image_start", j.image.start)
          .Field("image_length", j.image.length)
          .Field("launch", j.image.launch)
          .Field("records", static_cast<uint64_t>(j.image.records.size()));
      out.Key("flash");
      // The key is always present for an OS image, with null when nothing was read back, so a
      // consumer needn't test for it.
      if (j.flash)
        out.BeginObject().Field("holds_image", j.flash->holdsImage).Field("detail", j.flash->detail).EndObject();
      else
        out.Null();
    }
    out.Key("warnings").BeginArray();
    for (auto& w : warnings) out.String(Printable(w));
    out.EndArray().Field("exit_code", code).EndObject().Print();
    // The text report below is skipped, so standard output holds one JSON document only.
    return code;
  }
  const std::string shown = Printable(file);
  if (osImage) {
    std::printf("%s: OS image (BIN), %llu bytes, judged by the device's own code\n", shown.c_str(),
                static_cast<unsigned long long>(size));
    // The trailer is shown even when the image itself could not be read, as long as it names a
    // company or a product.
    if (!j.image.company.empty() || !j.image.product.empty())
      std::printf("  trailer: company \"%s\", product \"%s\", version \"%s\", language \"%s\"\n",
                  Printable(j.image.company).c_str(), Printable(j.image.product).c_str(),
                  Printable(j.image.version).c_str(), Printable(j.image.language).c_str());
    if (j.image.read) {
      std::printf("  image start %s, length %s (%u bytes)\n", host::HexUpper(j.image.start).c_str(),
                  host::HexUpper(j.image.length).c_str(), j.image.length);
      std::printf("  records: %zu, then the end record\n", j.image.records.size());
      std::printf("  launch address %s\n", host::HexUpper(j.image.launch).c_str());
    }
    if (j.summary.os && j.summary.os->written)
      std::printf("  flash: %u blocks of the OS region from block %u on (bad blocks are skipped)\n",
                  j.summary.os->blocks, j.summary.os->firstBlock);
    if (j.flash) std::printf("  read back: %s\n", Printable(j.flash->detail).c_str());
  } else {
    std::printf("%s: boot loader file, %llu bytes (step loader 16384, then the boot loader), judged by the "
                "device's own code\n",
                shown.c_str(), static_cast<unsigned long long>(size));
    std::error_code ec;
    std::printf("  %s.crc: %s\n", shown.c_str(), std::filesystem::exists(file + ".crc", ec) ? "present" : "missing");
    if (j.summary.bootLoader && j.summary.bootLoader->written) std::printf("  flash: blocks 0 to 4 written\n");
  }
  for (auto& w : warnings) std::printf("  warning: %s\n", Printable(w).c_str());
  if (!refusal.empty()) {
    // The reason goes to both streams: standard output gets the complete report, and standard
    // error still has the message when that output is redirected.
    std::printf("  the device would refuse it: %s\n", Printable(refusal).c_str());
    std::fprintf(stderr, "vornpack: %s: the device would refuse it: %s\n", shown.c_str(), Printable(refusal).c_str());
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
  // This also guarantees that the argc - 2 passed on below is not negative.
  if (argc < 2) return Usage("no command");
  std::string command = argv[1];
  // Help is looked for before the command is checked, so --help after an unknown command prints
  // the text and succeeds.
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
