/*
 * Checks with GoogleTest that a settings text is turned into the right DeviceConfig or refused
 * with an exact message, and that the generated defaults text and Markdown reference agree with
 * the parser. Most tests hand text straight to ParseDeviceConfig, and only one goes through
 * LoadDeviceConfig with real files in a temporary folder. Accepted and refused inputs sit in two
 * tables, so a new rule for a key usually means a new row rather than a new test. The cases share
 * no state: each table row starts from a fresh config.
 */
#include "device_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "test_support.h"

namespace device {
namespace {

// Never opened: ParseDeviceConfig is given the text itself and uses this name only as the start of
// its messages, as in "/x/device.conf:2: ...".
const char kFile[] = "/x/device.conf";

// SYSTEMTIME is a plain C struct without operator==, so the fields are compared one by one. Two
// unset values count as equal; one set and one unset do not.
bool SameTime(const std::optional<SYSTEMTIME>& a, const std::optional<SYSTEMTIME>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  // Both values are known to be set here, because the two returns above took the other cases;
  // dereferencing earlier would be undefined for an empty optional.
  return a->wYear == b->wYear && a->wMonth == b->wMonth && a->wDayOfWeek == b->wDayOfWeek && a->wDay == b->wDay &&
         a->wHour == b->wHour && a->wMinute == b->wMinute && a->wSecond == b->wSecond &&
         a->wMilliseconds == b->wMilliseconds;
}

// Order matters: the same partitions listed in another order are different. The size check has to
// come first, since the loop indexes b with positions taken from a.
bool SamePartitions(const std::vector<host::PartitionConfig>& a, const std::vector<host::PartitionConfig>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].fileSystem != b[i].fileSystem || a[i].sectors != b[i].sectors) return false;
  return true;
}

// Uses EXPECT rather than ASSERT, so one run reports each differing field. The list is kept by
// hand: a field added to DeviceConfig but not here can differ without failing a test. The clock
// start and the partitions go through the helpers above, so a mismatch there prints only true or
// false, not the values.
void ExpectSame(const DeviceConfig& a, const DeviceConfig& b) {
  EXPECT_EQ(a.virtualClock, b.virtualClock);
  EXPECT_TRUE(SameTime(a.clockStart, b.clockStart));
  EXPECT_EQ(a.nandPresent, b.nandPresent);
  EXPECT_EQ(a.nandBlocks, b.nandBlocks);
  EXPECT_EQ(a.nandBadBlocks, b.nandBadBlocks);
  EXPECT_EQ(a.nandReservedBlocks, b.nandReservedBlocks);
  EXPECT_EQ(a.nandEbootUpdateFails, b.nandEbootUpdateFails);
  EXPECT_EQ(a.nandEbootUpdate, b.nandEbootUpdate);
  EXPECT_EQ(a.nandStrictProgram, b.nandStrictProgram);
  EXPECT_EQ(a.nandFailRequests, b.nandFailRequests);
  EXPECT_EQ(a.nandPowerCutAfter, b.nandPowerCutAfter);
  EXPECT_EQ(a.nandPowerCutTear, b.nandPowerCutTear);
  EXPECT_EQ(a.powerPresent, b.powerPresent);
  EXPECT_EQ(a.powerBootKey, b.powerBootKey);
  EXPECT_EQ(a.powerSerial, b.powerSerial);
  EXPECT_EQ(a.powerRebootExits, b.powerRebootExits);
  EXPECT_EQ(a.powerFail, b.powerFail);
  EXPECT_EQ(a.hkpPresent, b.hkpPresent);
  EXPECT_EQ(a.hkpFail, b.hkpFail);
  EXPECT_EQ(a.brlPresent, b.brlPresent);
  EXPECT_EQ(a.storePresent, b.storePresent);
  EXPECT_TRUE(SamePartitions(a.storePartitions, b.storePartitions));
  EXPECT_EQ(a.mountDelayMs, b.mountDelayMs);
  EXPECT_EQ(a.filesHeld, b.filesHeld);
  EXPECT_EQ(a.fsPowerCutAfterWrites, b.fsPowerCutAfterWrites);
  EXPECT_EQ(a.fsPowerCutAfterChanges, b.fsPowerCutAfterChanges);
}

