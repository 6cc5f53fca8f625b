// The power-cut sweep's cost per cut point against one uncut boot of the same
// update, side by side in one run (alternating rounds, medians; see
// bench_harness.h). The device is the one scripts/run-device.sh makes: a
// 1024-block chip, a 3 MB OS image, a boot loader and APP_DATA. The sweep
// runs with one job over every N-th cut point (--stride, default 20) and its
// wall time, set-up and reference run included, is divided by the cut points
// it swept. The uncut boot is one vornshell run of the update on a snapshot,
// set back untimed before each round. Also the normal boot (no update)
// against /bin/true: the cost of a vornshell process itself.
// Usage: sweep_bench [--rounds N] [--stride N]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "run_program.h"
#include "device_snapshot.h"

namespace {

namespace fs = std::filesystem;

void Must(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "sweep_bench: %s\n", what);
  std::exit(1);
}

void WriteRandom(const fs::path& file, size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  std::ofstream(file, std::ios::binary) << bytes;
}

// The number after "\"cut_points\":" in the sweep's JSON document.
size_t CutPoints(const fs::path& json) {
  std::ifstream in(json);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = text.find("\"cut_points\":");
  return at == std::string::npos ? 0 : std::strtoul(text.c_str() + at + 13, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = bench::RoundsArgument(argc, argv, 5);
  int stride = 20;
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--stride")) stride = std::max(1, std::atoi(argv[i + 1]));
  const std::string bin = fs::canonical("/proc/self/exe").parent_path().string() + "/";
  const fs::path work = fs::temp_directory_path() / ("sweep_bench." + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path device = work / "device", update = device / "fs/flashdisk/Q7M3R-Update";

  // The device of scripts/run-device.sh.
  Must(bench::RunProgram({bin + "vornsim", "init", device.string()}) == 0, "vornsim init failed");
  WriteRandom(work / "nk.raw", 3 * 1024 * 1024, 1);
  WriteRandom(work / "eboot.nb0", 16384 + 4 * 131072, 2);
  Must(bench::RunProgram({bin + "vornpack", "os", (work / "nk.raw").string(), "--start", "0x80020000", "--launch",
                          "0x80021000", "--version", "150401", "--language", "ENG", "-o",
                          (update / "Q7nk_150401.bin").string()}) == 0,
       "vornpack os failed");
  Must(bench::RunProgram({bin + "vornpack", "eboot", (work / "eboot.nb0").string(), "-o",
                          (update / "Q7boot_150401.nb0").string()}) == 0,
       "vornpack eboot failed");
  fs::create_directories(update / "APP_DATA/apps");
  fs::create_directories(update / "APP_DATA/sound");
  std::ofstream(update / "APP_DATA/apps/MelTask.exe") << "product application, new version\n";
  WriteRandom(update / "APP_DATA/sound/chime.wav", 200000, 3);

  // How many cut points the sweep takes.
  Must(bench::RunProgram(
           {bin + "vornsim", "sweep", device.string(), "--jobs", "1", "--stride", std::to_string(stride), "--json"}, {},
           work / "sweep.json") == 0,
       "the sweep found a cut point that loses data");
  const size_t points = CutPoints(work / "sweep.json");
  Must(points > 0, "the sweep swept no cut point");

  // The uncut boot: a snapshot set back to the device before each round.
  const fs::path snap = work / "snapshot";
  std::string error;
  Must(snapshot::MakeSnapshot(device, snap, error), error.c_str());
  const snapshot::ChangedBlocks changes(work / "snapshot.changes");
  const std::string changesEnv = std::string(snapshot::ChangedBlocks::kVariable) + "=" + changes.File().string();
  auto setBack = [&] {
    std::set<uint32_t> blocks;
    changes.Read(blocks);
    Must(snapshot::ResetSnapshot(device, snap, blocks, error), error.c_str());
    changes.Clear();
  };
  const bench::Side sweep{[&] {
    Must(bench::RunProgram(
             {bin + "vornsim", "sweep", device.string(), "--jobs", "1", "--stride", std::to_string(stride)}) == 0,
         "the sweep failed");
  }};
  const bench::Side uncutBoot{
      [&] {
        Must(bench::RunProgram({bin + "vornshell", "--device", snap.string(), "--virtual-clock"}, changesEnv) == 0,
             "the uncut boot failed");
      },
      setBack};
  bench::Rounds r = bench::Alternate(rounds, sweep, uncutBoot);
  for (double& t : r.work) t /= static_cast<double>(points);
  std::printf("%zu cut points a sweep (every %d.), 1 job\n", points, stride);
  bench::Report("sweep, per cut point (1 job)", "one uncut update boot (vornshell)", r, 2.0);

  // The normal boot: the snapshot after its update and restart boot.
  setBack();
  bench::RunProgram({bin + "vornshell", "--device", snap.string(), "--virtual-clock"});
  bench::RunProgram({bin + "vornshell", "--device", snap.string(), "--virtual-clock"});
  const bench::Side normalBoot{[&] {
    bench::RunProgram({bin + "vornshell", "--device", snap.string(), "--virtual-clock"});
  }};
  const bench::Side truth{[&] { bench::RunProgram({"/bin/true"}); }};
  bench::Report("normal boot (vornshell, no update)", "/bin/true", bench::Alternate(rounds * 4, normalBoot, truth), 0);

  fs::remove_all(work);
  return 0;
}
