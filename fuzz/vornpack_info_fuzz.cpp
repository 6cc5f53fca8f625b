// vornpack info's readers over any file: the OS image (trailer, BIN header,
// records) and the boot loader with its side file must stay inside the
// bytes they are given, whatever the lengths and offsets in them say.
#include <cstdint>
#include <string_view>

#include "vornpack_inspect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  auto os = vornpack::InspectOsImage(file, "VORN", "Q7M3R");
  if (os.ended && os.endOffset > size) __builtin_trap();
  if (os.ended && os.recordBytes > size) __builtin_trap();
  // The first byte splits the input into a boot loader and its side file.
  const size_t split = size ? data[0] % (size + 1) : 0;
  auto eboot = vornpack::InspectBootLoader(file.substr(0, split), file.substr(split));
  if (eboot.size != split) __builtin_trap();
  vornpack::InspectBootLoader(file, std::nullopt);
  vornpack::IsOsImageName(file);
  vornpack::IsBootLoaderName(file);
  vornpack::UpdateFileKey(file);
  return 0;
}
