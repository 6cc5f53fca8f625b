// device.conf: `key = value` lines, '#' comments, decimal or 0x numbers,
// comma-separated lists. Every error names the file, the line and the key.
#include "device_config.h"
#include "host/hex_text.h"
#include "host/number_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace device {
namespace {

// Turns the text of a settings file into a DeviceConfig, and writes the default settings file and
// the Markdown key reference from the same key table. LoadDeviceConfig reads the file and hands
// its text to ParseDeviceConfig, which looks up the table row of each line and lets that row's
// setter check the value and store it. The small parsers return false with a reason in `why`, and
// ParseDeviceConfig puts the file, line and key in front of it. Parsing fills a local config that
// replaces the caller's only after the whole text has passed. The DeviceConfig constructor runs
// the table's default texts through the same setters, so a key left out of the file keeps its
// default.
constexpr size_t kMaxNameChars = 31;  // partition and file-system names hold 32 characters with the terminator

// Narrows the half-open range [b, e) from both ends; text of blanks only ends with b == e and
// gives an empty string. '\r' counts as blank because lines are split at '\n' alone, so a file
// with CRLF line ends would otherwise keep a '\r' at the end of each value.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// A value as it is shown in a message: quoted, unprintable bytes escaped, long ones cut.
std::string Quote(std::string_view s) {
  // The limit counts input bytes before escaping, so the shown text can be longer than 48
  // characters. The first and last characters of the result must stay the quotes:
  // ParseDeviceConfig strips exactly those two when it shows a key.
  constexpr size_t kShown = 48;
  return "'" + host::EscapedBytes(s.substr(0, kShown)) + (s.size() > kShown ? "...'" : "'");
}

// `max` is inclusive. `why` is set only on failure, and callers use `value` only after true.
bool ParseNumber(std::string_view text, uint64_t max, uint64_t& value, std::string& why) {
  std::string s = Trim(text);
  switch (host::ReadNumber(s, max, value)) {
    case host::NumberResult::Ok: return true;
    case host::NumberResult::TooLarge: why = Quote(s) + " is too large (at most " + std::to_string(max) + ")"; break;
    case host::NumberResult::NotANumber: why = Quote(s) + " is not a number"; break;
  }
  return false;
}

// Accepts exactly one character after trimming, so "01" or "true" is refused, and `value` stays as
// it was.
bool ParseBool(std::string_view text, bool& value, std::string& why) {
  std::string s = Trim(text);
  if (s == "0" || s == "1") {
    value = s == "1";
    return true;
  }
  why = Quote(s) + " is not 0 or 1";
  return false;
}

// Comma-separated items, each trimmed. An empty value is an empty list; an
// empty item inside a list is an error.
bool SplitList(std::string_view text, std::vector<std::string>& items, std::string& why) {
  items.clear();
  std::string s = Trim(text);
  if (s.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    // For "3, 10" the comma is at 1, giving "3" and then, from position 2, " 10" trimmed to "10".
    // For "3," the second round starts at the end of the text, where substr is still valid and
    // yields an empty item, so a trailing comma is an error.
    std::string item =
        Trim(std::string_view(s).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (item.empty()) {
      why = Quote(s) + " has an empty item";
      return false;
    }
    items.push_back(item);
    // The end is tested after the push so that the last item, which has no comma behind it, is
    // kept.
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// The result is sorted and free of duplicates: "10, 3, 3" becomes 3, 10. `out` changes only when
// every item is good. `max` must not exceed UINT32_MAX, or the narrowing below would lose bits.
bool ParseNumberList(std::string_view text, uint64_t min, uint64_t max, std::vector<uint32_t>& out, std::string& why) {
  std::vector<std::string> items;
  if (!SplitList(text, items, why)) return false;
  std::vector<uint32_t> values;
  for (auto& item : items) {
    uint64_t v;
    if (!ParseNumber(item, max, v, why)) return false;
    if (v < min) {
      why = Quote(item) + " is below " + std::to_string(min);
      return false;
    }
    values.push_back(static_cast<uint32_t>(v));
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  // NandRequestFails also depends on this order for its binary search.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  out = std::move(values);
  return true;
}

// Names must match exactly, including case. Order and repeats are kept, which does no harm because
// PowerFails and HkpFails only ask whether a name is present.
bool ParseNameList(std::string_view text, const std::vector<std::string>& allowed, std::vector<std::string>& out,
                   std::string& why) {
  std::vector<std::string> items;
  if (!SplitList(text, items, why)) return false;
  for (auto& item : items) {
    if (std::find(allowed.begin(), allowed.end(), item) == allowed.end()) {
      why = Quote(item) + " is not one of";
      for (size_t i = 0; i < allowed.size(); ++i) why += (i ? ", " : " ") + allowed[i];
      return false;
    }
  }
  out = std::move(items);
  return true;
}

// UTF-8 to UTF-16 through the platform's converter, which replaces what is
// not UTF-8 (overlong forms, surrogates, past U+10FFFF, cut sequences): a
// setting must convert back to the very bytes it was written with.
bool Utf8ToUtf16(std::string_view s, std::u16string& out, std::string& why) {
  // `out` is overwritten even when the check below fails, so callers pass a local and use it only
  // after true.
  out = host::FromUtf8(s);
  if (host::ToUtf8(out) != s) {
    why = Quote(s) + " is not UTF-8 text";
    return false;
  }
  return true;
}

// Century years are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool IsLeapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// 0 = Sunday, as SYSTEMTIME counts.
WORD DayOfWeek(unsigned y, unsigned m, unsigned d) {
  // The table holds one offset per month. January and February count as part of the previous year,
  // so that a leap day falls at the end of the counted year. For 2026-01-05, y becomes 2025 and
  // the sum is 2025 + 506 - 20 + 5 + 0 + 5 = 2521, which leaves 1 modulo 7, a Monday.
  static const unsigned t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (m < 3) y -= 1;
  return static_cast<WORD>((y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7);
}

// An empty value and "now" both clear `out`, meaning no fixed start. On failure `out` keeps its
// old value.
bool ParseClockStart(std::string_view text, std::optional<SYSTEMTIME>& out, std::string& why) {
  std::string s = Trim(text);
  if (s.empty() || s == "now") {
    out.reset();
    return true;
  }
  // YYYY-MM-DD HH:MM:SS
  static const char kShape[] = "dddd-dd-dd dd:dd:dd";
  // sizeof counts the terminating null, hence the - 1: the text must have exactly 19 characters.
  // Checking the length first keeps the loop inside kShape, where 'd' stands for any digit and
  // other characters must match themselves.
  bool shapeOk = s.size() == sizeof kShape - 1;
  for (size_t i = 0; shapeOk && i < s.size(); ++i)
    shapeOk = kShape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == kShape[i];
  if (!shapeOk) {
    why = Quote(s) + " is not now or YYYY-MM-DD HH:MM:SS";
    return false;
  }
  // Reads n digits at a fixed position. It relies on the shape check above, which has proved that
  // these positions exist and hold digits.
  auto num = [&](size_t at, size_t n) {
    unsigned v = 0;
    for (size_t i = 0; i < n; ++i) v = v * 10 + static_cast<unsigned>(s[at + i] - '0');
    return v;
  };
  unsigned year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2),
           second = num(17, 2);
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be proved to be 1 to 12 here before the next line uses it as an index into
  // kDays. The earliest year is 1601, where the FILETIME count starts.
  bool ok = year >= 1601 && month >= 1 && month <= 12 && day >= 1 && hour < 24 && minute < 60 && second < 60;
  // 2024-02-29 passes because the limit is 28 + 1, while 2023-02-29 is refused at 28.
  if (ok) ok = day <= kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1u : 0u);
  if (!ok) {
    why = Quote(s) + " is not a valid date and time";
    return false;
  }
  // Zeroing the structure also sets the milliseconds, which the text cannot give, to 0.
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(year);
  t.wMonth = static_cast<WORD>(month);
  t.wDayOfWeek = DayOfWeek(year, month, day);
  t.wDay = static_cast<WORD>(day);
  t.wHour = static_cast<WORD>(hour);
  t.wMinute = static_cast<WORD>(minute);
  t.wSecond = static_cast<WORD>(second);
  out = t;
  return true;
}

// Empty means never and clears `out`. Zero is refused because the events are counted from 1, so a
// 0 could not name one of them.
bool ParseOptionalNumber(std::string_view text, uint64_t max, std::optional<uint64_t>& out, std::string& why) {
  std::string s = Trim(text);
  if (s.empty()) {
    out.reset();
    return true;
  }
  uint64_t v;
  if (!ParseNumber(s, max, v, why)) return false;
  if (v == 0) {
    why = Quote(s) + " is below 1 (leave it empty for never)";
    return false;
  }
  out = v;
  return true;
}

// Each item has exactly two colons. "Part00:BINFS:0x55C0" has them at 6 and 12, giving the name
// "Part00", the file system "BINFS" and 21952 sectors. The list is split at commas first, so a
// name can contain neither a comma nor a colon.
bool ParsePartitions(std::string_view text, std::vector<host::PartitionConfig>& out, std::string& why) {
  std::vector<std::string> items;
  if (!SplitList(text, items, why)) return false;
  std::vector<host::PartitionConfig> parts;
  for (auto& item : items) {
    size_t a = item.find(':');
    // With no first colon, b becomes npos as well, so the one test below covers items with no
    // colon and with one; its second half refuses a third colon.
    size_t b = a == std::string::npos ? a : item.find(':', a + 1);
    if (b == std::string::npos || item.find(':', b + 1) != std::string::npos) {
      why = Quote(item) + " is not name:filesystem:sectors";
      return false;
    }
    std::string name = Trim(std::string_view(item).substr(0, a));
    std::string fs = Trim(std::string_view(item).substr(a + 1, b - a - 1));
    host::PartitionConfig p;
    if (!Utf8ToUtf16(name, p.name, why) || !Utf8ToUtf16(fs, p.fileSystem, why)) return false;
    // Lengths are checked after the conversion because the limit applies to UTF-16 units, not to
    // the UTF-8 bytes in the file.
    if (p.name.empty() || p.name.size() > kMaxNameChars || p.fileSystem.empty() ||
        p.fileSystem.size() > kMaxNameChars) {
      why = Quote(item) + ": names must have 1 to 31 characters";
      return false;
    }
    if (!ParseNumber(std::string_view(item).substr(b + 1), UINT64_MAX, p.sectors, why)) return false;
    parts.push_back(std::move(p));
  }
  out = std::move(parts);
  return true;
}

// The paths are checked for encoding and length only; whether they exist or have a sensible form
// is not tested here.
bool ParseHeldFiles(std::string_view text, std::vector<std::u16string>& out, std::string& why) {
  std::vector<std::string> items;
  if (!SplitList(text, items, why)) return false;
  std::vector<std::u16string> paths;
  for (auto& item : items) {
    std::u16string path;
    if (!Utf8ToUtf16(item, path, why)) return false;
    // MAX_PATH includes the terminating null, so a path of exactly MAX_PATH units is already too
    // long.
    if (path.size() >= MAX_PATH) {
      why = Quote(item) + " is longer than a device path can be";
      return false;
    }
    paths.push_back(std::move(path));
  }
  out = std::move(paths);
  return true;
}

// Changes ASCII letters only, which leaves the bytes of multi-byte UTF-8 characters intact.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

using Value = const std::string&;
using Why = std::string&;

// `root` is the part of the key after the prefix, not part of the value. Separators, "." and ".."
// are refused so that the name stands for one folder directly below the root.
bool SetMountDelay(std::string_view root, Value v, DeviceConfig& c, Why why) {
  if (root.empty() || root == "." || root == ".." || root.find_first_of("\\/") != std::string_view::npos) {
    why = "the part after fs.mount_delay_ms. must name one top folder";
    return false;
  }
  // The conversion serves only to refuse names that are not UTF-8; the delay is stored under the
  // original bytes.
  std::u16string wide;
  if (!Utf8ToUtf16(root, wide, why)) return false;
  uint64_t ms;
  if (!ParseNumber(v, UINT64_MAX, ms, why)) return false;
  c.mountDelayMs[std::string(root)] = ms;
  return true;
}

// A time of one flash request: at most a minute.
bool ParseMicroseconds(Value v, uint32_t& out, Why why) {
  // 60000000 microseconds are 60 seconds, which fits in 32 bits, so the cast below loses nothing.
  uint64_t n;
  if (!ParseNumber(v, 60000000, n, why)) return false;
  out = static_cast<uint32_t>(n);
  return true;
}

// Every key of device.conf, in the order the defaults file lists them. The
// default is the text that file holds; DeviceConfig starts from these values.
constexpr DeviceConfigKey kKeys[] = {
    {"clock", "Clock", "real", "real: the host's clock; virtual: Sleep returns at once and advances the clock.",
     [](Value v, DeviceConfig& c, Why why) {
       // The comparison with whole words works because ParseDeviceConfig has already trimmed the
       // value; the same holds for the other word settings in this table.
       if (v == "real" || v == "virtual") {
         c.virtualClock = v == "virtual";
         return true;
       }
       why = Quote(v) + " is not real or virtual";
       return false;
     }},
    {"clock.start", "Clock", "now",
     "Start of the virtual clock: now, or YYYY-MM-DD HH:MM:SS (e.g. 2026-01-05 08:30:00).",
     [](Value v, DeviceConfig& c, Why why) { return ParseClockStart(v, c.clockStart, why); }},

    {"nand.present", "NAND flash (DSK1:)", "1", "NAND flash behind DSK1:. 0: no driver answers DSK1:.",
     [](Value v, DeviceConfig& c, Why why) { return ParseBool(v, c.nandPresent, why); }},
    {"nand.blocks", "NAND flash (DSK1:)", "1024", "Chip size in blocks of 64 sectors of 2048 bytes.",
     [](Value v, DeviceConfig& c, Why why) {
       uint64_t n;
       if (!ParseNumber(v, kMaxNandBlocks, n, why)) return false;
       // ParseNumber checks only the upper limit, so the lower one is tested here. Whether listed
       // blocks fit this size is checked later, since those lines may come before or after this
       // one.
       if (n < kMinNandBlocks) {
         why = Quote(v) + " is below " + std::to_string(kMinNandBlocks);
         return false;
       }
       c.nandBlocks = static_cast<uint32_t>(n);
       return true;
     }},
    {"nand.bad_blocks", "NAND flash (DSK1:)", "",
     "Factory bad blocks (status 0x2, bad mark 0x00, erase fails), e.g. 37, 512.",
     [](Value v, DeviceConfig& c, Why why) { return ParseNumberList(v, 0, kMaxNandBlocks - 1, c.nandBadBlocks, why); }},
    {"nand.reserved_blocks", "NAND flash (DSK1:)", "", "Blocks whose status has 0x8 (reserved) set, e.g. 0, 1, 2.",
     [](Value v, DeviceConfig& c, Why why) {
       return ParseNumberList(v, 0, kMaxNandBlocks - 1, c.nandReservedBlocks, why);
     }},
    {"nand.eboot_update", "NAND flash (DSK1:)", "1",
     "Answer of IOCTL_FMD_GET_EBOOT_UPDATE, or fail to make the request fail.",
     [](Value v, DeviceConfig& c, Why why) {
       // The word is tested before the number, and the stored answer is left alone because the
       // flag alone makes the request fail.
       if (v == "fail") {
         c.nandEbootUpdateFails = true;
         return true;
       }
       uint64_t n;
       if (!ParseNumber(v, UINT32_MAX, n, why)) {
         // Replaces the reason from ParseNumber, which would not mention that "fail" is also
         // allowed.
         why = Quote(v) + " is not a number or fail";
         return false;
       }
       // A number must clear the flag as well as store the answer, so that the two fields agree
       // whatever was set before.
       c.nandEbootUpdateFails = false;
       c.nandEbootUpdate = static_cast<uint32_t>(n);
       return true;
     }},
    {"nand.strict_program", "NAND flash (DSK1:)", "1",
     "1: programming a sector that is not erased fails; 0: bits are ANDed as on a chip.",
     [](Value v, DeviceConfig& c, Why why) { return ParseBool(v, c.nandStrictProgram, why); }},
    {"nand.fail_request", "NAND flash (DSK1:)", "",
     "Requests to DSK1: that fail, counted from 1 in each boot, e.g. 3, 10.",
     [](Value v, DeviceConfig& c, Why why) { return ParseNumberList(v, 1, UINT32_MAX, c.nandFailRequests, why); }},
    {"nand.power_cut_after", "NAND flash (DSK1:)", "",
     "Cut the power right after this request to DSK1: (empty: never).",
     [](Value v, DeviceConfig& c, Why why) {
       std::optional<uint64_t> n;
       if (!ParseOptionalNumber(v, UINT32_MAX, n, why)) return false;
       // The limit of UINT32_MAX passed above makes this narrowing exact; an empty value stays
       // empty.
       c.nandPowerCutAfter = n ? std::optional<uint32_t>(static_cast<uint32_t>(*n)) : std::nullopt;
       return true;
     }},
    {"nand.power_cut_tear", "NAND flash (DSK1:)", "0",
     "1: the request at which the power is cut is left half done (a program reaches half the page, an erase half "
     "the block).",
     [](Value v, DeviceConfig& c, Why why) { return ParseBool(v, c.nandPowerCutTear, why); }},

    // Times of a typical SLC part with 2 KiB pages (x8, 25 ns cycle, 2112-byte
    // page with spare): read = tR 25 us + 2112 cycles, program = 2112 cycles +
    // tPROG 200 us, erase = tBERS 1.5 ms, block status = tR + the spare bytes.
    {"nand.time.read_sector_us", "NAND flash (DSK1:)", "78",
     "Microseconds a sector read takes on the device (the virtual clock moves on by it).",
     [](Value v, DeviceConfig& c, Why why) { return ParseMicroseconds(v, c.nandReadSectorUs, why); }},
    {"nand.time.program_sector_us", "NAND flash (DSK1:)", "253", "Microseconds a sector program takes on the device.",
     [](Value v, DeviceConfig& c, Why why) { return ParseMicroseconds(v, c.nandProgramSectorUs, why); }},
    {"nand.time.erase_block_us", "NAND flash (DSK1:)", "1500", "Microseconds a block erase takes on the device.",
     [](Value v, DeviceConfig& c, Why why) { return ParseMicroseconds(v, c.nandEraseBlockUs, why); }},
    {"nand.time.block_status_us", "NAND flash (DSK1:)", "25",
     "Microseconds a block status request takes (the chip reads the spare of the block's first sector).",
     [](Value v, DeviceConfig& c, Why why) { return ParseMicroseconds(v, c.nandBlockStatusUs, why); }},

    {"power.present", "Power driver (PWR1:)", "1", "Power driver PWR1:. 0: no PWR1:.",
     [](Value v, DeviceConfig& c, Why why) { return ParseBool(v, c.powerPresent, why); }},
    {"power.boot_key", "Power driver (PWR1:)", "0", "Byte answered for the boot key (0x10: factory test boot).",
     [](Value v, DeviceConfig& c, Why why) {
       uint64_t n;
       if (!ParseNumber(v, 0xFF, n, why)) return false;
       c.powerBootKey = static_cast<uint8_t>(n);
       return true;
     }},
    {"power.serial", "Power driver (PWR1:)", "0", "32-bit serial number answered by PWR_IOCTL_GET_SN.",
     [](Value v, DeviceConfig& c, Why why) {
       uint64_t n;
       if (!ParseNumber(v, UINT32_MAX, n, why)) return false;
       c.powerSerial = static_cast<uint32_t>(n);
       return true;
     }},
    {"power.reboot", "Power driver (PWR1:)", "exit",
     "exit: a restart request ends the run (the device restarts); return: the request returns.",
     [](Value v, DeviceConfig& c, Why why) {
       if (v == "exit" || v == "return") {
         c.powerRebootExits = v == "exit";
         return true;
       }
       why = Quote(v) + " is not exit or return";
       return false;
     }},
    {"power.fail", "Power driver (PWR1:)", "",
     "Requests that fail: set_os_update_mode, reboot, boot_key, app_execute, get_sn.",
     [](Value v, DeviceConfig& c, Why why) {
       // These spellings are the strings PowerFails compares with, so a request that is to be able
       // to fail needs its name both here and at the caller.
       return ParseNameList(v, {"set_os_update_mode", "reboot", "boot_key", "app_execute", "get_sn"}, c.powerFail, why);
     }},

    {"hkp.present", "HKP1:", "1", "HKP1:. 0: no HKP1:.",
     [](Value v, DeviceConfig& c, Why why) { return ParseBool(v, c.hkpPresent, why); }},
    {"hkp.fail", "HKP1:", "", "Requests that fail: power, reset.",
     [](Value v, DeviceConfig& c, Why why) {
       return ParseNameList(v, {"power", "reset"}, c.hkpFail, why);
     }},

    {"brl.present", "Cell display (BRL1:)", "1", "Cell display BRL1:. 0: no BRL1:.",
     [](Value v, DeviceConfig& c, Why why) { return ParseBool(v, c.brlPresent, why); }},

    {"store.present", "Store (DSK1:)", "1", "Store DSK1:. 0: OpenStore(\"DSK1:\") fails.",
     [](Value v, DeviceConfig& c, Why why) { return ParseBool(v, c.storePresent, why); }},
    {"store.partitions", "Store (DSK1:)", "Part00:BINFS:0x55C0", "Partitions as name:filesystem:sectors; may be empty.",
     [](Value v, DeviceConfig& c, Why why) { return ParsePartitions(v, c.storePartitions, why); }},

    {"fs.mount_delay_ms.<folder>", "File system", "",
     "A top folder appears only after this much clock time, one key per folder:", nullptr, SetMountDelay,
     "fs.mount_delay_ms.flashdisk = 1500"},
    {"files.held", "File system", "",
     "Device paths held open elsewhere without sharing, e.g. \\NAND\\APPS\\MelTask.exe.",
     [](Value v, DeviceConfig& c, Why why) { return ParseHeldFiles(v, c.filesHeld, why); }},
    {"fs.power_cut_after_writes", "File system", "",
     "Cut the power right after this write to the file system (empty: never).",
     [](Value v, DeviceConfig& c, Why why) {
       return ParseOptionalNumber(v, UINT64_MAX, c.fsPowerCutAfterWrites, why);
     }},
    {"fs.power_cut_after_changes", "File system", "",
     "Cut the power right after this change of the file system: a write, a creation, a rename, a deletion, an "
     "attribute change (empty: never).",
     [](Value v, DeviceConfig& c, Why why) {
       return ParseOptionalNumber(v, UINT64_MAX, c.fsPowerCutAfterChanges, why);
     }},
};

// The row of a key as written in device.conf (a per-folder key by its prefix);
// *folder receives the part after the prefix.
const DeviceConfigKey* FindKey(std::string_view key, std::string_view& folder) {
  // A row takes part through `set` or through `setPerFolder`. For the latter, the key's text up to
  // '<' is the prefix: "fs.mount_delay_ms.flashdisk" matches "fs.mount_delay_ms." and leaves
  // "flashdisk". The key must be longer than the prefix, so the bare prefix counts as unknown.
  // `folder` points into `key`, which must outlive it, and is not touched for a plain key.
  for (const auto& row : kKeys) {
    if (row.set && row.key == key) return &row;
    if (row.setPerFolder) {
      std::string_view prefix = row.key.substr(0, row.key.find('<'));
      if (key.size() > prefix.size() && key.substr(0, prefix.size()) == prefix) {
        folder = key.substr(prefix.size());
        return &row;
      }
    }
  }
  return nullptr;
}

// An unescaped '|' would end the table cell early, even between backticks.
std::string MarkdownCell(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == '|') out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace

// A default passes through the same checks as a line of the file, but its reason is dropped here,
// so a new row's default text must be one that its own setter accepts. Per-folder rows have no
// default and are skipped.
DeviceConfig::DeviceConfig() {
  for (const auto& row : kKeys) {
    if (!row.set) continue;
    std::string why;
    row.set(std::string(row.defaultValue), *this, why);
  }
}

// The table has static storage, so the span stays valid for the whole run.
std::span<const DeviceConfigKey> DeviceConfigKeys() { return kKeys; }

bool DeviceConfig::PowerFails(const std::string& request) const {
  return std::find(powerFail.begin(), powerFail.end(), request) != powerFail.end();
}

bool DeviceConfig::HkpFails(const std::string& request) const {
  return std::find(hkpFail.begin(), hkpFail.end(), request) != hkpFail.end();
}

// Needs nandFailRequests in ascending order. ParseNumberList ensures that; code that fills the
// list directly must sort it too.
bool DeviceConfig::NandRequestFails(uint32_t requestNumber) const {
  return std::binary_search(nandFailRequests.begin(), nandFailRequests.end(), requestNumber);
}

// `config` is replaced as a whole on success and left alone on any error. Parsing stops at the
// first error.
bool ParseDeviceConfig(std::string_view text, const std::string& fileName, DeviceConfig& config, std::string& error) {
  DeviceConfig c;
  std::map<std::string, unsigned> seen;  // key (mount delays ignoring case) -> line
  unsigned lineNo = 0;
  // Reads lineNo at the moment of the call and returns false, so that callers can report and leave
  // in one statement.
  auto fail = [&](const std::string& key, const std::string& why) {
    error = fileName + ":" + std::to_string(lineNo) + ": " + key + ": " + why;
    return false;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // A last line without '\n' is still read, and a final '\n' does not add an empty line after
    // it.
    pos = end == std::string_view::npos ? text.size() : end + 1;
    ++lineNo;
    // '#' starts a comment wherever it stands, even inside a value, and there is no way to quote
    // it. Without one, npos makes substr take the whole line. Comment and blank lines have already
    // been counted, so line numbers match the file.
    size_t hash = raw.find('#');
    std::string line = Trim(raw.substr(0, hash));
    if (line.empty()) continue;
    // Only the first '=' separates; later ones belong to the value.
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      std::string shown = Quote(line);
      // The message shows this text in the place of the key, so the quotes are removed while the
      // escaping and the length limit remain.
      return fail(shown.substr(1, shown.size() - 2), "not a 'key = value' line");
    }
    std::string key = Trim(std::string_view(line).substr(0, eq));
    std::string value = Trim(std::string_view(line).substr(eq + 1));
    std::string shownKey = Quote(key);
    shownKey = shownKey.substr(1, shownKey.size() - 2);
    if (key.empty()) return fail("(no key)", "a line must start with a key");
    std::string_view folder;
    const DeviceConfigKey* row = FindKey(key, folder);
    if (!row) return fail(shownKey, "unknown key");
    // Folder names are matched ignoring case, as the file system does.
    std::string seenKey = row->setPerFolder ? Lower(key) : key;
    // emplace leaves an existing entry alone, so it->second is the line of the first setting. The
    // test comes before the setter runs, so a repeated key is an error rather than an override.
    auto [it, fresh] = seen.emplace(seenKey, lineNo);
    if (!fresh) return fail(shownKey, "set twice (first on line " + std::to_string(it->second) + ")");
    std::string why;
    bool ok = row->setPerFolder ? row->setPerFolder(folder, value, c, why) : row->set(value, c, why);
    if (!ok) return fail(shownKey, why);
  }
  // Block numbers can only be checked against the chip once every line is read.
  auto checkBlocks = [&](const char* key, const std::vector<uint32_t>& blocks) {
    for (uint32_t b : blocks) {
      // Blocks count from 0: on a chip of 1024 blocks, 1023 is the last that passes.
      if (b >= c.nandBlocks) {
        // The loop has left lineNo at the end of the file, so it is set back to the line that held
        // the list. The entry exists because both lists are empty by default and can hold a block
        // only after their key was read.
        lineNo = seen[key];
        return fail(key, "block " + std::to_string(b) + " is past the end of the chip (" +
                             std::to_string(c.nandBlocks) + " blocks)");
      }
    }
    return true;
  };
  if (!checkBlocks("nand.bad_blocks", c.nandBadBlocks) || !checkBlocks("nand.reserved_blocks", c.nandReservedBlocks))
    return false;
  config = std::move(c);
  return true;
}

// A missing file is an error here, not a request for defaults: it passes both tests below and
// fails at the open.
bool LoadDeviceConfig(const std::filesystem::path& file, DeviceConfig& config, std::string& error) {
  // A settings file is a few kilobytes; anything else is a mistake, not a setting.
  constexpr uintmax_t kMaxSize = 1 << 20;
  std::error_code ec;
  // The error_code overload reports trouble through the status instead of throwing. Symbolic links
  // are followed, so a link to a regular file is accepted.
  auto status = std::filesystem::status(file, ec);
  // Tested before the open because opening a FIFO, for example, could block.
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    error = file.string() + ": not a regular file";
    return false;
  }
  // A file of exactly 1048576 bytes is still accepted.
  if (std::filesystem::exists(status) && std::filesystem::file_size(file, ec) > kMaxSize) {
    error = file.string() + ": larger than 1 MiB, not a settings file";
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // errno is saved first because building the message can change it. A stream need not set it,
    // so 0 is reported as ENOENT.
    int err = errno;
    error = file.string() + ": cannot open (" + std::strerror(err ? err : ENOENT) + ")";
    return false;
  }
  std::ostringstream text;
  // An empty file sets the fail bit of `text`, not of `in`, and so parses as an empty text that
  // leaves every default in place.
  text << in.rdbuf();
  if (in.bad()) {
    error = file.string() + ": cannot read";
    return false;
  }
  return ParseDeviceConfig(text.str(), file.string(), config, error);
}

// The result is meant to be read back by ParseDeviceConfig. `nandBlocks` is not checked here, so
// the caller must pass a size between kMinNandBlocks and kMaxNandBlocks, or the parser will refuse
// the text.
std::string DefaultDeviceConfigText(uint32_t nandBlocks) {
  std::string t;
  t += "# Settings of this simulated device.\n";
  t += "# key = value; '#' starts a comment; numbers are decimal or 0x hex;\n";
  t += "# lists are comma-separated, and an empty value is an empty list.\n";
  std::string_view section;
  for (const auto& row : kKeys) {
    // A blank line goes before each change of section, so rows of one section must stand together
    // in kKeys.
    if (row.section != section) t += "\n";
    section = row.section;
    t += "# " + std::string(row.help) + "\n";
    // A per-folder key has no default to write, so its example goes in as a comment and sets
    // nothing.
    if (row.setPerFolder) {
      t += "# " + std::string(row.example) + "\n";
      continue;
    }
    std::string value = row.key == "nand.blocks" ? std::to_string(nandBlocks) : std::string(row.defaultValue);
    // An empty value is written as "key =" with no trailing space, which the parser reads back as
    // empty.
    t += std::string(row.key) + (value.empty() ? " =" : " = " + value) + "\n";
  }
  return t;
}

// Builds the page from the same rows as the parser, so a new row in kKeys appears here without
// further work.
std::string DeviceConfigReference() {
  std::string t;
  t += "# device.conf keys\n\n";
  t += "`key = value` lines; `#` starts a comment; numbers are decimal or `0x` hex; lists are\n";
  t += "comma-separated, and an empty value is an empty list. `vornsim init` writes every key\n";
  t += "with its default.\n";
  std::string_view section;
  for (const auto& row : kKeys) {
    // Each change of section opens a new heading and table; a section split up in kKeys would get
    // its heading twice.
    if (row.section != section) {
      t += "\n## " + std::string(row.section) + "\n\n| Key | Default | Meaning |\n|---|---|---|\n";
      section = row.section;
    }
    // An empty default is shown as a word without backticks, so that it does not look like text to
    // type.
    std::string shownDefault = row.defaultValue.empty() ? "(empty)" : "`" + MarkdownCell(row.defaultValue) + "`";
    std::string meaning = MarkdownCell(row.help);
    if (row.setPerFolder) meaning += " `" + MarkdownCell(row.example) + "`";
    t += "| `" + MarkdownCell(row.key) + "` | " + shownDefault + " | " + meaning + " |\n";
  }
  return t;
}

}  // namespace device
