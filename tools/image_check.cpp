#include "image_check.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "device_config.h"
#include "flash_view.h"
#include "host/hex_text.h"
#include "host/host_platform.h"
#include "osupdate.h"

namespace imagecheck {
namespace fs = std::filesystem;

namespace {

// The number after `key` in a trace line, in hex after "0x".
bool HexAfter(std::string_view line, std::string_view key, uint32_t& value) {
  size_t at = line.find(key);
  if (at == std::string_view::npos) return false;
  at += key.size();
  if (line.substr(at, 2) != "0x") return false;
  at += 2;
  uint64_t v = 0;
  size_t digits = 0;
  for (; at < line.size() && digits < 9; ++at, ++digits) {
    const char c = line[at];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : -1;
    if (d < 0) break;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  if (digits == 0 || digits > 8) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

std::string WordAfter(std::string_view line, std::string_view key) {
  size_t at = line.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + key.size());
  return std::string(rest.substr(0, rest.find(' ')));
}

bool IsErrorLine(std::string_view line) {
  std::string lower(line);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.find("fail") != std::string::npos || lower.find("error") != std::string::npos ||
         lower.find("not match") != std::string::npos || lower.find("too short") != std::string::npos ||
         lower.find("outside") != std::string::npos;
}

std::string TrimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

bool ReadWithDeviceReader(const fs::path& file, ReadImage& image, std::string& error) {
  char pattern[] = "/tmp/vorn-image-check-XXXXXX";
  if (!::mkdtemp(pattern)) {
    error = std::string("cannot make a scratch folder: ") + std::strerror(errno);
    return false;
  }
  const fs::path root = pattern;
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      host::SetTraceSink(nullptr);
      host::SetFileSystemRoot({});
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } cleanup{root};
  std::error_code ec;
  fs::copy_file(file, root / "image.bin", ec);
  if (ec) {
    error = "cannot read " + file.string() + ": " + ec.message();
    return false;
  }
  std::string trace;
  std::mutex lock;
  host::SetTraceSink([&](const std::string& text) {
    std::lock_guard l(lock);
    trace += text;
  });
  host::SetFileSystemRoot(root);
  static const char16_t kPath[] = u"\\image.bin";
  image.signatureOk = CheckImageSignature(kPath) != 0;
  image.buffer.reset(new uint8_t[IMAGE_BUFFER_SIZE]);  // only the records' bytes are read back
  std::memset(g_ImageFilePath, 0, sizeof g_ImageFilePath);
  std::memcpy(g_ImageFilePath, kPath, sizeof kPath);
  image.read = image.signatureOk && ReadBinImage(image.buffer.get()) != 0;
  if (image.read) {
    image.start = g_ImageStart;
    image.length = g_ImageLen;
    image.launch = g_LaunchAddr;
  }
  // The device's own words: the trailer it saw, the records it read, the
  // first line that says what went wrong.
  size_t from = 0;
  for (size_t nl; (nl = trace.find('\n', from)) != std::string::npos; from = nl + 1) {
    const std::string line = TrimEnd(std::string_view(trace).substr(from, nl - from));
    if (line.rfind("OSUPDATE: CheckImageSignature Company:", 0) == 0) {
      image.company = WordAfter(line, "Company:");
      image.product = WordAfter(line, "Product:");
      image.version = WordAfter(line, "Version:");
      image.language = WordAfter(line, "Language:");
    }
    BinRecord r;
    if (line.rfind("RecNum:", 0) == 0 && HexAfter(line, "RecAddr:", r.address) && HexAfter(line, "RecLen:", r.length) &&
        r.address != 0)
      image.records.push_back(r);
    if (image.refusal.empty() && IsErrorLine(line)) image.refusal = line;
  }
  if (image.read) image.refusal.clear();
  if (!image.read && image.refusal.empty()) image.refusal = "the device's reader refuses the file";
  return true;
}

FlashVerdict CheckFlash(const fs::path& deviceDir, const ReadImage& image) {
  FlashVerdict verdict;
  device::DeviceConfig config;
  std::string error;
  if (!device::LoadDeviceConfig(deviceDir / "device.conf", config, error)) {
    verdict.detail = error;
    return verdict;
  }
  const fs::path file = deviceDir / "nand.img";
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0) {
    if (fd >= 0) ::close(fd);
    verdict.detail = "cannot read " + file.string();
    return verdict;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    verdict.detail = "cannot map " + file.string();
    return verdict;
  }
  std::string whyNot;
  auto loaded = flashview::ReadOsImage(std::span<const uint8_t>(static_cast<const uint8_t*>(map), size),
                                       config.nandBlocks, config.nandBadBlocks, config.nandReservedBlocks, whyNot);
  ::munmap(map, size);
  if (!loaded) {
    verdict.detail = "the flash holds no OS image: " + whyNot;
    return verdict;
  }
  uint64_t compared = 0;
  for (size_t i = 0; i < image.records.size(); ++i) {
    const BinRecord& r = image.records[i];
    const std::string which = "record " + std::to_string(i + 1) + " (" + host::HexUpper(r.address) + ", " +
                              std::to_string(r.length) + " bytes)";
    const uint64_t end = uint64_t{r.address} + r.length;
    if (r.address < loaded->loadAddress || end - loaded->loadAddress > loaded->bytes.size() || r.address < IMAGE_BASE ||
        end - IMAGE_BASE > IMAGE_BUFFER_SIZE) {
      verdict.detail = which + " lies outside the image the flash holds (loaded at " +
                       host::HexUpper(loaded->loadAddress) + ", " + std::to_string(loaded->bytes.size()) + " bytes)";
      return verdict;
    }
    const uint8_t* flash = loaded->bytes.data() + (r.address - loaded->loadAddress);
    const uint8_t* want = image.buffer.get() + (r.address - IMAGE_BASE);
    if (std::memcmp(flash, want, r.length) != 0) {
      size_t k = 0;
      while (flash[k] == want[k]) ++k;
      verdict.detail = which + ": the flash holds other bytes from " +
                       host::HexUpper(static_cast<uint32_t>(r.address + k)) + " on (the image is loaded at " +
                       host::HexUpper(loaded->loadAddress) + ", and the device writes its buffer from " +
                       host::HexUpper(IMAGE_BASE) + ")";
      return verdict;
    }
    compared += r.length;
  }
  verdict.holdsImage = true;
  verdict.detail = "the flash holds all " + std::to_string(image.records.size()) + " records (" +
                   std::to_string(compared) + " bytes) at their addresses";
  return verdict;
}

}  // namespace imagecheck
