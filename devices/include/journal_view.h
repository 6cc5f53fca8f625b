// Reading a device's journal back: the cell rows written to BRL1: and what
// one run of the device program did.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace device {

using CellRow = std::array<uint8_t, 32>;

// The cells of a `brl <64 hex digits>` line; false for any other line.
bool ParseBrlLine(std::string_view line, CellRow& cells);

// Unicode braille code point of one cell. A cell byte carries dot 1 in bit 3,
// dot 2 in bit 2, dot 3 in bit 1, dot 7 in bit 0, dot 4 in bit 7, dot 5 in
// bit 6, dot 6 in bit 5 and dot 8 in bit 4; Unicode has dot n at bit n-1.
char32_t CellToBraille(uint8_t cell);
// The whole row as UTF-8 braille, one character per cell.
std::string RowAsBraille(const CellRow& cells);
// The percentage that a progress row spells ("42"), or "?" for any other row.
std::string RowPercentage(const CellRow& cells);

// What one run of the device program left in the journal.
struct RunReport {
  bool booted = false;                  // a `boot` line
  std::vector<std::string> cues;        // `sound <path>`
  std::vector<std::string> programs;    // `process <path>`
  std::optional<int> exitCode;          // the last `exit <code>`
  std::optional<std::string> powerCut;  // the `... power_cut ...` line of a power loss
  // The run ended on a restart request: `power reboot` followed by `exit 0`
  // as its last two lines (with power.reboot = return more lines follow).
  bool restartRequested = false;
};
RunReport AnalyseRun(const std::vector<std::string>& lines);

// Splits journal text into lines; a last line without its line end is left
// in `rest` (it may still be being written).
std::vector<std::string> SplitJournal(std::string_view text, std::string& rest);

}  // namespace device
