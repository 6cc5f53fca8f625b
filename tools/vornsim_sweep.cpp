// vornsim sweep DIR: cuts the power at every point of the update boot of a
// device, boots each cut device on and compares what it ends with against
// an uncut reference run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_config.h"
#include "device_root.h"
#include "journal_view.h"
#include "nand_chip.h"
#include "pictures.h"
#include "program_cli.h"
#include "program_runner.h"
#include "device_snapshot.h"
#include "json_writer.h"
#include "vornsim_commands.h"

// Replays an update boot once for each chosen cut point and reports what each cut costs. A base
// snapshot is booted uncut as the reference, and that run also lists the cut points. Worker
// threads then keep one copy of the base each: cut it, check the boot chain, boot it on, compare
// it with the reference and set it back. The lists of changed chip blocks tie these steps
// together, since they bound both the comparison and the resetting. Results are stored by point
// index, so the table is built without locks once the threads have joined.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char kSweepUsage[] = "Usage: vornsim sweep DIR [--stride N] [--jobs N] [--torn] [--assume-recovery]\n"
                           "                         [--max-boots N] [--timeout SECONDS] [--work FOLDER]\n"
                           "                         [--svg FILE] [--json]\n"
                           "\n"
                           "The power-cut sweep of the update waiting in DIR's update folder. It makes an\n"
                           "uncut reference run (boots until a boot ends normally), lists every point at\n"
                           "which the update boot could be cut (every request to DSK1: and every change of\n"
                           "the file system), and for each of them copies the device, cuts the power\n"
                           "there, boots on without the cut and compares the end with the reference: the\n"
                           "TOC, the OS region, the boot loader blocks and the whole file system (the\n"
                           "application folders, the system information file, the update folder). DIR\n"
                           "itself is only read and locked (DIR/vornsim.lock) while the sweep runs. The\n"
                           "copies are snapshots in a temporary folder that is removed: each job makes one\n"
                           "and sets it back after every cut point by rewriting the chip blocks the boots\n"
                           "changed, as the device lists them.\n"
                           "\n"
                           "Each cut point ends in one class: identical after recovery, recovered but\n"
                           "different (what differs), would not start (why; the check 'vornsim boot'\n"
                           "makes), or hung or crashed. A cut point whose device would not start is\n"
                           "still booted on, as a device with a recovery path would, so that a loss of\n"
                           "data shows behind it too. The table counts them by phase of the update (the\n"
                           "flash region being written, or the part of the file system changed).\n"
                           "\n"
                           "  --stride N         every N-th cut point only (1, 1+N, ...; default 1)\n"
                           "  --jobs N           cut points run in parallel (default: the CPUs it may use)\n"
                           "  --torn             the request at which the power is cut is left half done\n"
                           "  --assume-recovery  count a device that would not start by what it ends with\n"
                           "  --max-boots N      boots after a cut before it counts as hung (default 5)\n"
                           "  --timeout SECONDS  time one cut point may take before it counts as hung (default 120)\n"
                           "  --work FOLDER      where the copies are made (default: $TMPDIR or /tmp)\n"
                           "  --json             the table as one JSON document (see docs/reference.md)\n"
                           "  --svg FILE         also plot each cut point's verdict by phase in FILE (SVG)\n"
                           "\n"
                           "Progress goes to standard error, the table to standard output. Exit code: 0\n"
                           "when no cut point loses data (and none hung or crashed), 5 when one does, 1 for\n"
                           "a device that cannot be swept (no update, a power cut in its device.conf, a\n"
                           "reference run that does not end normally), 2 for a usage error or a device\n"
                           "whose device.conf cannot be read, 7 when another vornsim command is using DIR.\n";

// Also returned when a cut point hung or crashed, since those count as lost too.
constexpr int kDataLostExitCode = 5;

// ------------------------------------------------------------------ running

struct RunResult {
  // Starts as Failed, so a path that fills in only the detail, such as a failed start or a crash,
  // counts as a failure.
  enum Kind { Ended, Restarted, PowerCut, Failed, TimedOut } kind = Failed;
  std::string detail;  // the power cut line, or why it failed
};

