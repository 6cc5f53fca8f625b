// The NAND flash driver behind DSK1:. nand.img holds sector n at byte
// n * 2056 (2048 data bytes, then the 8 spare bytes as the sector record
// carries them) and is mapped shared, so that what the driver wrote survives
// a simulated power cut. The driver refuses what the chip or a real driver
// would refuse: erasing a bad block, programming a sector twice, touching a
// region whose write-enable flag is clear, a flag request without the key.
#if defined(_WIN32)
#include <fstream>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "device_runtime.h"
#include "byte_order.h"
#include "host/hex_text.h"
#include "device_state.h"
#include "host/host_platform.h"
#include "nand_chip.h"
#include "nand_flash.h"
#include "vorn_build_settings.h"

namespace device {
namespace nand {

Region RegionOf(uint32_t block) {
  if (block <= kLastBootLoaderBlock) return Region::BootLoader;
  if (block == kTocBlock) return Region::Toc;
  return Region::OsImage;
}

const char* RegionName(Region region) {
  switch (region) {
    case Region::BootLoader: return "eboot";
    case Region::Toc: return "toc";
    case Region::OsImage: return "nk";
  }
  return "?";
}

const char* RequestName(Request kind) {
  switch (kind) {
    case Request::SetSectorAddr: return "set_sector_addr";
    case Request::ReadSector: return "read_sector";
    case Request::WriteSector: return "write_sector";
    case Request::EraseBlock: return "erase_block";
    case Request::GetBlockStatus: return "get_block_status";
    case Request::GetEbootUpdate: return "get_eboot_update";
    case Request::SetEbootFlag: return "set_eboot_flag";
    case Request::SetNkFlag: return "set_nk_flag";
    case Request::SetTocFlag: return "set_toc_flag";
    case Request::Unknown:
    case Request::Count: break;
  }
  return "unknown";
}

}  // namespace nand

namespace {

using nand::Region;

// Sector numbers are 32-bit on the wire: the chip may have at most 2^26 blocks.
constexpr uint64_t kMaxBlocks = uint64_t{1} << 26;

using nand::RegionName;

size_t RegionIndex(Region region) { return static_cast<size_t>(region); }

// True when the sector record is all 0xFF. This runs for every page an
// update programs: the data bytes go in four lanes of eight bytes (a loop
// that compilers turn into vector ANDs), then the spare.
bool IsErased(const uint8_t* record) {
  static_assert(nand::kSectorDataSize % (4 * sizeof(uint64_t)) == 0);
  static_assert(nand::kSectorRecordSize - nand::kSectorDataSize == sizeof(uint64_t));
  auto word = [record](uint32_t at) {
    uint64_t w;
    std::memcpy(&w, record + at, sizeof w);
    return w;
  };
  uint64_t a = ~uint64_t{0}, b = a, c = a, d = a;
  for (uint32_t i = 0; i < nand::kSectorDataSize; i += 4 * sizeof(uint64_t)) {
    a &= word(i);
    b &= word(i + 8);
    c &= word(i + 16);
    d &= word(i + 24);
  }
  return (a & b & c & d & word(nand::kSectorDataSize)) == ~uint64_t{0};
}

nand::Request KindOf(DWORD code) {
  using nand::Request;
  switch (code) {
    case nand::kSetSectorAddr: return Request::SetSectorAddr;
    case nand::kReadSector: return Request::ReadSector;
    case nand::kWriteSector: return Request::WriteSector;
    case nand::kEraseBlock: return Request::EraseBlock;
    case nand::kGetBlockStatus: return Request::GetBlockStatus;
    case nand::kGetEbootUpdate: return Request::GetEbootUpdate;
    case nand::kSetEbootFlag: return Request::SetEbootFlag;
    case nand::kSetNkFlag: return Request::SetNkFlag;
    case nand::kSetTocFlag: return Request::SetTocFlag;
    default: return Request::Unknown;
  }
}

// Input and output sizes of each request; anything else is refused.
bool SizesFit(const void* in, DWORD inSize, DWORD wantIn, void* out, DWORD outSize, DWORD wantOut) {
  if (inSize != wantIn || outSize != wantOut) return false;
  if (wantIn && !in) return false;
  if (wantOut && !out) return false;
  return true;
}

bool CheckSettings(const DeviceConfig& config, std::string& error) {
  if (config.nandBlocks == 0 || config.nandBlocks > kMaxBlocks) {
    error = "nand.blocks: " + std::to_string(config.nandBlocks) + " is not a chip size (1 to " +
            std::to_string(kMaxBlocks) + " blocks)";
    return false;
  }
  auto check = [&](const std::vector<uint32_t>& list, const char* key) {
    for (uint32_t block : list) {
      if (block >= config.nandBlocks) {
        error = std::string(key) + ": block " + std::to_string(block) + " is past the end of the chip (" +
                std::to_string(config.nandBlocks) + " blocks)";
        return false;
      }
    }
    return true;
  };
  return check(config.nandBadBlocks, "nand.bad_blocks") && check(config.nandReservedBlocks, "nand.reserved_blocks");
}

// Factory bad blocks carry badMark 0x00 in the spare of their sector 0.
void MarkBadBlocks(uint8_t* base, const DeviceConfig& config) {
  for (uint32_t block : config.nandBadBlocks) {
    uint8_t* mark = base + uint64_t{block} * nand::kBlockImageSize + nand::kSectorDataSize + nand::kSpareBadMarkOffset;
    if (*mark != 0x00) *mark = 0x00;
  }
}

#if defined(_WIN32)
std::string LastError(const std::string& what, const std::filesystem::path& file) {
  return what + " " + file.string() + ": Windows error " + std::to_string(::GetLastError());
}
#else
std::string Errno(const std::string& what, const std::filesystem::path& file) {
  return what + " " + file.string() + ": " + std::strerror(errno);
}
#endif

std::string WrongSize(const std::filesystem::path& image, uint64_t size, const DeviceConfig& config, uint64_t want) {
  return image.string() + " is " + std::to_string(size) +
         " bytes, but nand.blocks = " + std::to_string(config.nandBlocks) + " needs " + std::to_string(want) +
         " bytes (" + std::to_string(config.nandBlocks) +
         " blocks of 64 sectors of 2056 bytes); the image is left as it is";
}

// Maps all of nand.img shared (writes go to the file), after checking that it
// is a regular file of `want` bytes. Null with `error` set otherwise.
uint8_t* MapImage(const std::filesystem::path& image, const DeviceConfig& config, uint64_t want, std::string& error) {
#if defined(_WIN32)
  // Shared with other openers (the tests read the file beside the chip); the
  // view keeps the file and its mapping open once both handles are closed.
  HANDLE file = CreateFileW(image.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = LastError("cannot open", image);
    return nullptr;
  }
  LARGE_INTEGER size{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileSizeEx(file, &size)) {
    error = image.string() + ": not a regular file";
    CloseHandle(file);
    return nullptr;
  }
  if (static_cast<uint64_t>(size.QuadPart) != want) {
    error = WrongSize(image, static_cast<uint64_t>(size.QuadPart), config, want);
    CloseHandle(file);
    return nullptr;
  }
  HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  void* base = mapping ? ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(want)) : nullptr;
  if (!base) error = LastError("cannot map", image);
  if (mapping) CloseHandle(mapping);
  CloseHandle(file);
  return static_cast<uint8_t*>(base);
#else
  int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    error = Errno("cannot open", image);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = image.string() + ": not a regular file";
    ::close(fd);
    return nullptr;
  }
  if (static_cast<uint64_t>(st.st_size) != want) {
    error = WrongSize(image, static_cast<uint64_t>(st.st_size), config, want);
    ::close(fd);
    return nullptr;
  }
  if (want > SIZE_MAX) {  // a 32-bit process: the length would be cut and the mapping too short
    error = image.string() + " (" + std::to_string(want) + " bytes) is too large to map in this process";
    ::close(fd);
    return nullptr;
  }
  void* base = ::mmap(nullptr, static_cast<size_t>(want), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) {
    error = Errno("cannot map", image);
    return nullptr;
  }
  return static_cast<uint8_t*>(base);
#endif
}

