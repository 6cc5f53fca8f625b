// Where an OS update spends its time, each figure against a baseline
// measured in the same run: the boot loader CRC against zlib's crc32, the
// BIN reader against a plain read of the file, and a whole update on the
// simulated chip against copying the image's bytes into a file of the chip's
// size. Run by hand: bench/os_update_bench [repetitions]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_config.h"
#include "host/host_platform.h"
#include "nand_chip.h"
#include "nand_flash.h"
#include "osupdate.h"
#include "vornpack_format.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1024 * 1024;
int g_repetitions = 5;

std::string Bytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&out[i], &x, 8);
  }
  return out;
}

// Best of the repetitions, in milliseconds; `prepare` runs untimed before each.
double Best(const std::function<void()>& run, const std::function<void()>& prepare = nullptr) {
  double best = 1e300;
  for (int i = 0; i < g_repetitions; i++) {
    if (prepare) prepare();
    auto start = std::chrono::steady_clock::now();
    run();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (ms < best) best = ms;
  }
  return best;
}

void Report(const char* what, double ms, const char* baseline, double baseMs, size_t bytes) {
  std::printf("%-44s %9.2f ms %8.0f MiB/s | %-34s %9.2f ms %8.0f MiB/s | ratio %.2f\n", what, ms,
              bytes / kMiB / (ms / 1000), baseline, baseMs, bytes / kMiB / (baseMs / 1000), ms / baseMs);
}

void WriteFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::perror(file.c_str());
    std::exit(1);
  }
  ::close(fd);
}

void SetImagePath(const std::u16string& path) {
  std::memset(g_ImageFilePath, 0, sizeof g_ImageFilePath);
  std::memcpy(g_ImageFilePath, path.data(), path.size() * sizeof(char16_t));
}

void BenchCrc() {
  const std::string data = Bytes(64 * kMiB, 1);
  const auto* p = reinterpret_cast<const BYTE*>(data.data());
  volatile DWORD sink = 0;
  double ours = Best([&] {
    DWORD value = 0;
    for (size_t offset = 0; offset < data.size(); offset += CRC_CHUNK_SIZE)
      value = CrcChunk(p + offset, CRC_CHUNK_SIZE, value);
    sink = value;
  });
  double zlib = Best([&] { sink = static_cast<DWORD>(crc32(0, p, static_cast<uInt>(data.size()))); });
  Report("boot loader CRC, 64 MiB in 32 KiB chunks", ours, "zlib crc32, same 64 MiB", zlib, data.size());
  (void)sink;
}

void BenchReader(const fs::path& root) {
  const std::string raw = Bytes(40 * kMiB, 2);
  std::unique_ptr<BYTE[]> buffer(new BYTE[IMAGE_BUFFER_SIZE]);
  std::memset(buffer.get(), 0, IMAGE_BUFFER_SIZE);  // both sides write into pages already there
  for (uint32_t recordSize : {0x100000u, 0x10000u, 0x1000u}) {
    vornpack::OsImageOptions o;
    o.recordSize = recordSize;
    o.trailer = {"VORN", "Q7M3R", "1", "E"};
    const std::string bin = vornpack::MakeOsImage(raw, o);
    const fs::path file = root / "flashdisk" / "Q7nk_1.bin";
    WriteFile(file, bin);
    SetImagePath(u"\\flashdisk\\Q7nk_1.bin");

    double ours = Best([&] {
      if (!ReadBinImage(buffer.get())) std::abort();
    });
    double plain = Best([&] {
      int fd = ::open(file.c_str(), O_RDONLY);
      size_t done = 0;
      ssize_t n;
      while ((n = ::read(fd, buffer.get() + done, IMAGE_BUFFER_SIZE - done)) > 0) done += static_cast<size_t>(n);
      ::close(fd);
      if (done != bin.size()) std::abort();
    });
    char what[64];
    std::snprintf(what, sizeof what, "ReadBinImage, 40 MiB, records of %u KiB", recordSize / 1024);
    Report(what, ours, "read() of the same file", plain, bin.size());
  }
}

void BenchUpdate(const fs::path& root) {
  const std::string raw = Bytes(40 * kMiB, 3);
  vornpack::OsImageOptions o;
  o.trailer = {"VORN", "Q7M3R", "1", "E"};
  const std::string bin = vornpack::MakeOsImage(raw, o);

  device::DeviceConfig config;
  config.nandBlocks = 512;  // 64 MiB of data: the image and room to spare
  std::string error;
  if (!device::CreateNandImage(root, config, true, error) || !device::StartNandFlash(root, config, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  const fs::path update = root / "fs" / "flashdisk" / "Q7M3R-Update" / "Q7nk_150401.bin";
  double ours = Best(
      [&] {
        if (!UpdateSystemImage(1)) std::abort();
      },
      [&] { WriteFile(update, bin); });

  const fs::path copy = root / "copy.img";
  const uint64_t chipBytes = device::nand::ImageSize(config.nandBlocks);
  double plain = Best(
      [&] {
        int fd = ::open(copy.c_str(), O_WRONLY);
        size_t done = 0;
        while (done < raw.size()) {
          ssize_t n = ::pwrite(fd, raw.data() + done, raw.size() - done, static_cast<off_t>(6 * 64 * 2056 + done));
          if (n <= 0) std::abort();
          done += static_cast<size_t>(n);
        }
        ::close(fd);
      },
      [&] {
        int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(chipBytes)) != 0) std::abort();
        ::close(fd);
      });
  Report("UpdateSystemImage, 40 MiB image, 512-block chip", ours, "copy of its bytes into a chip-size file", plain,
         raw.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_repetitions = std::max(1, std::atoi(argv[1]));
  char pattern[] = "/tmp/vorn-bench-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  host::SetFileSystemRoot(root / "fs");
  fs::create_directories(root / "fs" / "flashdisk");
  std::printf("best of %d runs each; ratio = time / baseline time (lower is better)\n", g_repetitions);

  BenchCrc();
  host::SetFileSystemRoot(root);
  BenchReader(root);
  host::SetFileSystemRoot(root / "fs");
  BenchUpdate(root);

  host::ResetPlatform();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
