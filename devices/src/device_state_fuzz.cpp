// Any bytes as device.state: parsed or refused with a message, never a
// crash; what is accepted reads back the same from its own text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "device_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  device::DeviceStateValues values;
  std::string error;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!device::ParseDeviceState(text, "device.state", values, error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  device::DeviceStateValues back;
  if (!device::ParseDeviceState(device::DeviceStateText(values), "device.state", back, error) || !(back == values))
    __builtin_trap();
  return 0;
}
