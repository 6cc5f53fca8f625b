// device.conf as a device root holds it, and the partition records that
// reach the shell's BINFS check. Parts:
//   0  device.conf: LoadDeviceConfig reads it from the device root; when it
//      is taken (and its chip small), the device is opened with it and
//      CheckBINFS runs against its store
//   1  partitions straight into the store, past the settings' checks:
//      entries of a name and a file system as UTF-16 text (any length) and
//      a 64-bit sector count
// The records' fixed name fields are filled from any text; CheckBINFS must
// stay inside them, whatever they hold, and release the store.
#include <cstdlib>
#include <string>

#include "ceplatform.h"
#include "device_config.h"
#include "device_root.h"
#include "fuzz_support.h"
#include "host/host_platform.h"
#include "vornshell.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::SplitParts(data, size, 2);
  const auto& root = fuzz::ScratchDir("device-root");
  fuzz::EmptyDir(root);
  std::filesystem::create_directories(root / "fs" / "flashdisk");
  fuzz::FreshPlatform(root / "fs");
  fuzz::WriteFile(root / "device.conf", parts[0]);

  device::DeviceConfig config;
  std::string error;
  if (device::LoadDeviceConfig(root / "device.conf", config, error)) {
    // Power cuts end the process and a big chip takes a big image: not here.
    const bool openable =
        (!config.nandPresent || config.nandBlocks <= 16) && !config.nandPowerCutAfter && !config.fsPowerCutAfterWrites;
    if (openable) {
      device::RunOptions options;
      options.virtualClock = true;
      if (!device::OpenDevice(root, options, error)) std::abort();
      CheckBINFS();
      device::CloseDevice(0);
    }
  } else if (error.find("device.conf") == std::string::npos) {
    std::abort();  // the message names the file
  }

  fuzz::FreshPlatform(root / "fs");
  fuzz::Input in(parts[1]);
  std::vector<host::PartitionConfig> partitions;
  while (!in.Empty() && partitions.size() < 4) {
    host::PartitionConfig partition;
    partition.name = in.Text16(80);
    partition.fileSystem = in.Text16(80);
    partition.sectors = uint64_t{in.Le32()} << 32 | in.Le32();
    partitions.push_back(partition);
  }
  host::SetStore(true, partitions);
  CheckBINFS();
  host::ResetPlatform();
  return 0;
}