// Ties the generated text to the defaults in the struct: a default changed in one place but not
// the other fails here. 1024 has to be the struct's own block count, because ExpectSame compares
// nandBlocks as well.
TEST(DefaultDeviceConfig, ParsesBackToTheDefaults) {
  DeviceConfig parsed;
  std::string error;
  ASSERT_TRUE(ParseDeviceConfig(DefaultDeviceConfigText(1024), kFile, parsed, error)) << error;
  ExpectSame(parsed, DeviceConfig{});

  // parsed still holds 1024 from the first round, so 64 can only come from the number passed to
  // DefaultDeviceConfigText and written into the text.
  ASSERT_TRUE(ParseDeviceConfig(DefaultDeviceConfigText(64), kFile, parsed, error)) << error;
  EXPECT_EQ(parsed.nandBlocks, 64u);
}

// The keys are spelled out by hand instead of being read from DeviceConfigKeys(), so a key dropped
// or renamed in that table is noticed here.
TEST(DefaultDeviceConfig, WritesOutEveryKeyWithAComment) {
  std::string text = DefaultDeviceConfigText(1024);
  for (const char* key : {"clock",
                          "clock.start",
                          "nand.present",
                          "nand.blocks",
                          "nand.bad_blocks",
                          "nand.reserved_blocks",
                          "nand.eboot_update",
                          "nand.strict_program",
                          "nand.fail_request",
                          "nand.power_cut_after",
                          "nand.power_cut_tear",
                          "power.present",
                          "power.boot_key",
                          "power.serial",
                          "power.reboot",
                          "power.fail",
                          "hkp.present",
                          "hkp.fail",
                          "brl.present",
                          "store.present",
                          "store.partitions",
                          "fs.mount_delay_ms.flashdisk",
                          "files.held",
                          "fs.power_cut_after_writes",
                          "fs.power_cut_after_changes"}) {
    // The " =" ends the key, so "clock" cannot match the "clock.start" line.
    std::string line = std::string(key) + " =";
    // The leading newline pins the match to the start of a line, so a key mentioned inside a
    // comment does not count. A setting may also be written commented out as "# key =", which the
    // second search accepts.
    size_t at = text.find("\n" + line);
    if (at == std::string::npos) at = text.find("\n# " + line);
    ASSERT_NE(at, std::string::npos) << key;
    // the line before a setting is its comment
    size_t lineStart = text.rfind('\n', at - 1);
    // at is the newline just before the setting, so searching back from at - 1 finds the newline
    // that opens the line above. In "\n# help\nclock =" at is 7, the search gives 0 and the
    // character at 1 is '#'. Without this check npos + 1 would wrap to 0 and the test would look
    // at the first character of the text.
    ASSERT_NE(lineStart, std::string::npos) << key;
    EXPECT_EQ(text[lineStart + 1], '#') << key;
  }
}

// Walks the key table itself, so a row added there is covered without touching this test. Each row
// must have its help text in the defaults, its key and section in the reference, and a line the
// parser accepts.
TEST(DeviceConfigKeys, EveryRowReachesTheDefaultsFileTheParserAndTheReference) {
  std::string defaults = DefaultDeviceConfigText(1024);
  std::string reference = DeviceConfigReference();
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(DeviceConfigKeys().empty());
  for (const auto& row : DeviceConfigKeys()) {
    std::string key(row.key);
    EXPECT_NE(reference.find("| `" + key + "` |"), std::string::npos) << key;
    EXPECT_NE(reference.find("## " + std::string(row.section) + "\n"), std::string::npos) << key;
    EXPECT_NE(defaults.find("# " + std::string(row.help) + "\n"), std::string::npos) << key;
    // The row's own default (or example) is a line the parser takes.
    std::string line = row.setPerFolder ? std::string(row.example) : key + " = " + std::string(row.defaultValue);
    // A per-folder row has no fixed key to write a default for, so its example stands in as the
    // parsed line and no default line is expected.
    if (!row.setPerFolder) {
      // With an empty default, line ends in a space after the '='. The search leaves that space
      // out, so it matches whether or not the defaults text has one.
      EXPECT_NE(defaults.find("\n" + (row.defaultValue.empty() ? key + " =" : line)), std::string::npos) << key;
    }
    // A new config for each row, so every line has to be acceptable on its own, without help from
    // keys parsed before it.
    DeviceConfig parsed;
    std::string error;
    EXPECT_TRUE(ParseDeviceConfig(line + "\n", kFile, parsed, error)) << key << ": " << error;
  }
}