// Runs vornshell once on `dir`, quietly; `deadline` bounds it.
// `changes`: the file the device lists the chip blocks it changed in.
RunResult RunShell(const fs::path& shell, const fs::path& dir, const std::vector<std::string>& extra,
                   const snapshot::ChangedBlocks& changes, Clock::time_point deadline) {
  RunResult result;
  const fs::path journal = dir / "journal.log";
  std::error_code ec;
  // journal.log grows from boot to boot. Its size before this one marks where the new lines begin:
  // with 4000 bytes there already, the analysis below reads from byte 4000 and does not see the
  // restart request of an earlier boot.
  const uint64_t offset = fs::exists(journal, ec) ? fs::file_size(journal, ec) : 0;

  std::vector<std::string> args = {shell.string(), "--device", dir.string(), "--virtual-clock"};
  args.insert(args.end(), extra.begin(), extra.end());
  args = device::ProgramCommand(args);
  // The pointers refer to the strings in args, which therefore must not change from here to the
  // spawn; posix_spawn needs the null at the end.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  // An inherited setting is dropped so that it cannot compete with the entry added below; 18 is
  // the length of the name with its equals sign. The environment is a copy for this child, because
  // workers run in parallel and a setenv would be seen by them all.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "VORN_NAND_CHANGES=", 18) != 0) env.emplace_back(*e);
  env.push_back(std::string(snapshot::ChangedBlocks::kVariable) + "=" + changes.File().string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's output goes to /dev/null, or it would mix with the progress line and the table.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.detail = "vornshell cannot be started (" + std::string(std::strerror(rc)) + ")";
    return result;
  }
  int status = 0;
  bool timedOut = false;
  // Woken by the child's end (a pidfd), not by polling; without pidfds
  // (kernels before 5.3) a short poll of waitpid.
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) break;
    const auto now = Clock::now();
    if (now > deadline) {
      ::kill(pid, SIGKILL);
      // Waits until the killed child is really gone. It would otherwise stay a zombie, and the
      // caller resets or removes the folder right after.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      timedOut = true;
      break;
    }
    if (pidFd >= 0) {
      // duration_cast cuts off the fraction, so 0.4 ms would become 0 and the loop would spin; the
      // added 1 rounds up. The cap of 1000 ms keeps the value within an int.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      pollfd p = {pidFd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (pidFd >= 0) ::close(pidFd);
  if (timedOut) {
    result.kind = RunResult::TimedOut;
    result.detail = "a boot did not end in time";
    return result;
  }

  std::ifstream in(journal, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::stringstream text;
  text << in.rdbuf();
  std::string rest;
  const device::RunReport report = device::AnalyseRun(device::SplitJournal(text.str(), rest));
  // An exit status lies between 0 and 255, so -1 for a killed child cannot be mistaken for one.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // A restart and a normal end both exit with 0 and are told apart by the journal alone. A power
  // cut needs both signs, the exit code and the journal's line; that exit code without the line
  // counts as failed.
  if (code == 0 && report.restartRequested) {
    result.kind = RunResult::Restarted;
  } else if (code == 0) {
    result.kind = RunResult::Ended;
  } else if (code == device::kPowerLossExitCode && report.powerCut) {
    result.kind = RunResult::PowerCut;
    result.detail = *report.powerCut;
  } else {
    result.detail = WIFSIGNALED(status) ? "vornshell crashed (signal " + std::to_string(WTERMSIG(status)) + ")"
                                        : "vornshell ended with exit code " + std::to_string(code);
  }
  return result;
}

// Boots until a boot ends normally; false with the reason otherwise.
bool BootOn(const fs::path& shell, const fs::path& dir, int maxBoots, const snapshot::ChangedBlocks& changes,
            Clock::time_point deadline, int& boots, std::string& why) {
  // The boots share one deadline. On success boots is the number of the boot that ended: restart,
  // restart, end gives 3. No cut option is passed, which is why a power cut here is reported as
  // unasked.
  for (boots = 1; boots <= maxBoots; ++boots) {
    RunResult r = RunShell(shell, dir, {}, changes, deadline);
    if (r.kind == RunResult::Ended) return true;
    if (r.kind == RunResult::Restarted) continue;
    why = r.kind == RunResult::PowerCut ? "an unasked power cut (" + r.detail + ")" : r.detail;
    return false;
  }
  why = "still restarting after " + std::to_string(maxBoots) + " boots";
  return false;
}

// ------------------------------------------------------------ end states

// Bytes of a file read whole (the files of a device's file system are small).
bool ReadFileBytes(const fs::path& file, std::string& bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::stringstream s;
  // An empty file sets the fail state of s, as nothing was inserted, but not that of in, so it
  // still reads as success with no bytes. A file that cannot be opened leaves bytes as it was.
  s << in.rdbuf();
  bytes = s.str();
  return static_cast<bool>(in);
}

// Calls visit(folded path, entry) for every entry under root.
template <class Visit>
void WalkTree(const fs::path& root, Visit visit) {
  std::error_code ec;
  // The error_code forms end the walk at the first error instead of throwing, with what was
  // visited up to then.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // flashdisk/Q7M3R-Update/a.bin becomes \FLASHDISK\Q7M3R-UPDATE\A.BIN. Folding covers a to z
    // alone, without the locale, so both trees of a comparison get the same keys.
    std::string name = "\\" + fs::relative(it->path(), root, ec).string();
    for (char& c : name) {
      if (c == '/') c = '\\';
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    visit(name, *it);
  }
}

// 'r' for a read-only file, else 'w'.
char WriteMark(const fs::path& file) {
  std::error_code ec;
  // The owner's write bit alone decides: mode 0444 gives r, 0644 gives w.
  return (fs::status(file, ec).permissions() & fs::perms::owner_write) == fs::perms::none ? 'r' : 'w';
}

// Entries of a file system by folded path: file bytes with a read-only mark,
// or "<folder>".
std::map<std::string, std::string> ReadTree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  WalkTree(root, [&](const std::string& name, const fs::directory_entry& entry) {
    std::error_code ec;
    if (entry.is_directory(ec)) {
      // Cannot collide with a file's value, which starts with r or w.
      tree[name] = "<folder>";
    } else {
      std::string bytes;
      ReadFileBytes(entry.path(), bytes);
      // An empty writable file is stored as "w" alone, so a value is at least one character long
      // and the byte count is its size less one.
      tree[name] = WriteMark(entry.path()) + bytes;
    }
  });
  return tree;
}

// An entry of a cut device's file system; its bytes stay on disk until they
// are compared with the reference's, most of them never differ.
struct TreeEntry {
  bool folder = false;
  char mark = 'w';
  fs::path file;
};

// Reads marks and names but no contents. The entries point at files in the copy, so the comparison
// has to be done before the copy is booted again or reset.
std::map<std::string, TreeEntry> ListTree(const fs::path& root) {
  std::map<std::string, TreeEntry> tree;
  WalkTree(root, [&](const std::string& name, const fs::directory_entry& entry) {
    std::error_code ec;
    TreeEntry& e = tree[name];
    e = TreeEntry{};
    e.folder = entry.is_directory(ec);
    if (!e.folder) {
      e.mark = WriteMark(entry.path());
      e.file = entry.path();
    }
  });
  return tree;
}

