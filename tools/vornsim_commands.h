// The subcommands of vornsim, one routine each; argv[0] is the subcommand.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "device_snapshot.h"
#include "device_state.h"

int VornsimInit(int argc, char** argv);
int VornsimBoot(int argc, char** argv);
int VornsimCheck(int argc, char** argv);
int VornsimToc(int argc, char** argv);
int VornsimMap(int argc, char** argv);
int VornsimState(int argc, char** argv);
int VornsimSweep(int argc, char** argv);

// Exit code of vornsim boot for a device that would not start.
constexpr int kWouldNotStartExitCode = 4;

// What a real device in DIR would find at its start: the hardware's state and,
// when the chain is broken, why the device would not start.
struct BootChainReport {
  device::DeviceStateValues state;
  std::optional<std::string> notStarting;
};
bool CheckBootChain(const std::string& dir, BootChainReport& report, std::string& error);

// The folder of the running vornsim, where vornshell lies beside it.
std::filesystem::path VornsimFolder();

// Takes `lock` on the device folder DIR for "vornsim COMMAND"; false with the
// reason on standard error and the exit code for it in `exitCode`.
bool LockDeviceFolder(snapshot::DeviceLock& lock, const std::filesystem::path& dir, const char* command, int& exitCode);
