// Test support: back to a library as freshly loaded.
#include "host/ssp_test_driver.h"
#include "service_channel.h"

namespace authgate_test {

void ForgetServiceChannel() {
  DeviceChannel* channel = g_channel;
  if (!channel) return;
  if (channel->handle != INVALID_HANDLE_VALUE) CloseHandle(channel->handle);
  channel->handle = INVALID_HANDLE_VALUE;
  channel->~DeviceChannel();
  LocalFree(channel);
  g_channel = nullptr;
}

}  // namespace authgate_test
