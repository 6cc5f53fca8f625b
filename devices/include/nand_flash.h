// The NAND flash chip behind DSK1:, kept in <device root>/nand.img.
#pragma once

#include <filesystem>
#include <string>

#include "device_config.h"

namespace device {

// Creates an erased nand.img for `config` (factory bad blocks marked).
// Refuses to replace an existing image unless `replace`.
bool CreateNandImage(const std::filesystem::path& deviceRoot, const DeviceConfig& config, bool replace,
                     std::string& error);

// Maps nand.img (creating it erased on first use) and registers DSK1: when
// the settings say the chip is present. A nand.img whose size does not fit
// nand.blocks is refused with a message and left as it is.
bool StartNandFlash(const std::filesystem::path& deviceRoot, const DeviceConfig& config, std::string& error);

}  // namespace device
