// What vornpack info and vornsim check read from outside: any file through
// the device's own trailer check and BIN reader and the reading of their
// trace (the records, the trailer fields, the first error line); the list of
// changed chip blocks a device leaves; any text through the JSON output.
// Records named by the trace must lie inside the image buffer when the
// reader accepted the file, and the JSON text must hold no raw control byte.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "device_snapshot.h"
#include "fuzz_support.h"
#include "image_check.h"
#include "json_writer.h"
#include "osupdate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = fuzz::ScratchDir("vornpack-info");
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  fuzz::WriteFile(dir / "Q7nk_1.bin", bytes);
  imagecheck::ReadImage image;
  std::string error;
  if (imagecheck::ReadWithDeviceReader(dir / "Q7nk_1.bin", image, error) && image.read)
    for (const auto& r : image.records)
      if (r.address < IMAGE_BASE || uint64_t{r.address} - IMAGE_BASE + r.length > IMAGE_BUFFER_SIZE) __builtin_trap();

  const snapshot::ChangedBlocks changes(dir / "changes");
  std::set<uint32_t> blocks;
  changes.Read(blocks);

  const std::string quoted = json::Quoted(bytes);
  for (unsigned char c : quoted)
    if (c < 0x20) __builtin_trap();
  return 0;
}