std::mutex g_runningLock;
std::weak_ptr<NandChip> g_running;

class NandSession : public host::DeviceSession {
 public:
  explicit NandSession(std::shared_ptr<NandChip> chip) : chip_(std::move(chip)) {}
  DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) override {
    return chip_->Request(code, in, inSize, out, outSize, returned);
  }

 private:
  std::shared_ptr<NandChip> chip_;
};

class NandDriver : public host::DeviceDriver {
 public:
  explicit NandDriver(std::shared_ptr<NandChip> chip) : chip_(std::move(chip)) {}
  // The device keeps one current sector and one set of flags for all its handles, as the chip does.
  std::unique_ptr<host::DeviceSession> Open(DWORD, DWORD, DWORD&) override {
    return std::make_unique<NandSession>(chip_);
  }

 private:
  std::shared_ptr<NandChip> chip_;
};

}  // namespace

std::shared_ptr<NandChip> NandChip::Open(const std::filesystem::path& image, const DeviceConfig& config,
                                         std::string& error) {
  if (!CheckSettings(config, error)) return nullptr;
  const uint64_t want = nand::ImageSize(config.nandBlocks);

  uint8_t* base = MapImage(image, config, want, error);
  if (!base) return nullptr;

  std::shared_ptr<NandChip> chip(new NandChip());
  chip->base_ = base;
  chip->mappedSize_ = want;
  chip->blocks_ = config.nandBlocks;
  chip->sectors_ = config.nandBlocks * nand::kSectorsPerBlock;
  chip->status_.assign(config.nandBlocks, 0);
  for (uint32_t b : config.nandBadBlocks) chip->status_[b] |= nand::kStatusBad;
  for (uint32_t b : config.nandReservedBlocks) chip->status_[b] |= nand::kStatusReserved;
  chip->strict_ = config.nandStrictProgram;
  chip->ebootUpdateFails_ = config.nandEbootUpdateFails;
  chip->ebootUpdate_ = config.nandEbootUpdate;
  chip->failRequests_ = config.nandFailRequests;
  chip->powerCutAfter_ = config.nandPowerCutAfter;
  chip->tearAtCut_ = config.nandPowerCutTear;
  chip->readSectorUs_ = config.nandReadSectorUs;
  chip->programSectorUs_ = config.nandProgramSectorUs;
  chip->eraseBlockUs_ = config.nandEraseBlockUs;
  chip->blockStatusUs_ = config.nandBlockStatusUs;
  chip->counters_.erasesPerBlock.assign(config.nandBlocks, 0);
  chip->counters_.writesPerBlock.assign(config.nandBlocks, 0);
  // A bad block added to the settings after the image was made gets its factory mark too.
  MarkBadBlocks(chip->base_, config);
  return chip;
}

