// What every fuzz target shares: a cursor that takes the parts of a
// structured input, a scratch folder per process and the fresh platform
// state each input starts from. Linked into every target by vorn_add_fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// Separates the parts of a structured input (see SplitParts). Long enough not
// to turn up by chance, short enough for the mutator to insert it from the
// dictionary; every target's dictionary carries it.
inline constexpr std::string_view kPartSeparator = "\n--part--\n";

using Bytes = std::span<const uint8_t>;

// A cursor over the input. Past the end every number is 0 and every run
// empty, so a short input is a valid one.
class Input {
 public:
  // Never a null pointer, even for an empty input: the runs go to memcpy.
  Input(const uint8_t* data, size_t size) : data_(data ? data : &kNothing), size_(data ? size : 0) {}
  explicit Input(Bytes bytes) : Input(bytes.data(), bytes.size()) {}

  bool Empty() const { return size_ == 0; }
  size_t Left() const { return size_; }
  uint8_t Byte();
  uint16_t Le16();
  uint32_t Le32();
  bool Bit() { return (Byte() & 1) != 0; }
  // A number in [0, bound) (0 when bound is 0), from as few bytes as it needs.
  uint32_t Below(uint32_t bound);
  // Up to `count` bytes, fewer at the end.
  Bytes Take(size_t count);
  // Everything that is left.
  Bytes Rest() { return Take(size_); }
  // A run of up to `maxBytes` bytes whose length comes first (one byte, or
  // two when maxBytes > 255).
  Bytes Sized(size_t maxBytes);
  // UTF-16 text of up to `maxUnits` units from a sized run, little-endian.
  std::u16string Text16(size_t maxUnits);

 private:
  static constexpr uint8_t kNothing = 0;
  const uint8_t* data_;
  size_t size_;
};

// The input cut at every kPartSeparator into `count` parts: missing parts are
// empty, and the last part takes everything after the last separator it needs.
std::vector<Bytes> SplitParts(const uint8_t* data, size_t size, size_t count);
// `bytes` cut at every kPartSeparator: as many parts as there are (at least one).
std::vector<Bytes> SplitEvery(Bytes bytes);

std::string_view AsText(Bytes bytes);

// A folder for this process, under /dev/shm where there is one (targets that
// make files for every input then stay in memory), removed at exit.
const std::filesystem::path& ScratchDir(std::string_view name);
// `dir` made empty (created when missing).
void EmptyDir(const std::filesystem::path& dir);
void WriteFile(const std::filesystem::path& file, Bytes bytes);
void WriteFile(const std::filesystem::path& file, std::string_view text);

// The platform as a fresh process has it: no devices, held files, hooks,
// clock or store settings left over from the previous input; the trace is
// dropped (targets are quiet) and the file system root is `fsRoot`.
void FreshPlatform(const std::filesystem::path& fsRoot);

}  // namespace fuzz

namespace device {
class NandChip;
struct DeviceConfig;
}  // namespace device

namespace fuzz {

// A small hostile chip for one input, behind DSK1: through the real driver:
// nand.img in `deviceRoot` starts erased and is then overwritten where the
// description says; the chip's settings come from it too. The description:
//   byte    blocks beyond the smallest chip (7 + b % 10)
//   byte    bit 0 programs by ANDing bits (nand.strict_program 0), bit 1
//           IOCTL_FMD_GET_EBOOT_UPDATE answers 0, bit 2 it fails
//   byte    count (% 4) of bad blocks, then a byte each (block % blocks)
//   byte    count (% 3) of reserved blocks, then a byte each
//   byte    count (% 3) of failing requests, then 16 bits each (request 1 + n % 4096)
//   then patches to the end: 16-bit sector (% sectors), 16-bit offset into
//   its 2056-byte record (% 2056), a run of bytes with a 16-bit length
//   (clipped at the record's end).
// `config` (optional) receives the settings. Returns the running chip.
std::shared_ptr<device::NandChip> StartChip(const std::filesystem::path& deviceRoot, Bytes description,
                                            device::DeviceConfig* config = nullptr);
// Only writes nand.img as StartChip would and returns its settings.
device::DeviceConfig MakeChipImage(const std::filesystem::path& deviceRoot, Bytes description);
// The image and settings of a description, in memory.
std::vector<uint8_t> ChipImage(Bytes description, device::DeviceConfig& config);

}  // namespace fuzz
