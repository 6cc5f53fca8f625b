// Where an OS update spends its time, each figure against a baseline in the
// same run (alternating rounds, medians; see bench_harness.h):
//  - the boot loader CRC against zlib's crc32;
//  - ReadBinImage against a plain read() of the same file into a
//    page-aligned buffer, for records of 4 KiB, 64 KiB and 1 MiB, and the
//    least a reader of the format can do (its read() calls alone) against
//    the same baseline;
//  - a whole update in a fresh vornshell process (40 MiB image) against a
//    fresh process that reads the file, sums it and copies it into the
//    mapped chip, which is all the work the update cannot avoid;
//  - the flash requests of one whole update by kind, against the minimum.
// Usage: os_update_bench [--rounds N] [--only crc|reader|update|requests]
//        os_update_bench --copy-baseline FILE NAND_IMAGE   (the baseline process)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "run_program.h"
#include "device_config.h"
#include "device_root.h"
#include "host/host_platform.h"
#include "nand_chip.h"
#include "nand_flash.h"
#include "osupdate.h"
#include "vornpack_format.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1024 * 1024;
constexpr uint32_t kBenchBlocks = 512;  // 64 MiB of data: the image and room to spare
int g_rounds = 7;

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

void WriteHostFile(const fs::path& file, const std::string& bytes) {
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

// Reads all of `fd` into `buffer`; the byte count.
size_t ReadAll(int fd, unsigned char* buffer, size_t capacity) {
  size_t done = 0;
  ssize_t n;
  while (done < capacity && (n = ::read(fd, buffer + done, capacity - done)) > 0) done += static_cast<size_t>(n);
  return done;
}

void BenchCrc() {
  bench::PageBuffer data(64 * kMiB);
  const std::string bytes = Bytes(data.size(), 1);
  std::memcpy(data.data(), bytes.data(), bytes.size());
  volatile DWORD sink = 0;
  bench::Rounds r =
      bench::Alternate(g_rounds, {[&] {
                         DWORD value = 0;
                         for (size_t offset = 0; offset < data.size(); offset += CRC_CHUNK_SIZE)
                           value = CrcChunk(data.data() + offset, CRC_CHUNK_SIZE, value);
                         sink = value;
                       }},
                       {[&] { sink = static_cast<DWORD>(crc32(0, data.data(), static_cast<uInt>(data.size()))); }});
  // No goal: the check is the device's one table step a byte on every target.
  bench::Report("CRC-32 of 64 MiB", "zlib crc32", r, 0);
  (void)sink;
}

// The least a reader of the BIN format can do on the device: read() each
// record's data into place in pieces of at most 128 KiB (the device's file
// reads), the last piece taking the next record's header along; no
// checksum, no trace. Shows how close to one read() of the file a reader of
// these records can come at all.
void ReadRecordsInPlace(int fd, unsigned char* image, size_t capacity) {
  constexpr size_t kPiece = 128 * 1024;
  unsigned char head[7 + 8 + 12];
  if (ReadAll(fd, head, sizeof head) != sizeof head) std::abort();
  uint32_t start;
  std::memcpy(&start, head + 7, 4);
  unsigned char record[12];
  std::memcpy(record, head + 15, 12);
  for (;;) {
    uint32_t address, length;
    std::memcpy(&address, record, 4);
    std::memcpy(&length, record + 4, 4);
    if (address == 0) return;  // the end record
    const size_t at = address - start;
    if (at + length + 12 > capacity) std::abort();
    size_t done = 0;
    for (; length - done > kPiece; done += kPiece)
      if (ReadAll(fd, image + at + done, kPiece) != kPiece) std::abort();
    if (ReadAll(fd, image + at + done, length - done + 12) != length - done + 12) std::abort();
    std::memcpy(record, image + at + length, 12);
  }
}

void BenchReader(const fs::path& root) {
  const std::string raw = Bytes(40 * kMiB, 2);
  bench::PageBuffer image(IMAGE_BUFFER_SIZE);  // both sides write into pages already there
  const struct {
    uint32_t recordSize;
    double goal;
  } cases[] = {{0x1000u, 0}, {0x10000u, 0}, {0x100000u, 0}};  // no goals: the device's plain byte sum
  for (const auto& c : cases) {
    vornpack::OsImageOptions o;
    o.recordSize = c.recordSize;
    o.trailer = {"VORN", "Q7M3R", "1", "E"};
    const std::string bin = vornpack::MakeOsImage(raw, o);
    const fs::path file = root / "flashdisk" / "Q7nk_1.bin";
    WriteHostFile(file, bin);
    SetImagePath(u"\\flashdisk\\Q7nk_1.bin");

    const bench::Side readWholeFile = {[&] {
      int fd = ::open(file.c_str(), O_RDONLY);
      if (ReadAll(fd, image.data(), image.size()) != bin.size()) std::abort();
      ::close(fd);
    }};
    bench::Rounds r = bench::Alternate(g_rounds, {[&] {
                                         if (!ReadBinImage(image.data())) std::abort();
                                       }},
                                       readWholeFile);
    char what[80];
    std::snprintf(what, sizeof what, "ReadBinImage, 40 MiB in %u KiB records", c.recordSize / 1024);
    bench::Report(what, "page-aligned read() of the file", r, c.goal);

    bench::Rounds least = bench::Alternate(g_rounds, {[&] {
                                             int fd = ::open(file.c_str(), O_RDONLY);
                                             ReadRecordsInPlace(fd, image.data(), image.size());
                                             ::close(fd);
                                           }},
                                           readWholeFile);
    std::snprintf(what, sizeof what, "reads into place only, %u KiB records", c.recordSize / 1024);
    bench::Report(what, "page-aligned read() of the file", least, 0);
  }
}

// The baseline process, the least work an update needs: read the BIN file
// through one reused page-aligned buffer, sum its bytes and copy them into
// the data part of the OS region's sectors of the mapped chip.
int CopyBaseline(const char* file, const char* nandImage) {
  int fd = ::open(file, O_RDONLY);
  int chipFd = ::open(nandImage, O_RDWR);
  struct stat st {};
  if (fd < 0 || chipFd < 0 || ::fstat(chipFd, &st) != 0) return 1;
  const size_t chipSize = static_cast<size_t>(st.st_size);
  void* chip = ::mmap(nullptr, chipSize, PROT_READ | PROT_WRITE, MAP_SHARED, chipFd, 0);
  ::close(chipFd);
  if (chip == MAP_FAILED) return 1;
  using namespace device::nand;
  constexpr size_t kPiece = 64 * kSectorDataSize;  // one block's data
  void* piece = ::mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (piece == MAP_FAILED) return 1;
  auto* bytes = static_cast<unsigned char*>(piece);
  auto* sector = static_cast<unsigned char*>(chip) + kFirstOsBlock * kBlockImageSize;
  uint32_t sum = 0;
  for (size_t n; (n = ReadAll(fd, bytes, kPiece)) > 0;) {
    for (size_t i = 0; i < n; ++i) sum += bytes[i];
    for (size_t done = 0; done < n; done += kSectorDataSize, sector += kSectorRecordSize)
      std::memcpy(sector, bytes + done, std::min<size_t>(kSectorDataSize, n - done));
  }
  ::close(fd);
  ::munmap(piece, kPiece);
  ::munmap(chip, chipSize);
  return sum == 0x12345678u ? 2 : 0;  // keeps the sum alive
}

void BenchWholeUpdate(const fs::path& root, const std::string& binDir, const std::string& self) {
  const std::string raw = Bytes(40 * kMiB, 3);
  vornpack::OsImageOptions o;
  o.trailer = {"VORN", "Q7M3R", "1", "E"};
  const std::string bin = vornpack::MakeOsImage(raw, o);

  const fs::path device = root / "device";
  std::string error;
  if (!device::InitDevice(device, kBenchBlocks, true, error)) {
    std::fprintf(stderr, "os_update_bench: %s\n", error.c_str());
    std::exit(1);
  }
  bench::SetConfigLine(device / "device.conf", "clock", "virtual");
  const fs::path update = device / "fs" / "flashdisk" / "Q7M3R-Update" / "Q7nk_150401.bin";
  const fs::path copySource = root / "copy-source.bin";
  WriteHostFile(copySource, bin);
  const std::string vornshell = binDir + "vornshell";

  bench::Rounds r = bench::Alternate(
      g_rounds,
      {[&] {
         if (bench::RunProgram({vornshell, "--device", device.string()}) != 0) {
           std::fprintf(stderr, "os_update_bench: vornshell failed\n");
           std::exit(1);
         }
         if (fs::exists(update)) {
           std::fprintf(stderr, "os_update_bench: the update was not applied\n");
           std::exit(1);
         }
       },
       [&] {
         WriteHostFile(update, bin);
         WriteHostFile(device / "trace.log", "");
         WriteHostFile(device / "journal.log", "");
       }},
      {[&] {
        if (bench::RunProgram({self, "--copy-baseline", copySource.string(), (device / "nand.img").string()}) != 0)
          std::abort();
      }});
  bench::Report("whole OS update, 40 MiB image, fresh vornshell", "read + sum + copy into the mapped chip", r, 0);
}

// The flash requests of one update in this process, by kind, against the
// least the work needs: each image page programmed once, each block erased once.
void CountRequests(const fs::path& root) {
  const std::string raw = Bytes(40 * kMiB, 4);
  vornpack::OsImageOptions o;
  o.trailer = {"VORN", "Q7M3R", "1", "E"};
  const std::string bin = vornpack::MakeOsImage(raw, o);
  device::DeviceConfig config;
  config.nandBlocks = kBenchBlocks;
  std::string error;
  host::SetFileSystemRoot(root / "fs");
  if (!device::CreateNandImage(root, config, true, error) || !device::StartNandFlash(root, config, error)) {
    std::fprintf(stderr, "os_update_bench: %s\n", error.c_str());
    std::exit(1);
  }
  WriteHostFile(root / "fs" / "flashdisk" / "Q7M3R-Update" / "Q7nk_150401.bin", bin);
  auto chip = device::RunningNandChip();
  if (!UpdateSystemImage(1)) std::abort();
  const device::NandCounters n = chip->Counters();
  using K = device::nand::Request;
  const uint64_t pages = (raw.size() + device::nand::kSectorDataSize - 1) / device::nand::kSectorDataSize;
  const uint64_t blocks = (pages + device::nand::kSectorsPerBlock - 1) / device::nand::kSectorsPerBlock;
  std::printf("flash requests of one update (40 MiB image): %llu in all\n",
              static_cast<unsigned long long>(n.requests));
  std::printf("  program sector  %7llu   least: %llu, the image pages\n",
              static_cast<unsigned long long>(n.Of(K::WriteSector)), static_cast<unsigned long long>(pages));
  std::printf("  erase block     %7llu   least: %llu, the image blocks\n",
              static_cast<unsigned long long>(n.Of(K::EraseBlock)), static_cast<unsigned long long>(blocks));
  std::printf("  read sector     %7llu   least: 0 (the writer reads each block's spare before it erases)\n",
              static_cast<unsigned long long>(n.Of(K::ReadSector)));
  std::printf("  set sector      %7llu   least: one per block written (%llu)\n",
              static_cast<unsigned long long>(n.Of(K::SetSectorAddr)), static_cast<unsigned long long>(blocks + 1));
  std::printf("  block status    %7llu   least: one per block written (%llu)\n",
              static_cast<unsigned long long>(n.Of(K::GetBlockStatus)), static_cast<unsigned long long>(blocks + 1));
  std::printf("  flags, other    %7llu\n",
              static_cast<unsigned long long>(n.Of(K::SetEbootFlag) + n.Of(K::SetNkFlag) + n.Of(K::SetTocFlag) +
                                              n.Of(K::GetEbootUpdate) + n.Of(K::Unknown)));
  host::UnregisterDevice(u"DSK1:");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && !std::strcmp(argv[1], "--copy-baseline")) return CopyBaseline(argv[2], argv[3]);
  if (argc > 1 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::printf("usage: os_update_bench [--rounds N] [--only crc|reader|update|requests]\n");
    return 0;
  }
  g_rounds = bench::RoundsArgument(argc, argv, g_rounds);
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string binDir = self.substr(0, self.rfind('/') + 1);
  char pattern[] = "/tmp/vorn-bench-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  fs::create_directories(root / "flashdisk");
  host::SetTraceSink([](const std::string&) {});
  host::SetJournalSink([](const std::string&) {});
  std::printf("%d alternating rounds each; ratio = time / baseline time in the same round (lower is better)\n",
              g_rounds);

  // --only crc|reader|update|requests runs one part.
  std::string only;
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
  auto wanted = [&](const char* part) { return only.empty() || only == part; };
  if (wanted("crc")) BenchCrc();
  host::SetFileSystemRoot(root);
  if (wanted("reader")) BenchReader(root);
  if (wanted("update")) BenchWholeUpdate(root, binDir, self);
  if (wanted("requests")) CountRequests(root);

  host::ResetPlatform();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
