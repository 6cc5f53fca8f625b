// The simulated NAND chip behind DSK1: and the nine requests of its driver.
// StartNandFlash (nand_flash.h) maps nand.img into one chip and registers it;
// tests and fuzzers may also drive a chip directly through Request().
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ceplatform.h"
#include "device_config.h"
#include "device_interfaces.h"

namespace device {

class DeviceState;

namespace nand {

// The chip as device_interfaces.h defines it, in the simulator's names.
constexpr uint32_t kSectorDataSize = SECTOR_SIZE;
constexpr uint32_t kSpareSize = sizeof(SectorInfo);
constexpr uint32_t kSectorRecordSize = SECTOR_RECORD_SIZE;  // as the record travels and as nand.img keeps it
constexpr uint32_t kSectorsPerBlock = SECTORS_PER_BLOCK;
constexpr uint64_t kBlockImageSize = uint64_t{kSectorRecordSize} * kSectorsPerBlock;
constexpr uint32_t kSpareBadMarkOffset = offsetof(SectorInfo, badMark);

constexpr uint32_t kStatusBad = BLOCK_STATUS_BAD;
constexpr uint32_t kStatusReserved = BLOCK_STATUS_RESERVED;

// Regions that have their own write-enable flag.
constexpr uint32_t kLastBootLoaderBlock = EBOOT_LAST_BLOCK;
constexpr uint32_t kTocBlock = TOC_BLOCK;
constexpr uint32_t kFirstOsBlock = NK_START_BLOCK;

constexpr DWORD IoctlCode(DWORD function) { return FMD_IOCTL_CODE(function); }
constexpr DWORD kSetSectorAddr = IOCTL_FMD_SET_SECTOR_ADDR;
constexpr DWORD kReadSector = IOCTL_FMD_READ_SECTOR;
constexpr DWORD kWriteSector = IOCTL_FMD_WRITE_SECTOR;
constexpr DWORD kEraseBlock = IOCTL_FMD_ERASE_BLOCK;
constexpr DWORD kGetBlockStatus = IOCTL_FMD_GET_BLOCK_STATUS;
constexpr DWORD kGetEbootUpdate = IOCTL_FMD_GET_EBOOT_UPDATE;
constexpr DWORD kSetEbootFlag = IOCTL_FMD_SET_EBOOT_FLAG;
constexpr DWORD kSetNkFlag = IOCTL_FMD_SET_NK_FLAG;
constexpr DWORD kSetTocFlag = IOCTL_FMD_SET_TOC_FLAG;

// Kinds of request, for the counters.
enum class Request : size_t {
  SetSectorAddr,
  ReadSector,
  WriteSector,
  EraseBlock,
  GetBlockStatus,
  GetEbootUpdate,
  SetEbootFlag,
  SetNkFlag,
  SetTocFlag,
  Unknown,
  Count
};

const char* RequestName(Request kind);  // "write_sector", "erase_block", ...

enum class Region { BootLoader, Toc, OsImage };
constexpr size_t kRegions = 3;
const char* RegionName(Region region);  // "eboot", "toc", "nk"

// Size in bytes of an image of `blocks` blocks.
constexpr uint64_t ImageSize(uint64_t blocks) { return blocks * kBlockImageSize; }
Region RegionOf(uint32_t block);

}  // namespace nand

struct NandCounters {
  uint64_t requests = 0;  // every request, failed ones included
  uint64_t failed = 0;
  std::array<uint64_t, static_cast<size_t>(nand::Request::Count)> byKind{};
  std::vector<uint32_t> erasesPerBlock;  // successful erases
  std::vector<uint32_t> writesPerBlock;  // successful sector writes
  uint64_t busyUs = 0;                   // the time the requests take on the device (nand.time.*)

  uint64_t Of(nand::Request kind) const { return byKind[static_cast<size_t>(kind)]; }
};

class NandChip {
 public:
  // Maps an existing image of config.nandBlocks blocks. An image of another
  // size is refused with a message and not touched.
  static std::shared_ptr<NandChip> Open(const std::filesystem::path& image, const DeviceConfig& config,
                                        std::string& error);
  ~NandChip();
  NandChip(const NandChip&) = delete;
  NandChip& operator=(const NandChip&) = delete;

  // One device control request. Returns ERROR_SUCCESS or the error that the
  // request leaves as the last error. May end the process (nand.power_cut_after).
  DWORD Request(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned);

  uint32_t Blocks() const { return blocks_; }
  uint32_t BlockStatus(uint32_t block) const;
  uint32_t CurrentSector() const;
  bool FlagSet(nand::Region region) const;
  NandCounters Counters() const;

  // Called with every sector record about to be handed out by a read, after
  // it has been copied from the chip; a test may alter the copy.
  using ReadHook = std::function<void(uint32_t sector, uint8_t* record)>;
  void SetReadHook(ReadHook hook);

  // Called after every request, outside the chip's lock, with its number
  // (1 = the first of this boot) and kind; FlagSet may be asked from it.
  using RequestObserver = std::function<void(uint64_t number, nand::Request kind)>;
  void SetRequestObserver(RequestObserver observer);

  // Where the chip remembers the regions whose write a power cut
  // interrupted: a region's write starts with its first erase or program
  // under its flag and ends when the flag is cleared again. Without a state
  // the chip remembers nothing.
  void AttachState(std::shared_ptr<DeviceState> state);

 private:
  NandChip() = default;

  // `torn`: the power goes while the request runs; a program or an erase is
  // left half done.
  DWORD Handle(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned, bool torn);
  void RegionChanged(uint32_t block);
  DWORD SetFlag(nand::Region region, const void* in, DWORD inSize, void* out, DWORD outSize);
  uint8_t* Sector(uint32_t sector) const { return base_ + uint64_t{sector} * nand::kSectorRecordSize; }
  bool IsBad(uint32_t block) const { return (status_[block] & nand::kStatusBad) != 0; }

  mutable std::mutex lock_;
  uint8_t* base_ = nullptr;
  size_t mappedSize_ = 0;
  uint32_t blocks_ = 0;
  uint32_t sectors_ = 0;
  std::vector<uint32_t> status_;
  uint32_t current_ = 0;
  std::array<bool, 3> flags_{};
  bool strict_ = true;
  bool ebootUpdateFails_ = false;
  uint32_t ebootUpdate_ = 1;
  std::vector<uint32_t> failRequests_;
  std::optional<uint32_t> powerCutAfter_;
  bool tearAtCut_ = false;
  uint32_t readSectorUs_ = 0;
  uint32_t programSectorUs_ = 0;
  uint32_t eraseBlockUs_ = 0;
  uint32_t blockStatusUs_ = 0;
  NandCounters counters_;
  ReadHook readHook_;
  RequestObserver observer_;
  std::shared_ptr<DeviceState> state_;
  std::array<bool, nand::kRegions> changedUnderFlag_{};
};

// The chip that StartNandFlash registered under DSK1:, while it is registered.
std::shared_ptr<NandChip> RunningNandChip();

}  // namespace device
