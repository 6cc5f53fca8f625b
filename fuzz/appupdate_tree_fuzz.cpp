// Fuzzes the application update with the one input it takes from outside:
// the tree on the update medium. The input describes folders and files
// (names up to the host's limit, any of a set of awkward characters, nesting
// deep enough to pass 260 characters, sizes), which are made below
// \flashdisk\Q7M3R-Update\APP_DATA; then the update runs over it, possibly
// with one file corrupted on copy. Nothing may read or write out of bounds,
// and no heap block may be left behind.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "appupdate.h"
#include "host/host_platform.h"

namespace fs = std::filesystem;

namespace {

const char kAlphabet[] = "aZ09._- ~*?$APPSapps";

// Made once, removed at exit; never destroyed, so the exit handler can still use it.
const fs::path& Root() {
  static const fs::path* root = [] {
    // A memory file system where there is one: every input makes and removes a tree.
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    auto* r = new fs::path(base / ("vorn-fuzz-appupdate-" + std::to_string(::getpid())));
    host::SetTraceSink([](const std::string&) {});
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(Root(), ignored);
    });
    return r;
  }();
  return *root;
}

struct Input {
  const uint8_t* data;
  size_t size;
  uint8_t Next() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const fs::path& root = Root();
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::path appData = root / "flashdisk/Q7M3R-Update/APP_DATA";
  fs::create_directories(appData);
  fs::create_directories(root / "NAND/apps");
  std::ofstream(root / "NAND/apps/old.bin") << "old";

  // Entries: 0 a folder to go into, 1 up one level, otherwise a file.
  fs::path here = appData;
  std::string lastName;
  for (int entries = 0; entries < 8 && in.size > 0; ++entries) {
    uint8_t kind = in.Next() % 4;
    if (kind == 1) {
      if (here != appData) here = here.parent_path();
      continue;
    }
    size_t length = 1 + in.Next() % 120;
    std::string name;
    for (size_t i = 0; i < length; ++i) name += kAlphabet[in.Next() % (sizeof(kAlphabet) - 1)];
    if (name == "." || name == "..") name = "x";
    if (kind == 0) {
      if (fs::create_directory(here / name, ec)) here /= name;
    } else {
      std::ofstream(here / name, std::ios::binary) << std::string(in.Next() * 5u, 'f');
    }
    lastName = name;
  }

  host::SetFileSystemRoot(root);
  if (!lastName.empty() && (in.Next() & 3) == 0)
    host::CorruptCopiesOf(host::FromUtf8(lastName), host::CopyCorruption::Always);
  size_t blocks = host::LiveLocalBlocks();
  if (IsExistAPPS(1)) CopyAPPFiles(1);
  GetTotalFileSize(u"\\flashdisk\\Q7M3R-Update\\APP_DATA\\");
  DeleteAllFile(u"\\flashdisk\\Q7M3R-Update\\APP_DATA");
  BYTE cells[BRL_CELL_COUNT];
  BuildProgressCells(static_cast<INT>(static_cast<uint32_t>(in.Next()) << 24 | in.Next() << 16 | in.Next()), cells);
  if (host::LiveLocalBlocks() != blocks) std::abort();
  host::CorruptCopiesOf(host::FromUtf8(lastName), host::CopyCorruption::Off);
  return 0;
}
