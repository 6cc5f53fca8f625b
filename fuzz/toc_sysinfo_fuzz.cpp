// Any bytes as what the flash and the NAND file system hold for the serial
// number step: the first 2056 bytes are the TOC sector (data and spare), the
// rest is the part of a system information file name after "V8ALTO_". The
// TOC reader, the TOC dump and CheckSystemInfo (which may restore the serial
// number from the name and write the TOC back) must stay inside their
// buffers, and the flash driver must be closed again.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flash_access.h"
#include "host/host_platform.h"
#include "osupdate.h"
#include "toc.h"

namespace {

std::filesystem::path g_root;

// Just enough of the flash driver for the TOC: a current sector that
// advances, sectors kept in memory, erase to 0xFF, every flag accepted.
struct Flash {
  std::map<DWORD, std::vector<BYTE>> sectors;
  DWORD current = 0;
  int sessions = 0;
};

class FlashSession : public host::DeviceSession {
 public:
  explicit FlashSession(std::shared_ptr<Flash> flash) : flash_(std::move(flash)) { flash_->sessions++; }
  ~FlashSession() override { flash_->sessions--; }
  DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD*) override {
    DWORD word = 0;
    if (in && inSize >= 4) std::memcpy(&word, in, 4);
    switch (code) {
      case IOCTL_FMD_SET_SECTOR_ADDR: flash_->current = word; return ERROR_SUCCESS;
      case IOCTL_FMD_READ_SECTOR: {
        if (!out || outSize < SECTOR_RECORD_SIZE) return ERROR_INVALID_PARAMETER;
        auto it = flash_->sectors.find(flash_->current++);
        if (it == flash_->sectors.end())
          std::memset(out, 0xFF, SECTOR_RECORD_SIZE);
        else
          std::memcpy(out, it->second.data(), SECTOR_RECORD_SIZE);
        return ERROR_SUCCESS;
      }
      case IOCTL_FMD_WRITE_SECTOR:
        if (!in || inSize < SECTOR_RECORD_SIZE) return ERROR_INVALID_PARAMETER;
        flash_->sectors[flash_->current++].assign(static_cast<const BYTE*>(in),
                                                  static_cast<const BYTE*>(in) + SECTOR_RECORD_SIZE);
        return ERROR_SUCCESS;
      case IOCTL_FMD_ERASE_BLOCK:
        for (DWORD s = BLOCK_TO_SECTOR(word); s < BLOCK_TO_SECTOR(word) + SECTORS_PER_BLOCK; s++)
          flash_->sectors.erase(s);
        return ERROR_SUCCESS;
      default: return ERROR_SUCCESS;
    }
  }

 private:
  std::shared_ptr<Flash> flash_;
};

class FlashDriver : public host::DeviceDriver {
 public:
  explicit FlashDriver(std::shared_ptr<Flash> flash) : flash_(std::move(flash)) {}
  std::unique_ptr<host::DeviceSession> Open(DWORD, DWORD, DWORD&) override {
    return std::make_unique<FlashSession>(flash_);
  }

 private:
  std::shared_ptr<Flash> flash_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/vorn-toc-fuzz-XXXXXX";
  g_root = mkdtemp(pattern);
  host::SetFileSystemRoot(g_root);
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<BYTE> record(SECTOR_RECORD_SIZE, 0xFF);
  std::memcpy(record.data(), data, size < record.size() ? size : record.size());

  // The dump of whatever a TOC holds, before any check.
  std::memcpy(&g_TOC, record.data(), sizeof g_TOC);
  TOC_Print();

  // The name part: bytes that a host file name can carry, at most 64 of them.
  std::string name = "V8ALTO_";
  for (size_t i = record.size(); i < size && name.size() < 7 + 64; i++)
    if (data[i] != 0 && data[i] != '/') name += static_cast<char>(data[i]);
  std::error_code ec;
  std::filesystem::remove_all(g_root / "NAND", ec);
  std::filesystem::create_directories(g_root / "NAND");
  // Its content: the same bytes, as many as the name took (the MAC address is read back from it).
  if (size > record.size())
    std::ofstream(g_root / "NAND" / name, std::ios::binary) << name.substr(7, std::min<size_t>(name.size() - 7, 8));

  auto flash = std::make_shared<Flash>();
  flash->sectors[TOC_SECTOR] = record;
  host::RegisterDevice(u"DSK1:", std::make_shared<FlashDriver>(flash));
  std::memset(&g_TOC, 0, sizeof g_TOC);
  g_pBootCfg = nullptr;
  CheckSystemInfo();
  host::UnregisterDevice(u"DSK1:");
  if (flash->sessions != 0) abort();
  return 0;
}
