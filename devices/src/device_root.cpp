// The device root of one run: settings, platform set-up, drivers, and the
// journal and trace files. Both files are written line by line straight to
// the kernel (no user-space buffer), so a simulated power loss (_exit) keeps
// every line written before it.
#include "device_root.h"
#include "host/hex_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>

#include "device_drivers.h"
#include "device_runtime.h"
#include "nand_flash.h"

namespace device {
namespace {

// An append-only log file; each Write is one line handed to the kernel at once.
class LogFile {
 public:
  ~LogFile() { Close(); }
  bool Open(const std::filesystem::path& path, std::string& error) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error = path.string() + ": cannot open for appending (" + std::strerror(errno) + ")";
      return false;
    }
    return true;
  }
  void Write(std::string_view text) {
    std::lock_guard l(lock_);
    if (fd_ >= 0) WriteAll(fd_, text);
  }
  void Close() {
    std::lock_guard l(lock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  static void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nothing sensible to do about a full disk here
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::mutex lock_;
  int fd_ = -1;
};

struct LoadedDevice {
  DeviceConfig config;
  LogFile journal;
  LogFile trace;
  std::atomic<uint64_t> fsWrites{0};
};

// Shared with the sinks and the write hook, so a late call never finds it gone.
std::shared_ptr<LoadedDevice> g_device;

void FlushStdio() {
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

bool OpenDevice(const std::filesystem::path& root, const RunOptions& options, std::string& error) {
  if (g_device) {
    error = "a device is already loaded";
    return false;
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    error = root.string() + ": no such device folder";
    return false;
  }
  auto device = std::make_shared<LoadedDevice>();
  if (!LoadDeviceConfig(root / "device.conf", device->config, error)) return false;
  if (!std::filesystem::is_directory(root / "fs", ec)) {
    error = (root / "fs").string() + ": missing (the device's file system)";
    return false;
  }
  const DeviceConfig& config = device->config;

  host::SetFileSystemRoot(root / "fs");
  if (config.virtualClock || options.virtualClock) {
    SYSTEMTIME start;
    if (config.clockStart) {
      start = *config.clockStart;
    } else {
      host::UseRealClock();  // the virtual clock starts at the real local time
      GetLocalTime(&start);
      start.wMilliseconds = 0;
    }
    host::UseVirtualClock(start);
  } else {
    host::UseRealClock();
  }
  // Mount delays count from now, so they come after the clock.
  for (auto& [top, ms] : config.mountDelayMs) host::SetMountDelay(host::FromUtf8(top), ms);
  host::SetHeldFiles(config.filesHeld);
  host::SetStore(config.storePresent, config.storePartitions);
  if (config.fsPowerCutAfterWrites) {
    uint64_t limit = *config.fsPowerCutAfterWrites;
    host::SetFileWriteHook([d = device, limit] {
      if (++d->fsWrites == limit) PowerLoss("fs power_cut " + host::Hex(limit));
    });
  }
  if (config.powerPresent) host::RegisterDevice(u"PWR1:", std::make_shared<PowerDriver>(config, RestartDevice));
  if (config.hkpPresent) host::RegisterDevice(u"HKP1:", std::make_shared<HkpDriver>(config));
  if (config.brlPresent) host::RegisterDevice(u"BRL1:", std::make_shared<BrailleDriver>());
  // A device that cannot be loaded leaves no hook pointing at it.
  auto undo = [] {
    host::SetFileWriteHook(nullptr);
    for (auto name : {u"PWR1:", u"HKP1:", u"BRL1:", u"DSK1:"}) host::UnregisterDevice(name);
  };
  if (!StartNandFlash(root, config, error)) {
    undo();
    return false;
  }
  if (!device->journal.Open(root / "journal.log", error) || !device->trace.Open(root / "trace.log", error)) {
    undo();
    return false;
  }
  g_device = device;
  host::SetJournalSink([device](const std::string& line) { device->journal.Write(line + "\n"); });
  host::SetTraceSink([device](const std::string& text) { device->trace.Write(text); });
  host::SetTraceToStderr(options.traceToStderr);
  host::Journal("boot");
  return true;
}

void CloseDevice(int exitCode) {
  if (!g_device) return;
  host::Journal("exit " + std::to_string(exitCode));
  FlushStdio();
  host::SetJournalSink(nullptr);
  host::SetTraceSink(nullptr);
  host::SetTraceToStderr(false);
  host::SetFileWriteHook(nullptr);
  g_device->journal.Close();
  g_device->trace.Close();
  g_device.reset();
}

const DeviceConfig& LoadedConfig() {
  static const DeviceConfig kNone;
  return g_device ? g_device->config : kNone;
}

void RestartDevice() {
  host::Journal("exit 0");
  FlushStdio();
  _exit(0);
}

namespace {
std::atomic<PowerLossHook> g_powerLossHook{nullptr};
}  // namespace

void SetPowerLossHook(PowerLossHook hook) { g_powerLossHook = hook; }

void PowerLoss(const std::string& event) {
  host::Journal(event);
  if (PowerLossHook hook = g_powerLossHook) hook(event);
  FlushStdio();
  _exit(kPowerLossExitCode);
}

}  // namespace device
