// Back to the state of a fresh process, for tests and for the host start-up.
#include "platform_internal.h"

namespace host {

void ResetPlatform() {
  // Handles first: closing a device or file may still journal through the
  // sinks, and sessions may reach their drivers.
  detail::ResetHandles();
  detail::ResetDevices();
  detail::ResetStore();
  detail::ResetFileSystem();
  detail::ResetClock();
  detail::ResetHeap();
  detail::ResetSinks();
  SetLastError(ERROR_SUCCESS);
}

}  // namespace host
