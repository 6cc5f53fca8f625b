// Application update against the host's own tools: copying and verifying a
// tree of about 200 files and 100 MiB through CopyAPPFiles on a simulated
// device, and `cp -r` followed by `cmp` of every file, both on the same tree
// in the same run. Prints the median of each and their ratio.
//
//   appupdate_bench [--runs N] [--files N] [--mib N] [--dir DIR]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "appupdate.h"
#include "device_drivers.h"
#include "host/host_platform.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int runs = 5;
  int files = 200;
  uint64_t mib = 100;
  fs::path dir;
};

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    if (a == "--runs")
      o.runs = std::atoi(argv[++i]);
    else if (a == "--files")
      o.files = std::atoi(argv[++i]);
    else if (a == "--mib")
      o.mib = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--dir")
      o.dir = argv[++i];
    else
      return false;
  }
  return o.runs > 0 && o.files > 0 && o.mib > 0;
}

// Files of varied sizes (a few bytes to a few MiB) adding up to `total`,
// spread over a few folders, as an application tree is.
void MakeTree(const fs::path& root, int files, uint64_t total) {
  std::mt19937_64 rng(20261220);
  std::vector<double> weights(files);
  double sum = 0;
  for (auto& w : weights) sum += (w = std::exp(std::uniform_real_distribution<double>(0, 6)(rng)));
  const char* folders[] = {"", "bin/", "data/", "data/maps/", "res/img/", "res/snd/"};
  std::vector<char> bytes;
  uint64_t written = 0;
  for (int i = 0; i < files; ++i) {
    uint64_t size = i + 1 == files ? total - written : static_cast<uint64_t>(weights[i] / sum * total);
    written += size;
    bytes.resize(size);
    for (auto& b : bytes) b = static_cast<char>(rng());
    fs::path file = root / (std::string(folders[i % 6]) + "f" + std::to_string(i) + ".bin");
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

int Shell(const std::string& script, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<const char*> argv{"/bin/sh", "-c", script.c_str(), "sh"};
    for (auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    execv("/bin/sh", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) {
    std::fprintf(stderr, "usage: appupdate_bench [--runs N] [--files N] [--mib N] [--dir DIR]\n");
    return 1;
  }
  fs::path work =
      fs::absolute(o.dir.empty() ? fs::temp_directory_path() / ("vorn-bench-" + std::to_string(getpid())) : o.dir);
  fs::path fsRoot = work / "fs";
  fs::path source = fsRoot / "flashdisk/Q7M3R-Update/APP_DATA/apps";
  fs::remove_all(work);
  MakeTree(source, o.files, o.mib << 20);
  fs::create_directories(fsRoot / "NAND");

  host::SetFileSystemRoot(fsRoot);
  host::UseVirtualClock(SYSTEMTIME{2026, 12, 0, 20, 8, 30, 15, 0});
  host::SetTraceSink([](const std::string&) {});
  host::SetJournalSink([](const std::string&) {});
  host::RegisterDevice(u"BRL1:", std::make_shared<device::BrailleDriver>());

  const std::string reference =
      "cp -r \"$1\" \"$2\" && cd \"$1\" && find . -type f -exec cmp -s {} \"$2/{}\" \\; -o -type f -exec false {} +";
  std::vector<double> ours, theirs, copyOnly;
  for (int run = 0; run < o.runs; ++run) {
    fs::remove_all(fsRoot / "NAND/apps");
    fs::remove_all(work / "cp");
    auto c0 = Clock::now();
    Shell("cp -r \"$1\" \"$2\"", {source.string(), (work / "cp").string()});
    copyOnly.push_back(Seconds(Clock::now() - c0));
    fs::remove_all(work / "cp");
    // Both start from a warm source; the destination is new each time.
    auto t0 = Clock::now();
    if (Shell(reference, {source.string(), (work / "cp").string()}) != 0) {
      std::fprintf(stderr, "appupdate_bench: cp -r and cmp failed\n");
      return 1;
    }
    auto t1 = Clock::now();
    if (IsExistAPPS(1) != 1 || CopyAPPFiles(1) != 1) {
      std::fprintf(stderr, "appupdate_bench: the application update failed\n");
      return 1;
    }
    auto t2 = Clock::now();
    theirs.push_back(Seconds(t1 - t0));
    ours.push_back(Seconds(t2 - t1));
  }
  host::ResetPlatform();
  if (o.dir.empty()) fs::remove_all(work);

  double a = Median(ours), b = Median(theirs);
  double mib = static_cast<double>(o.mib);
  std::printf("tree: %d files, %llu MiB; %d runs, medians\n", o.files, static_cast<unsigned long long>(o.mib), o.runs);
  std::printf("CopyAPPFiles (copy, compare):  %7.3f s  %7.1f MiB/s\n", a, mib / a);
  std::printf("cp -r, then cmp of each file:  %7.3f s  %7.1f MiB/s\n", b, mib / b);
  std::printf("  of which cp -r alone:         %7.3f s\n", Median(copyOnly));
  std::printf("ratio CopyAPPFiles / (cp + cmp): %.2f\n", a / b);
  return 0;
}
