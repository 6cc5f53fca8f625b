#include "pictures.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace pictures {
namespace {

std::string Escape(const std::string& text) {
  std::string out;
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Only printable ASCII reaches the picture: names come from the flash.
        out += (ch >= 0x20 && ch < 0x7F) ? ch : '?';
    }
  }
  return out;
}

std::string Num(int v) { return std::to_string(v); }

std::string Rect(int x, int y, int w, int h, const char* fill, const char* stroke = nullptr) {
  std::string s = "<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(w) + "\" height=\"" + Num(h) +
                  "\" fill=\"" + fill + "\"";
  if (stroke) s += std::string(" stroke=\"") + stroke + "\"";
  return s + "/>\n";
}

std::string Text(int x, int y, const std::string& text, int size = 12, const char* anchor = "start",
                 const char* fill = "#000000") {
  return "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" font-size=\"" + Num(size) + "\" text-anchor=\"" + anchor +
         "\" fill=\"" + fill + "\">" + Escape(text) + "</text>\n";
}

std::string Line(int x1, int y1, int x2, int y2, bool arrow = true) {
  return "<line x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) + "\" x2=\"" + Num(x2) + "\" y2=\"" + Num(y2) +
         "\" stroke=\"#2e3436\" stroke-width=\"2\"" + (arrow ? " marker-end=\"url(#arrow)\"" : "") + "/>\n";
}

std::string Open(int width, int height) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(width) + "\" height=\"" + Num(height) +
         "\" viewBox=\"0 0 " + Num(width) + " " + Num(height) +
         "\" font-family=\"sans-serif\">\n"
         "<defs><marker id=\"arrow\" markerWidth=\"8\" markerHeight=\"8\" refX=\"7\" refY=\"4\" orient=\"auto\">"
         "<path d=\"M0,0 L8,4 L0,8 z\" fill=\"#2e3436\"/></marker></defs>\n" +
         Rect(0, 0, width, height, "#ffffff");
}

struct KindName {
  flashview::BlockKind kind;
  const char* colour;
  const char* name;
};
constexpr std::array<KindName, 8> kKinds = {{
    {flashview::BlockKind::BootLoader, "#3465a4", "boot loader"},
    {flashview::BlockKind::Toc, "#f57900", "TOC"},
    {flashview::BlockKind::OsImage, "#4e9a06", "OS image (as the TOC describes it)"},
    {flashview::BlockKind::OsImageErased, "#b5dc92", "OS image, erased"},
    {flashview::BlockKind::Erased, "#eeeeec", "erased"},
    {flashview::BlockKind::Bad, "#cc0000", "bad"},
    {flashview::BlockKind::Reserved, "#75507b", "reserved"},
    {flashview::BlockKind::Other, "#c4a000", "data nothing describes"},
}};

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(v));
  return buf;
}

}  // namespace

const char* KindColour(flashview::BlockKind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k.colour;
  return "#000000";
}

std::string ChipSvg(const std::vector<flashview::BlockKind>& kinds, const std::optional<flashview::Toc>& toc) {
  const int blocks = static_cast<int>(kinds.size());
  const int rows = (blocks + kBlocksPerRow - 1) / kBlocksPerRow;
  const int legendTop = kMapTop + rows * kPitch + 20;
  std::vector<std::string> descriptors;
  if (toc) {
    for (size_t i = 0; i < toc->ids.size(); ++i) {
      const auto& d = toc->ids[i];
      if (d.empty) continue;
      descriptors.push_back("ID[" + std::to_string(i) + "] " + d.name + ": " + std::to_string(d.ttlSectors) +
                            " sectors from byte " + Hex(d.storeOffset) + ", load " + Hex(d.loadAddress) + ", jump " +
                            Hex(d.jumpAddress));
    }
  }
  const int tocTop = legendTop + static_cast<int>(kKinds.size()) * 16 + 16;
  const int height = tocTop + 16 + static_cast<int>(descriptors.size()) * 16 + 8;
  const int width = kMapLeft + kBlocksPerRow * kPitch + 16;
  std::string s = Open(width, height);
  s += Text(8, 20, "nand.img: " + std::to_string(blocks) + " blocks of 64 sectors", 14);
  for (int b = 0; b < blocks; ++b) {
    if (b % kBlocksPerRow == 0) s += Text(kMapLeft - 6, kMapTop + (b / kBlocksPerRow) * kPitch + 9, Num(b), 9, "end");
    s += Rect(kMapLeft + (b % kBlocksPerRow) * kPitch, kMapTop + (b / kBlocksPerRow) * kPitch, kCell, kCell,
              KindColour(kinds[static_cast<size_t>(b)]));
  }
  int y = legendTop;
  for (const auto& k : kKinds) {
    int count = 0;
    for (auto kind : kinds) count += kind == k.kind;
    s += Rect(kMapLeft, y, kCell, kCell, k.colour, "#888a85");
    s += Text(kMapLeft + 16, y + 9, std::string(k.name) + ": " + Num(count), 11);
    y += 16;
  }
  s += Text(8, tocTop + 4, toc ? "TOC descriptors:" : "no TOC", 12);
  y = tocTop + 20;
  for (const auto& line : descriptors) {
    s += Text(kMapLeft, y, line, 11);
    y += 16;
  }
  return s + "</svg>\n";
}