NandChip::~NandChip() {
#if defined(_WIN32)
  if (base_) ::UnmapViewOfFile(base_);
#else
  if (base_) ::munmap(base_, mappedSize_);
#endif
}

uint32_t NandChip::BlockStatus(uint32_t block) const { return block < blocks_ ? status_[block] : 0; }

uint32_t NandChip::CurrentSector() const {
  std::lock_guard lock(lock_);
  return current_;
}

bool NandChip::FlagSet(Region region) const {
  std::lock_guard lock(lock_);
  return flags_[RegionIndex(region)];
}

NandCounters NandChip::Counters() const {
  std::lock_guard lock(lock_);
  return counters_;
}

void NandChip::SetReadHook(ReadHook hook) {
  std::lock_guard lock(lock_);
  readHook_ = std::move(hook);
}

void NandChip::SetRequestObserver(RequestObserver observer) {
  std::lock_guard lock(lock_);
  observer_ = std::move(observer);
}

void NandChip::AttachState(std::shared_ptr<DeviceState> state) {
  std::lock_guard lock(lock_);
  state_ = std::move(state);
}

// The first erase or program under a region's flag starts a write of it that
// only clearing the flag ends.
void NandChip::RegionChanged(uint32_t block) {
  const size_t region = RegionIndex(nand::RegionOf(block));
  if (changedUnderFlag_[region]) return;
  changedUnderFlag_[region] = true;
  if (state_) state_->SetInterruptedWrite(static_cast<Region>(region), true);
}