TEST(DeviceConfigKeys, ReferenceIsOneMarkdownTablePerSection) {
  std::string reference = DeviceConfigReference();
  // rfind with position 0 can only match at index 0, which makes this a "starts with" test.
  EXPECT_EQ(reference.rfind("# device.conf keys\n", 0), 0u);
  // The row follows directly on the table header, so nand.present also has to stay the first key
  // of its section.
  EXPECT_NE(reference.find("## NAND flash (DSK1:)\n\n| Key | Default | Meaning |\n|---|---|---|\n"
                           "| `nand.present` | `1` | NAND flash behind DSK1:. 0: no driver answers DSK1:. |\n"),
            std::string::npos);
  // An empty default is spelled out as "(empty)" so the table cell is not blank.
  EXPECT_NE(reference.find("| `nand.bad_blocks` | (empty) |"), std::string::npos);
  // For a per-folder key the reference shows a <folder> placeholder in the key column and adds the
  // row's example to the end of the meaning.
  EXPECT_NE(reference.find("| `fs.mount_delay_ms.<folder>` | (empty) | A top folder appears only after this much clock "
                           "time, one key per folder: `fs.mount_delay_ms.flashdisk = 1500` |"),
            std::string::npos);
}

// text is a whole settings file, of one or more lines, and check looks at the config parsed from
// it. std::function lets lambdas, each of its own type, share one array.
struct GoodCase {
  const char* text;
  std::function<void(const DeviceConfig&)> check;
};