// All of count bytes at `at`, or false.
bool ReadFully(int fd, char* to, size_t count, uint64_t at) {
  // pread may return fewer bytes than asked, so the loop goes on from where it stopped. A return
  // of 0 is the end of the file and counts as failure here, because the caller needs the full
  // count.
  while (count > 0) {
    const ssize_t n = ::pread(fd, to, count, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    to += n;
    at += static_cast<uint64_t>(n);
    count -= static_cast<size_t>(n);
  }
  return true;
}

// The entry holds what `want` (a ReadTree value) says. A regular file is read
// once into `buffer`, reused from file to file, and only when its size
// matches; anything else is read as ReadTree reads it.
bool SameEntry(const TreeEntry& entry, const std::string& want, std::vector<char>& buffer) {
  if (entry.folder) return want == "<folder>";
  // The mark is the first character of the wanted value. A wanted "<folder>" also fails here, as
  // its first character matches neither mark.
  if (want.empty() || want[0] != entry.mark) return false;
  const size_t size = want.size() - 1;
  // O_NONBLOCK keeps the open from waiting when the entry is a named pipe with no writer.
  const int fd = ::open(entry.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return size == 0;  // ReadFileBytes leaves such a file empty
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    std::string bytes;
    ReadFileBytes(entry.file, bytes);
    return bytes.size() == size && std::memcmp(bytes.data(), want.data() + 1, size) == 0;
  }
  bool same = static_cast<uint64_t>(st.st_size) == size;
  if (same) {
    // One byte more than expected shows a file that grew since fstat.
    if (buffer.size() < size + 1) buffer.resize(size + 1);
    size_t got = 0;
    for (;;) {
      // Asks for up to size + 1 bytes: for an expected 10, getting 10 and then the end of the file
      // is a match in length, while an 11th byte makes got differ from size.
      const ssize_t n = ::read(fd, buffer.data() + got, size + 1 - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got == size + 1) break;
    }
    same = got == size && std::memcmp(buffer.data(), want.data() + 1, size) == 0;
  }
  ::close(fd);
  return same;
}

// A device's end: its chip image (read block by block where it may differ)
// and its file tree, read whole for the reference it is compared with.
struct EndState {
  fs::path image;
  uint64_t imageSize = 0;
  std::map<std::string, std::string> tree;
};

// Taken once and then only read: the worker threads compare with the same EndState without a lock,
// so it must not change while they run.
bool ReadEndState(const fs::path& dir, EndState& state) {
  std::error_code ec;
  state.image = dir / "nand.img";
  state.imageSize = fs::file_size(state.image, ec);
  if (ec) return false;
  state.tree = ReadTree(dir / "fs");
  return true;
}

// A cut device's end, its file bytes left on disk.
struct CutEnd {
  fs::path image;
  uint64_t imageSize = 0;
  std::map<std::string, TreeEntry> tree;
};

// Chosen by the type of the second argument. The image is kept as a path and a size; its blocks
// are read in Differences.
bool ReadEndState(const fs::path& dir, CutEnd& state) {
  std::error_code ec;
  state.image = dir / "nand.img";
  state.imageSize = fs::file_size(state.image, ec);
  if (ec) return false;
  state.tree = ListTree(dir / "fs");
  return true;
}

// The hardware state kept beside the chip (device.state) is the same.
bool SameDeviceState(const fs::path& a, const fs::path& b) {
  std::string x, y;
  // Two devices without the file count as equal, while a missing file and an empty one do not,
  // because hasX and hasY differ.
  const bool hasX = ReadFileBytes(a / device::kDeviceStateFile, x),
             hasY = ReadFileBytes(b / device::kDeviceStateFile, y);
  return hasX == hasY && x == y;
}

// What differs between a cut device's end and the reference's, for people.
// Only `blocks` can differ: every other block of both images is the base's.
std::vector<std::string> Differences(const CutEnd& got, const EndState& want, const std::set<uint32_t>& blocks) {
  using device::nand::kSectorRecordSize;
  using device::nand::kSectorsPerBlock;
  // An empty list means equal, and BootOnFromCut and the worker use it as the equality test, so
  // nothing that is merely informative may be added to it.
  std::vector<std::string> diffs;
  if (got.imageSize != want.imageSize) {
    diffs.push_back("nand.img size");
    return diffs;
  }
  const size_t blockBytes = size_t{kSectorRecordSize} * kSectorsPerBlock;
  // Descriptors and buffers read block after block with pread.
  struct Image {
    int fd;
    explicit Image(const fs::path& file) : fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image() {
      if (fd >= 0) ::close(fd);
    }
  } a(got.image), b(want.image);
  std::string x(blockBytes, '\0'), y(blockBytes, '\0');
  bool bootLoader = false, tocRest = false, osRegion = false;
  std::string tocFields;
  // The set yields block numbers in rising order. That is why the loop may stop at the first block
  // beyond the image, and why the first OS block found to differ is the lowest one.
  for (uint32_t block : blocks) {
    const uint64_t at = uint64_t{block} * blockBytes;
    if (at + blockBytes > want.imageSize) break;
    if (!ReadFully(a.fd, x.data(), blockBytes, at) || !ReadFully(b.fd, y.data(), blockBytes, at)) {
      diffs.push_back("nand.img unreadable");
      return diffs;
    }
    if (x == y) continue;
    if (block < 5) {
      bootLoader = true;
    } else if (block == 5) {
      // Compares from the first offset up to but not including the second, so 0x24 to 0x2A below
      // covers 6 bytes.
      auto same = [&](size_t from, size_t to) { return x.compare(from, to - from, y, from, to - from) == 0; };
      if (!same(0, kSectorRecordSize)) {
        // The fields a person cares about: MAC address, serial number, OS image descriptor.
        auto field = [&](const char* name, size_t from, size_t to) {
          if (!same(from, to)) tocFields += std::string(tocFields.empty() ? "" : ", ") + name;
        };
        field("MAC address", 0x24, 0x2A);
        field("serial number", 0x30, 0x40);
        field("OS image descriptor", 0x5A4, 0x734);
        // Stands for a difference outside the three ranges; it is not mentioned when one of them
        // differs as well.
        if (tocFields.empty()) tocFields = "other fields";
      }
      if (!same(kSectorRecordSize, blockBytes)) tocRest = true;
    } else if (!osRegion) {
      osRegion = true;
      // The blocks are known to differ, so this search ends inside the block. Dividing the byte
      // position by the record size gives the sector within the block, counted from 0. Later OS
      // blocks are not described, as the text says "from".
      size_t first = 0;
      while (x[first] == y[first]) first++;
      diffs.push_back("OS region (from block " + std::to_string(block) + " sector " +
                      std::to_string(first / kSectorRecordSize) + ")");
    }
  }
  // In the order a person reads the chip: boot loader, TOC, OS region.
  std::vector<std::string> ordered;
  if (bootLoader) ordered.push_back("boot loader blocks");
  if (!tocFields.empty()) ordered.push_back("TOC (" + tocFields + ")");
  if (tocRest) ordered.push_back("block 5 after the TOC");
  ordered.insert(ordered.end(), diffs.begin(), diffs.end());
  diffs = std::move(ordered);
  std::vector<std::string> files;
  std::vector<char> buffer;
  // Two passes are needed: this one finds missing and changed entries, the next one those the
  // reference does not have.
  for (auto& [path, bytes] : want.tree) {
    auto it = got.tree.find(path);
    if (it == got.tree.end())
      files.push_back(path + " missing");
    else if (!SameEntry(it->second, bytes, buffer))
      files.push_back(path + " changed");
  }
  for (auto& [path, entry] : got.tree)
    if (!want.tree.count(path)) files.push_back(path + " left over");
  // Five differing files give three names and "2 more files".
  for (size_t i = 0; i < files.size() && i < 3; i++) diffs.push_back(files[i]);
  if (files.size() > 3) diffs.push_back(std::to_string(files.size() - 3) + " more files");
  return diffs;
}

// ------------------------------------------------------------- cut points

struct CutPoint {
  bool fileSystem = false;
  // Passed unchanged to --fs-power-cut-after or --power-cut-after, depending on fileSystem, so the
  // number means nothing without that flag.
  uint64_t number = 0;
  std::string kind;
  std::string phase;
};

std::string PhaseOf(bool fileSystem, const std::string& regions, const std::string& path) {
  // The regions are tested first, for file-system changes too, and the first match wins: a text
  // naming toc and nk is a TOC write. Paths are matched with their case, so they have to arrive in
  // upper case. The V8ALTO_ test has to precede the one for \NAND\, which would match it as well.
  if (regions.find("eboot") != std::string::npos) return "boot loader write";
  if (regions.find("toc") != std::string::npos) return "TOC write";
  if (regions.find("nk") != std::string::npos) return "OS image write";
  if (!fileSystem) return "flash outside the writes";
  if (path.rfind("\\FLASHDISK\\Q7M3R-UPDATE", 0) == 0) return "update folder";
  if (path.rfind("\\NAND\\V8ALTO_", 0) == 0) return "system information file";
  if (path.rfind("\\NAND\\", 0) == 0) return "application folders";
  return "other files";
}

// Lines of a vornshell --cut-points file.
bool ReadCutPoints(const fs::path& file, std::vector<CutPoint>& points) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string what, number, kind, regions;
    fields >> what >> number >> kind >> regions;
    // What is left of the line is the path, spaces included; just the one separating space is
    // removed. It may be empty, while the four fields before it may not, and one bad line rejects
    // the list.
    std::string path;
    std::getline(fields, path);
    if (!path.empty() && path[0] == ' ') path.erase(0, 1);
    if ((what != "nand" && what != "fs") || number.empty() || kind.empty() || regions.empty()) return false;
    CutPoint p;
    p.fileSystem = what == "fs";
    p.number = std::stoull(number);
    p.kind = kind;
    p.phase = PhaseOf(p.fileSystem, regions, path);
    points.push_back(p);
  }
  return true;
}

