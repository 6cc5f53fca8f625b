// Boots as a user waits for them: each a fresh vornshell process from its
// start to its exit, against a baseline process doing the same bytes in the
// same run (alternating rounds, medians; see bench_harness.h):
//  - a normal boot (no update) against /bin/true;
//  - a boot with an application update (100 MiB over 200, 2,000 and 20,000
//    files, an old "apps" of the same tree to back up and delete) against
//    `cp -r` of the tree, `diff -rq` of the copy and `rm -r` of the old tree
//    and of the update, which is what that boot leaves done;
//  - the power-cut sweep of a small application update (vornsim sweep, one
//    job) against, for each of its cut points, a copy of the device and one
//    boot of the update, the least a sweep does per point.
// Usage: boot_bench [--rounds N] [--files N[,N...]] [--mib N] [--only normal|app|sweep]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app_tree.h"
#include "bench_harness.h"
#include "run_program.h"
#include "device_root.h"

namespace fs = std::filesystem;

namespace {

fs::path g_root;  // the run's scratch folder, removed on every way out

void Fail(const std::string& what) {
  std::fprintf(stderr, "boot_bench: %s\n", what.c_str());
  std::error_code ec;
  if (!g_root.empty()) fs::remove_all(g_root, ec);
  std::exit(1);
}

fs::path MakeDevice(const fs::path& dir) {
  std::string error;
  if (!device::InitDevice(dir, 16, true, error)) Fail(error);
  bench::SetConfigLine(dir / "device.conf", "clock", "virtual");
  return dir;
}

void Empty(const fs::path& file) { std::ofstream(file, std::ios::trunc); }

void BenchNormalBoot(const fs::path& root, const std::string& vornshell, int rounds) {
  const fs::path device = MakeDevice(root / "normal");
  const bench::Side boot{[&] {
                           if (bench::RunProgram({vornshell, "--device", device.string()}) != 0)
                             Fail("vornshell failed");
                         },
                         [&] {
                           Empty(device / "trace.log");
                           Empty(device / "journal.log");
                         }};
  const bench::Side yardstick{[] {
    if (bench::RunProgram({"/bin/true"}) != 0) Fail("/bin/true failed");
  }};
  bench::Report("normal boot, fresh vornshell", "/bin/true", bench::Alternate(rounds, boot, yardstick), 5.0);
  fs::remove_all(device);
}

void BenchAppUpdate(const fs::path& root, const std::string& vornshell, int rounds, int files, uint64_t mib) {
  const fs::path master = root / "tree";
  bench::MakeAppTree(master, files, mib << 20);
  std::ofstream(master / "MelTask.exe") << "the product application";
  const fs::path device = MakeDevice(root / "app");
  const fs::path nand = device / "fs/NAND";
  const fs::path update = device / "fs/flashdisk/Q7M3R-Update";
  auto copyTree = [](const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy(from, to, fs::copy_options::recursive);
  };
  const bench::Side boot{[&] {
                           if (bench::RunProgram({vornshell, "--device", device.string()}) != 0)
                             Fail("vornshell failed");
                           if (fs::exists(update) || fs::exists(nand / "apps_bk") || !fs::exists(nand / "apps"))
                             Fail("the application update was not applied");
                         },
                         [&] {
                           for (const char* name : {"APPS", "apps", "apps_bk"}) fs::remove_all(nand / name);
                           fs::remove_all(update);
                           copyTree(master, nand / "APPS");
                           copyTree(master, update / "APP_DATA/apps");
                           Empty(device / "trace.log");
                           Empty(device / "journal.log");
                         }};
  const fs::path base = root / "baseline";
  const bench::Side tools{
      [&] {
        if (bench::RunProgram({"/bin/sh", "-c",
                               "cp -r \"$1\" \"$2\" && diff -rq \"$1\" \"$2\" >/dev/null && rm -r \"$3\" \"$1\"", "sh",
                               (base / "src").string(), (base / "dst").string(), (base / "old").string()}) != 0)
          Fail("cp -r, diff -rq and rm -r failed");
      },
      [&] {
        fs::remove_all(base);
        copyTree(master, base / "src");
        copyTree(master, base / "old");
      }};
  const std::string size = std::to_string(mib) + " MiB in " + std::to_string(files) + " files";
  bench::Report("boot with an application update, " + size, "cp -r + diff -rq + rm -r, " + size,
                bench::Alternate(rounds, boot, tools), files <= 200 ? 1.1 : 1.25);
  fs::remove_all(device);
  fs::remove_all(base);
  fs::remove_all(master);
}

void BenchSweep(const fs::path& root, const std::string& binDir, int rounds) {
  const fs::path device = MakeDevice(root / "sweep");
  const fs::path apps = device / "fs/flashdisk/Q7M3R-Update/APP_DATA/apps";
  bench::MakeAppTree(apps, 5, 50000);
  fs::copy(device / "fs/NAND/APPS/MelTask.exe", apps / "MelTask.exe");
  const std::vector<std::string> sweep = {binDir + "vornsim", "sweep",      device.string(), "--jobs", "1",
                                          "--work",           root.string()};
  // The number of cut points, from a first sweep.
  const std::string report = bench::RunForErrors(sweep);
  const size_t at = report.find(" cut points (");
  size_t start = at;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(report[start - 1]))) --start;
  const int points = at == std::string::npos ? 0 : std::atoi(report.c_str() + start);
  if (points <= 0) Fail("vornsim sweep failed or found no cut point");
  const fs::path copy = root / "sweep-copy";
  const bench::Side sweeping{[&] {
    if (bench::RunProgram(sweep) != 0) Fail("vornsim sweep failed");
  }};
  const bench::Side boots{[&] {
    for (int i = 0; i < points; ++i) {
      fs::remove_all(copy);
      fs::copy(device, copy, fs::copy_options::recursive);
      if (bench::RunProgram({binDir + "vornshell", "--device", copy.string()}) != 0) Fail("vornshell failed");
    }
  }};
  const std::string what = std::to_string(points) + " cut points of a 5-file application update";
  bench::Report("power-cut sweep, " + what + ", one job", "a copy of the device and one boot for each point",
                bench::Alternate(rounds, sweeping, boots), 0);
  fs::remove_all(copy);
  fs::remove_all(device);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {200, 2000, 20000};
  uint64_t mib = 100;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--files")) {
      sizes.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string n; std::getline(list, n, ',');) sizes.push_back(std::atoi(n.c_str()));
    }
    if (!std::strcmp(argv[i], "--mib")) mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
  }
  const int rounds = bench::RoundsArgument(argc, argv, 7);
  const std::string self = fs::canonical("/proc/self/exe").string();
  const std::string binDir = self.substr(0, self.rfind('/') + 1);
  const std::string vornshell = binDir + "vornshell";
  char pattern[] = "/tmp/vorn-boot-bench-XXXXXX";
  if (!mkdtemp(pattern)) Fail("cannot make a folder in /tmp");
  const fs::path root = pattern;
  g_root = root;
  std::printf("%d alternating rounds each; ratio = time / baseline time in the same round (lower is better)\n", rounds);
  if (only.empty() || only == "normal") BenchNormalBoot(root, vornshell, rounds);
  if (only.empty() || only == "app")
    for (int files : sizes)
      if (files > 0) BenchAppUpdate(root, vornshell, rounds, files, mib);
  if (only.empty() || only == "sweep") BenchSweep(root, binDir, rounds);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
