// device.state: `key = value` lines as in device.conf, '#' comments.
#include "device_state.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace device {
namespace {

// The parser and the writer share these names, so text from DeviceStateText can be read back by
// ParseDeviceState.
constexpr const char* kOsUpdateModeKey = "power.os_update_mode";
constexpr const char* kInterruptedKey = "nand.interrupted_writes";

// Dropping the carriage return lets files with Windows line ends parse. The result is a view into
// the same text, not a copy.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Takes decimal or 0x-prefixed hex and leaves value untouched on failure. A bare "0x" is too short
// to count as hex and fails at the x.
bool ParseWord(std::string_view s, uint32_t& value) {
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) s.remove_prefix(2);
  // At most 8 hex or 10 decimal digits, leading zeros included, so the 64-bit sum below cannot
  // overflow.
  if (s.empty() || s.size() > (hex ? 8u : 10u)) return false;
  uint64_t v = 0;
  for (char c : s) {
    int digit = c >= '0' && c <= '9'          ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
    if (digit < 0) return false;
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
  }
  // Ten decimal digits can still exceed 32 bits: 4294967295 passes, 4294967296 does not.
  if (v > UINT32_MAX) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

// An empty list means no region. A name given twice does no harm, but an unknown or empty item, as
// after a trailing comma, refuses the whole list. The result is stored only on success.
bool ParseRegions(std::string_view s, std::array<bool, nand::kRegions>& regions) {
  std::array<bool, nand::kRegions> found{};
  if (Trim(s).empty()) {
    regions = found;
    return true;
  }
  for (;;) {
    size_t comma = s.find(',');
    std::string_view item = Trim(s.substr(0, comma));
    bool known = false;
    for (size_t r = 0; r < nand::kRegions; ++r) {
      if (item == nand::RegionName(static_cast<nand::Region>(r))) {
        found[r] = known = true;
      }
    }
    if (!known) return false;
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  regions = found;
  return true;
}

}  // namespace

// All or nothing: values changes only when every line is good. A key that does not appear keeps
// its default, so empty text is valid.
bool ParseDeviceState(std::string_view text, const std::string& fileName, DeviceStateValues& values,
                      std::string& error) {
  DeviceStateValues parsed;
  bool seenMode = false, seenRegions = false;
  unsigned lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineNo;
    // A comment may also follow a value, so no value can contain '#'.
    line = Trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    auto fail = [&](std::string_view key, const std::string& why) {
      std::string shown;
      // The file may hold anything, so the message shows at most 48 characters, with those outside
      // printable ASCII as '?'.
      for (char c : key.substr(0, 48)) shown += c >= 0x20 && c < 0x7F ? c : '?';
      error = fileName + ":" + std::to_string(lineNo) + ": " + shown + ": " + why;
      return false;
    };
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(line, "not a 'key = value' line");
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    if (key == kOsUpdateModeKey) {
      // A repeated key is an error even when both values agree.
      if (seenMode) return fail(key, "set twice");
      if (!ParseWord(value, parsed.osUpdateMode)) return fail(key, "not a 32-bit number");
      seenMode = true;
    } else if (key == kInterruptedKey) {
      if (seenRegions) return fail(key, "set twice");
      if (!ParseRegions(value, parsed.interruptedWrites)) return fail(key, "not a list of eboot, toc, nk");
      seenRegions = true;
    } else {
      return fail(key, "unknown key");
    }
  }
  values = parsed;
  return true;
}

// Mode 18 is written as 0x12. With no region set, the value after the equals sign is empty, which
// ParseRegions reads back as none.
std::string DeviceStateText(const DeviceStateValues& values) {
  char mode[16];
  std::snprintf(mode, sizeof mode, "0x%x", static_cast<unsigned>(values.osUpdateMode));
  std::string regions;
  for (size_t r = 0; r < nand::kRegions; ++r) {
    if (!values.interruptedWrites[r]) continue;
    if (!regions.empty()) regions += ", ";
    regions += nand::RegionName(static_cast<nand::Region>(r));
  }
  std::string t = "# What the simulated hardware keeps across power cuts; the drivers rewrite this file.\n";
  t += "# OS update mode of the power controller, as SET_OS_UPDATE_MODE last set it.\n";
  t += std::string(kOsUpdateModeKey) + " = " + mode + "\n";
  t += "# Flash regions (eboot, toc, nk) whose write a power cut interrupted.\n";
  t += std::string(kInterruptedKey) + " = " + regions + "\n";
  return t;
}

bool LoadDeviceState(const std::filesystem::path& file, DeviceStateValues& values, std::string& error) {
  std::error_code ec;
  auto status = std::filesystem::status(file, ec);
  // A device that has not saved any state yet has no file; that is no error and gives the
  // defaults.
  if (!std::filesystem::exists(status)) {
    values = DeviceStateValues();
    return true;
  }
  // The type is checked first, so a folder is never asked for its size. If the size cannot be
  // read, file_size returns the largest value, which is refused here too.
  if (!std::filesystem::is_regular_file(status) || std::filesystem::file_size(file, ec) > 4096) {
    error = file.string() + ": not a device state file";
    return false;
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Tests the input stream, not text: an empty file marks only text as failed, and still parses to
  // the defaults.
  if (!in) {
    error = file.string() + ": cannot read";
    return false;
  }
  return ParseDeviceState(text.str(), file.string(), values, error);
}

// Returns a copy made under the lock, so both settings come from the same moment.
DeviceStateValues DeviceState::Values() const {
  std::lock_guard lock(lock_);
  return values_;
}

void DeviceState::SetOsUpdateMode(uint32_t mode) {
  std::lock_guard lock(lock_);
  // An unchanged value costs no file write. Otherwise the lock is held until the save ends, so
  // saves happen in the order of the changes.
  if (values_.osUpdateMode == mode) return;
  values_.osUpdateMode = mode;
  SaveLocked();
}

void DeviceState::SetInterruptedWrite(nand::Region region, bool interrupted) {
  std::lock_guard lock(lock_);
  // The region is used as an index without a check, so it must be below nand::kRegions.
  bool& flag = values_.interruptedWrites[static_cast<size_t>(region)];
  if (flag == interrupted) return;
  flag = interrupted;
  SaveLocked();
}

// The caller must hold lock_; taking it again here would deadlock. The new text goes to a second
// file that then replaces the old one, so an interrupted save leaves the previous state file in
// place. A failure is not reported: memory keeps the new value, and the next change writes the
// full state again.
void DeviceState::SaveLocked() {
  if (file_.empty()) return;  // a device of the tests that keeps its state in memory
  const std::string text = DeviceStateText(values_);
  // In the same folder, hence on the same file system, as the rename needs.
  const std::filesystem::path temp = file_.string() + ".new";
#if defined(_WIN32)
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return;  // the hardware's memory is best effort; the device runs on
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the rest, so only afterwards does the stream's state tell whether all of it
    // was written.
    out.close();
    if (out && ::MoveFileExW(temp.c_str(), file_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
  }
  std::error_code ec;
  std::filesystem::remove(temp, ec);
#else
  // O_TRUNC clears what an earlier interrupted save may have left under this name.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;  // the hardware's memory is best effort; the device runs on
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // A short file fails the first test and is never renamed over the good one; either failure
  // removes the temporary file.
  if (done != text.size() || ::rename(temp.c_str(), file_.c_str()) != 0) ::unlink(temp.c_str());
#endif
}

}  // namespace device
