// Any bytes as journal.log: split, analysed and every row decoded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "journal_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string rest;
  auto lines = device::SplitJournal(std::string_view(reinterpret_cast<const char*>(data), size), rest);
  device::AnalyseRun(lines);
  for (auto& line : lines) {
    device::CellRow row;
    if (device::ParseBrlLine(line, row)) {
      device::RowAsBraille(row);
      device::RowPercentage(row);
    }
  }
  return 0;
}