const char* VerdictColour(SweepVerdict verdict) {
  switch (verdict) {
    case SweepVerdict::Identical: return "#4e9a06";
    case SweepVerdict::Different: return "#f57900";
    case SweepVerdict::WouldNotStart: return "#75507b";
    case SweepVerdict::HungOrCrashed: return "#000000";
  }
  return "#888a85";
}

std::string SweepSvg(const std::vector<std::string>& phases, const std::vector<SweepPoint>& points) {
  // The points of each phase, in the order they came.
  std::vector<std::vector<SweepVerdict>> bands(phases.size());
  for (const auto& p : points)
    if (p.phase < bands.size()) bands[p.phase].push_back(p.verdict);
  int lines = 0;
  for (const auto& band : bands)
    lines += std::max(1, (static_cast<int>(band.size()) + kSweepPerLine - 1) / kSweepPerLine);
  const int bandGap = 8;
  const int legendTop = kSweepTop + lines * kSweepPitch + static_cast<int>(bands.size()) * bandGap + 16;
  const int width = kSweepLeft + kSweepPerLine * kSweepPitch + 16;
  std::string s = Open(width, legendTop + 4 * 16 + 8);
  s += Text(8, 20, "Power-cut sweep: " + std::to_string(points.size()) + " cut points by phase", 14);
  int y = kSweepTop;
  for (size_t b = 0; b < bands.size(); ++b) {
    s += Text(kSweepLeft - 8, y + kSweepCell, phases[b] + " (" + std::to_string(bands[b].size()) + ")", 11, "end");
    for (size_t i = 0; i < bands[b].size(); ++i) {
      const int col = static_cast<int>(i % kSweepPerLine), line = static_cast<int>(i / kSweepPerLine);
      s += Rect(kSweepLeft + col * kSweepPitch, y + line * kSweepPitch, kSweepCell, kSweepCell,
                VerdictColour(bands[b][i]));
    }
    y += std::max(1, (static_cast<int>(bands[b].size()) + kSweepPerLine - 1) / kSweepPerLine) * kSweepPitch + bandGap;
  }
  const std::pair<SweepVerdict, const char*> legend[] = {{SweepVerdict::Identical, "identical after recovery"},
                                                         {SweepVerdict::Different, "recovered but different"},
                                                         {SweepVerdict::WouldNotStart, "would not start"},
                                                         {SweepVerdict::HungOrCrashed, "hung or crashed"}};
  y = legendTop;
  for (const auto& [verdict, name] : legend) {
    int count = 0;
    for (const auto& p : points) count += p.verdict == verdict;
    s += Rect(kSweepLeft, y, 10, 10, VerdictColour(verdict));
    s += Text(kSweepLeft + 16, y + 9, std::string(name) + ": " + Num(count), 11);
    y += 16;
  }
  return s + "</svg>\n";
}