// Each row names only the fields it cares about; the rest keep their defaults. Rows that expect
// false or an empty value are useful only where the default differs, since the config starts from
// the defaults.
TEST(LoadDeviceConfig, AcceptsEveryKey) {
  const GoodCase cases[] = {
      {"clock = virtual", [](const DeviceConfig& c) { EXPECT_TRUE(c.virtualClock); }},
      {"clock = real", [](const DeviceConfig& c) { EXPECT_FALSE(c.virtualClock); }},
      {"clock.start = 2024-02-29 23:59:58",
       [](const DeviceConfig& c) {
         // Stops this lambda before the dereferences below if no time was set. The date is a leap
         // day, which is valid in 2024; the same day in 2023 is among the refused cases.
         ASSERT_TRUE(c.clockStart);
         EXPECT_EQ(c.clockStart->wYear, 2024);
         EXPECT_EQ(c.clockStart->wMonth, 2);
         EXPECT_EQ(c.clockStart->wDay, 29);
         // SYSTEMTIME counts weekdays from Sunday as 0, so Thursday is 4. The text holds no
         // weekday, so the parser has to work it out from the date.
         EXPECT_EQ(c.clockStart->wDayOfWeek, 4);  // a Thursday
         EXPECT_EQ(c.clockStart->wHour, 23);
         EXPECT_EQ(c.clockStart->wMinute, 59);
         EXPECT_EQ(c.clockStart->wSecond, 58);
         EXPECT_EQ(c.clockStart->wMilliseconds, 0);
       }},
      {"clock.start = now", [](const DeviceConfig& c) { EXPECT_FALSE(c.clockStart); }},
      {"clock.start =", [](const DeviceConfig& c) { EXPECT_FALSE(c.clockStart); }},
      {"nand.present = 0", [](const DeviceConfig& c) { EXPECT_FALSE(c.nandPresent); }},
      {"nand.blocks = 0x400", [](const DeviceConfig& c) { EXPECT_EQ(c.nandBlocks, 1024u); }},
      {"nand.blocks = 7", [](const DeviceConfig& c) { EXPECT_EQ(c.nandBlocks, 7u); }},
      {"nand.bad_blocks = 37, 5 ,37,0x10",
       [](const DeviceConfig& c) {
         // The list comes back sorted and without repeats: 37, 5, 37 and 0x10 become 5, 16, 37.
         // Spaces around the commas are dropped, and decimal and hex may be mixed.
         EXPECT_EQ(c.nandBadBlocks, (std::vector<uint32_t>{5, 16, 37}));
       }},
      {"nand.bad_blocks =", [](const DeviceConfig& c) { EXPECT_TRUE(c.nandBadBlocks.empty()); }},
      {"nand.reserved_blocks = 0, 1",
       [](const DeviceConfig& c) {
         EXPECT_EQ(c.nandReservedBlocks, (std::vector<uint32_t>{0, 1}));
       }},
      {"nand.eboot_update = fail", [](const DeviceConfig& c) { EXPECT_TRUE(c.nandEbootUpdateFails); }},
      {"nand.eboot_update = 0",
       [](const DeviceConfig& c) {
         // The word "fail" and a number land in separate fields, so 0 is an ordinary value here
         // and must not be read as a failure.
         EXPECT_FALSE(c.nandEbootUpdateFails);
         EXPECT_EQ(c.nandEbootUpdate, 0u);
       }},
      {"nand.strict_program = 0", [](const DeviceConfig& c) { EXPECT_FALSE(c.nandStrictProgram); }},
      {"nand.fail_request = 10, 3",
       [](const DeviceConfig& c) {
         // The numbers are given out of order on purpose: the lookup must find both. Request 4
         // shows that numbers between the listed ones are not caught, so the list is not a range.
         EXPECT_TRUE(c.NandRequestFails(3));
         EXPECT_TRUE(c.NandRequestFails(10));
         EXPECT_FALSE(c.NandRequestFails(4));
       }},
      {"nand.power_cut_after = 500", [](const DeviceConfig& c) { EXPECT_EQ(c.nandPowerCutAfter, 500u); }},
      {"nand.power_cut_after =", [](const DeviceConfig& c) { EXPECT_FALSE(c.nandPowerCutAfter); }},
      {"power.present = 0", [](const DeviceConfig& c) { EXPECT_FALSE(c.powerPresent); }},
      {"power.boot_key = 0x10", [](const DeviceConfig& c) { EXPECT_EQ(c.powerBootKey, 0x10); }},
      {"power.boot_key = 255", [](const DeviceConfig& c) { EXPECT_EQ(c.powerBootKey, 0xFF); }},
      {"power.serial = 0xFFFFFFFF", [](const DeviceConfig& c) { EXPECT_EQ(c.powerSerial, 0xFFFFFFFFu); }},
      {"power.reboot = return", [](const DeviceConfig& c) { EXPECT_FALSE(c.powerRebootExits); }},
      {"power.fail = reboot, get_sn",
       [](const DeviceConfig& c) {
         EXPECT_TRUE(c.PowerFails("reboot"));
         EXPECT_TRUE(c.PowerFails("get_sn"));
         // boot_key is a name the parser knows but this list leaves out, so it must not fail.
         EXPECT_FALSE(c.PowerFails("boot_key"));
       }},
      {"power.fail = set_os_update_mode,boot_key,app_execute",
       [](const DeviceConfig& c) { EXPECT_EQ(c.powerFail.size(), 3u); }},
      {"hkp.present = 0", [](const DeviceConfig& c) { EXPECT_FALSE(c.hkpPresent); }},
      {"hkp.fail = reset",
       [](const DeviceConfig& c) {
         EXPECT_TRUE(c.HkpFails("reset"));
         EXPECT_FALSE(c.HkpFails("power"));
       }},
      {"brl.present = 0", [](const DeviceConfig& c) { EXPECT_FALSE(c.brlPresent); }},
      {"store.present = 0", [](const DeviceConfig& c) { EXPECT_FALSE(c.storePresent); }},
      {"store.partitions =", [](const DeviceConfig& c) { EXPECT_TRUE(c.storePartitions.empty()); }},
      {"store.partitions = Part00:BINFS:0x55C0, Part01 : FATFS : 100",
       [](const DeviceConfig& c) {
         // Has to be an ASSERT, since the lines below index the second element. Spaces around the
         // colons are trimmed from "Part01 : FATFS : 100", and the sector count may be hex or
         // decimal.
         ASSERT_EQ(c.storePartitions.size(), 2u);
         EXPECT_EQ(c.storePartitions[1].name, u"Part01");
         EXPECT_EQ(c.storePartitions[1].fileSystem, u"FATFS");
         EXPECT_EQ(c.storePartitions[1].sectors, 100u);
       }},
      {"fs.mount_delay_ms.flashdisk = 1500",
       [](const DeviceConfig& c) {
         // Only the part after the fixed prefix becomes the map key, so
         // "fs.mount_delay_ms.flashdisk" is stored under "flashdisk".
         EXPECT_EQ(c.mountDelayMs, (std::map<std::string, uint64_t>{{"flashdisk", 1500}}));
       }},
      {"fs.mount_delay_ms.USB = 0x10\nfs.mount_delay_ms.SD = 3",
       [](const DeviceConfig& c) { EXPECT_EQ(c.mountDelayMs.size(), 2u); }},
      {"files.held = \\NAND\\APPS\\MelTask.exe, \\windows\\Grüße.wav",
       [](const DeviceConfig& c) {
         // The UTF-8 paths are stored as UTF-16 with their letter case kept. Backslashes are
         // doubled only for C++; the settings text has single ones.
         EXPECT_EQ(c.filesHeld, (std::vector<std::u16string>{u"\\NAND\\APPS\\MelTask.exe", u"\\windows\\Grüße.wav"}));
       }},
      {"fs.power_cut_after_writes = 12", [](const DeviceConfig& c) { EXPECT_EQ(c.fsPowerCutAfterWrites, 12u); }},
      {"fs.power_cut_after_changes = 0x1f", [](const DeviceConfig& c) { EXPECT_EQ(c.fsPowerCutAfterChanges, 31u); }},
      {"nand.power_cut_tear = 1", [](const DeviceConfig& c) { EXPECT_TRUE(c.nandPowerCutTear); }},
      // layout of the file itself
      {"# only a comment\n\n   \n", [](const DeviceConfig& c) { ExpectSame(c, DeviceConfig{}); }},
      {"  nand.blocks=64   # trailing comment\r\npower.serial = 7\r\n",
       [](const DeviceConfig& c) {
         // Covers leading spaces, no spaces around '=', a trailing comment and CRLF line ends in
         // one text. A '\r' left on the value would make "7" fail as a number.
         EXPECT_EQ(c.nandBlocks, 64u);
         EXPECT_EQ(c.powerSerial, 7u);
       }},
      {"power.serial = 7", [](const DeviceConfig& c) { EXPECT_EQ(c.powerSerial, 7u); }},  // no line end at all
  };
  for (const GoodCase& tc : cases) {
    // Adds the row's text to any failure below, including those raised inside the lambda, which
    // would otherwise not say which row they belong to.
    SCOPED_TRACE(tc.text);
    DeviceConfig c;
    std::string error;
    // A refused text ends the whole test here, because check would then look at a config that was
    // never filled in.
    ASSERT_TRUE(ParseDeviceConfig(tc.text, kFile, c, error)) << error;
    // An ASSERT inside the lambda returns only from the lambda, so the loop still goes on to the
    // next row.
    tc.check(c);
  }
}

