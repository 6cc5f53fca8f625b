// The simulated drivers behind PWR1:, HKP1: and BRL1:. Each journals what it
// receives (see the journal lines of the device root) and answers with the
// device's settings.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "device_config.h"
#include "device_interfaces.h"
#include "device_state.h"
#include "host/host_platform.h"

namespace device {

// Build the drivers with std::make_shared: an open session keeps its driver alive.

// Control codes as device_interfaces.h defines them, in the drivers' names.
constexpr DWORD kPwrGetBootKeyStatus = PWR_IOCTL_GET_BOOT_KEY_STATUS;
constexpr DWORD kPwrReboot = PWR_IOCTL_REBOOT;
constexpr DWORD kPwrSetAppExecuteFlag = SET_APP_EXECUTE_FLAG;
constexpr DWORD kPwrSetOsUpdateMode = SET_OS_UPDATE_MODE;
constexpr DWORD kPwrGetSerialNumber = PWR_IOCTL_GET_SN;
constexpr DWORD kHkpPowerControl = HKP_IOCTL_POWER_CONTROL;
constexpr DWORD kHkpResetControl = HKP_IOCTL_RESET_CONTROL;
constexpr DWORD kBrlWriteCells = BRL_IOCTL_WRITE_CELLS;
constexpr DWORD kBrlCells = BRL_CELL_COUNT;

// Error a request fails with when the settings say it fails.
constexpr DWORD kInjectedFailure = ERROR_GEN_FAILURE;

class PowerDriver : public host::DeviceDriver, public std::enable_shared_from_this<PowerDriver> {
 public:
  // `restart` runs after `power reboot` was journaled, when power.reboot = exit.
  // The OS update mode is kept in `state` (non-volatile, as the power
  // controller keeps it) when one is given, else in memory for this run.
  PowerDriver(const DeviceConfig& config, std::function<void()> restart, std::shared_ptr<DeviceState> state = nullptr);
  std::unique_ptr<host::DeviceSession> Open(DWORD access, DWORD shareMode, DWORD& error) override;

  DWORD Request(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned);
  DWORD OsUpdateMode() const;
  DWORD AppExecuteValue() const;

 private:
  const DeviceConfig config_;
  std::function<void()> restart_;
  std::shared_ptr<DeviceState> state_;
  mutable std::mutex lock_;
  DWORD osUpdateMode_ = 0;
  DWORD appExecute_ = 0;
};

class HkpDriver : public host::DeviceDriver, public std::enable_shared_from_this<HkpDriver> {
 public:
  explicit HkpDriver(const DeviceConfig& config);
  std::unique_ptr<host::DeviceSession> Open(DWORD access, DWORD shareMode, DWORD& error) override;
  DWORD Request(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned);

 private:
  const DeviceConfig config_;
};

class BrailleDriver : public host::DeviceDriver, public std::enable_shared_from_this<BrailleDriver> {
 public:
  std::unique_ptr<host::DeviceSession> Open(DWORD access, DWORD shareMode, DWORD& error) override;
  DWORD Request(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned);
};

}  // namespace device
