// vornsim boot, state and sweep as a user runs them: one command at a time
// on a device folder, a warning for a power cut point the boot never
// reaches, and their --json documents read field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "json_fields.h"
#include "test_support.h"
#include "vorn_build_settings.h"
#include "vornpack_format.h"

namespace {

namespace fs = std::filesystem;
using scenarios::ParseJson;
using testsupport::BuiltProgram;
using testsupport::ReadFileBytes;
using testsupport::RunProgram;
using testsupport::WriteFileBytes;

// Builds the image from a fixed byte pattern, so equal lengths give equal images. Byte i is i *
// 131 + 7 cut to 8 bits: 7, 138, then 269 - 256 = 13. The trailer takes its company tag and
// product code from the build settings, because the device refuses an image for another product.
std::string OsImage(size_t length) {
  std::string raw(length, '\0');
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i * 131 + 7);
  vornpack::OsImageOptions o;
  o.launch = 0x80021000;
  o.trailer = {EXPECTED_COMPANY_TAG, EXPECTED_PRODUCT_CODE, "150401", "ENG"};
  return vornpack::MakeOsImage(raw, o);
}

// A device with an OS image waiting; `conf` replaces the default lines of its keys.
fs::path MakeDevice(const testsupport::TempDir& dir, const std::vector<std::string>& conf = {}) {
  const fs::path dev = dir.path() / "dev";
  std::string out, err;
  // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a function returning a
  // path cannot do.
  EXPECT_EQ(RunProgram({BuiltProgram("vornsim"), "init", dev.string(), "--blocks", "64"}, &out, &err), 0) << err;
  std::string text = ReadFileBytes(dev / "device.conf");
  for (const std::string& line : conf) {
    // "clock = real" gives the key "clock"; the space before the equals sign is part of the
    // separator.
    const std::string key = line.substr(0, line.find(" ="));
    // The newline in front ties the match to the start of a line, so a key that is the tail of a
    // longer key is not taken for it.
    const size_t at = text.find("\n" + key + " =");
    // A new key goes at the end. For a known one only the text between the two newlines is
    // replaced, so the lines around it stay separate.
    if (at == std::string::npos)
      text += line + "\n";
    else
      text.replace(at + 1, text.find('\n', at + 1) - at - 1, line);
  }
  WriteFileBytes(dev / "device.conf", text);
  WriteFileBytes(dev / "fs/flashdisk/Q7M3R-Update/Q7nk_150401.bin", OsImage(300000));
  return dev;
}

// `line` must not be empty, or the search would never advance. Each search resumes behind the
// whole match, so with a newline at both ends of the pattern two equal lines in direct succession
// share one newline and count once.
size_t CountLines(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; at += line.size()) ++n;
  return n;
}

TEST(VornsimBootTest, TwoBootsOfOneFolderStartedTogetherOneRefusesOneWritesTheImage) {
  testsupport::TempDir dir;
  // The real clock and a flash disk that mounts late: the boot that holds the
  // folder takes more than a second, so the two surely overlap.
  const fs::path dev = MakeDevice(dir, {"clock = real", "fs.mount_delay_ms.flashdisk = 1200"});
  int codes[2] = {-1, -1};
  std::string outs[2], errs[2];
  std::thread boots[2];
  for (int i = 0; i < 2; ++i)
    boots[i] = std::thread([&, i] {
      // Each thread writes only to its own slots. `i` is captured by value because the loop goes
      // on changing it while the threads run.
      codes[i] = RunProgram({BuiltProgram("vornsim"), "boot", dev.string(), "--quiet"}, &outs[i], &errs[i]);
    });
  for (auto& t : boots) t.join();
  // Either boot may win the folder. With codes {0, 7} `refused` is 1 and the winner is 0. If
  // neither code is 7, the ASSERT below fails on slot 1; if both are, the winner's check fails.
  const int refused = codes[0] == 7 ? 0 : 1;
  ASSERT_EQ(codes[refused], 7) << errs[0] << errs[1];
  EXPECT_EQ(codes[1 - refused], 0) << outs[1 - refused] << errs[1 - refused];
  EXPECT_NE(errs[refused].find("is in use by another vornsim command"), std::string::npos) << errs[refused];
  EXPECT_TRUE(outs[refused].empty()) << "the refused one boots nothing";
  // One update boot and its restart, their lines not interleaved with another's.
  const std::string journal = "\n" + ReadFileBytes(dev / "journal.log");
  EXPECT_EQ(CountLines(journal, "\nnand flag nk on\n"), 1u) << journal;
  EXPECT_EQ(CountLines(journal, "\nboot\n"), 2u) << journal;
  // Only the restart clears the mode: after a successful OS update WinMain reboots before it
  // reaches SetOsUpdateMode(FALSE).
  EXPECT_EQ(CountLines(journal, "\npower os_update_mode 0x0\n"), 1u) << journal;
}

