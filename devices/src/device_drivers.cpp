// PWR1:, HKP1: and BRL1: as the device's drivers answer them. Every request is
// journaled; a request that fails gets " fail" appended. The value field is
// the value received (input requests) or answered (output requests) and is
// left out when the request carried no readable value.
#include "device_drivers.h"
#include "byte_order.h"
#include "host/hex_text.h"

#include <cstdio>

#include "vorn_build_settings.h"

namespace device {
namespace {

// A request takes exactly one 32-bit input and has no output.
bool TakesWord(const void* in, DWORD inSize, DWORD outSize) { return in && inSize == 4 && outSize == 0; }
// A request has no input and answers exactly `size` bytes.
bool Answers(DWORD inSize, const void* out, DWORD outSize, DWORD size) { return inSize == 0 && out && outSize == size; }

// Shared default for the drivers: the journal names the device and the code in hex, for example
// "power request 0x999 fail", and the caller gets ERROR_NOT_SUPPORTED.
DWORD Unsupported(const std::string& device, DWORD code) {
  host::Journal(device + " request " + host::Hex(code) + " fail");
  return ERROR_NOT_SUPPORTED;
}

// One open handle on a driver. It holds no request state of its own, and its shared_ptr keeps the
// driver alive after the other owners let go.
template <typename Driver>
class Session : public host::DeviceSession {
 public:
  explicit Session(std::shared_ptr<Driver> driver) : driver_(std::move(driver)) {}
  DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned) override {
    // Cleared before the driver runs, so the failure paths need not touch it; only a request that
    // answers bytes sets it again.
    if (bytesReturned) *bytesReturned = 0;
    return driver_->Request(code, in, inSize, out, outSize, bytesReturned);
  }

 private:
  std::shared_ptr<Driver> driver_;
};

}  // namespace

// ------------------------------------------------------------------ PWR1:

PowerDriver::PowerDriver(const DeviceConfig& config, std::function<void()> restart, std::shared_ptr<DeviceState> state)
    : config_(config), restart_(std::move(restart)), state_(std::move(state)) {
  // With a state object the mode saved earlier is the starting value; a null state leaves the mode
  // in memory only.
  if (state_) osUpdateMode_ = state_->Values().osUpdateMode;
}

std::unique_ptr<host::DeviceSession> PowerDriver::Open(DWORD, DWORD, DWORD&) {
  // shared_from_this needs a driver already owned by a shared_ptr; on one built on the stack it
  // throws bad_weak_ptr.
  return std::make_unique<Session<PowerDriver>>(shared_from_this());
}

DWORD PowerDriver::OsUpdateMode() const {
  std::lock_guard l(lock_);
  return osUpdateMode_;
}

DWORD PowerDriver::AppExecuteValue() const {
  std::lock_guard l(lock_);
  return appExecute_;
}