DWORD NandChip::Request(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned) {
  if (bytesReturned) *bytesReturned = 0;
  std::unique_lock lock(lock_);
  const uint64_t number = ++counters_.requests;
  const nand::Request kind = KindOf(code);
  counters_.byKind[static_cast<size_t>(kind)]++;

  const bool cut = powerCutAfter_ && number == *powerCutAfter_;
  // Only a program and an erase have a middle to be cut in.
  const bool tear = cut && tearAtCut_ && (kind == nand::Request::WriteSector || kind == nand::Request::EraseBlock);
  DWORD result;
  if (std::find(failRequests_.begin(), failRequests_.end(), number) != failRequests_.end()) {
    result = ERROR_GEN_FAILURE;
    // A flag request that fails this way is still seen by the outside world.
    Region region = Region::BootLoader;
    bool isFlag = true;
    if (kind == nand::Request::SetEbootFlag)
      region = Region::BootLoader;
    else if (kind == nand::Request::SetTocFlag)
      region = Region::Toc;
    else if (kind == nand::Request::SetNkFlag)
      region = Region::OsImage;
    else
      isFlag = false;
    if (isFlag && SizesFit(in, inSize, 4, out, outSize, 0))
      host::Journal(std::string("nand flag ") + RegionName(region) + (LoadLe32(in) ? " on" : " off") + " fail");
  } else {
    result = Handle(code, in, inSize, out, outSize, bytesReturned, cut && tear);
  }
  // What the chip itself does takes time; requests the driver answers from
  // its own state (address, flags) and refused ones take none.
  uint32_t busyUs = 0;
  if (result != ERROR_SUCCESS) {
    counters_.failed++;
  } else if (kind == nand::Request::ReadSector) {
    busyUs = readSectorUs_;
  } else if (kind == nand::Request::WriteSector) {
    busyUs = programSectorUs_;
  } else if (kind == nand::Request::EraseBlock) {
    busyUs = eraseBlockUs_;
  } else if (kind == nand::Request::GetBlockStatus) {
    busyUs = blockStatusUs_;
  }
  counters_.busyUs += busyUs;

  RequestObserver observer = observer_;
  lock.unlock();
  if (busyUs) host::AdvanceVirtualClockUs(busyUs);
  if (observer) observer(number, kind);
  if (cut)
    PowerLoss("nand power_cut " + host::Hex(number) + " " + nand::RequestName(kind) + " " + std::to_string(number) +
              (tear ? " torn" : ""));
  return result;
}

