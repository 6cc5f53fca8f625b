// Loading a device root for one run of the device program, and making a
// fresh one. The device root is a folder: device.conf, fs/, nand.img,
// journal.log and trace.log.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "device_config.h"

namespace device {

// Exit code of a run that ended in a simulated power loss.
constexpr int kPowerLossExitCode = 3;

struct RunOptions {
  bool traceToStderr = false;  // the trace also goes to standard error
  bool virtualClock = false;   // the virtual clock whatever `clock` says
  // Power cuts for this run only, in place of those of device.conf.
  std::optional<uint32_t> nandPowerCutAfter;
  std::optional<uint64_t> fsPowerCutAfterChanges;
  bool powerCutTear = false;
  // When set, every point at which this run could be cut is listed in this
  // file, one a line: "nand <number> <request> <regions>" for each flash
  // request and "fs <number> <change> <regions> <path>" for each change of
  // the file system, numbers in decimal counted from 1, <regions> the flash
  // regions whose write flag was set ("eboot,nk") or "-".
  std::filesystem::path cutPointsFile;
};

// The device's non-volatile hardware state, beside device.conf.
constexpr const char* kDeviceStateFile = "device.state";

// Loads the device in `root`: reads device.conf, sets up the platform (file
// system root, clock, mount delays, held files, store, write power cut),
// registers PWR1:, HKP1:, BRL1: and DSK1: as the settings say, opens the
// journal and the trace for appending and journals `boot`. On failure
// returns false with the reason; the journal and the trace are then not
// touched, so a bad device.conf leaves the device exactly as it was.
bool OpenDevice(const std::filesystem::path& root, const RunOptions& options, std::string& error);

// Journals `exit <code>` (decimal) and closes the journal and the trace.
void CloseDevice(int exitCode);

// The settings of the loaded device (valid between OpenDevice and CloseDevice).
const DeviceConfig& LoadedConfig();

// The restart that follows PWR_IOCTL_REBOOT with power.reboot = exit: the run
// ends like a normal one (`exit 0` after the `power reboot` line) and the
// process exits with 0 at once.
[[noreturn]] void RestartDevice();

// Makes a fresh device in `dir` (created if missing): default device.conf for
// a chip of `blocks` blocks, fs/flashdisk/, fs/NAND/APPS/MelTask.exe,
// fs/windows/Q7T5KFunctionTest.exe, the five wave files and an erased
// nand.img. Refuses a folder that already holds a device, or anything else,
// unless `force`; with `force` the device's own entries are replaced and
// nothing else in the folder is touched. Built beside the target and moved
// into place, so a failure leaves no half-made device.
bool InitDevice(const std::filesystem::path& dir, uint32_t blocks, bool force, std::string& error);

}  // namespace device
