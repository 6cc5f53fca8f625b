// Placeholder until the NAND flash driver lands: no chip, no image.
#include "nand_flash.h"

namespace device {

bool CreateNandImage(const std::filesystem::path&, const DeviceConfig&, bool, std::string&) { return true; }

bool StartNandFlash(const std::filesystem::path&, const DeviceConfig&, std::string&) { return true; }

}  // namespace device
