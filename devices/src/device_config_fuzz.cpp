// Any bytes as device.conf: parsed or refused with a message, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "device_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  device::DeviceConfig config;
  std::string error;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!device::ParseDeviceConfig(text, "device.conf", config, error) && error.empty()) __builtin_trap();
  return 0;
}
