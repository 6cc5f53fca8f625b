// The settings of one simulated device, read from <device root>/device.conf.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ceplatform.h"
#include "host/host_platform.h"

namespace device {

// Chip sizes that nand.blocks and `vornsim init --blocks` accept: the boot
// loader (blocks 0-4), the TOC (block 5) and at least one OS image block.
constexpr uint32_t kMinNandBlocks = 7;
constexpr uint32_t kMaxNandBlocks = 65536;

struct DeviceConfig {
  // clock
  bool virtualClock = false;
  std::optional<SYSTEMTIME> clockStart;  // unset: now

  // NAND flash behind DSK1:
  bool nandPresent = true;
  uint32_t nandBlocks = 1024;
  std::vector<uint32_t> nandBadBlocks;
  std::vector<uint32_t> nandReservedBlocks;
  bool nandEbootUpdateFails = false;
  uint32_t nandEbootUpdate = 1;
  bool nandStrictProgram = true;
  std::vector<uint32_t> nandFailRequests;  // 1 = first request in this boot
  std::optional<uint32_t> nandPowerCutAfter;
  bool nandPowerCutTear = false;  // the request at which the power is cut is left half done

  // PWR1:
  bool powerPresent = true;
  uint8_t powerBootKey = 0;
  uint32_t powerSerial = 0;
  bool powerRebootExits = true;        // "exit"; false: "return"
  std::vector<std::string> powerFail;  // set_os_update_mode, reboot, boot_key, app_execute, get_sn

  // HKP1:
  bool hkpPresent = true;
  std::vector<std::string> hkpFail;  // power, reset

  // BRL1:
  bool brlPresent = true;

  // store DSK1:
  bool storePresent = true;
  std::vector<host::PartitionConfig> storePartitions{{u"Part00", u"BINFS", 0x55C0}};

  // file system
  std::map<std::string, uint64_t> mountDelayMs;  // top folder -> delay
  std::vector<std::u16string> filesHeld;
  std::optional<uint64_t> fsPowerCutAfterWrites;
  std::optional<uint64_t> fsPowerCutAfterChanges;  // every change: writes, creations, renames, deletions, attributes

  bool PowerFails(const std::string& request) const;
  bool HkpFails(const std::string& request) const;
  bool NandRequestFails(uint32_t requestNumber) const;
};

// Reads a device.conf. On failure returns false with a message naming the
// file, the line and the key ("/x/device.conf:7: nand.blocks: 'abc' is not a
// number"); `config` is then left as it was.
bool LoadDeviceConfig(const std::filesystem::path& file, DeviceConfig& config, std::string& error);
// The same over text already read; `fileName` only names the file in messages.
bool ParseDeviceConfig(std::string_view text, const std::string& fileName, DeviceConfig& config, std::string& error);

// The default device.conf text: every key with its default and a comment.
std::string DefaultDeviceConfigText(uint32_t nandBlocks);

}  // namespace device