std::string NandLayoutSvg() {
  // One box per block from block 0 to the first OS blocks, a bad one among them.
  constexpr int kBoxes = NK_START_BLOCK + 5;
  constexpr int kBadBox = NK_START_BLOCK + 2;
  constexpr int kLeft = 20, kTop = 60, kBox = 64, kGap = 4, kHeight = 80;
  const int width = kLeft * 2 + kBoxes * (kBox + kGap);
  std::string s = Open(width, 290);
  s += Text(
      kLeft, 24,
      "The NAND chip behind DSK1: (blocks of " + Num(SECTORS_PER_BLOCK) + " sectors of " + Num(SECTOR_SIZE) + " bytes)",
      15);
  for (int b = 0; b < kBoxes; ++b) {
    const int x = kLeft + b * (kBox + kGap);
    const char* fill = b <= EBOOT_LAST_BLOCK ? kBootLoaderColour
                       : b == TOC_BLOCK      ? kTocColour
                       : b == kBadBox        ? kBadColour
                                             : kOsColour;
    s += Rect(x, kTop, kBox, kHeight, fill);
    s += Text(x + kBox / 2, kTop - 6, "block " + Num(b), 11, "middle");
  }
  // The step loader: the first sectors of block 0.
  const int stepHeight = kHeight * STEPLOADER_SECTORS / SECTORS_PER_BLOCK;
  s += Rect(kLeft, kTop, kBox, stepHeight < 12 ? 12 : stepHeight, kStepLoaderColour);
  const int bootLoaderMid = kLeft + (EBOOT_BLOCKS * (kBox + kGap)) / 2;
  s += Text(bootLoaderMid, kTop + kHeight / 2 + 4, "boot loader (blocks 0-" + Num(EBOOT_LAST_BLOCK) + ")", 13, "middle",
            "#ffffff");
  const int tocX = kLeft + TOC_BLOCK * (kBox + kGap) + kBox / 2;
  s += Text(tocX, kTop + kHeight / 2 + 4, "TOC", 13, "middle", "#ffffff");
  const int badX = kLeft + kBadBox * (kBox + kGap) + kBox / 2;
  s += Text(badX, kTop + kHeight / 2 + 4, "bad", 13, "middle", "#ffffff");
  // A bad block is skipped: the image goes on in the next good block.
  const int arcBottom = kTop + kHeight + 40;
  s += "<path d=\"M" + Num(badX - kBox - kGap) + "," + Num(kTop + kHeight) + " Q" + Num(badX) + "," +
       Num(arcBottom + 20) + " " + Num(badX + kBox + kGap) + "," + Num(kTop + kHeight + 2) +
       "\" fill=\"none\" stroke=\"#2e3436\" stroke-width=\"2\" marker-end=\"url(#arrow)\"/>\n";
  s += Text(width - 10, arcBottom + 20, "a bad block is skipped: the image goes on in the next good one", 12, "end");
  const int notes = arcBottom + 50;
  s += Text(kLeft, notes,
            "step loader: the first " + Num(STEPLOADER_SIZE) + " bytes (" + Num(STEPLOADER_SECTORS) +
                " sectors) of block 0, which the ROM loads and checks",
            12);
  s += Text(kLeft, notes + 18,
            "boot loader: blocks 0-" + Num(EBOOT_LAST_BLOCK) + "; TOC: block " + Num(TOC_BLOCK) + ", sector " +
                Num(TOC_SECTOR) + ", the descriptors of the boot loader and the OS image",
            12);
  s += Text(kLeft, notes + 36,
            "OS image: from block " + Num(NK_START_BLOCK) + " on, over the good blocks, as far as its descriptor says",
            12);
  return s + "</svg>\n";
}

std::string BootCycleSvg() {
  struct Box {
    int x, y;
    const char* fill;
    const char* text;
  };
  constexpr int kW = 250, kH = 40;
  const Box boxes[] = {
      {20, 40, kStartColour, "power on: the ROM loads the step loader"},
      {20, 110, kBootLoaderColour, "the step loader loads the boot loader"},
      {20, 180, kTocColour, "the boot loader reads the TOC"},
      {20, 250, kOsColour, "it loads the OS image and starts it"},
      {20, 320, kStartColour, "VornShell looks at the update folder"},
      {330, 320, kUpdateColour, "an update: write boot loader, OS, apps"},
      {330, 180, kUpdateColour, "remove the update folder, restart"},
      {20, 400, kOsColour, "no update: start the product application"},
  };
  std::string s = Open(600, 470);
  s += Text(20, 24, "A boot, and the update boot that restarts", 15);
  for (const Box& b : boxes) {
    const bool dark = b.fill == kBootLoaderColour || b.fill == kOsColour;
    s += Rect(b.x, b.y, kW, kH, b.fill, "#2e3436");
    s += Text(b.x + kW / 2, b.y + kH / 2 + 4, b.text, 11, "middle", dark ? "#ffffff" : "#000000");
  }
  for (int i = 0; i < 4; ++i) s += Line(20 + kW / 2, boxes[i].y + kH, 20 + kW / 2, boxes[i + 1].y - 2);
  s += Line(20 + kW, 340, 328, 340);                         // to the update
  s += Line(330 + kW / 2, 320, 330 + kW / 2, 180 + kH + 2);  // written, then removed
  s += "<path d=\"M" + Num(330 + kW / 2) + ",180 L" + Num(330 + kW / 2) + ",60 L" + Num(20 + kW + 2) +
       ",60\" fill=\"none\" stroke=\"#2e3436\" stroke-width=\"2\" marker-end=\"url(#arrow)\"/>\n";
  s += Text(330 + kW / 2 + 6, 120, "restart", 11);
  s += Line(20 + kW / 2, 320 + kH, 20 + kW / 2, 398);  // nothing to apply
  return s + "</svg>\n";
}

}  // namespace pictures