TEST(VornsimBootTest, APowerCutPointNeverReachedWarnsAndTheDocumentSaysSo) {
  testsupport::TempDir dir;
  const fs::path dev = MakeDevice(dir);
  std::string out, err;
  for (const char* option : {"--power-cut-after", "--fs-power-cut-after"}) {
    SCOPED_TRACE(option);
    // A boot empties and removes the update folder, so the second round needs the image put back
    // to have an update to apply.
    WriteFileBytes(dev / "fs/flashdisk/Q7M3R-Update/Q7nk_150401.bin", OsImage(300000));
    EXPECT_EQ(RunProgram({BuiltProgram("vornsim"), "boot", dev.string(), "--virtual-clock", option, "99999", "--json"},
                         &out, &err),
              0)
        << err;
    EXPECT_NE(err.find("vornsim boot: warning: the first boot ended before power cut point 99999 was reached"),
              std::string::npos)
        << err;
    // ParseJson maps each field's path to its value as text, which is why numbers, true and null
    // are compared as strings. An array's own entry is its length in brackets, so "[0]" below
    // means that no file was left unapplied.
    const auto doc = ParseJson(out);
    EXPECT_EQ(doc.at("power_cut_not_reached"), "true");
    EXPECT_EQ(doc.at("exit_code"), "0");
    EXPECT_EQ(doc.at("boots[0].power_cut"), "null");
    EXPECT_EQ(doc.at("boots[0].os_image.written"), "true");
    EXPECT_EQ(doc.at("boots[0].os_image_in_flash.holds_image"), "true");
    EXPECT_EQ(doc.at("not_applied"), "[0]");
  }
  // A cut that is reached: no warning, exit code 3, the cut named.
  WriteFileBytes(dev / "fs/flashdisk/Q7M3R-Update/Q7nk_150401.bin", OsImage(300000));
  EXPECT_EQ(RunProgram(
                {BuiltProgram("vornsim"), "boot", dev.string(), "--virtual-clock", "--power-cut-after", "40", "--json"},
                &out, &err),
            3);
  EXPECT_EQ(err.find("warning"), std::string::npos) << err;
  const auto doc = ParseJson(out);
  EXPECT_EQ(doc.at("power_cut_not_reached"), "false");
  EXPECT_EQ(doc.at("exit_code"), "3");
  EXPECT_NE(doc.at("boots[0].power_cut"), "null");
  // The document prints the mode in decimal, 1520812860. It is still set because WinMain sets it
  // before writing the image and clears it only near the end of a boot that does not restart.
  EXPECT_EQ(doc.at("os_update_mode"), std::to_string(0x5AA5C33Cu));
}

TEST(VornsimBootTest, StateAndSweepDocuments) {
  testsupport::TempDir dir;
  const fs::path dev = MakeDevice(dir);
  std::string out, err;
  ASSERT_EQ(RunProgram({BuiltProgram("vornsim"), "state", dev.string(), "--json"}, &out, &err), 0) << err;
  auto state = ParseJson(out);
  EXPECT_EQ(state.at("os_update_mode"), "0");
  EXPECT_EQ(state.at("interrupted_writes.eboot"), "false");
  EXPECT_EQ(state.at("interrupted_writes.toc"), "false");
  EXPECT_EQ(state.at("interrupted_writes.nk"), "false");
  EXPECT_EQ(state.at("would_start"), "true");
  EXPECT_EQ(state.at("not_starting"), "null");

  // This sweep must come before the boot with a power cut below: it needs a device that still
  // starts and has its update waiting.
  ASSERT_EQ(RunProgram({BuiltProgram("vornsim"), "sweep", dev.string(), "--stride", "400", "--jobs", "2", "--json"},
                       &out, &err),
            0)
      << err;
  const auto sweep = ParseJson(out);
  const size_t points = std::stoul(sweep.at("cut_points"));
  EXPECT_GT(points, 1u);
  // The cut points are split in two ways, by where the power fails (nand or fs) and by outcome.
  // Both sums must give the same total, so a point that is dropped or counted twice shows up.
  EXPECT_EQ(std::stoul(sweep.at("total.nand")) + std::stoul(sweep.at("total.fs")), points);
  size_t counted = 0;
  for (const char* outcome : {"identical", "different", "would_not_start", "hung_or_crashed"})
    counted += std::stoul(sweep.at(std::string("total.") + outcome));
  EXPECT_EQ(counted, points);
  // Only "different" and "hung_or_crashed" have to be zero. The number of "would_not_start" points
  // is left open, as a cut inside the OS write can leave a device that does not start.
  EXPECT_EQ(sweep.at("total.different"), "0");
  EXPECT_EQ(sweep.at("total.hung_or_crashed"), "0");
  EXPECT_EQ(sweep.at("lost"), "0");
  EXPECT_EQ(sweep.at("stride"), "400");
  EXPECT_EQ(sweep.at("torn"), "false");
  EXPECT_EQ(sweep.at("exit_code"), "0");
  // String values keep their JSON quotes, hence the escaped ones here.
  EXPECT_EQ(sweep.at("phases[0].phase"), "\"flash outside the writes\"");
  EXPECT_TRUE(fs::exists(dev / "fs/flashdisk/Q7M3R-Update/Q7nk_150401.bin")) << "the sweep only reads DIR";

  // After a cut in the OS write the power controller's mode stays set and
  // the chain is broken.
  ASSERT_EQ(RunProgram({BuiltProgram("vornsim"), "boot", dev.string(), "--virtual-clock", "--power-cut-after", "200"},
                       &out, &err),
            3);
  // `state` is a separate process, so what it reports is what the interrupted boot left in the
  // device folder.
  ASSERT_EQ(RunProgram({BuiltProgram("vornsim"), "state", dev.string(), "--json"}, &out, &err), 0) << err;
  state = ParseJson(out);
  EXPECT_EQ(state.at("os_update_mode"), std::to_string(0x5AA5C33Cu));
  EXPECT_EQ(state.at("interrupted_writes.nk"), "true");
  EXPECT_EQ(state.at("would_start"), "false");
  EXPECT_NE(state.at("not_starting").find("OS image write"), std::string::npos) << state.at("not_starting");
}

}  // namespace