DWORD NandChip::Handle(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned,
                       bool torn) {
  using namespace nand;
  switch (code) {
    case kSetSectorAddr: {
      if (!SizesFit(in, inSize, 4, out, outSize, 0)) return ERROR_INVALID_PARAMETER;
      uint32_t sector = LoadLe32(in);
      if (sector >= sectors_) return ERROR_SECTOR_NOT_FOUND;
      current_ = sector;
      return ERROR_SUCCESS;
    }
    case kReadSector: {
      if (!SizesFit(in, inSize, 0, out, outSize, kSectorRecordSize)) return ERROR_INVALID_PARAMETER;
      if (current_ >= sectors_) return ERROR_SECTOR_NOT_FOUND;
      std::memcpy(out, Sector(current_), kSectorRecordSize);
      if (readHook_) readHook_(current_, static_cast<uint8_t*>(out));
      current_++;
      if (bytesReturned) *bytesReturned = kSectorRecordSize;
      return ERROR_SUCCESS;
    }
    case kWriteSector: {
      if (!SizesFit(in, inSize, kSectorRecordSize, out, outSize, 0)) return ERROR_INVALID_PARAMETER;
      if (current_ >= sectors_) return ERROR_SECTOR_NOT_FOUND;
      const uint32_t block = current_ / kSectorsPerBlock;
      if (!flags_[RegionIndex(RegionOf(block))]) return ERROR_WRITE_PROTECT;
      if (IsBad(block)) return ERROR_IO_DEVICE;
      uint8_t* target = Sector(current_);
      const auto* source = static_cast<const uint8_t*>(in);
      // A program cut short has reached the first half of the data bytes;
      // the rest of the page and its spare are still erased.
      const uint32_t programmed = torn ? kSectorDataSize / 2 : kSectorRecordSize;
      if (strict_) {
        // A page is programmed once between erases; programming it again is a program failure.
        if (!IsErased(target)) return ERROR_IO_DEVICE;
        std::memcpy(target, source, programmed);
      } else {
        // Programming can only clear bits.
        for (uint32_t i = 0; i < programmed; i++) target[i] &= source[i];
      }
      RegionChanged(block);
      counters_.writesPerBlock[block]++;
      current_++;
      return ERROR_SUCCESS;
    }
    case kEraseBlock: {
      if (!SizesFit(in, inSize, 4, out, outSize, 0)) return ERROR_INVALID_PARAMETER;
      const uint32_t block = LoadLe32(in);
      if (block >= blocks_) return ERROR_SECTOR_NOT_FOUND;
      if (!flags_[RegionIndex(RegionOf(block))]) return ERROR_WRITE_PROTECT;
      if (IsBad(block)) return ERROR_IO_DEVICE;
      // An erase cut short has cleared the first half of the block's pages;
      // the second half still holds its old data.
      std::memset(Sector(block * kSectorsPerBlock), 0xFF, torn ? kBlockImageSize / 2 : kBlockImageSize);
      RegionChanged(block);
      counters_.erasesPerBlock[block]++;
      return ERROR_SUCCESS;
    }
    case kGetBlockStatus: {
      if (!SizesFit(in, inSize, 4, out, outSize, 4)) return ERROR_INVALID_PARAMETER;
      const uint32_t block = LoadLe32(in);
      if (block >= blocks_) return ERROR_SECTOR_NOT_FOUND;
      StoreLe32(out, status_[block]);
      if (bytesReturned) *bytesReturned = 4;
      return ERROR_SUCCESS;
    }
    case kGetEbootUpdate: {
      if (!SizesFit(in, inSize, 0, out, outSize, 4)) return ERROR_INVALID_PARAMETER;
      if (ebootUpdateFails_) return ERROR_GEN_FAILURE;
      StoreLe32(out, ebootUpdate_);
      if (bytesReturned) *bytesReturned = 4;
      return ERROR_SUCCESS;
    }
    case kSetEbootFlag: return SetFlag(Region::BootLoader, in, inSize, out, outSize);
    case kSetTocFlag: return SetFlag(Region::Toc, in, inSize, out, outSize);
    case kSetNkFlag: return SetFlag(Region::OsImage, in, inSize, out, outSize);
    default: return ERROR_NOT_SUPPORTED;
  }
}

