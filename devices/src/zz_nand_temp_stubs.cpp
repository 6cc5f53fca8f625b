// TEMPORARY: stand-in for the device runtime until it is merged.
#include <unistd.h>

#include "device_runtime.h"
#include "host/host_platform.h"

namespace device {
[[noreturn]] void PowerLoss(const std::string& event) {
  host::Journal(event);
  _exit(3);
}
}  // namespace device
