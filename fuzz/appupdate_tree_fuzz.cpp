// Fuzzes the application update with the one input it takes from outside:
// the tree on the update medium. The input describes folders and files
// below \flashdisk\Q7M3R-Update\APP_DATA: each entry is a byte (bits 0-1: 0
// a folder to go into, 1 up one level, otherwise a file; bit 2: the name is
// one of the names the update treats specially, such as "apps", "melhelp",
// "manual", "sound" or "MelTask.exe", before the spelled part; bits 3-7:
// the file's size in 97-byte steps), a length and the name spelled from an
// alphabet of awkward characters, nesting deep enough to pass 260
// characters. A first byte says which of \NAND\apps, melhelp, manual and
// sound already hold files (and whether a backup "apps_bk" is left over).
// Then the update runs over it with the cell display BRL1: present,
// possibly with one file corrupted on copy. Every input starts from a fresh
// platform and tree. Nothing may read or write out of bounds, and no heap
// block may be left behind.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "appupdate.h"
#include "device_drivers.h"
#include "fuzz_support.h"
#include "host/host_platform.h"

namespace fs = std::filesystem;

namespace {

const char kAlphabet[] = "aZ09._- ~*?$APPSappsmelhpnuodMTkx.exe";
const char* const kSpecialNames[] = {"apps", "melhelp", "manual",  "sound", "MelTask.exe",
                                     "APPS", "Sound",   "apps_bk", "x.exe", "MELHELP"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const fs::path& root = fuzz::ScratchDir("appupdate");
  fuzz::EmptyDir(root);
  const fs::path appData = root / "flashdisk/Q7M3R-Update/APP_DATA";
  fs::create_directories(appData);
  fs::create_directories(root / "NAND/apps");
  fs::create_directories(root / "windows");
  fuzz::WriteFile(root / "NAND/apps/old.bin", std::string_view("old"));
  const uint8_t present = in.Byte();
  const char* const kNandFolders[] = {"apps/sub", "melhelp", "manual", "sound", "apps_bk"};
  for (int k = 0; k < 5; ++k)
    if (present & (1 << k)) {
      fs::create_directories(root / "NAND" / kNandFolders[k]);
      fuzz::WriteFile(root / "NAND" / kNandFolders[k] / "f.txt", std::string_view("f"));
    }
  fuzz::FreshPlatform(root);
  host::RegisterDevice(u"BRL1:", std::make_shared<device::BrailleDriver>());

  fs::path here = appData;
  std::string lastName;
  for (int entries = 0; entries < 10 && !in.Empty(); ++entries) {
    const uint8_t kind = in.Byte();
    if ((kind & 3) == 1) {
      if (here != appData) here = here.parent_path();
      continue;
    }
    std::string name = (kind & 4) ? kSpecialNames[in.Byte() % 10] : "";
    const size_t length = in.Byte() % 120;
    for (size_t i = 0; i < length; ++i) name += kAlphabet[in.Byte() % (sizeof(kAlphabet) - 1)];
    if (name.empty() || name == "." || name == "..") name = "x";
    std::error_code ec;
    if ((kind & 3) == 0) {
      if (fs::create_directory(here / name, ec)) here /= name;
    } else {
      fuzz::WriteFile(here / name, std::string(97u * (kind >> 3), 'f'));
    }
    lastName = name;
  }

  if (!lastName.empty() && (in.Byte() & 3) == 0)
    host::CorruptCopiesOf(host::FromUtf8(lastName), host::CopyCorruption::Always);
  const size_t blocks = host::LiveLocalBlocks();
  if (IsExistAPPS(1)) CopyAPPFiles(1);
  GetTotalFileSize(TEXT("\\flashdisk\\Q7M3R-Update\\APP_DATA\\"));
  DeleteAllFile(TEXT("\\flashdisk\\Q7M3R-Update\\APP_DATA"));
  BYTE cells[BRL_CELL_COUNT];
  BuildProgressCells(static_cast<INT>(in.Le32()), cells);
  if (host::LiveLocalBlocks() != blocks) std::abort();
  host::ResetPlatform();
  return 0;
}
