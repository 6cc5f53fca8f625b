// Views of a nand.img for people: the TOC decoded field by field and a map of
// the chip, one character per block. This reader is independent of the
// shell's own TOC code, so that it can show what the shell wrote. Every byte
// it looks at comes from the image, which it does not trust.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "device_interfaces.h"

namespace flashview {

constexpr uint32_t kTocSector = TOC_SECTOR;
constexpr uint32_t kTocBlock = TOC_BLOCK;
constexpr uint32_t kFirstOsBlock = NK_START_BLOCK;

struct SpareInfo {
  uint32_t tag = 0;
  uint8_t flags = 0;
  uint8_t badMark = 0;
  uint16_t spare = 0;
};

struct Descriptor {
  bool whole = true;  // false for the fifth slot, cut off by the end of the record
  uint32_t version = 0;
  uint32_t signature = 0;
  std::string name;  // the bytes up to the first zero, within the field
  bool nameTerminated = true;
  uint32_t imageType = 0;
  uint32_t ttlSectors = 0;
  uint32_t loadAddress = 0;
  uint32_t jumpAddress = 0;
  uint32_t storeOffset = 0;
  bool empty = true;  // every byte of the slot is zero
};

struct Toc {
  uint32_t signature = 0;
  SpareInfo spare;
  uint32_t bootCfgHead = 0;
  uint32_t configFlags = 0;
  uint32_t bootDelay = 0;
  std::array<uint8_t, 6> mac{};
  std::array<uint8_t, 16> serial{};
  std::array<Descriptor, 5> ids;
};

// Decodes the 2056-byte record of the TOC sector (2048 data bytes, then the
// 8 spare bytes). Returns nothing, with the reason, for a record that is not
// a TOC the shell would accept: erased, another signature, flags bit 0 set,
// or a boot loader descriptor of another version.
std::optional<Toc> DecodeToc(std::span<const uint8_t> record, std::string& whyNot);

// The TOC as readable text, one field a line.
std::string FormatToc(const Toc& toc);

// What a block holds, as the map shows it.
enum class BlockKind : char {
  BootLoader = 'L',
  Toc = 'T',
  OsImage = 'N',        // inside the OS image as the TOC describes it
  OsImageErased = 'n',  // described by the TOC, but erased
  Erased = '.',
  Bad = 'B',
  Reserved = 'R',
  Other = '?',  // data that nothing describes
};

// Classifies every block of an image of `blocks` blocks (image.size() must be
// blocks * 64 * 2056). `bad` and `reserved` are the settings' block lists; a
// block whose sector 0 carries a bad-block mark counts as bad too.
std::vector<BlockKind> ClassifyBlocks(std::span<const uint8_t> image, uint32_t blocks, const std::vector<uint32_t>& bad,
                                      const std::vector<uint32_t>& reserved);

// What a real device's start would find, from the flash alone: the ROM
// loads the step loader from block 0 and checks its checksum, the step
// loader loads the boot loader from the boot loader blocks, which reads the
// TOC and loads the OS image it describes. `interrupted` are the regions
// (boot loader, TOC, OS image) whose last write a power cut left unfinished,
// as the chip remembers them. A region that is wholly erased and was never
// cut counts as programmed outside the simulation (a fresh device's chip is
// erased). Returns nothing when the device would start, else the first
// broken link of the chain.
std::optional<std::string> BootChainBreak(std::span<const uint8_t> image, uint32_t blocks,
                                          const std::array<bool, 3>& interrupted);

// The OS image as the boot loader loads it, by the TOC's OS descriptor: its
// load address and its sectors' data bytes, taken from the first usable
// block from block 6 on (sectors 1 to 63), then whole usable blocks. Nothing
// when there is no valid TOC with an OS image, or the image runs past the chip.
struct LoadedOsImage {
  uint32_t loadAddress = 0;
  std::vector<uint8_t> bytes;
};
std::optional<LoadedOsImage> ReadOsImage(std::span<const uint8_t> image, uint32_t blocks,
                                         const std::vector<uint32_t>& bad, const std::vector<uint32_t>& reserved,
                                         std::string& whyNot);

// The map: rows of 64 blocks with the first block number of each row, then a
// legend and a count of each kind; ANSI colours when `colour`.
std::string RenderMap(const std::vector<BlockKind>& kinds, bool colour);

}  // namespace flashview