DWORD NandChip::SetFlag(Region region, const void* in, DWORD inSize, void* out, DWORD outSize) {
  if (!SizesFit(in, inSize, 4, out, outSize, 0)) return ERROR_INVALID_PARAMETER;
  const uint32_t value = LoadLe32(in);
  const std::string line = std::string("nand flag ") + RegionName(region) + (value ? " on" : " off");
  // 0 clears; only the build's key sets.
  if (value != 0 && value != DRIVER_FLAG_KEY) {
    host::Journal(line + " fail");
    return ERROR_ACCESS_DENIED;
  }
  flags_[RegionIndex(region)] = value != 0;
  if (value == 0 && changedUnderFlag_[RegionIndex(region)]) {
    // The writer has ended: whatever the region holds now, it was not cut short.
    changedUnderFlag_[RegionIndex(region)] = false;
    if (state_) state_->SetInterruptedWrite(region, false);
  }
  host::Journal(line);
  return ERROR_SUCCESS;
}

std::shared_ptr<NandChip> RunningNandChip() {
  std::lock_guard lock(g_runningLock);
  return g_running.lock();
}

bool CreateNandImage(const std::filesystem::path& deviceRoot, const DeviceConfig& config, bool replace,
                     std::string& error) {
  if (!CheckSettings(config, error)) return false;
  const auto image = deviceRoot / "nand.img";
  std::error_code ec;
  if (!replace && std::filesystem::exists(image, ec)) {
    error = image.string() + " already exists";
    return false;
  }
  // Built beside the image and renamed over it, so that no half-made image is left behind.
  const auto temp = deviceRoot / "nand.img.new";
#if defined(_WIN32)
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = "cannot create " + temp.string();
    return false;
  }
  auto fail = [&](const std::string& message) {
    error = message;
    out.close();
    std::filesystem::remove(temp, ec);
    return false;
  };
#else
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = Errno("cannot create", temp);
    return false;
  }
  auto fail = [&](const std::string& message) {
    error = message;
    ::close(fd);
    std::filesystem::remove(temp, ec);
    return false;
  };
#endif
  // Written out rather than mapped, so that a full disk is an error here and not a fault later.
  std::vector<uint8_t> block(nand::kBlockImageSize, 0xFF);
  uint8_t& mark = block[nand::kSectorDataSize + nand::kSpareBadMarkOffset];
  for (uint32_t b = 0; b < config.nandBlocks; b++) {
    const bool bad =
        std::find(config.nandBadBlocks.begin(), config.nandBadBlocks.end(), b) != config.nandBadBlocks.end();
    mark = bad ? 0x00 : 0xFF;
#if defined(_WIN32)
    if (!out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size())))
      return fail("cannot write " + temp.string());
  }
  out.close();
  if (!out) {
    error = "cannot write " + temp.string();
    std::filesystem::remove(temp, ec);
    return false;
  }
  if (!::MoveFileExW(temp.c_str(), image.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = LastError("cannot rename " + temp.string() + " to", image);
    std::filesystem::remove(temp, ec);
    return false;
  }
#else
    for (size_t done = 0; done < block.size();) {
      ssize_t n = ::write(fd, block.data() + done, block.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(Errno("cannot write", temp));
      done += static_cast<size_t>(n);
    }
  }
  if (::close(fd) != 0) {
    error = Errno("cannot write", temp);
    std::filesystem::remove(temp, ec);
    return false;
  }
  std::filesystem::rename(temp, image, ec);
  if (ec) {
    error = "cannot rename " + temp.string() + " to " + image.string() + ": " + ec.message();
    std::filesystem::remove(temp, ec);
    return false;
  }
#endif
  return true;
}

bool StartNandFlash(const std::filesystem::path& deviceRoot, const DeviceConfig& config, std::string& error) {
  if (!config.nandPresent) return true;
  const auto image = deviceRoot / "nand.img";
  std::error_code ec;
  if (!std::filesystem::exists(image, ec) && !CreateNandImage(deviceRoot, config, false, error)) return false;
  auto chip = NandChip::Open(image, config, error);
  if (!chip) return false;
  host::RegisterDevice(u"DSK1:", std::make_shared<NandDriver>(chip));
  std::lock_guard lock(g_runningLock);
  g_running = chip;
  return true;
}

}  // namespace device