// ---------------------------------------------------------------- outcome

enum class Outcome { Identical, Different, WouldNotStart, HungOrCrashed };

struct PointResult {
  // The default counts a point as hung or crashed, so the worker's error paths need to set just
  // why.
  Outcome outcome = Outcome::HungOrCrashed;
  std::string why;                   // would not start / hung or crashed: the reason
  std::vector<std::string> differs;  // what differs at the end (also behind "would not start")
};

// "nand 5-9, 12, fs 3": the points of a group, runs of numbers joined (runs
// in steps of the stride when the sweep takes every stride-th point).
std::string Ranges(std::vector<CutPoint> points, uint64_t stride) {
  // Flash requests sort before file-system changes, each by number, which puts neighbouring
  // numbers side by side for the joining below. The list is taken by value because of this sort.
  std::sort(points.begin(), points.end(), [](const CutPoint& a, const CutPoint& b) {
    return a.fileSystem != b.fileSystem ? !a.fileSystem : a.number < b.number;
  });
  std::string text;
  for (size_t i = 0; i < points.size();) {
    // j runs to the last point of the run that starts at i. With a stride of 10 the flash points
    // 1, 11, 21 and 51 give "nand 1-21, 51".
    size_t j = i;
    while (j + 1 < points.size() && points[j + 1].fileSystem == points[i].fileSystem &&
           points[j + 1].number == points[j].number + stride)
      j++;
    bool newClass = i == 0 || points[i - 1].fileSystem != points[i].fileSystem;
    if (!text.empty()) text += ", ";
    if (newClass) text += points[i].fileSystem ? "fs " : "nand ";
    text += std::to_string(points[i].number);
    if (j > i) text += "-" + std::to_string(points[j].number);
    i = j + 1;
  }
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text;
}