// message is compared in full, so changing the wording of an error in the parser means changing
// the rows here too.
struct BadCase {
  const char* text;  // placed after one comment line, so the bad line is line 2
  const char* message;
};

TEST(LoadDeviceConfig, RefusesBadLinesNamingFileLineAndKey) {
  const BadCase cases[] = {
      {"nand.blocks = abc", "/x/device.conf:2: nand.blocks: 'abc' is not a number"},
      {"nand.blocks = 6", "/x/device.conf:2: nand.blocks: '6' is below 7"},
      {"nand.blocks = 65537", "/x/device.conf:2: nand.blocks: '65537' is too large (at most 65536)"},
      {"nand.blocks =", "/x/device.conf:2: nand.blocks: '' is not a number"},
      {"nand.blocks = 0x", "/x/device.conf:2: nand.blocks: '0x' is not a number"},
      {"nand.blocks = -5", "/x/device.conf:2: nand.blocks: '-5' is not a number"},
      {"nand.blocks = 12 34", "/x/device.conf:2: nand.blocks: '12 34' is not a number"},
      {"power.serial = 0x100000000", "/x/device.conf:2: power.serial: '0x100000000' is too large (at most 4294967295)"},
      {"power.serial = 99999999999999999999999",
       "/x/device.conf:2: power.serial: '99999999999999999999999' is too large (at most 4294967295)"},
      {"power.boot_key = 0x100", "/x/device.conf:2: power.boot_key: '0x100' is too large (at most 255)"},
      {"clock = fast", "/x/device.conf:2: clock: 'fast' is not real or virtual"},
      {"clock.start = 2026-13-01 00:00:00",
       "/x/device.conf:2: clock.start: '2026-13-01 00:00:00' is not a valid date and time"},
      {"clock.start = 2023-02-29 00:00:00",
       "/x/device.conf:2: clock.start: '2023-02-29 00:00:00' is not a valid date and time"},
      {"clock.start = 2026-01-01 24:00:00",
       "/x/device.conf:2: clock.start: '2026-01-01 24:00:00' is not a valid date and time"},
      {"clock.start = 2026-1-1 8:00:00",
       "/x/device.conf:2: clock.start: '2026-1-1 8:00:00' is not now or YYYY-MM-DD HH:MM:SS"},
      {"nand.present = yes", "/x/device.conf:2: nand.present: 'yes' is not 0 or 1"},
      {"brl.present = 2", "/x/device.conf:2: brl.present: '2' is not 0 or 1"},
      {"nand.eboot_update = never", "/x/device.conf:2: nand.eboot_update: 'never' is not a number or fail"},
      {"nand.bad_blocks = 3,,4", "/x/device.conf:2: nand.bad_blocks: '3,,4' has an empty item"},
      {"nand.bad_blocks = 3,", "/x/device.conf:2: nand.bad_blocks: '3,' has an empty item"},
      {"nand.bad_blocks = 3,x", "/x/device.conf:2: nand.bad_blocks: 'x' is not a number"},
      {"nand.bad_blocks = 1024",
       "/x/device.conf:2: nand.bad_blocks: block 1024 is past the end of the chip (1024 blocks)"},
      {"nand.fail_request = 0", "/x/device.conf:2: nand.fail_request: '0' is below 1"},
      {"nand.power_cut_after = 0", "/x/device.conf:2: nand.power_cut_after: '0' is below 1 (leave it empty for never)"},
      {"fs.power_cut_after_writes = z", "/x/device.conf:2: fs.power_cut_after_writes: 'z' is not a number"},
      {"power.reboot = halt", "/x/device.conf:2: power.reboot: 'halt' is not exit or return"},
      {"power.fail = reboot, shutdown", "/x/device.conf:2: power.fail: 'shutdown' is not one of set_os_update_mode, "
                                        "reboot, boot_key, app_execute, get_sn"},
      {"hkp.fail = power,boot", "/x/device.conf:2: hkp.fail: 'boot' is not one of power, reset"},
      {"store.partitions = Part00:BINFS",
       "/x/device.conf:2: store.partitions: 'Part00:BINFS' is not name:filesystem:sectors"},
      {"store.partitions = Part00:BINFS:1:2",
       "/x/device.conf:2: store.partitions: 'Part00:BINFS:1:2' is not name:filesystem:sectors"},
      {"store.partitions = :BINFS:1",
       "/x/device.conf:2: store.partitions: ':BINFS:1': names must have 1 to 31 characters"},
      {"store.partitions = Part00:BINFS:lots", "/x/device.conf:2: store.partitions: 'lots' is not a number"},
      {"store.partitions = P0123456789012345678901234567890:BINFS:1",
       "/x/device.conf:2: store.partitions: 'P0123456789012345678901234567890:BINFS:1': names must have 1 to 31 "
       "characters"},
      {"fs.mount_delay_ms.flashdisk = soon", "/x/device.conf:2: fs.mount_delay_ms.flashdisk: 'soon' is not a number"},
      {"fs.mount_delay_ms.a\\b = 1",
       "/x/device.conf:2: fs.mount_delay_ms.a\\b: the part after fs.mount_delay_ms. must name one top folder"},
      {"fs.mount_delay_ms.. = 1",
       "/x/device.conf:2: fs.mount_delay_ms..: the part after fs.mount_delay_ms. must name one top folder"},
      {"fs.mount_delay_ms. = 1", "/x/device.conf:2: fs.mount_delay_ms.: unknown key"},
      {"files.held = \\a\xff", "/x/device.conf:2: files.held: '\\a\\xff' is not UTF-8 text"},
      {"files.held = \xc0\xaf", "/x/device.conf:2: files.held: '\\xc0\\xaf' is not UTF-8 text"},
      {"nand.blok = 3", "/x/device.conf:2: nand.blok: unknown key"},
      {"Clock = real", "/x/device.conf:2: Clock: unknown key"},
      {"nand.blocks 64", "/x/device.conf:2: nand.blocks 64: not a 'key = value' line"},
      {"= 64", "/x/device.conf:2: (no key): a line must start with a key"},
      {"clock = real\nclock = virtual", "/x/device.conf:3: clock: set twice (first on line 2)"},
      {"fs.mount_delay_ms.USB = 1\nfs.mount_delay_ms.usb = 2",
       "/x/device.conf:3: fs.mount_delay_ms.usb: set twice (first on line 2)"},
      // block numbers are checked against the chip size given anywhere in the file
      {"nand.reserved_blocks = 63\nnand.blocks = 64\nnand.bad_blocks = 64",
       "/x/device.conf:4: nand.bad_blocks: block 64 is past the end of the chip (64 blocks)"},
      {"nand.reserved_blocks = 9\nnand.blocks = 8",
       "/x/device.conf:2: nand.reserved_blocks: block 9 is past the end of the chip (8 blocks)"},
  };
  for (const BadCase& tc : cases) {
    SCOPED_TRACE(tc.text);
    DeviceConfig c;
    c.powerSerial = 0x1234;  // a refused file leaves the settings as they were
    std::string error;
    EXPECT_FALSE(ParseDeviceConfig(std::string("# a comment\n") + tc.text, kFile, c, error));
    EXPECT_EQ(error, tc.message);
    // Would also fail if the parser reset the config to its defaults before finding the bad line.
    EXPECT_EQ(c.powerSerial, 0x1234u);
  }
}

