// Placeholder until the socket bridge lands: no device is served from outside.
#include "platform_internal.h"

namespace host::detail {

std::unique_ptr<DeviceSession> OpenEnvironmentDevice(std::u16string_view, DWORD, DWORD, DWORD& error) {
  error = ERROR_FILE_NOT_FOUND;
  return nullptr;
}

}  // namespace host::detail