bool ParsePositive(const char* text, unsigned long max, unsigned long& value) {
  if (!text || !*text) return false;
  value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    // The limit is tested after each digit, which stops the number long before it could overflow:
    // with a limit of 256, "300" goes 3, 30, 300 and is refused. Signs and spaces are refused as
    // non-digits, and 0 by the last line.
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    if (value > max) return false;
  }
  return value >= 1;
}

// --svg: each cut point's verdict by phase, as pictures::SweepSvg draws it.
static_assert(static_cast<int>(Outcome::Different) == static_cast<int>(pictures::SweepVerdict::Different) &&
              static_cast<int>(Outcome::HungOrCrashed) == static_cast<int>(pictures::SweepVerdict::HungOrCrashed));
bool WriteSweepSvg(const std::string& file, const std::vector<std::string>& phases, const std::vector<CutPoint>& points,
                   const std::vector<PointResult>& results) {
  std::vector<pictures::SweepPoint> plotted;
  for (size_t i = 0; i < points.size(); i++) {
    // The phase is always found, as phases is built from the full list of cut points and points is
    // a part of it.
    const size_t phase = static_cast<size_t>(std::find(phases.begin(), phases.end(), points[i].phase) - phases.begin());
    plotted.push_back({phase, static_cast<pictures::SweepVerdict>(results[i].outcome)});
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << pictures::SweepSvg(phases, plotted);
  out.close();
  if (!out) std::fprintf(stderr, "vornsim sweep: cannot write %s\n", file.c_str());
  return static_cast<bool>(out);
}

}  // namespace

