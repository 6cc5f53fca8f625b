// The pictures as a viewer shows them: each is rendered to PNG with
// rsvg-convert and probed for its size and the colour at known places.
#include "pictures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "png_probe.h"
#include "test_support.h"

namespace pictures {
namespace {

namespace fs = std::filesystem;
using flashview::BlockKind;

// Rasterises `svg` and hands back the decoded pixels. `name` is the stem of both files in `dir`,
// so two pictures of one test need different names. The checks are EXPECT because an ASSERT can't
// be used in a function that returns a value. When no PNG comes out, the 0 by 0 Png answers
// "outside" to each probe and the caller's colour checks fail too.
Png Render(const std::string& svg, const testsupport::TempDir& dir, const std::string& name) {
  const fs::path svgFile = dir.path() / (name + ".svg"), pngFile = dir.path() / (name + ".png");
  testsupport::WriteFileBytes(svgFile, svg);
  std::string out, err;
  EXPECT_EQ(testsupport::RunProgram({"/usr/bin/rsvg-convert", svgFile.string(), "-o", pngFile.string()}, &out, &err), 0)
      << err;
  Png png;
  std::string error;
  EXPECT_TRUE(ReadPng(pngFile.string(), png, error)) << error;
  return png;
}

// The middle of block b in vornsim map's picture.
int BlockX(int b) { return kMapLeft + (b % kBlocksPerRow) * kPitch + kCell / 2; }
// Block 70 lies in column 6 of row 1, so its middle is x = 56 + 66 + 5 = 127 and y = 40 + 11 + 5 =
// 56.
int BlockY(int b) { return kMapTop + (b / kBlocksPerRow) * kPitch + kCell / 2; }

// Draws 150 blocks, two full rows and 22 blocks of a third, so that the step to a new row is
// probed as well as the column.
TEST(ChipPicture, EveryBlockIsDrawnInItsKindsColourAtItsPlace) {
  const BlockKind all[] = {BlockKind::BootLoader, BlockKind::Toc, BlockKind::OsImage,  BlockKind::OsImageErased,
                           BlockKind::Erased,     BlockKind::Bad, BlockKind::Reserved, BlockKind::Other};
  std::vector<BlockKind> kinds;
  // The kinds run 0, 2, 4, 7, 1, 3, 6, 0, 2, 5 and so on: all eight turn up within ten blocks, and
  // blocks side by side or one above the other differ, so a picture shifted by one place fails.
  for (int b = 0; b < 150; ++b) kinds.push_back(all[(b * 7 / 3) % 8]);
  testsupport::TempDir dir;
  const Png png = Render(ChipSvg(kinds, std::nullopt), dir, "chip");
  // 56 + 64 * 11 + 16 = 776 pixels: the left margin, a full row and 16 pixels to its right.
  EXPECT_EQ(png.width, kMapLeft + kBlocksPerRow * kPitch + 16);
  for (int b = 0; b < 150; ++b)
    EXPECT_EQ(png.Colour(BlockX(b), BlockY(b)), KindColour(kinds[static_cast<size_t>(b)])) << "block " << b;
  // Between two blocks of a row lies the background.
  EXPECT_EQ(png.Colour(kMapLeft + kCell, BlockY(0)), "#ffffff");
}

TEST(ChipPicture, VornsimMapDrawsTheDevicesChip) {
  testsupport::TempDir dir;
  const std::string dev = (dir.path() / "dev").string();
  ASSERT_EQ(testsupport::RunProgram({testsupport::BuiltProgram("vornsim"), "init", dev, "--blocks", "100"}), 0);
  std::string conf = testsupport::ReadFileBytes(dev + "/device.conf");
  // With this newline the line sought below has an end even when it is the last one, and the
  // replacement stops in front of it.
  conf += "\n";
  size_t at = conf.find("nand.bad_blocks =");
  ASSERT_NE(at, std::string::npos);
  conf.replace(at, conf.find('\n', at) - at, "nand.bad_blocks = 9, 70");
  testsupport::WriteFileBytes(dev + "/device.conf", conf);
  const std::string svg = (dir.path() / "chip.svg").string();
  std::string out, err;
  ASSERT_EQ(testsupport::RunProgram({testsupport::BuiltProgram("vornsim"), "map", dev, "--svg", svg}, &out, &err), 0)
      << err;
  const Png png = Render(testsupport::ReadFileBytes(svg), dir, "map");
  // Block 9 is in the first row and 70 in the second, so a bad block is looked for on both sides
  // of the row break.
  EXPECT_EQ(png.Colour(BlockX(9), BlockY(9)), KindColour(BlockKind::Bad));
  EXPECT_EQ(png.Colour(BlockX(70), BlockY(70)), KindColour(BlockKind::Bad));
  EXPECT_EQ(png.Colour(BlockX(10), BlockY(10)), KindColour(BlockKind::Erased));
  // Block 99 is the last of the 100; the place of block 100, right beside it, must stay
  // background.
  EXPECT_EQ(png.Colour(BlockX(99), BlockY(99)), KindColour(BlockKind::Erased));
  EXPECT_EQ(png.Colour(BlockX(100), BlockY(100)), "#ffffff") << "no block past the end of the chip";
  // A file that cannot be written is a failure, after the map itself.
  EXPECT_EQ(testsupport::RunProgram({testsupport::BuiltProgram("vornsim"), "map", dev, "--svg", dev + "/no/such.svg"},
                                    &out, &err),
            1);
  EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
}

// Checks where points land when a phase fills less than a line, several lines, and a line after
// those.
TEST(SweepPicture, EachCutPointInItsVerdictsColourInItsPhasesBand) {
  const std::vector<std::string> phases = {"boot loader write", "OS image write", "update folder"};
  std::vector<SweepPoint> points;
  const SweepVerdict verdicts[] = {SweepVerdict::Identical, SweepVerdict::Different, SweepVerdict::WouldNotStart,
                                   SweepVerdict::HungOrCrashed};
  // 5 points, then 250 (three lines), then 7.
  for (int i = 0; i < 5; ++i) points.push_back({0, verdicts[i % 4]});
  // The one point that differs, number 200, belongs at column 80 of the band's second line, which
  // shows that the lines break after 120 points.
  for (int i = 0; i < 250; ++i) points.push_back({1, i == 200 ? SweepVerdict::Different : SweepVerdict::Identical});
  for (int i = 0; i < 7; ++i) points.push_back({2, SweepVerdict::HungOrCrashed});
  testsupport::TempDir dir;
  const Png png = Render(SweepSvg(phases, points), dir, "sweep");
  EXPECT_EQ(png.width, kSweepLeft + kSweepPerLine * kSweepPitch + 16);
  // The colour of point `i` in the band whose first line starts at y = `top`; adding 2 hits the
  // middle of a 5 pixel square.
  auto at = [&](int top, int i) {
    return png.Colour(kSweepLeft + (i % kSweepPerLine) * kSweepPitch + 2, top + (i / kSweepPerLine) * kSweepPitch + 2);
  };
  // A band is as high as its lines plus a gap of 8 pixels: band1 = 40 + 6 + 8 = 54, and with 250
  // points on three lines band2 = 54 + 18 + 8 = 80.
  const int band1 = kSweepTop + kSweepPitch + 8, band2 = band1 + 3 * kSweepPitch + 8;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(at(kSweepTop, i), VerdictColour(verdicts[i % 4])) << i;
  EXPECT_EQ(at(kSweepTop, 5), "#ffffff");
  EXPECT_EQ(at(band1, 0), VerdictColour(SweepVerdict::Identical));
  EXPECT_EQ(at(band1, 200), VerdictColour(SweepVerdict::Different));
  EXPECT_EQ(at(band1, 249), VerdictColour(SweepVerdict::Identical));
  EXPECT_EQ(at(band1, 250), "#ffffff");
  EXPECT_EQ(at(band2, 6), VerdictColour(SweepVerdict::HungOrCrashed));
}

// Runs the whole chain of built programs: a new device, an OS image packed into its update folder,
// the sweep, and its picture.
TEST(SweepPicture, VornsimSweepPlotsItsCutPoints) {
  testsupport::TempDir dir;
  const std::string dev = (dir.path() / "dev").string(), update = dev + "/fs/flashdisk/Q7M3R-Update";
  const std::string vornsim = testsupport::BuiltProgram("vornsim"), vornpack = testsupport::BuiltProgram("vornpack");
  ASSERT_EQ(testsupport::RunProgram({vornsim, "init", dev, "--blocks", "64"}), 0);
  // 100000 bytes from 0x80020000 end at 0x800386A0, so the launch address 0x80021000 below lies
  // inside the image.
  testsupport::WriteFileBytes(dir.path() / "nk.raw", std::string(100000, 'n'));
  ASSERT_EQ(testsupport::RunProgram({vornpack, "os", (dir.path() / "nk.raw").string(), "--start", "0x80020000",
                                     "--launch", "0x80021000", "--version", "150401", "--language", "ENG", "-o",
                                     update + "/Q7nk_150401.bin"}),
            0);
  const std::string svg = (dir.path() / "sweep.svg").string();
  std::string out, err;
  ASSERT_EQ(testsupport::RunProgram(
                {vornsim, "sweep", dev, "--stride", "40", "--jobs", "2", "--svg", svg, "--work", dir.path().string()},
                &out, &err),
            0)
      << out << err;
  const Png png = Render(testsupport::ReadFileBytes(svg), dir, "sweep");
  // The first phase's first cut point ended one way or another; past the last none is drawn.
  const std::string first = png.Colour(kSweepLeft + 2, kSweepTop + 2);
  // Either of these two endings passes; a first cut point that ends as Different or HungOrCrashed
  // fails the test.
  EXPECT_TRUE(first == VerdictColour(SweepVerdict::Identical) || first == VerdictColour(SweepVerdict::WouldNotStart))
      << first;
  // The last place of the first line stays background, so this holds only while the first phase
  // has fewer than 120 cut points.
  EXPECT_EQ(png.Colour(kSweepLeft + (kSweepPerLine - 1) * kSweepPitch + 2, kSweepTop + 2), "#ffffff");
}

struct Overview {
  const char* file;
  std::string (*make)();
};
const Overview kOverview[] = {{"nand-layout.svg", NandLayoutSvg}, {"boot-cycle.svg", BootCycleSvg}};

// docs/ holds what make_pictures writes; VORN_UPDATE_DOCS=1 writes it there.
TEST(OverviewPictures, TheCommittedPicturesAreCurrent) {
  // The variable is tested for null first, since a std::string can't be made from a null pointer.
  // Only the exact value "1" turns updating on.
  const bool update = std::getenv("VORN_UPDATE_DOCS") && std::string(std::getenv("VORN_UPDATE_DOCS")) == "1";
  for (const auto& picture : kOverview) {
    const fs::path committed = fs::path(VORN_SOURCE_DIR) / "docs" / picture.file;
    // The write comes before the comparison, so an updating run compares the file it has just
    // written.
    if (update) testsupport::WriteFileBytes(committed, picture.make());
    EXPECT_EQ(testsupport::ReadFileBytes(committed), picture.make())
        << committed << " is stale: run make_pictures docs (or the test with VORN_UPDATE_DOCS=1)";
  }
}

TEST(OverviewPictures, TheRegionsAreWhereTheLayoutPutsThem) {
  testsupport::TempDir dir;
  const Png layout = Render(NandLayoutSvg(), dir, "layout");
  EXPECT_EQ(layout.width, 20 * 2 + (NK_START_BLOCK + 5) * 68);
  EXPECT_EQ(layout.height, 290);
  // Boxes of 64 pixels every 68 from x = 20, from y = 60 to 140.
  auto box = [&](int block, int y) { return layout.Colour(20 + block * 68 + 32, y); };
  // Block 0 is shared: the step loader's colour is at the top of its box and the boot loader's
  // further down, hence two heights for one block.
  EXPECT_EQ(box(0, 62), kStepLoaderColour);
  EXPECT_EQ(box(0, 130), kBootLoaderColour);
  EXPECT_EQ(box(EBOOT_LAST_BLOCK, 130), kBootLoaderColour);
  EXPECT_EQ(box(TOC_BLOCK, 130), kTocColour);
  EXPECT_EQ(box(NK_START_BLOCK, 130), kOsColour);
  // The bad block is the third of the OS region; the OS colour must go on in the block after it.
  EXPECT_EQ(box(NK_START_BLOCK + 2, 130), kBadColour);
  EXPECT_EQ(box(NK_START_BLOCK + 3, 130), kOsColour);

  const Png cycle = Render(BootCycleSvg(), dir, "cycle");
  EXPECT_EQ(cycle.width, 600);
  EXPECT_EQ(cycle.height, 470);
  EXPECT_EQ(cycle.Colour(30, 115), kBootLoaderColour);  // the step loader loads the boot loader
  EXPECT_EQ(cycle.Colour(30, 185), kTocColour);
  EXPECT_EQ(cycle.Colour(340, 325), kUpdateColour);  // the update boot
  EXPECT_EQ(cycle.Colour(30, 405), kOsColour);       // the product application
}

}  // namespace
}  // namespace pictures
