/*
 * Turns journal text into data about a run and its braille rows. SplitJournal cuts the text into
 * lines, which AnalyseRun folds into one report; ParseBrlLine decodes a single line into cells,
 * which RowAsBraille and RowPercentage then read. The functions share only constant tables, so
 * separate calls do not affect each other.
 */
#include "journal_view.h"

#include "host/host_platform.h"

namespace device {
namespace {

constexpr uint8_t kPrefix[10] = {0x8E, 0x4E, 0x4A, 0xCC, 0x4E, 0x48, 0x86, 0x86, 0x00, 0xE2};
// The two zero cells are part of the match. 0x80 is not in kDigitCells, so the digit scan stops
// where the suffix starts.
constexpr uint8_t kSuffix[5] = {0x80, 0x44, 0x8E, 0x00, 0x00};
// The index is the digit: 0xC8 at index 4 reads as '4'.
constexpr uint8_t kDigitCells[10] = {0xC4, 0x08, 0x0C, 0x88, 0xC8, 0x48, 0x8C, 0xCC, 0x4C, 0x84};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The exact length check comes first because the loop indexes all 64 hex digits unchecked. A bad
// digit returns false with earlier cells already overwritten, so use cells only after true.
bool ParseBrlLine(std::string_view line, CellRow& cells) {
  constexpr std::string_view kTag = "brl ";
  if (line.size() != kTag.size() + 64 || line.substr(0, kTag.size()) != kTag) return false;
  for (size_t i = 0; i < cells.size(); ++i) {
    int hi = HexValue(line[kTag.size() + 2 * i]), lo = HexValue(line[kTag.size() + 2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    cells[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// For example 0x8E has bits 1, 2, 3 and 7 set, giving 0x04 | 0x02 | 0x01 | 0x08 = 0x0F, so U+280F.
char32_t CellToBraille(uint8_t cell) {
  // cell bit -> Unicode dot bit
  static const uint8_t kDotOfBit[8] = {/*bit0 dot7*/ 0x40, /*bit1 dot3*/ 0x04, /*bit2 dot2*/ 0x02,
                                       /*bit3 dot1*/ 0x01, /*bit4 dot8*/ 0x80, /*bit5 dot6*/ 0x20,
                                       /*bit6 dot5*/ 0x10, /*bit7 dot4*/ 0x08};
  unsigned dots = 0;
  for (int bit = 0; bit < 8; ++bit)
    if (cell & (1u << bit)) dots |= kDotOfBit[bit];
  return static_cast<char32_t>(0x2800 + dots);
}

std::string RowAsBraille(const CellRow& cells) {
  // The braille patterns (U+2800 to U+28FF) are single UTF-16 units.
  std::u16string row;
  for (uint8_t c : cells) row += static_cast<char16_t>(CellToBraille(c));
  return host::ToUtf8(row);
}

// The whole row must match: prefix, digits, suffix, then zeros to the end; otherwise the result is
// "?". The digits come back as text with no range check.
std::string RowPercentage(const CellRow& cells) {
  for (size_t i = 0; i < sizeof kPrefix; ++i)
    if (cells[i] != kPrefix[i]) return "?";
  std::string digits;
  size_t pos = sizeof kPrefix;
  for (; pos < cells.size(); ++pos) {
    size_t d = 0;
    while (d < 10 && kDigitCells[d] != cells[pos]) ++d;
    if (d == 10) break;
    digits += static_cast<char>('0' + d);
  }
  // Digits may run to the last cell, leaving pos at 32; this test keeps the suffix loop inside the
  // row.
  if (digits.empty() || pos + sizeof kSuffix > cells.size()) return "?";
  for (size_t i = 0; i < sizeof kSuffix; ++i)
    if (cells[pos + i] != kSuffix[i]) return "?";
  for (pos += sizeof kSuffix; pos < cells.size(); ++pos)
    if (cells[pos] != 0) return "?";
  return digits;
}

RunReport AnalyseRun(const std::vector<std::string>& lines) {
  RunReport r;
  for (const std::string& line : lines) {
    std::string_view l = line;
    if (l == "boot") {
      r.booted = true;
    } else if (l.substr(0, 6) == "sound ") {
      r.cues.emplace_back(l.substr(6));
    } else if (l.substr(0, 8) == "process ") {
      r.programs.emplace_back(l.substr(8));
    } else if (l.substr(0, 5) == "exit ") {
      std::string_view code = l.substr(5);
      int v = 0;
      // Nine digits at most keep v within an int. A malformed code leaves exitCode as it was.
      bool ok = !code.empty() && code.size() <= 9;
      for (char c : code) ok = ok && c >= '0' && c <= '9';
      if (ok) {
        for (char c : code) v = v * 10 + (c - '0');
        r.exitCode = v;
      }
    } else {
      // The second word decides, so "nand power_cut 0x1f4" and "fs power_cut 0x2" both count.
      size_t space = l.find(' ');
      if (space != std::string_view::npos && l.substr(space + 1, 9) == "power_cut") r.powerCut = line;
    }
  }
  // Only the last two lines count: any line between "power reboot" and "exit 0" means no restart.
  size_t n = lines.size();
  r.restartRequested = n >= 2 && lines[n - 2] == "power reboot" && lines[n - 1] == "exit 0";
  return r;
}

// Text after the last newline goes to rest, not into the lines; it is empty when the text ends in
// a newline.
std::vector<std::string> SplitJournal(std::string_view text, std::string& rest) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    lines.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  rest = std::string(text.substr(pos));
  return lines;
}

}  // namespace device
