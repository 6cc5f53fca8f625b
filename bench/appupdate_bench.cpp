// The application update (CopyAPPFiles: copy, then compare every file)
// against the host's own tools on the same tree of about 200 files and
// 100 MiB: `cp -r` followed by `diff -rq`, and an in-process loop that copies
// each file and compares it in reused chunks. Alternating rounds, medians
// (see bench_harness.h). Both figures leave out the process start, the trace
// and the deletions of a real boot, so they carry no goal: boot_bench judges
// the update as a user waits for it, a whole vornshell process.
//
//   appupdate_bench [--rounds N] [--files N] [--mib N] [--dir DIR] [--once]
//
// --once runs one application update and no baseline, e.g. under strace to
// count the calls of one update (they follow the line "one update").
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app_tree.h"
#include "appupdate.h"
#include "bench_harness.h"
#include "device_drivers.h"
#include "host/host_platform.h"

namespace fs = std::filesystem;

namespace {

struct Options {
  int runs = 7;
  int files = 200;
  uint64_t mib = 100;
  fs::path dir;
  bool once = false;
};

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--once") {
      o.once = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    if (a == "--rounds" || a == "--runs")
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

// Copies every file of `from` into `to` and compares it back, in 1 MiB
// chunks of two reused buffers: the floor of copy and verify in one process.
bool CopyAndCompare(const fs::path& from, const fs::path& to) {
  static std::vector<char> a(1 << 20), b(1 << 20);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(entry.path(), from);
    if (entry.is_directory()) {
      fs::create_directories(target);
      continue;
    }
    fs::create_directories(target.parent_path());
    int in = ::open(entry.path().c_str(), O_RDONLY);
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ssize_t n;
    while ((n = ::read(in, a.data(), a.size())) > 0)
      if (::write(out, a.data(), static_cast<size_t>(n)) != n) return false;
    ::close(out);
    ::lseek(in, 0, SEEK_SET);
    int back = ::open(target.c_str(), O_RDONLY);
    bool same = true;
    while (same && (n = ::read(in, a.data(), a.size())) > 0)
      same = ::read(back, b.data(), static_cast<size_t>(n)) == n && std::memcmp(a.data(), b.data(), n) == 0;
    ::close(back);
    ::close(in);
    if (!same) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) {
    std::fprintf(stderr, "usage: appupdate_bench [--runs N] [--files N] [--mib N] [--dir DIR] [--once]\n");
    return 1;
  }
  fs::path work =
      fs::absolute(o.dir.empty() ? fs::temp_directory_path() / ("vorn-bench-" + std::to_string(getpid())) : o.dir);
  fs::path fsRoot = work / "fs";
  fs::path source = fsRoot / "flashdisk/Q7M3R-Update/APP_DATA/apps";
  fs::remove_all(work);
  bench::MakeAppTree(source, o.files, o.mib << 20);
  fs::create_directories(fsRoot / "NAND");

  host::SetFileSystemRoot(fsRoot);
  host::UseVirtualClock(SYSTEMTIME{2026, 12, 0, 20, 8, 30, 15, 0});
  host::SetTraceSink([](const std::string&) {});
  host::SetJournalSink([](const std::string&) {});
  host::RegisterDevice(u"BRL1:", std::make_shared<device::BrailleDriver>());

  const fs::path apps = fsRoot / "NAND/apps";
  const fs::path copy = work / "cp";
  const bench::Side update{[&] {
                             if (IsExistAPPS(1) != 1 || CopyAPPFiles(1) != 1) {
                               std::fprintf(stderr, "appupdate_bench: the application update failed\n");
                               std::exit(1);
                             }
                           },
                           [&] { fs::remove_all(apps); }};
  if (o.once) {
    std::fprintf(stderr, "appupdate_bench: one update\n");  // where the update's calls start in a trace
    update.run();
    host::ResetPlatform();
    if (o.dir.empty()) fs::remove_all(work);
    return 0;
  }
  // Both start from a warm source; the destination is new each time.
  const bench::Side tools{
      [&] {
        if (Shell("cp -r \"$1\" \"$2\" && diff -rq \"$1\" \"$2\" >/dev/null", {source.string(), copy.string()}) != 0) {
          std::fprintf(stderr, "appupdate_bench: cp -r and diff -rq failed\n");
          std::exit(1);
        }
      },
      [&] { fs::remove_all(copy); }};
  const bench::Side loop{[&] {
                           if (!CopyAndCompare(source, copy)) std::exit(1);
                         },
                         [&] { fs::remove_all(copy); }};
  std::printf("tree: %d files, %llu MiB\n", o.files, static_cast<unsigned long long>(o.mib));
  const std::string what =
      "application copy + verify, " + std::to_string(o.mib) + " MiB in " + std::to_string(o.files) + " files";
  bench::Report(what, "cp -r + diff -rq", bench::Alternate(o.runs, update, tools), 0);
  bench::Report(what, "in-process copy and compare loop", bench::Alternate(o.runs, update, loop), 0);
  host::ResetPlatform();
  if (o.dir.empty()) fs::remove_all(work);
  return 0;
}