// The steps share one path, config and error string, and their order matters: the first needs the
// file to be absent, and each later write replaces what was there.
TEST(LoadDeviceConfig, ReadsTheFileAndNamesItInMessages) {
  testsupport::TempDir dir;
  auto file = dir.path() / "device.conf";
  DeviceConfig c;
  std::string error;

  EXPECT_FALSE(LoadDeviceConfig(file, c, error));
  // Trouble with the file as a whole has no line number in its message, only the path and the
  // system's reason.
  EXPECT_EQ(error, file.string() + ": cannot open (No such file or directory)");

  testsupport::WriteFileBytes(file, "power.serial = 0x2a\nhkp.fail = power\n");
  ASSERT_TRUE(LoadDeviceConfig(file, c, error)) << error;
  // 0x2a is 42, which shows the values come from the file just written.
  EXPECT_EQ(c.powerSerial, 42u);
  EXPECT_TRUE(c.HkpFails("power"));

  testsupport::WriteFileBytes(file, "power.serial = 1\n\n\nnand.blocks = abc\n");
  EXPECT_FALSE(LoadDeviceConfig(file, c, error));
  EXPECT_EQ(error, file.string() + ":4: nand.blocks: 'abc' is not a number");

  // One byte over 1 MiB (1048576 + 1). The content is a single long comment and would otherwise be
  // accepted, so only the size can be the reason for refusal.
  testsupport::WriteFileBytes(file, std::string((1 << 20) + 1, '#'));
  EXPECT_FALSE(LoadDeviceConfig(file, c, error));
  EXPECT_EQ(error, file.string() + ": larger than 1 MiB, not a settings file");

  // The folder exists, so it must get its own message instead of the "cannot open" one.
  EXPECT_FALSE(LoadDeviceConfig(dir.path(), c, error));
  EXPECT_EQ(error, dir.path().string() + ": not a regular file");
}

TEST(LoadDeviceConfig, ShowsUnprintableBytesEscapedAndLongValuesCut) {
  DeviceConfig c;
  std::string error;
  // The length is given because a std::string built from the bare literal would stop at the zero
  // byte and hold only "clock = r". All 12 characters have to reach the parser for \x00 to show up
  // in the message.
  EXPECT_FALSE(ParseDeviceConfig(std::string("clock = r\0al", 12), kFile, c, error));
  EXPECT_EQ(error, "/x/device.conf:1: clock: 'r\\x00al' is not real or virtual");
  // A value of 100 characters is shown as its first 48 followed by "...". Shorter ones appear
  // whole, like the 40-character partition entry among the refused cases.
  EXPECT_FALSE(ParseDeviceConfig("clock = " + std::string(100, 'a'), kFile, c, error));
  EXPECT_EQ(error, "/x/device.conf:1: clock: '" + std::string(48, 'a') + "...' is not real or virtual");
}

}  // namespace
}  // namespace device
