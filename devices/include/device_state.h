// What the simulated hardware keeps across power cuts and restarts, in
// <device root>/device.state: the power controller's OS update mode and the
// flash regions whose last write a power cut interrupted. The file is
// rewritten whole (beside it, then renamed) at every change, so a cut never
// leaves half of it; a device without the file has everything clear.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "nand_chip.h"

namespace device {

struct DeviceStateValues {
  uint32_t osUpdateMode = 0;  // as SET_OS_UPDATE_MODE last set it
  // A write of the region had started (an erase or a program under its flag)
  // and had not ended (the flag cleared again) when the power went.
  std::array<bool, nand::kRegions> interruptedWrites{};  // by nand::Region

  bool operator==(const DeviceStateValues&) const = default;
};

// Reads the text of a device.state; on failure returns false with a message
// naming the file, the line and the key, and leaves `values` as they were.
bool ParseDeviceState(std::string_view text, const std::string& fileName, DeviceStateValues& values,
                      std::string& error);
std::string DeviceStateText(const DeviceStateValues& values);

// Loads the file (absent: all clear); false with the reason for a file that
// cannot be read or parsed.
bool LoadDeviceState(const std::filesystem::path& file, DeviceStateValues& values, std::string& error);

// The state of one loaded device, shared by the drivers that change it.
class DeviceState {
 public:
  DeviceState(std::filesystem::path file, const DeviceStateValues& values) : file_(std::move(file)), values_(values) {}
  DeviceStateValues Values() const;
  void SetOsUpdateMode(uint32_t mode);
  void SetInterruptedWrite(nand::Region region, bool interrupted);

 private:
  void SaveLocked();
  std::filesystem::path file_;
  mutable std::mutex lock_;
  DeviceStateValues values_;
};

}  // namespace device
