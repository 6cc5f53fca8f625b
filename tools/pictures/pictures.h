// SVG pictures for people: the chip of a device as `vornsim map --svg` draws
// it, and the two pictures of docs/overview.md (the NAND layout and the boot
// and update cycle), made from the flash layout's own constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flash_view.h"

namespace pictures {

// Where `vornsim map --svg` draws block b: a square of kCell pixels at
// (kMapLeft + (b % 64) * kPitch, kMapTop + (b / 64) * kPitch).
constexpr int kCell = 10;
constexpr int kPitch = 11;
constexpr int kMapLeft = 56;
constexpr int kMapTop = 40;
constexpr int kBlocksPerRow = 64;

// The fill of each kind of block, "#rrggbb".
const char* KindColour(flashview::BlockKind kind);

// The chip: every block in its kind's colour, rows of 64 with the first block
// number of each, a legend with the count of each kind and, when the TOC was
// read, its descriptors (what is written where).
std::string ChipSvg(const std::vector<flashview::BlockKind>& kinds, const std::optional<flashview::Toc>& toc);

// One cut point of `vornsim sweep`: its phase (an index into the phases) and
// how it ended.
enum class SweepVerdict { Identical, Different, WouldNotStart, HungOrCrashed };
struct SweepPoint {
  size_t phase = 0;
  SweepVerdict verdict = SweepVerdict::Identical;
};

// Where SweepSvg draws the i-th point of the phase in band `row`: a square of
// kSweepCell pixels, kSweepPerLine a line, each phase's band starting on a
// new line.
constexpr int kSweepCell = 5;
constexpr int kSweepPitch = 6;
constexpr int kSweepLeft = 190;
constexpr int kSweepTop = 40;
constexpr int kSweepPerLine = 120;
const char* VerdictColour(SweepVerdict verdict);

// `vornsim sweep --svg`: every cut point in its verdict's colour, a band per
// phase of the update in the order the boot came to them, and a legend.
std::string SweepSvg(const std::vector<std::string>& phases, const std::vector<SweepPoint>& points);

// docs/nand-layout.svg: step loader, boot loader blocks, TOC, OS region, and
// a bad block the OS image skips.
std::string NandLayoutSvg();
// docs/boot-cycle.svg: power on to the product application, and the update
// boot that writes, removes the update folder and restarts.
std::string BootCycleSvg();

// The colours the two overview pictures use for the regions.
constexpr const char* kBootLoaderColour = "#3465a4";
constexpr const char* kTocColour = "#f57900";
constexpr const char* kOsColour = "#4e9a06";
constexpr const char* kBadColour = "#cc0000";
constexpr const char* kStepLoaderColour = "#204a87";
constexpr const char* kUpdateColour = "#fce94f";
constexpr const char* kStartColour = "#d3d7cf";

}  // namespace pictures
