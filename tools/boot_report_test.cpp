// vornsim boot's reading of a boot: the progress of the flash writes and the
// summary, from the trace lines the boot sequence prints.
#include "boot_report.h"

#include <gtest/gtest.h>

namespace {

using bootreport::BootRecorder;
using bootreport::FlashProgress;

// The steps run in order on a single FlashProgress, so a row depends on the rows above it and
// cannot be moved or tried alone. The second write starts from the state the first one left
// behind.
TEST(FlashProgressTest, CountsTheBlocksOfEachWriteAndFoldsTheirLines) {
  FlashProgress p;
  struct Step {
    const char* line;
    // What Feed returns: true for the routine lines of a running write, which the bar replaces.
    // Start, end and bad block lines give false even inside a write, so they still reach the
    // reader.
    bool folded;
    FlashProgress::Write write;
    // The counts after the line was fed. They outlive the write: the boot loader's end line leaves
    // 1 of 5 in place, and the start of the next write sets them to 0 of 3.
    uint32_t done, total;
  } steps[] = {
      {"WriteEBootImage ++ ", false, FlashProgress::Write::BootLoader, 0, 5},
      {"[VornShell] WriteEBootImage: Erase 0 block ", true, FlashProgress::Write::BootLoader, 0, 5},
      {"[VornShell] WriteEBootImage: Write 0 block ", true, FlashProgress::Write::BootLoader, 1, 5},
      {"[VornShell] WriteEBootImage: 2 block is bad block ", false, FlashProgress::Write::BootLoader, 1, 5},
      {"WriteEBootImage -- return 1 ", false, FlashProgress::Write::None, 1, 5},
      // 0x1F800 + 0x20000 + 1 bytes: the first block, one full and one more.
      {"[VornShell] WriteNK ++ ImageStart:0x80020000 ImageLen:0x3F801 \r", false, FlashProgress::Write::OsImage, 0, 3},
      {"[VornShell] WriteNK: 6 block is bad block. So skip it ", false, FlashProgress::Write::OsImage, 0, 3},
      {"NandWriteBlock: 7 block ", true, FlashProgress::Write::OsImage, 1, 3},
      {"[VornShell] WriteNK NumBlocks 2 block from 8 block ", true, FlashProgress::Write::OsImage, 1, 3},
      {"NandWriteBlock: 8 block ", true, FlashProgress::Write::OsImage, 2, 3},
      {"NandWriteBlock: 9 block ", true, FlashProgress::Write::OsImage, 3, 3},
      {"[VornShell] WriteNK -- ", false, FlashProgress::Write::None, 3, 3},
      {"NandWriteBlock: 10 block ", false, FlashProgress::Write::None, 3, 3},  // outside a write: shown
  };
  for (const Step& s : steps) {
    // The rows share the same EXPECT lines, so a failure names the trace line it belongs to.
    SCOPED_TRACE(s.line);
    EXPECT_EQ(p.Feed(s.line), s.folded);
    EXPECT_EQ(p.write(), s.write);
    EXPECT_EQ(p.done(), s.done);
    EXPECT_EQ(p.total(), s.total);
  }
  // An image that fits the first block takes that block alone.
  FlashProgress small;
  // 0x1F800 is 63 sectors of 2048 bytes, one sector short of a full block of 0x20000. It is the
  // exact boundary, with nothing left over to round up into a second block.
  small.Feed("[VornShell] WriteNK ++ ImageStart:0x80020000 ImageLen:0x1F800 ");
  EXPECT_EQ(small.total(), 1u);
}

// The bar has 20 cells, so 11 of 22 fills 10 of them. The label, the done count and the percentage
// are padded, which keeps a bar redrawn in place from shifting as the numbers grow.
TEST(FlashProgressTest, TheBar) {
  EXPECT_EQ(bootreport::ProgressBar(FlashProgress::Write::OsImage, 11, 22),
            "OS image     [##########----------]  11/22 blocks  50 %");
  EXPECT_EQ(bootreport::ProgressBar(FlashProgress::Write::BootLoader, 5, 5),
            "boot loader  [####################]   5/5 blocks 100 %");
  // A total of zero must give an empty bar and 0 % instead of a division by zero.
  EXPECT_EQ(bootreport::ProgressBar(FlashProgress::Write::OsImage, 0, 0),
            "OS image     [--------------------]   0/0 blocks   0 %");
}

// Feeds the whole trace before the journal, so these tests say nothing about lines of the two that
// arrive interleaved.
std::vector<std::string> Summary(const std::vector<std::string>& trace, const std::vector<std::string>& journal,
                                 const std::string& error = "") {
  BootRecorder r;
  for (auto& l : trace) r.TraceLine(l);
  for (auto& l : journal) r.JournalLine(l);
  // The word "ended" shows up in none of the summaries expected below, while a non-empty error
  // becomes their last line.
  return bootreport::FormatSummary(r.Finish("ended", error));
}

// Three boots: one where the boot loader is refused but the OS image and the folders go through,
// one where the application update fails, and one where the OS image is refused before any block
// is written.
TEST(BootSummaryTest, WhatEachBootDid) {
  // The steps are judged separately: the CRC failure belongs to the boot loader alone and must not
  // mark the OS image that follows as failed. The invalid TOC at the top is repaired by the boot
  // and is not reported.
  const std::vector<std::string> update = {
      "[VornShell]IsExistImageFile Found OS NK Image! ",
      "*************** [VornShell]UpdateSystemImage ++ ",
      "Is eboot update enabled? 1 ",
      "TOC_Read ERROR: INVALID_TOC Signature: 0xffffffff",
      "[VornShell]UpdateSystemImage: TOC_Read fail. So Initialize TOC ",
      "Find EBoot Image Path==\\flashdisk\\Q7M3R-Update\\Q7boot_*.nb0 ",
      "Found EBoot Image! ",
      "Update File Path : \\flashdisk\\Q7M3R-Update\\Q7boot_2.nb0 ",
      "CheckCRCFile: CRC is not match. CAL: 0x1 READ: 0x2 ",
      "Check CRC for Eboot Image File fail ",
      "Find NK Image Path==\\flashdisk\\Q7M3R-Update\\Q7nk_*.bin ",
      "Update File Path : \\flashdisk\\Q7M3R-Update\\Q7nk_2.bin ",
      "OSUPDATE: CheckImageSignature Company:VORN Product:Q7M3R Version:2 Language:ENG ",
      "[VornShell] WriteNK: 6 block is bad block. So skip it ",
      "NandWriteBlock: 7 block ",
      "NandWriteBlock: 8 block ",
      "*********************[VornShell]UpdateSystemImage -- 1 ",
      "VornShell: apps folder is exist ",
      "VornShell: sound folder is exist ",
      "VornShell: CopyAPPFiles ++ ",
      "CopyAPPFiles: CopyExeFile fail ",  // the first copy alone does not fail the update
      "CopyAPPFiles: gdwAppFolderFlag 0x9 ",
      "OSUPDATE: CopyAPPFiles -- ",
  };
  // The first error of a step is quoted, so the CheckCRCFile line wins over the more general line
  // after it. Blocks 7 and 8 give "2 blocks from block 7", with block 6 counted as skipped. Sound
  // cues lose their folder, and "brl 00" adds no cue.
  EXPECT_EQ(
      Summary(update, {"sound \\windows\\update_start.wav", "brl 00", "sound \\windows\\success.wav"}),
      (std::vector<std::string>{
          "  boot loader NOT written: \\flashdisk\\Q7M3R-Update\\Q7boot_2.nb0: CheckCRCFile: CRC is not match. "
          "CAL: 0x1 READ: 0x2",
          "  OS image written: \\flashdisk\\Q7M3R-Update\\Q7nk_2.bin, version 2 ENG, 2 blocks from block 7, 1 bad "
          "block skipped",
          "  application folders replaced: apps, sound", "  cues: update_start.wav, success.wav",
          "  program started: none"}));

  // A failed application update names its first error; a run that failed says why.
  EXPECT_EQ(
      Summary({"VornShell: apps folder is exist ", "VornShell: CopyAPPFiles ++ ", "CopyAPPFiles: gdwAppFolderFlag 0x1 ",
               "CopyAPPFiles: CheckExeFile fail ", "CopyAPPFiles: MoveFile \\NAND\\apps_bk -> \\NAND\\apps ",
               "OSUPDATE: CopyAPPFiles -- "},
              {"process \\NAND\\APPS\\MelTask.exe"}, "nand power_cut 0x10"),
      (std::vector<std::string>{"  application update FAILED (apps): CopyAPPFiles: CheckExeFile fail", "  cues: none",
                                "  program started: \\NAND\\APPS\\MelTask.exe", "  error: nand power_cut 0x10"}));

  // An OS image refused before the write: the first error of the OS image step.
  EXPECT_EQ(
      Summary({"[VornShell]IsExistImageFile Found OS NK Image! ", "*************** [VornShell]UpdateSystemImage ++ ",
               "Is eboot update enabled? 0 ", "Find NK Image Path==\\flashdisk\\Q7M3R-Update\\Q7nk_*.bin ",
               "Update File Path : \\flashdisk\\Q7M3R-Update\\Q7nk_1.bin ",
               "OSUPDATE: CheckImageSignature Company Signature is not match. exp:VORN real:ACME ",
               "*********************[VornShell]UpdateSystemImage -- 0 "},
              {}),
      (std::vector<std::string>{
          "  boot loader: not asked for (the flash driver allows no boot loader update)",
          "  OS image NOT written: \\flashdisk\\Q7M3R-Update\\Q7nk_1.bin: OSUPDATE: CheckImageSignature Company "
          "Signature is not match. exp:VORN real:ACME",
          "  cues: none", "  program started: none"}));
}

// The same list of files is judged twice against one summary, first with the boot loader and then
// with the application update as the part that was not applied.
TEST(BootSummaryTest, FilesTheBootRemovedWithoutApplyingThem) {
  bootreport::BootSummary s;
  s.os = bootreport::BootSummary::OsImage{};  // not emplace(): clang 14 finds the nested type incomplete there
  // The summary holds a full path while the list holds names relative to the update folder, so the
  // match has to work on the file name. It ignores case too: Q7NK_150401.BIN counts as this file.
  s.os->file = "\\flashdisk\\Q7M3R-Update\\Q7nk_150401.bin";
  s.os->written = true;
  // Present but without written set: an image was found and not applied, so both it and its .crc
  // file are expected in the result.
  s.bootLoader.emplace();
  s.bootLoader->file = "\\flashdisk\\Q7M3R-Update\\Q7boot_1.nb0";
  s.appUpdate = true;
  const std::vector<std::string> before = {"APP_DATA\\apps\\MelTask.exe", "Q7boot_1.nb0", "Q7boot_1.nb0.crc",
                                           "q7nk_150312.bin", "Q7NK_150401.BIN"};
  // The OS image that was written and the application file are left out. The older q7nk_150312.bin
  // stays, because only the file named in the summary was applied.
  EXPECT_EQ(bootreport::NotApplied(s, before),
            (std::vector<std::string>{"Q7boot_1.nb0", "Q7boot_1.nb0.crc", "q7nk_150312.bin"}));
  // Now the two outcomes swap: the application file joins the result, and the boot loader image
  // leaves it together with its .crc file.
  s.appUpdateFailed = true;
  s.bootLoader->written = true;
  EXPECT_EQ(bootreport::NotApplied(s, before),
            (std::vector<std::string>{"APP_DATA\\apps\\MelTask.exe", "q7nk_150312.bin"}));
}

}  // namespace