// Each request is checked in the same order: buffer sizes, then the value, then the failure set in
// the configuration. A malformed request therefore gets ERROR_INVALID_PARAMETER even where an
// injected failure is configured.
DWORD PowerDriver::Request(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned) {
  // A flag request: the value must be 0 (clear) or the build's key.
  auto setFlag = [&](const char* name, const char* failName, DWORD key, DWORD& state) -> DWORD {
    std::string line = std::string("power ") + name;
    if (!TakesWord(in, inSize, outSize)) {
      host::Journal(line + " fail");
      return ERROR_INVALID_PARAMETER;
    }
    // Read only after TakesWord has proved that four bytes are there. The value joins the line
    // before it is judged, so a refused one still shows: 0x1234 gives "power os_update_mode 0x1234
    // fail".
    DWORD value = LoadLe32(in);
    line += " " + host::Hex(value);
    if (value != 0 && value != key) {
      host::Journal(line + " fail");
      return ERROR_INVALID_PARAMETER;
    }
    // The configuration knows the request by failName, which can differ from the journal's name:
    // "set_os_update_mode" against "os_update_mode". Leaving here keeps the old flag.
    if (config_.PowerFails(failName)) {
      host::Journal(line + " fail");
      return kInjectedFailure;
    }
    {
      std::lock_guard l(lock_);
      state = value;
      // The address tells which flag this is: only the OS update mode goes on to the state object,
      // while the app execute value stays in the driver. Doing it under the lock keeps both copies
      // in the same order when sessions race.
      if (&state == &osUpdateMode_ && state_) state_->SetOsUpdateMode(value);
    }
    host::Journal(line);
    return ERROR_SUCCESS;
  };

  switch (code) {
    case kPwrSetOsUpdateMode: return setFlag("os_update_mode", "set_os_update_mode", OS_UPDATE_MODE_KEY, osUpdateMode_);
    case kPwrSetAppExecuteFlag: return setFlag("app_execute", "app_execute", DRIVER_FLAG_KEY, appExecute_);

    case kPwrReboot: {
      // The size check must stand first, as || then skips the read when there is no word to load.
      if (!TakesWord(in, inSize, outSize) || LoadLe32(in) != 1) {
        host::Journal("power reboot fail");
        return ERROR_INVALID_PARAMETER;
      }
      if (config_.PowerFails("reboot")) {
        host::Journal("power reboot fail");
        return kInjectedFailure;
      }
      // Journaled before the restart, because a callback such as RestartDevice ends the process
      // and nothing after it would run.
      host::Journal("power reboot");
      // With powerRebootExits off, or with no callback, the request merely reports success and the
      // caller runs on.
      if (config_.powerRebootExits && restart_) restart_();
      return ERROR_SUCCESS;
    }

    case kPwrGetBootKeyStatus: {
      // The size must match exactly: a 4-byte buffer is refused too, not partly filled.
      if (!Answers(inSize, out, outSize, 1)) {
        host::Journal("power boot_key fail");
        return ERROR_INVALID_PARAMETER;
      }
      if (config_.PowerFails("boot_key")) {
        host::Journal("power boot_key fail");
        return kInjectedFailure;
      }
      *static_cast<BYTE*>(out) = config_.powerBootKey;
      if (bytesReturned) *bytesReturned = 1;
      host::Journal("power boot_key " + host::Hex(config_.powerBootKey));
      return ERROR_SUCCESS;
    }

    case kPwrGetSerialNumber: {
      if (!Answers(inSize, out, outSize, 4)) {
        host::Journal("power get_sn fail");
        return ERROR_INVALID_PARAMETER;
      }
      if (config_.PowerFails("get_sn")) {
        host::Journal("power get_sn fail");
        return kInjectedFailure;
      }
      // Stored low byte first whatever the host's byte order: 0x01020304 is answered as 4, 3, 2,
      // 1.
      StoreLe32(out, config_.powerSerial);
      if (bytesReturned) *bytesReturned = 4;
      host::Journal("power get_sn " + host::Hex(config_.powerSerial));
      return ERROR_SUCCESS;
    }

    default: return Unsupported("power", code);
  }
}

// ------------------------------------------------------------------ HKP1:

HkpDriver::HkpDriver(const DeviceConfig& config) : config_(config) {}

std::unique_ptr<host::DeviceSession> HkpDriver::Open(DWORD, DWORD, DWORD&) {
  return std::make_unique<Session<HkpDriver>>(shared_from_this());
}

// Keeps nothing between requests and accepts any 32-bit value; the word only ends up in the
// journal.
DWORD HkpDriver::Request(DWORD code, const void* in, DWORD inSize, void*, DWORD outSize, DWORD*) {
  const char* name;
  if (code == kHkpPowerControl)
    name = "power";
  else if (code == kHkpResetControl)
    name = "reset";
  else
    return Unsupported("hkp", code);
  std::string line = std::string("hkp ") + name;
  if (!TakesWord(in, inSize, outSize)) {
    host::Journal(line + " fail");
    return ERROR_INVALID_PARAMETER;
  }
  line += " " + host::Hex(LoadLe32(in));
  // The same short name serves the journal and the configuration, so "power" in the fail list
  // leaves reset working.
  if (config_.HkpFails(name)) {
    host::Journal(line + " fail");
    return kInjectedFailure;
  }
  host::Journal(line);
  return ERROR_SUCCESS;
}

// ------------------------------------------------------------------ BRL1:

std::unique_ptr<host::DeviceSession> BrailleDriver::Open(DWORD, DWORD, DWORD&) {
  return std::make_unique<Session<BrailleDriver>>(shared_from_this());
}

DWORD BrailleDriver::Request(DWORD code, const void* in, DWORD inSize, void*, DWORD outSize, DWORD*) {
  if (code != kBrlWriteCells) return Unsupported("brl", code);
  // A row is taken whole or not at all, and a refused one is journaled without its cells.
  if (!in || inSize != kBrlCells || outSize != 0) {
    host::Journal("brl fail");
    return ERROR_INVALID_PARAMETER;
  }
  static const char kDigits[] = "0123456789abcdef";
  std::string line = "brl ";
  const BYTE* cells = static_cast<const BYTE*>(in);
  // High nibble first, two digits a cell with zeros kept, so the line has a fixed length: 0x0C
  // becomes "0c".
  for (DWORD i = 0; i < kBrlCells; ++i) {
    line += kDigits[cells[i] >> 4];
    line += kDigits[cells[i] & 0xF];
  }
  host::Journal(line);
  return ERROR_SUCCESS;
}

}  // namespace device
