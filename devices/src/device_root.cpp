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
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>

#include "device_drivers.h"
#include "device_runtime.h"
#include "device_state.h"
#include "nand_chip.h"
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
  LogFile cutPoints;
  std::atomic<uint64_t> fsWrites{0};
  std::atomic<uint64_t> fsChanges{0};
};

// Shared with the sinks and the write hook, so a late call never finds it gone.
std::shared_ptr<LoadedDevice> g_device;

void FlushStdio() {
  std::fflush(stdout);
  std::fflush(stderr);
}

// With VORN_BOOT_TIMES naming a file (vornsim boot sets it), appends one
// line for this boot: the microseconds the clock moved on, then those the
// flash requests alone took on the device (nand.time.*).
void RecordBootTime() {
  const char* file = std::getenv("VORN_BOOT_TIMES");
  if (!file || !*file) return;
  auto chip = RunningNandChip();
  const unsigned long long flashUs = chip ? chip->Counters().busyUs : 0;
  char line[64];
  const int n =
      std::snprintf(line, sizeof line, "%llu %llu\n", static_cast<unsigned long long>(host::ClockElapsedUs()), flashUs);
  int fd = ::open(file, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, line, static_cast<size_t>(n)) != n) {
    // Only the estimate shown by vornsim is lost.
  }
  ::close(fd);
}

// With VORN_NAND_CHANGES naming a file (vornsim's snapshots set it), appends
// one line for this run: the blocks of nand.img that an erase or a sector
// write changed, in decimal, so that a copy of the chip can be set back to
// its original by rewriting those blocks alone.
void RecordChangedBlocks() {
  const char* file = std::getenv("VORN_NAND_CHANGES");
  if (!file || !*file) return;
  std::string line;
  if (auto chip = RunningNandChip()) {
    const NandCounters counters = chip->Counters();
    for (size_t b = 0; b < counters.erasesPerBlock.size() && b < counters.writesPerBlock.size(); ++b)
      if (counters.erasesPerBlock[b] || counters.writesPerBlock[b])
        line += (line.empty() ? "" : " ") + std::to_string(b);
  }
  line += "\n";
  int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  LogFile::WriteAll(fd, line);
  ::close(fd);
}

// The regions whose write flag is set right now, as the cut-point list shows them.
std::string FlagsSet() {
  std::string regions;
  if (auto chip = RunningNandChip()) {
    for (size_t r = 0; r < nand::kRegions; ++r) {
      if (!chip->FlagSet(static_cast<nand::Region>(r))) continue;
      if (!regions.empty()) regions += ",";
      regions += nand::RegionName(static_cast<nand::Region>(r));
    }
  }
  return regions.empty() ? "-" : regions;
}

// Settings given for this run take the place of the power cuts of device.conf.
void ApplyRunOptions(const RunOptions& options, DeviceConfig& config) {
  if (options.nandPowerCutAfter || options.fsPowerCutAfterChanges) {
    config.nandPowerCutAfter = options.nandPowerCutAfter;
    config.fsPowerCutAfterWrites.reset();
    config.fsPowerCutAfterChanges = options.fsPowerCutAfterChanges;
  }
  if (options.powerCutTear) config.nandPowerCutTear = true;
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
  ApplyRunOptions(options, device->config);
  DeviceStateValues stateValues;
  if (!LoadDeviceState(root / kDeviceStateFile, stateValues, error)) return false;
  auto state = std::make_shared<DeviceState>(root / kDeviceStateFile, stateValues);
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
      if (++d->fsWrites == limit) PowerLoss("fs power_cut " + host::Hex(limit) + " write " + std::to_string(limit));
    });
  }
  const bool listCutPoints = !options.cutPointsFile.empty();
  if (listCutPoints && !device->cutPoints.Open(options.cutPointsFile, error)) return false;
  if (config.fsPowerCutAfterChanges || listCutPoints) {
    std::optional<uint64_t> limit = config.fsPowerCutAfterChanges;
    host::SetFileChangeHook([d = device, limit, listCutPoints](host::FileChange change, const std::u16string& path) {
      const uint64_t number = ++d->fsChanges;
      if (listCutPoints)
        d->cutPoints.Write("fs " + std::to_string(number) + " " + host::FileChangeName(change) + " " + FlagsSet() +
                           " \\" + host::ToUtf8(path) + "\n");
      if (limit && number == *limit)
        PowerLoss("fs power_cut " + host::Hex(number) + " " + host::FileChangeName(change) + " " +
                  std::to_string(number));
    });
  }
  if (config.powerPresent) host::RegisterDevice(u"PWR1:", std::make_shared<PowerDriver>(config, RestartDevice, state));
  if (config.hkpPresent) host::RegisterDevice(u"HKP1:", std::make_shared<HkpDriver>(config));
  if (config.brlPresent) host::RegisterDevice(u"BRL1:", std::make_shared<BrailleDriver>());
  // A device that cannot be loaded leaves no hook pointing at it.
  auto undo = [] {
    host::SetFileWriteHook(nullptr);
    host::SetFileChangeHook(nullptr);
    for (auto name : {u"PWR1:", u"HKP1:", u"BRL1:", u"DSK1:"}) host::UnregisterDevice(name);
  };
  if (!StartNandFlash(root, config, error)) {
    undo();
    return false;
  }
  if (auto chip = RunningNandChip()) {
    chip->AttachState(state);
    if (listCutPoints)
      chip->SetRequestObserver([d = device](uint64_t number, nand::Request kind) {
        d->cutPoints.Write("nand " + std::to_string(number) + " " + nand::RequestName(kind) + " " + FlagsSet() + "\n");
      });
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
  RecordBootTime();
  RecordChangedBlocks();
  host::Journal("exit " + std::to_string(exitCode));
  FlushStdio();
  host::SetJournalSink(nullptr);
  host::SetTraceSink(nullptr);
  host::SetTraceToStderr(false);
  host::SetFileWriteHook(nullptr);
  host::SetFileChangeHook(nullptr);
  if (auto chip = RunningNandChip()) chip->SetRequestObserver(nullptr);
  g_device->journal.Close();
  g_device->cutPoints.Close();
  g_device->trace.Close();
  g_device.reset();
}

const DeviceConfig& LoadedConfig() {
  static const DeviceConfig kNone;
  return g_device ? g_device->config : kNone;
}

void RestartDevice() {
  RecordBootTime();
  RecordChangedBlocks();
  host::Journal("exit 0");
  FlushStdio();
  _exit(0);
}

namespace {
std::atomic<PowerLossHook> g_powerLossHook{nullptr};
}  // namespace

void SetPowerLossHook(PowerLossHook hook) { g_powerLossHook = hook; }

void PowerLoss(const std::string& event) {
  RecordBootTime();
  RecordChangedBlocks();
  host::Journal(event);
  if (PowerLossHook hook = g_powerLossHook) hook(event);
  FlushStdio();
  _exit(kPowerLossExitCode);
}

}  // namespace device
