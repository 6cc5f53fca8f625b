/*
 * Tests the journal functions on hand-made lines and cell rows. Row and ProgressRow build
 * zero-filled rows, so a test names only the cells it cares about and can then spoil a single one.
 * The run tests pass line lists straight to AnalyseRun, without SplitJournal.
 */
#include "journal_view.h"

#include <gtest/gtest.h>

namespace device {
namespace {

// The values must not outnumber the row's cells, since the index is not checked.
CellRow Row(std::initializer_list<uint8_t> bytes) {
  CellRow r{};
  size_t i = 0;
  for (uint8_t b : bytes) r[i++] = b;
  return r;
}

// Repeats the prefix expected by RowPercentage instead of sharing it, so a change to that table
// alone fails these tests.
const std::initializer_list<uint8_t> kWord = {0x8E, 0x4E, 0x4A, 0xCC, 0x4E, 0x48, 0x86, 0x86, 0x00, 0xE2};

// Only three suffix cells are added; the two zero cells that RowPercentage also wants come from
// the zero-filled row. With digits 0xC8, 0x0C the digits take cells 10 and 11, the suffix cells 12
// to 14, and cells 15 to 31 stay zero.
CellRow ProgressRow(std::initializer_list<uint8_t> digits) {
  std::vector<uint8_t> b(kWord);
  b.insert(b.end(), digits);
  for (uint8_t s : {0x80, 0x44, 0x8E}) b.push_back(s);
  CellRow r{};
  std::copy(b.begin(), b.end(), r.begin());
  return r;
}

TEST(JournalView, ReadsBrlLines) {
  CellRow cells;
  // 30 digits, 32 zeros and "Ff" make the required 64, with mixed case in the last cell.
  ASSERT_TRUE(ParseBrlLine("brl 8e4e4acc4e48868600e2c80c80448e" + std::string(32, '0') + "Ff", cells));
  EXPECT_EQ(cells[0], 0x8E);
  EXPECT_EQ(cells[11], 0x0C);
  EXPECT_EQ(cells[31], 0xFF);
  // One cell too short, and below it one cell too long.
  EXPECT_FALSE(ParseBrlLine("brl " + std::string(62, '0'), cells));
  EXPECT_FALSE(ParseBrlLine("brl " + std::string(66, '0'), cells));
  // The length is right here, so the refusal comes from the digit check on the very last
  // character.
  EXPECT_FALSE(ParseBrlLine("brl " + std::string(63, '0') + "g", cells));
  EXPECT_FALSE(ParseBrlLine("brl fail", cells));
  EXPECT_FALSE(ParseBrlLine("brx " + std::string(64, '0'), cells));
}

// Each of the eight bits is tried alone, so two swapped table entries cannot hide behind a
// combined pattern.
TEST(JournalView, MapsCellDotsToUnicodeBraille) {
  struct Case {
    uint8_t cell;
    char32_t braille;
  } cases[] = {
      {0x00, U'\u2800'},
      {0x08, U'\u2801'} /* dot 1 */,
      {0x04, U'\u2802'} /* dot 2 */,
      {0x02, U'\u2804'} /* dot 3 */,
      {0x80, U'\u2808'} /* dot 4 */,
      {0x40, U'\u2810'} /* dot 5 */,
      {0x20, U'\u2820'} /* dot 6 */,
      {0x01, U'\u2840'} /* dot 7 */,
      {0x10, U'\u2880'} /* dot 8 */,
      {0xFF, U'\u28FF'},
      {0x8E, U'\u280F'} /* p = dots 1234 */,
      {0xE2, U'\u283C'} /* number sign 3456 */,
  };
  for (auto& c : cases) EXPECT_EQ(CellToBraille(c.cell), c.braille) << int(c.cell);
  // 15 written cells and 17 blanks fill the 32-cell row. A zero cell becomes U+2800, not an
  // ordinary space.
  EXPECT_EQ(
      RowAsBraille(ProgressRow({0xC8, 0x0C})), "⠏⠗⠕⠛⠗⠑⠎⠎⠀⠼⠙⠃⠈⠒⠏" + [] {
        std::string blanks;
        for (int i = 0; i < 17; ++i) blanks += "⠀";
        return blanks;
      }());
}

TEST(JournalView, ReadsThePercentageOfAProgressRow) {
  EXPECT_EQ(RowPercentage(ProgressRow({0xC4})), "0");
  EXPECT_EQ(RowPercentage(ProgressRow({0xCC})), "7");
  EXPECT_EQ(RowPercentage(ProgressRow({0xC8, 0x0C})), "42");
  EXPECT_EQ(RowPercentage(ProgressRow({0x84, 0x84})), "99");
  EXPECT_EQ(RowPercentage(ProgressRow({0x08, 0xC4, 0xC4})), "100");
  // A value above 100 is still returned as read.
  EXPECT_EQ(RowPercentage(ProgressRow({0x08, 0xC4, 0x48})), "105");
  EXPECT_EQ(RowPercentage(ProgressRow({})), "?");    // no digit
  EXPECT_EQ(RowPercentage(Row({0x8E, 0x4E})), "?");  // not the word
  // Cell 11 is the first suffix cell after the single digit, so a digit is found but the suffix
  // does not match.
  CellRow noSuffix = ProgressRow({0xC8});
  noSuffix[11] = 0x00;
  EXPECT_EQ(RowPercentage(noSuffix), "?");
  // The suffix ends at cell 15; a mark in cell 31 shows that the rest is checked to the end.
  CellRow trailing = ProgressRow({0xC8});
  trailing[31] = 0x01;
  EXPECT_EQ(RowPercentage(trailing), "?");
  CellRow allDigits{};
  std::copy(kWord.begin(), kWord.end(), allDigits.begin());
  std::fill(allDigits.begin() + 10, allDigits.end(), 0xC4);  // digits up to the last cell, no room for the suffix
  EXPECT_EQ(RowPercentage(allDigits), "?");
}

TEST(JournalView, TellsHowARunEnded) {
  // An empty exitCode means that no "exit" line was read, as after a power cut. The restart cases
  // differ in what follows "power reboot": "exit 0" directly, another request first, or a power
  // cut. For powerCut only its presence is compared.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool restart;
    std::optional<int> exitCode;
    bool powerCut;
  } cases[] = {
      {"normal end", {"boot", "power app_execute 0xa55a", "power get_sn 0x0", "exit 0"}, false, 0, false},
      {"restart", {"boot", "sound \\windows\\reboot.wav", "power reboot", "exit 0"}, true, 0, false},
      {"restart request that returned",
       {"boot", "power reboot", "power os_update_mode 0x0", "exit 0"},
       false,
       0,
       false},
      {"failed restart request", {"boot", "power reboot fail", "exit 0"}, false, 0, false},
      {"power cut", {"boot", "nand power_cut 0x1f4"}, false, std::nullopt, true},
      {"file system power cut", {"boot", "fs power_cut 0x2"}, false, std::nullopt, true},
      {"reboot then power cut", {"boot", "power reboot", "nand power_cut 0x3"}, false, std::nullopt, true},
      {"nothing", {}, false, std::nullopt, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunReport r = AnalyseRun(c.lines);
    EXPECT_EQ(r.restartRequested, c.restart);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.powerCut.has_value(), c.powerCut);
  }
}

// The "brl 00" line between the two cues must be passed over without disturbing their order.
TEST(JournalView, CollectsCuesAndPrograms) {
  RunReport r = AnalyseRun({"boot", "sound \\windows\\update_start.wav", "brl 00", "sound \\windows\\success.wav",
                            "process \\NAND\\APPS\\MelTask.exe", "exit 0"});
  EXPECT_TRUE(r.booted);
  EXPECT_EQ(r.cues, (std::vector<std::string>{"\\windows\\update_start.wav", "\\windows\\success.wav"}));
  EXPECT_EQ(r.programs, std::vector<std::string>{"\\NAND\\APPS\\MelTask.exe"});
}

TEST(JournalView, SplitsLinesKeepingAnUnfinishedOne) {
  std::string rest;
  EXPECT_EQ(SplitJournal("boot\nsound x\npow", rest), (std::vector<std::string>{"boot", "sound x"}));
  EXPECT_EQ(rest, "pow");
  // rest still holds "pow" from the first call, so this also checks that it is replaced and not
  // appended to.
  EXPECT_TRUE(SplitJournal("", rest).empty());
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace device
