// Back to the state of a fresh process, for tests and for the host start-up.
#include "platform_internal.h"

namespace host {
namespace {

std::mutex g_observerLock;
std::function<void()> g_resetObserver;

}  // namespace

void SetResetObserver(std::function<void()> observer) {
  std::lock_guard guard(g_observerLock);
  g_resetObserver = std::move(observer);
}

void ResetPlatform() {
  std::function<void()> observer;
  {
    std::lock_guard guard(g_observerLock);
    observer = g_resetObserver;
  }
  if (observer) observer();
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