int VornsimSweep(int argc, char** argv) {
  const char* const kProgram = "vornsim sweep";
  std::string dirText;
  unsigned long stride = 1, jobs = cli::UsableCpus(), maxBoots = 5, timeout = 120;
  bool torn = false, assumeRecovery = false, asJson = false;
  std::string workText, svgFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // 0 when the option's number was read, else the usage error's exit code.
    auto number = [&](unsigned long max, unsigned long& value) {
      if (++i < argc && ParsePositive(argv[i], max, value)) return 0;
      return cli::UsageError(kProgram, arg + " needs a number from 1 to " + std::to_string(max));
    };
    int bad = 0;
    if (cli::IsHelpOption(arg)) {
      std::fputs(kSweepUsage, stdout);
      return cli::kOk;
    } else if (arg == "--stride") {
      bad = number(1000000, stride);
    } else if (arg == "--jobs") {
      bad = number(256, jobs);
    } else if (arg == "--max-boots") {
      bad = number(100, maxBoots);
    } else if (arg == "--timeout") {
      bad = number(86400, timeout);
    } else if (arg == "--torn") {
      torn = true;
    } else if (arg == "--assume-recovery") {
      assumeRecovery = true;
    } else if (arg == "--json") {
      asJson = true;
    } else if (arg == "--work") {
      if (++i >= argc) return cli::UsageError(kProgram, "--work needs a folder");
      workText = argv[i];
    } else if (arg == "--svg") {
      if (++i >= argc || !*argv[i]) return cli::UsageError(kProgram, "--svg needs a file");
      svgFile = argv[i];
    } else if (!arg.empty() && arg[0] == '-') {
      return cli::UsageError(kProgram, "unknown option '" + arg + "'");
    } else if (dirText.empty()) {
      dirText = arg;
    } else {
      return cli::UsageError(kProgram, "one folder only");
    }
    if (bad) return bad;
  }
  if (dirText.empty()) return cli::UsageError(kProgram, "no folder given");
  const auto started = Clock::now();
  const fs::path dir = dirText;
  std::error_code ec;
  device::DeviceConfig config;
  std::string error;
  if (!fs::is_directory(dir, ec) || !device::LoadDeviceConfig(dir / "device.conf", config, error)) {
    std::fprintf(stderr, "vornsim sweep: %s\n",
                 error.empty() ? (dirText + ": no such device folder").c_str() : error.c_str());
    return 2;
  }
  // Such a setting would be copied into the snapshots and cut the reference run and the boots
  // after a cut as well, leaving no uncut end to compare with.
  if (config.nandPowerCutAfter || config.fsPowerCutAfterWrites || config.fsPowerCutAfterChanges) {
    std::fprintf(stderr,
                 "vornsim sweep: %s/device.conf cuts the power itself; clear nand.power_cut_after, "
                 "fs.power_cut_after_writes and fs.power_cut_after_changes first\n",
                 dirText.c_str());
    return cli::kFailure;
  }
  if (!fs::is_directory(dir / "fs/flashdisk/Q7M3R-Update", ec)) {
    std::fprintf(stderr, "vornsim sweep: %s has no update in fs/flashdisk/Q7M3R-Update\n", dirText.c_str());
    return cli::kFailure;
  }
  const fs::path shell = VornsimFolder() / "vornshell";
  if (::access(shell.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "vornsim sweep: %s: no vornshell program beside vornsim\n", shell.c_str());
    return cli::kFailure;
  }
  snapshot::DeviceLock folderLock;
  if (int exitCode = 0; !LockDeviceFolder(folderLock, dir, "sweep", exitCode)) return exitCode;
  std::string workBase = workText;
  if (workBase.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    workBase = tmp && *tmp ? tmp : "/tmp";
  }
  std::string pattern = (fs::path(workBase) / "vornsim-sweep.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "vornsim sweep: cannot make a folder in %s: %s\n", workBase.c_str(), std::strerror(errno));
    return cli::kFailure;
  }
  const fs::path work = pattern;
  const snapshot::RemoveOnExit removeWork{work};

  // The reference: the update boot lists its cut points, later boots end it.
  const auto deadline = [&] { return Clock::now() + std::chrono::seconds(timeout); };
  const fs::path base = work / "base", reference = work / "reference";
  // Both the reference and the workers' copies are made from base, not from DIR, so they start
  // from the same state.
  if (!snapshot::MakeSnapshot(dir, base, error) || !snapshot::MakeSnapshot(base, reference, error)) {
    std::fprintf(stderr, "vornsim sweep: %s\n", error.c_str());
    return cli::kFailure;
  }
  std::fprintf(stderr, "vornsim sweep: reference run\n");
  const snapshot::ChangedBlocks referenceChanges(work / "reference.changes");
  // Kept apart from the later boots' list, because the state after the update boot alone is
  // compared as well.
  const snapshot::ChangedBlocks updateBootChanges(work / "update-boot.changes");
  RunResult first =
      RunShell(shell, reference, {"--cut-points", (work / "cut-points").string()}, updateBootChanges, deadline());
  int referenceBoots = 1;
  std::string why;
  bool referenceEnds = first.kind == RunResult::Ended;
  // The reference after its update boot: a cut device whose first boot after
  // the cut ends with a restart in exactly this state boots on exactly as
  // the reference did (a boot depends on nothing but the device folder and
  // the virtual clock, which starts again at every boot), so its end is the
  // reference's without booting it.
  const fs::path afterUpdate = work / "after-update-boot";
  std::set<uint32_t> updateBootBlocks;
  EndState afterUpdateState;
  // The snapshot has to be taken here, before BootOn changes the reference. If any part of this
  // fails, the shortcut is merely switched off and cut devices are booted to their end.
  const bool haveAfterUpdate = first.kind == RunResult::Restarted && updateBootChanges.Read(updateBootBlocks) &&
                               snapshot::MakeSnapshot(reference, afterUpdate, error) &&
                               ReadEndState(afterUpdate, afterUpdateState);
  if (first.kind == RunResult::Restarted) {
    int more = 0;
    // maxBoots applies to the boots after the update boot, so the reference may take one boot more
    // in total.
    referenceEnds = BootOn(shell, reference, static_cast<int>(maxBoots), referenceChanges, deadline(), more, why);
    referenceBoots += more;
  } else if (!referenceEnds) {
    why = first.detail;
  }
  if (!referenceEnds) {
    std::fprintf(stderr, "vornsim sweep: the uncut reference run does not end normally: %s\n", why.c_str());
    return cli::kFailure;
  }
  // Blocks the reference changed: a cut device can differ from it only there
  // and where its own runs wrote.
  std::set<uint32_t> referenceBlocks = updateBootBlocks;
  // Only a reference that restarted booted on, writing a list of its own.
  const bool bootedOn = first.kind == RunResult::Restarted;
  // The two lists are joined in referenceBlocks. A reference that ended with its first boot has
  // just the update boot's list, read here for the first time.
  if ((bootedOn && !referenceChanges.Read(referenceBlocks)) || !updateBootChanges.Read(referenceBlocks)) {
    std::fprintf(stderr, "vornsim sweep: the reference run left no list of the chip blocks it changed\n");
    return cli::kFailure;
  }
  std::vector<CutPoint> all, points;
  if (!ReadCutPoints(work / "cut-points", all)) {
    std::fprintf(stderr, "vornsim sweep: the reference run left no readable list of cut points\n");
    return cli::kFailure;
  }
  // Numbers start at 1, so a stride of 10 keeps 1, 11, 21 and so on, of the flash requests and of
  // the file-system changes separately.
  for (const CutPoint& p : all)
    if ((p.number - 1) % stride == 0) points.push_back(p);
  EndState want;
  if (!ReadEndState(reference, want)) {
    std::fprintf(stderr, "vornsim sweep: cannot read the reference's nand.img\n");
    return cli::kFailure;
  }
  size_t nandPoints = 0;
  for (auto& p : points) nandPoints += !p.fileSystem;
  std::fprintf(stderr, "vornsim sweep: %zu cut points (%zu flash requests, %zu file-system changes), %lu jobs\n",
               points.size(), nandPoints, points.size() - nandPoints, jobs);

  // The cut points, in parallel.
  std::vector<PointResult> results(points.size());
  // next hands each index to one worker; the numbers run past the end by one per worker, which
  // ends its loop.
  std::atomic<size_t> next{0}, done{0};
  std::mutex progressLock;
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  size_t shownTenth = 0;
  auto worker = [&](unsigned id) {
    // One snapshot of the base per worker, set back after every cut point.
    const fs::path copy = work / ("cut-" + std::to_string(id));
    const snapshot::ChangedBlocks changes(work / ("cut-" + std::to_string(id) + ".changes"));
    std::string err;
    // Worked out again after each point, so a failed copy spoils the points up to the next
    // successful reset and not the whole sweep.
    bool ready = snapshot::MakeSnapshot(base, copy, err);
    // Boots the cut copy until a boot ends normally, or until it stands
    // where the reference stood after its update boot (`boots` is then 0).
    auto BootOnFromCut = [&](const fs::path& device, int& boots, std::string& failed) {
      const auto until = deadline();
      for (int n = 1; n <= static_cast<int>(maxBoots); ++n) {
        RunResult run = RunShell(shell, device, {}, changes, until);
        if (run.kind == RunResult::Ended) {
          boots = n;
          return true;
        }
        if (run.kind != RunResult::Restarted) {
          failed = run.kind == RunResult::PowerCut ? "an unasked power cut (" + run.detail + ")" : run.detail;
          return false;
        }
        // Looked at after the first boot only, since that is the boot that corresponds to the
        // reference's update boot. When the states agree, the remaining boots are saved.
        if (n == 1 && haveAfterUpdate) {
          // Blocks outside both lists still hold the base's bytes in either image, so reading the
          // joined lists is enough.
          std::set<uint32_t> blocks = updateBootBlocks;
          CutEnd now;
          if (changes.Read(blocks) && ReadEndState(device, now) && SameDeviceState(device, afterUpdate) &&
              Differences(now, afterUpdateState, blocks).empty()) {
            boots = 0;
            return true;
          }
        }
      }
      failed = "still restarting after " + std::to_string(maxBoots) + " boots";
      return false;
    };
    for (size_t i; (i = next++) < points.size();) {
      const CutPoint& p = points[i];
      PointResult& r = results[i];
      const auto until = deadline();
      // Emptied before the cut, so that the list afterwards holds the blocks of this point's runs:
      // the cut boot and the boots after it.
      changes.Clear();
      if (!ready) {
        r.why = err;
      } else {
        std::vector<std::string> cut = {p.fileSystem ? "--fs-power-cut-after" : "--power-cut-after",
                                        std::to_string(p.number)};
        if (torn) cut.push_back("--torn");
        RunResult cutRun = RunShell(shell, copy, cut, changes, until);
        // Filled straight after the cut and before booting on, because those boots may repair the
        // very damage it is to report.
        BootChainReport chain;
        int boots = 0;
        std::string failed;
        // A boot that ends or restarts without reaching the cut point has tested nothing; the
        // point keeps the default outcome with this reason.
        if (cutRun.kind != RunResult::PowerCut) {
          r.why = cutRun.kind == RunResult::Ended || cutRun.kind == RunResult::Restarted
                      ? "the boot ended before the cut point"
                      : cutRun.detail;
        } else if (!CheckBootChain(copy.string(), chain, err)) {
          r.why = err;
        } else if (!BootOnFromCut(copy, boots, failed)) {
          r.why = failed;
        } else {
          CutEnd got;
          // Starts from the reference's blocks: where the reference wrote and the cut device did
          // not, the images can differ too.
          std::set<uint32_t> blocks = referenceBlocks;
          // boots 0: it stood where the reference stood after its update
          // boot, so it ends as the reference does.
          if (!changes.Read(blocks) || (boots && !ReadEndState(copy, got))) {
            r.why = "cannot read nand.img";
          } else {
            if (boots) r.differs = Differences(got, want, blocks);
            // differs is kept beside this outcome, so the summary can tell what was lost behind a
            // device that would not start. With --assume-recovery the end alone decides.
            if (chain.notStarting && !assumeRecovery) {
              r.outcome = Outcome::WouldNotStart;
              r.why = *chain.notStarting;
            } else {
              r.outcome = r.differs.empty() ? Outcome::Identical : Outcome::Different;
            }
          }
        }
        // This point's blocks alone: they are what must be copied back from the base, as the
        // reference never wrote to this copy.
        std::set<uint32_t> written;
        // Without its list of changed blocks the copy is made again whole.
        ready = changes.Read(written) ? snapshot::ResetSnapshot(base, copy, written, err)
                                      : snapshot::MakeSnapshot(base, copy, err);
      }
      const size_t finished = ++done;
      // Covers shownTenth and keeps the progress lines of the workers from mixing.
      std::lock_guard lock(progressLock);
      if (terminal) {
        std::fprintf(stderr, "\r\x1b[Kvornsim sweep: %zu of %zu cut points (%zu %%)", finished, points.size(),
                     finished * 100 / points.size());
      } else if (finished * 10 / points.size() > shownTenth || finished == points.size()) {
        // Without a terminal a line appears when a new tenth is reached: of 250 points, the 24th
        // gives 0 and prints nothing, the 25th gives 1 and prints.
        shownTenth = finished * 10 / points.size();
        std::fprintf(stderr, "vornsim sweep: %zu of %zu cut points (%zu %%)\n", finished, points.size(),
                     finished * 100 / points.size());
      }
    }
    fs::remove_all(copy, ec);
  };
  std::vector<std::thread> threads;
  // No more threads than points, and at least one: 8 jobs for 3 points make 3 workers.
  const unsigned workers = static_cast<unsigned>(std::min<size_t>(jobs, std::max<size_t>(points.size(), 1)));
  for (unsigned id = 0; id < workers; id++) threads.emplace_back(worker, id);
  for (auto& t : threads) t.join();
  if (terminal && !points.empty()) std::fputc('\n', stderr);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  // The table by phase, in the order the phases came in the update boot.
  std::vector<std::string> phases;
  // Built from all cut points, not just the chosen ones, so the order does not depend on the
  // stride. Phases without a chosen point are left out of the table.
  for (auto& p : all)
    if (std::find(phases.begin(), phases.end(), p.phase) == phases.end()) phases.push_back(p.phase);
  struct Row {
    // counts is indexed by the value of Outcome, as are kOutcomeNames and titles below; a new
    // outcome has to be added to them all.
    size_t nand = 0, fs = 0, counts[4] = {};
  };
  std::map<std::string, Row> rows;
  Row total;
  std::map<std::pair<int, std::string>, std::vector<CutPoint>> groups;  // (outcome, reason) -> points
  size_t lost = 0, lostBehindNotStarting = 0, recoveredBehindNotStarting = 0;
  for (size_t i = 0; i < points.size(); i++) {
    const PointResult& r = results[i];
    Row& row = rows[points[i].phase];
    const int o = static_cast<int>(r.outcome);
    for (Row* x : {&row, &total}) {
      (points[i].fileSystem ? x->fs : x->nand)++;
      x->counts[o]++;
    }
    std::string differs;
    for (auto& d : r.differs) differs += (differs.empty() ? "" : "; ") + d;
    if (r.outcome == Outcome::Different) groups[{o, differs}].push_back(points[i]);
    if (r.outcome == Outcome::WouldNotStart || r.outcome == Outcome::HungOrCrashed)
      groups[{o, r.why}].push_back(points[i]);
    // Such a point is counted once, as would not start, but listed in two groups when its end
    // differs: under the break's reason and under what differs.
    if (r.outcome == Outcome::WouldNotStart) {
      if (r.differs.empty())
        recoveredBehindNotStarting++;
      else {
        lostBehindNotStarting++;
        groups[{static_cast<int>(Outcome::Different), differs + " (behind \"would not start\")"}].push_back(points[i]);
      }
    }
    // Counts a point once at most. A device that would not start but ends like the reference after
    // booting on is not lost.
    if (r.outcome == Outcome::Different || r.outcome == Outcome::HungOrCrashed || !r.differs.empty()) lost++;
  }

  // Written before the table, so a failed picture ends the command with no table printed.
  if (!svgFile.empty() && !WriteSweepSvg(svgFile, phases, points, results)) return cli::kFailure;
  if (asJson) {
    static const char* const kOutcomeNames[] = {"identical", "different", "would_not_start", "hung_or_crashed"};
    json::Writer out;
    auto counts = [&](const Row& r) {
      out.Field("nand", r.nand).Field("fs", r.fs);
      for (int o = 0; o < 4; o++) out.Field(kOutcomeNames[o], r.counts[o]);
    };
    out.BeginObject()
        .Field("device", dirText)
        .Field("cut_points", points.size())
        .Field("cut_points_in_update_boot", all.size());
    out.Field("stride", static_cast<uint64_t>(stride)).Field("torn", torn).Field("reference_boots", referenceBoots);
    out.Key("phases").BeginArray();
    for (auto& phase : phases)
      if (rows.count(phase)) {
        out.BeginObject().Field("phase", phase);
        counts(rows[phase]);
        out.EndObject();
      }
    out.EndArray().Key("total").BeginObject();
    counts(total);
    out.EndObject().Key("groups").BeginArray();
    for (auto& [key, list] : groups)
      out.BeginObject()
          .Field("outcome", kOutcomeNames[key.first])
          .Field("reason", key.second)
          .Field("count", list.size())
          .Field("points", Ranges(list, stride))
          .EndObject();
    out.EndArray();
    out.Field("lost", lost).Field("jobs", static_cast<uint64_t>(workers)).Key("seconds").Real(seconds);
    out.Field("exit_code", lost == 0 ? 0 : kDataLostExitCode).EndObject().Print();
    return lost == 0 ? 0 : kDataLostExitCode;
  }
  std::printf("Power-cut sweep of %s: %zu cut points (%zu flash requests, %zu file-system changes)%s%s\n",
              dirText.c_str(), points.size(), total.nand, total.fs,
              stride > 1 ? (", every " + std::to_string(stride) + ". cut point only").c_str() : "",
              torn ? ", torn requests" : "");
  std::printf("reference run: %d boots, %zu cut points in the update boot\n\n", referenceBoots, all.size());
  std::printf("%-28s %6s %6s %10s %10s %10s %16s %15s\n", "phase", "nand", "fs", "identical", "different", "would not",
              "hung or crashed", "");
  std::printf("%-28s %6s %6s %10s %10s %10s\n", "", "", "", "", "", "start");
  auto printRow = [](const std::string& name, const Row& r) {
    std::printf("%-28s %6zu %6zu %10zu %10zu %10zu %16zu\n", name.c_str(), r.nand, r.fs, r.counts[0], r.counts[1],
                r.counts[2], r.counts[3]);
  };
  for (auto& phase : phases)
    if (rows.count(phase)) printRow(phase, rows[phase]);
  printRow("total", total);

  const char* titles[] = {"", "recovered but different", "would not start", "hung or crashed"};
  // Starts at 1 because identical points form no groups. The heading waits for the first group of
  // its outcome, so an outcome without points prints nothing.
  for (int o = 1; o < 4; o++) {
    bool any = false;
    for (auto& [key, list] : groups) {
      if (key.first != o) continue;
      if (!any) std::printf("\n%s:\n", titles[o]);
      any = true;
      std::printf("  %5zu  %s\n         %s\n", list.size(), key.second.c_str(), Ranges(list, stride).c_str());
    }
  }
  // Value 2 is WouldNotStart, and the two figures add up to it. With --assume-recovery that
  // outcome is not given, so the paragraph is absent.
  if (total.counts[2] > 0)
    std::printf("\nbooted on anyway, as a device with a recovery path would, the %zu that would not start end %zu "
                "identical, %zu different\n",
                total.counts[2], recoveredBehindNotStarting, lostBehindNotStarting);
  std::printf("\nrun time: %.1f s with %u jobs\n", seconds, workers);
  if (lost == 0) {
    std::printf("no cut point loses data\n");
    return 0;
  }
  std::printf("%zu cut points lose data or did not end\n", lost);
  return kDataLostExitCode;
}
