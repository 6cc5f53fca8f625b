/*
 * Turns raw fuzzer bytes into what the harnesses need: numbers and runs of bytes, separated parts,
 * scratch folders, a reset host platform and a NAND chip image with faults. Input is a cursor that
 * moves forward over bytes it does not own, and it yields zeros or short runs once they are spent,
 * so short inputs need no special case. The parts are views too, so the fuzzer's buffer must
 * outlive them. For a chip, the description passes through ChipImage into nand.img, and StartChip
 * starts the driver with the configuration drawn from the same bytes.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "byte_order.h"
#include "device_config.h"
#include "host/host_platform.h"
#include "nand_chip.h"
#include "nand_flash.h"

namespace fuzz {

uint8_t Input::Byte() {
  if (size_ == 0) return 0;
  --size_;
  return *data_++;
}

uint16_t Input::Le16() {
  // The low byte is read in its own statement because the operands of | have no fixed order of
  // evaluation.
  uint16_t low = Byte();
  return static_cast<uint16_t>(low | Byte() << 8);
}

uint32_t Input::Le32() {
  uint32_t low = Le16();
  return low | uint32_t{Le16()} << 16;
}

// The bound picks how many bytes are used: 0x100 takes one, 0x101 takes two, and 0 takes none and
// returns 0.
uint32_t Input::Below(uint32_t bound) {
  if (bound == 0) return 0;
  if (bound <= 0x100) return Byte() % bound;
  if (bound <= 0x10000) return Le16() % bound;
  return Le32() % bound;
}

Bytes Input::Take(size_t count) {
  count = std::min(count, size_);
  Bytes taken(data_, count);
  data_ += count;
  size_ -= count;
  return taken;
}

Bytes Input::Sized(size_t maxBytes) {
  // The modulus is maxBytes + 1, so the full size can be reached: with maxBytes 10, a length byte
  // of 25 gives 25 % 11 = 3. The length is consumed even when maxBytes is 0, and Take cuts it to
  // what is left.
  size_t length = maxBytes > 0xFF ? Le16() : Byte();
  return Take(maxBytes ? length % (maxBytes + 1) : 0);
}

std::u16string Input::Text16(size_t maxUnits) {
  Bytes bytes = Sized(maxUnits * 2);
  std::u16string text;
  // An odd last byte is dropped: 5 bytes give 2 units.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) text += static_cast<char16_t>(LoadLe16(&bytes[i]));
  return text;
}

std::vector<Bytes> SplitParts(const uint8_t* data, size_t size, size_t count) {
  std::vector<Bytes> parts;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (parts.size() + 1 < count) {
    size_t at = rest.find(kPartSeparator);
    if (at == std::string_view::npos) break;
    parts.emplace_back(reinterpret_cast<const uint8_t*>(rest.data()), at);
    rest.remove_prefix(at + kPartSeparator.size());
  }
  // The last part keeps any further separators as plain data.
  parts.emplace_back(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  // Missing parts become empty, so callers may index up to count - 1 without a check.
  parts.resize(count);
  return parts;
}

// Has no limit on parts: n separators give n + 1 of them, and empty input gives one empty part.
std::vector<Bytes> SplitEvery(Bytes bytes) {
  std::vector<Bytes> parts;
  std::string_view rest(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (size_t at; (at = rest.find(kPartSeparator)) != std::string_view::npos;) {
    parts.emplace_back(reinterpret_cast<const uint8_t*>(rest.data()), at);
    rest.remove_prefix(at + kPartSeparator.size());
  }
  parts.emplace_back(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  return parts;
}

std::string_view AsText(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

const std::filesystem::path& ScratchDir(std::string_view name) {
  static std::mutex lock;
  static auto* made = new std::map<std::string, std::filesystem::path, std::less<>>;  // outlives the exit handler
  std::lock_guard guard(lock);
  auto it = made->find(name);
  if (it != made->end()) return it->second;
  std::error_code ec;
  std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
  std::string pattern = (base / ("vorn-fuzz-" + std::string(name) + "-XXXXXX")).string();
  // mkdtemp replaces the X's inside pattern itself, which then holds the real path stored below.
  if (!mkdtemp(pattern.data())) std::abort();
  // Tested before the emplace, so the exit handler is registered once, with the first folder.
  if (made->empty())
    std::atexit([] {
      std::error_code ignored;
      for (auto& [key, dir] : *made) std::filesystem::remove_all(dir, ignored);
    });
  // Map nodes do not move, so the returned reference stays valid as more names are added.
  return made->emplace(std::string(name), pattern).first->second;
}

void EmptyDir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) std::abort();
}

void WriteFile(const std::filesystem::path& file, Bytes bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void WriteFile(const std::filesystem::path& file, std::string_view text) {
  WriteFile(file, Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void FreshPlatform(const std::filesystem::path& fsRoot) {
  // The reset comes first so that it cannot undo the sinks and the root set after it.
  host::ResetPlatform();
  host::SetTraceSink([](const std::string&) {});
  host::SetJournalSink([](const std::string&) {});
  host::SetFileSystemRoot(fsRoot);
}

}  // namespace fuzz

namespace fuzz {

// The order and width of these reads are the input format: changing them gives saved inputs
// another meaning. An empty description yields the smallest chip, fully erased, with strict
// programming and no faults.
std::vector<uint8_t> ChipImage(Bytes description, device::DeviceConfig& config) {
  using namespace device::nand;
  Input in(description);
  config = device::DeviceConfig();
  config.nandBlocks = device::kMinNandBlocks + in.Byte() % 10;
  const uint8_t flags = in.Byte();
  config.nandStrictProgram = !(flags & 1);
  config.nandEbootUpdate = (flags & 2) ? 0 : 1;
  config.nandEbootUpdateFails = (flags & 4) != 0;
  for (uint32_t n = in.Byte() % 4; n > 0; --n) config.nandBadBlocks.push_back(in.Byte() % config.nandBlocks);
  for (uint32_t n = in.Byte() % 3; n > 0; --n) config.nandReservedBlocks.push_back(in.Byte() % config.nandBlocks);
  for (uint32_t n = in.Byte() % 3; n > 0; --n) config.nandFailRequests.push_back(1 + in.Le16() % 4096);

  // Erased NAND reads as 0xFF.
  std::vector<uint8_t> image(ImageSize(config.nandBlocks), 0xFF);
  const uint32_t sectors = config.nandBlocks * kSectorsPerBlock;
  // Each round consumes at least one byte, so the loop ends. Later runs may overwrite earlier
  // ones.
  while (!in.Empty()) {
    const uint32_t sector = in.Le16() % sectors;
    const uint32_t offset = in.Le16() % kSectorRecordSize;
    Bytes run = in.Sized(kSectorRecordSize);
    // Cut at the end of the record, so a run never spills into the next sector or past the image.
    run = run.first(std::min<size_t>(run.size(), kSectorRecordSize - offset));
    if (!run.empty()) std::memcpy(&image[uint64_t{sector} * kSectorRecordSize + offset], run.data(), run.size());
  }
  return image;
}

device::DeviceConfig MakeChipImage(const std::filesystem::path& deviceRoot, Bytes description) {
  device::DeviceConfig config;
  WriteFile(deviceRoot / "nand.img", Bytes(ChipImage(description, config)));
  return config;
}

std::shared_ptr<device::NandChip> StartChip(const std::filesystem::path& deviceRoot, Bytes description,
                                            device::DeviceConfig* configOut) {
  const device::DeviceConfig config = MakeChipImage(deviceRoot, description);
  std::string error;
  if (!device::StartNandFlash(deviceRoot, config, error)) std::abort();
  if (configOut) *configOut = config;
  return device::RunningNandChip();
}

}  // namespace fuzz
