// The Windows build's power loss. It has no device root of its own (no
// journal or trace files to keep), so a power loss is the journal line, the
// hook, and the end of the process with the power loss's exit code.
#include <cstdio>
#include <cstdlib>
#include <atomic>

#include "device_root.h"
#include "device_runtime.h"
#include "host/host_platform.h"

namespace device {
namespace {
std::atomic<PowerLossHook> g_powerLossHook{nullptr};
}  // namespace

void SetPowerLossHook(PowerLossHook hook) { g_powerLossHook = hook; }

void PowerLoss(const std::string& event) {
  host::Journal(event);
  if (PowerLossHook hook = g_powerLossHook) hook(event);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(kPowerLossExitCode);
}

}  // namespace device
