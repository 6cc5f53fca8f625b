// What the simulated drivers share with the running device.
#pragma once

#include <string>

namespace device {

// Ends the process at once, as in a power loss: journals `event` (for
// example "nand power_cut 0x1f4"), flushes the journal and the trace, and
// exits without running any more of the device program. What the drivers
// and the file system wrote stays where it is.
[[noreturn]] void PowerLoss(const std::string& event);

// Replaces the end of the process in PowerLoss, for fuzz targets that cut
// the power many times in one process: called after the journal line, it
// must not return (it throws). Null: the process ends.
using PowerLossHook = void (*)(const std::string& event);
void SetPowerLossHook(PowerLossHook hook);

}  // namespace device
