// The settings of one simulated device, read from <device root>/device.conf.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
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

// The values of every key. A fresh DeviceConfig holds each key's default from
// DeviceConfigKeys(); the fields only name where a value lands.
struct DeviceConfig {
  DeviceConfig();

  // clock
  bool virtualClock{};
  std::optional<SYSTEMTIME> clockStart;  // unset: now

  // NAND flash behind DSK1:
  bool nandPresent{};
  uint32_t nandBlocks{};
  std::vector<uint32_t> nandBadBlocks;
  std::vector<uint32_t> nandReservedBlocks;
  bool nandEbootUpdateFails{};
  uint32_t nandEbootUpdate{};
  bool nandStrictProgram{};
  std::vector<uint32_t> nandFailRequests;  // 1 = first request in this boot
  std::optional<uint32_t> nandPowerCutAfter;
  bool nandPowerCutTear = false;  // the request at which the power is cut is left half done
  // Time of each request on the device, in microseconds.
  uint32_t nandReadSectorUs{};
  uint32_t nandProgramSectorUs{};
  uint32_t nandEraseBlockUs{};
  uint32_t nandBlockStatusUs{};

  // PWR1:
  bool powerPresent{};
  uint8_t powerBootKey{};
  uint32_t powerSerial{};
  bool powerRebootExits{};             // "exit"; false: "return"
  std::vector<std::string> powerFail;  // set_os_update_mode, reboot, boot_key, app_execute, get_sn

  // HKP1:
  bool hkpPresent{};
  std::vector<std::string> hkpFail;  // power, reset

  // BRL1:
  bool brlPresent{};

  // store DSK1:
  bool storePresent{};
  std::vector<host::PartitionConfig> storePartitions;

  // file system
  std::map<std::string, uint64_t> mountDelayMs;  // top folder -> delay
  std::vector<std::u16string> filesHeld;
  std::optional<uint64_t> fsPowerCutAfterWrites;
  std::optional<uint64_t> fsPowerCutAfterChanges;  // every change: writes, creations, renames, deletions, attributes

  bool PowerFails(const std::string& request) const;
  bool HkpFails(const std::string& request) const;
  bool NandRequestFails(uint32_t requestNumber) const;
};

// One key of device.conf: the single table behind the parser, the defaults
// file that `vornsim init` writes and the key reference. A new key is one row
// (and the field it sets).
struct DeviceConfigKey {
  std::string_view key;           // "fs.mount_delay_ms.<folder>" for one key per top folder
  std::string_view section;       // groups the defaults file and the reference
  std::string_view defaultValue;  // as written in device.conf; empty: an empty value
  std::string_view help;          // one line, the comment above the key
  bool (*set)(const std::string& value, DeviceConfig& config, std::string& why);
  // For a per-folder key, instead of set: `folder` is the part after the prefix.
  bool (*setPerFolder)(std::string_view folder, const std::string& value, DeviceConfig& config,
                       std::string& why) = nullptr;
  std::string_view example = {};  // a per-folder key's example line, shown commented out
};

// Every key, in the order of the defaults file.
std::span<const DeviceConfigKey> DeviceConfigKeys();

// Reads a device.conf. On failure returns false with a message naming the
// file, the line and the key ("/x/device.conf:7: nand.blocks: 'abc' is not a
// number"); `config` is then left as it was.
bool LoadDeviceConfig(const std::filesystem::path& file, DeviceConfig& config, std::string& error);
// The same over text already read; `fileName` only names the file in messages.
bool ParseDeviceConfig(std::string_view text, const std::string& fileName, DeviceConfig& config, std::string& error);

// The default device.conf text: every key with its default and a comment.
std::string DefaultDeviceConfigText(uint32_t nandBlocks);
// The key reference as Markdown: one table per section, key, default, meaning.
std::string DeviceConfigReference();

}  // namespace device
