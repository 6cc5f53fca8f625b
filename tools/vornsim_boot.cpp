// vornsim boot DIR [--max-boots N] [--virtual-clock] [--quiet]: runs the
// vornshell program found beside vornsim on the device, again after every
// restart request, showing its trace and output live, the progress of the
// flash writes, each row written to BRL1: as braille with its percentage,
// and a summary of what each boot did at the end.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "device_config.h"
#include "boot_report.h"
#include "device_root.h"
#include "journal_view.h"
#include "program_cli.h"
#include "program_runner.h"
#include "device_snapshot.h"
#include "json_writer.h"
#include "vornsim_boot.h"
#include "vornsim_commands.h"

// POSIX leaves this declaration to the program. It is read at the time of the spawn, so vornshell
// also gets the variable set by setenv in VornsimBoot.
extern char** environ;

namespace {

namespace fs = std::filesystem;

const char kBootUsage[] = "Usage: vornsim boot DIR [--max-boots N] [--virtual-clock] [--quiet] [--assume-recovery]\n"
                          "                        [--power-cut-after N | --fs-power-cut-after N] [--torn] [--json]\n"
                          "\n"
                          "Boots the device in DIR with the vornshell program from vornsim's own folder,\n"
                          "and boots it again after every restart request, at most N times (default 5).\n"
                          "A run asked for a restart when its journal lines end with 'power reboot' and\n"
                          "then 'exit 0' (PWR_IOCTL_REBOOT with power.reboot = exit). Shows the trace and\n"
                          "the program's output as they come, a progress bar while the boot loader and\n"
                          "the OS image are written (blocks written of blocks to write; on a terminal one\n"
                          "line updated in place, otherwise a line per 10 %), every row written to BRL1:\n"
                          "as braille with the percentage it spells, and a summary of what each boot did:\n"
                          "boot loader and OS image written (file, version, blocks, bad blocks skipped),\n"
                          "application folders replaced, cues, the program started, or the failure and\n"
                          "its first error line. The block lines of the writes are folded into the\n"
                          "progress bar; DIR/trace.log keeps every line.\n"
                          "After each boot it shows the estimated time the boot takes on the device (the\n"
                          "time the clock moved on; on the virtual clock that is the time slept plus each\n"
                          "flash request's time from the nand.time.* settings) and the part of it the\n"
                          "flash requests alone need, the floor of an update.\n"
                          "\n"
                          "Before each boot it checks what a real device's start would find in the flash\n"
                          "(as 'vornsim state' shows it): the step loader's checksum in block 0, boot\n"
                          "loader blocks and a TOC whose write no power cut interrupted, a valid TOC and\n"
                          "an OS region whose last write was completed. When the chain is broken it\n"
                          "reports \"the device would not start: <reason>\" and stops with exit code 4.\n"
                          "\n"
                          "  --max-boots N           stop after N boots even if another restart is asked for\n"
                          "  --virtual-clock         run vornshell with --virtual-clock: the virtual clock for\n"
                          "                          these boots whatever device.conf says (each boot starts\n"
                          "                          it again at clock.start)\n"
                          "  -q, --quiet             show only the progress and the summary\n"
                          "  --assume-recovery       boot VornShell even when the device would not start, as a\n"
                          "                          device with a recovery path would\n"
                          "  --power-cut-after N     cut the power right after the N-th request to DSK1: of the\n"
                          "                          first boot only (device.conf is not changed)\n"
                          "  --fs-power-cut-after N  cut the power right after the N-th change of the file\n"
                          "                          system in the first boot only\n"
                          "  --torn                  the request at which the first boot's power is cut is left\n"
                          "                          half done\n"
                          "  --timeout SECONDS       a boot that takes longer is killed (exit code 8)\n"
                          "  --json                  no live output; one JSON document on standard output at the\n"
                          "                          end (see docs/reference.md)\n"
                          "\n"
                          "A boot that ends before the power cut point it was given warns that nothing was\n"
                          "cut. Each file of the update folder that no boot applied is named in the summary\n"
                          "(\"NOT applied: FILE: why\"): refused by the device (its own trace line), not taken\n"
                          "(an older key, not an update file), or an OS image written whose records the\n"
                          "flash does not hold at their addresses (read back with the device's BIN reader).\n"
                          "DIR is locked (DIR/vornsim.lock) while it boots.\n"
                          "\n"
                          "Exit code: that of the last vornshell run when it is not 0 (2 for a device that\n"
                          "cannot be loaded, 3 after a power cut), 4 when the device would not start, 6 when\n"
                          "the boots ended normally but a file of the update folder was not applied, 0 when\n"
                          "everything was, 7 when another vornsim command is using DIR, 8 when a boot was\n"
                          "killed after --timeout, 1 when vornshell\n"
                          "cannot be started, 2 for a usage error.\n";

// Prints lines, keeping the latest progress (a flash write or a BRL1: row)
// as a status line at the bottom of a terminal. Quiet: progress only.
class Display {
 public:
  Display(bool terminal, bool quiet, bool silent = false) : terminal_(terminal), quiet_(quiet), silent_(silent) {}

  void Line(std::string_view text) {
    if (quiet_ || silent_) return;
    Print(text);
  }

  void Row(const device::CellRow& cells) {
    if (silent_) return;
    std::string text = "BRL1: " + device::RowAsBraille(cells);
    std::string percent = device::RowPercentage(cells);
    if (percent != "?") text += "  " + percent + " %";
    if (!terminal_) {
      // Quiet and not a terminal: a line per 10 %, as for the flash writes.
      if (quiet_) {
        if (percent == "?") return;
        const int value = std::stoi(percent);
        if (value / 10 < lastRowStep_) lastRowStep_ = -1;  // the next copy
        if (!NextStep(value, lastRowStep_)) return;
      }
      Print(text);
      return;
    }
    Status(text);
  }

  // A flash write has begun or advanced.
  void Progress(const bootreport::FlashProgress& p) {
    if (silent_) return;
    if (p.write() == bootreport::FlashProgress::Write::None) {
      EndStatus();
      lastStep_ = 0;
      return;
    }
    const std::string bar = bootreport::ProgressBar(p.write(), p.done(), p.total());
    if (terminal_) {
      Status(bar);
      return;
    }
    int percent = p.total() ? static_cast<int>(uint64_t{p.done()} * 100 / p.total()) : 0;
    if (p.done() == 0) lastStep_ = 0;
    if (p.done() != 0 && (NextStep(percent, lastStep_) || p.done() == p.total())) Print(bar);
  }

  // The status line stays on screen as it was last shown.
  void EndStatus() {
    // The new line moves the cursor below the status, so text printed later no longer erases it.
    // Without a status on screen nothing is written.
    if (!statusShown_) return;
    std::fputc('\n', stdout);
    std::fflush(stdout);
    statusShown_ = false;
  }

  // Lines shown also when quiet (the summary).
  void Print(std::string_view text) {
    if (silent_) return;
    if (statusShown_) std::fputs("\r\x1b[K", stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    if (statusShown_) std::fputs(status_.c_str(), stdout);
    std::fflush(stdout);
  }

 private:
  // Called for a terminal only. The text is also kept, since Print has to draw it again after each
  // line.
  void Status(const std::string& text) {
    status_ = text;
    statusShown_ = true;
    std::fputs("\r\x1b[K", stdout);
    std::fputs(status_.c_str(), stdout);
    std::fflush(stdout);
  }
  // True when `percent` reached a new multiple of 10 since `last`.
  static bool NextStep(int percent, int& last) {
    // Whole steps only: 19 % is step 1 and 20 % is step 2. A jump from 9 to 35 % reports once, as
    // step 3, and a lower percentage leaves last as it was.
    int step = percent / 10;
    if (step <= last) return false;
    last = step;
    return true;
  }

  bool terminal_, quiet_, silent_;
  bool statusShown_ = false;
  // The text last shown, without a line end; it matters only while statusShown_ is set.
  std::string status_;
  int lastStep_ = 0;      // of the flash write under way
  int lastRowStep_ = -1;  // of the BRL1: rows (0 % is shown)
};

// Collects a stream into lines; the line end (\n or \r\n) is dropped.
class LineBuffer {
 public:
  // A read can end in the middle of a line, so the unfinished tail waits in pending_ for the next
  // call: 'ab\r\ncd' emits 'ab' and keeps 'cd'. The view given to emit points into pending_ and is
  // valid during that call only.
  template <typename Emit>
  void Add(std::string_view data, Emit emit) {
    pending_.append(data);
    size_t pos = 0;
    for (size_t nl; (nl = pending_.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      // The test nl > pos keeps an empty line from looking at the character before its own start,
      // which at position 0 would lie outside the text.
      size_t end = nl > pos && pending_[nl - 1] == '\r' ? nl - 1 : nl;
      emit(std::string_view(pending_).substr(pos, end - pos));
    }
    // Erased once after the loop, so that positions and views stay valid while lines are being
    // emitted.
    pending_.erase(0, pos);
  }
  template <typename Emit>
  void Finish(Emit emit) {
    // Hands over a last line that had no line end. Call it when the stream has ended, or a line
    // still arriving would be cut in two.
    if (!pending_.empty()) emit(std::string_view(pending_));
    pending_.clear();
  }

 private:
  std::string pending_;
};

// Follows journal.log from where it was when the run started.
class JournalTail {
 public:
  // Notes the present size so that lines of earlier boots are skipped. It has to be built before
  // vornshell starts, or the first lines of the run could be missed. A journal that does not exist
  // yet is read from 0.
  explicit JournalTail(fs::path file) : file_(std::move(file)) {
    std::error_code ec;
    auto size = fs::file_size(file_, ec);
    offset_ = ec ? 0 : size;
  }
  ~JournalTail() {
    if (fd_ >= 0) ::close(fd_);
  }

  template <typename OnLine>
  void Poll(OnLine onLine) {
    // The journal may not exist until vornshell creates it, so opening is tried again at each
    // call.
    if (fd_ < 0) fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    char buf[8192];
    for (;;) {
      // Reads at its own offset. The end of the file only means nothing more for now, and the next
      // call goes on from there.
      ssize_t n = ::pread(fd_, buf, sizeof buf, static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      offset_ += static_cast<uint64_t>(n);
      // The unfinished line of the last read is put in front of the new bytes. This is a separate
      // string because rest_ is also passed to SplitJournal to take the new remainder.
      std::string text = rest_ + std::string(buf, static_cast<size_t>(n));
      for (auto& line : device::SplitJournal(text, rest_)) {
        // Kept in full as well, because RunOnce analyses the whole run once it is over.
        lines_.push_back(line);
        onLine(line);
      }
    }
  }
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  fs::path file_;
  int fd_ = -1;
  // Bytes of the journal already taken in, including those still waiting in rest_.
  uint64_t offset_ = 0;
  std::string rest_;
  std::vector<std::string> lines_;
};

struct BootResult {
  int exitCode = 0;
  device::RunReport report;
  bootreport::BootSummary summary;
  std::string error;  // vornshell's own message, when it failed before the boot sequence
  bool timedOut = false;
  // From the line vornshell leaves in VORN_BOOT_TIMES: the time the clock
  // moved on (with the flash requests' time on a virtual clock) and the part
  // of it the flash requests alone need (nand.time.*).
  bool timed = false;
  // Both times are in microseconds and mean something only when timed is set.
  uint64_t clockUs = 0;
  uint64_t flashUs = 0;
};

// The last line of the boot-times file, then the file emptied for the next boot.
void TakeBootTime(const fs::path& file, BootResult& result) {
  // A missing file or a last line without two numbers leaves result untimed, and no estimate is
  // shown for that boot.
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  in.close();
  unsigned long long clockUs = 0, flashUs = 0;
  if (std::sscanf(last.c_str(), "%llu %llu", &clockUs, &flashUs) == 2) {
    result.timed = true;
    result.clockUs = clockUs;
    result.flashUs = flashUs;
  }
  // Without this, a boot that leaves no line would be shown with the times of the one before it.
  std::ofstream(file, std::ios::trunc);
}

// Three decimals, rounded: 1234567 microseconds become '1.235 s'.
std::string Seconds(uint64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(us) / 1e6);
  return text;
}

// How a run ended, in words.
std::string RunEnd(const BootResult& result) {
  const auto& r = result.report;
  if (result.exitCode == 0 && r.restartRequested) return "restart requested";
  if (result.exitCode == 0) return "ended";
  if (result.exitCode == device::kPowerLossExitCode && r.powerCut) return "power cut (" + *r.powerCut + ")";
  if (result.exitCode == 2) return "the device could not be loaded (exit code 2)";
  if (result.exitCode == 128 + SIGKILL && !result.error.empty()) return result.error;
  return "vornshell ended with exit code " + std::to_string(result.exitCode);
}

// Runs vornshell once; returns false when it could not be started.
// `timeoutSeconds` (0: none) bounds the run; a run past it is killed.
bool RunOnce(const fs::path& shell, const fs::path& dir, bool virtualClock, const std::vector<std::string>& extraArgs,
             int timeoutSeconds, Display& display, BootResult& result, std::string& error) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return false;
  }
  JournalTail journal(dir / "journal.log");

  std::vector<std::string> args = {shell.string(), "--device", dir.string(), "--trace"};
  if (virtualClock) args.push_back("--virtual-clock");
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  args = device::ProgramCommand(args);  // under the emulator in a cross build
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    error = shell.string() + ": cannot start (" + std::strerror(rc) + ")";
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return false;
  }

  bootreport::FlashProgress progress;
  bootreport::BootRecorder recorder;
  auto showLine = [&](std::string_view text) { display.Line(text); };
  // The trace (and vornshell's own messages) come on standard error.
  auto showTrace = [&](std::string_view text) {
    recorder.TraceLine(text);
    if (result.error.empty() && text.substr(0, 11) == "vornshell: ") result.error = std::string(text.substr(11));
    bool folded = progress.Feed(text);
    if (!folded) display.Line(text);
    if (progress.TakeChange()) display.Progress(progress);
  };
  auto onJournal = [&](const std::string& line) {
    recorder.JournalLine(line);
    device::CellRow row;
    if (device::ParseBrlLine(line, row)) display.Row(row);
  };
  LineBuffer streams[2];
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int openStreams = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool timedOut = false;
  while (openStreams > 0) {
    if (timeoutSeconds > 0 && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      timedOut = true;
      break;
    }
    int n = ::poll(fds, 2, 50);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --openStreams;
        continue;
      }
      // The journal first, so that a row shows up before the trace that follows it.
      journal.Poll(onJournal);
      if (i == 0)
        streams[0].Add(std::string_view(buf, static_cast<size_t>(got)), showLine);
      else
        streams[1].Add(std::string_view(buf, static_cast<size_t>(got)), showTrace);
    }
    journal.Poll(onJournal);
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) ::close(fd.fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  journal.Poll(onJournal);
  streams[0].Finish(showLine);
  streams[1].Finish(showTrace);
  display.EndStatus();

  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.report = device::AnalyseRun(journal.Lines());
  result.timedOut = timedOut;
  if (timedOut) result.error = "vornshell did not end within " + std::to_string(timeoutSeconds) + " s and was killed";
  std::string why = result.error;
  if (why.empty() && result.report.powerCut) why = *result.report.powerCut;
  result.summary = recorder.Finish(RunEnd(result), why);
  return true;
}

// Six digits at most keep the value at 999999 or below, so the int cannot overflow. The value is
// overwritten even when the text is refused, so the caller must not go on with it then.
bool ParseBootCount(const std::string& text, int& value) {
  if (text.empty() || text.size() > 6) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1;
}

// A request or change number: 1 to 4294967295, in decimal.
bool ParseCutPoint(const std::string& text) {
  // Ten digits at most stay far below the 64-bit limit, so the sum cannot wrap before it is
  // compared with UINT32_MAX.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v >= 1 && v <= UINT32_MAX;
}

// The summary of every boot, after the last one.
void PrintSummary(Display& display, const std::vector<BootResult>& boots) {
  // Counts the boots that asked for a restart and ended with 0, the same condition that lets
  // VornsimBoot go on to another boot.
  size_t restarts = 0;
  for (auto& b : boots) restarts += b.report.restartRequested && b.exitCode == 0;
  display.Print("");
  display.Print("Summary: " + std::to_string(boots.size()) + " boot" + (boots.size() == 1 ? "" : "s") + ", " +
                std::to_string(restarts) + " restart" + (restarts == 1 ? "" : "s") + " requested");
  for (size_t i = 0; i < boots.size(); ++i) {
    display.Print("boot " + std::to_string(i + 1) + ": " + boots[i].summary.end);
    for (auto& line : bootreport::FormatSummary(boots[i].summary)) display.Print(line);
  }
}

}  // namespace

namespace {

std::string Lowered(std::string t) {
  for (char& c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return t;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why the boot did not apply `file` (a path inside the update folder).
std::string NotAppliedReason(const bootreport::BootSummary& s, const std::string& file, bool folderLeft) {
  const std::string name = Lowered(file);
  if (s.os && Lowered(BaseName(s.os->file)) == name)
    return s.os->written ? "written, but the flash does not hold its records" : "refused: " + s.os->error;
  if (s.bootLoader &&
      (Lowered(BaseName(s.bootLoader->file)) == name || Lowered(BaseName(s.bootLoader->file)) + ".crc" == name))
    return "the boot loader was not written: " + s.bootLoader->error;
  if (name.rfind("app_data\\", 0) == 0 && s.appUpdate)
    return "the application update failed" + (s.appError.empty() ? std::string() : ": " + s.appError);
  return folderLeft ? "not taken by the device; left in the update folder" : "not taken by the device; removed";
}

// The update folder's files copied aside before a boot, for the check of
// the OS image that the boot writes (and removes).
bool KeepFolderCopy(const fs::path& dir, const fs::path& aside) {
  std::error_code ec;
  fs::remove_all(aside, ec);
  std::optional<fs::path> folder;
  for (auto& top : fs::directory_iterator(dir / "fs", ec))
    if (Lowered(top.path().filename().string()) == "flashdisk")
      for (auto& e : fs::directory_iterator(top.path(), ec))
        if (Lowered(e.path().filename().string()) == "q7m3r-update") folder = e.path();
  if (!folder) return false;
  fs::create_directories(aside, ec);
  for (auto& e : fs::directory_iterator(*folder, ec))
    if (e.is_regular_file(ec)) fs::copy_file(e.path(), aside / e.path().filename(), ec);
  return true;
}

// The OS image this boot wrote, read back from the flash.
std::optional<imagecheck::FlashVerdict> CheckWrittenImage(const fs::path& dir, const fs::path& aside,
                                                          const bootreport::BootSummary& s) {
  if (!s.os || !s.os->written) return std::nullopt;
  const std::string name = Lowered(BaseName(s.os->file));
  std::error_code ec;
  for (auto& e : fs::directory_iterator(aside, ec)) {
    if (Lowered(e.path().filename().string()) != name) continue;
    imagecheck::ReadImage image;
    std::string error;
    if (!imagecheck::ReadWithDeviceReader(e.path(), image, error) || !image.read)
      return imagecheck::FlashVerdict{false, error.empty() ? image.refusal : error};
    return imagecheck::CheckFlash(dir, image);
  }
  return std::nullopt;
}

void WriteSummaryJson(json::Writer& out, const bootreport::BootSummary& s) {
  auto image = [&](const char* key, const bootreport::ImageSummary* i) {
    out.Key(key);
    if (!i) {
      out.Null();
      return;
    }
    out.BeginObject().Field("file", i->file).Field("written", i->written).Field("error", i->error);
  };
  image("os_image", s.os ? &*s.os : nullptr);
  if (s.os)
    out.Field("version", s.os->version)
        .Field("language", s.os->language)
        .Field("blocks", s.os->blocks)
        .Field("bad_blocks_skipped", s.os->badSkipped)
        .EndObject();
  image("boot_loader", s.bootLoader ? &*s.bootLoader : nullptr);
  if (s.bootLoader) out.EndObject();
  out.Field("boot_loader_update_allowed", !s.bootLoaderRefused);
  out.Key("app_update")
      .BeginObject()
      .Field("ran", s.appUpdate)
      .Field("failed", s.appUpdateFailed)
      .Field("error", s.appError)
      .Key("folders")
      .Strings(s.appFolders)
      .EndObject();
  out.Key("cues").Strings(s.cues).Key("programs").Strings(s.programs);
}

}  // namespace

void WriteBootSessionJson(json::Writer& out, const BootSession& session) {
  out.Key("boots").BeginArray();
  for (const SessionBoot& b : session.boots) {
    out.BeginObject().Field("end", b.summary.end).Field("exit_code", b.exitCode);
    out.Field("restart_requested", b.restartRequested);
    out.Key("power_cut");
    if (b.powerCut)
      out.String(*b.powerCut);
    else
      out.Null();
    WriteSummaryJson(out, b.summary);
    out.Key("os_image_in_flash");
    if (b.flash)
      out.BeginObject().Field("holds_image", b.flash->holdsImage).Field("detail", b.flash->detail).EndObject();
    else
      out.Null();
    out.EndObject();
  }
  out.EndArray();
  out.Field("update_folder_before", session.folderBefore).Key("files_before").Strings(session.filesBefore);
  out.Field("update_folder_after", session.folderAfter).Key("left_in_folder").Strings(session.filesAfter);
  out.Key("not_applied").BeginArray();
  for (auto& [file, why] : session.notApplied) out.BeginObject().Field("file", file).Field("reason", why).EndObject();
  out.EndArray();
  out.Key("would_not_start");
  if (session.notStarting)
    out.String(*session.notStarting);
  else
    out.Null();
  out.Field("os_update_mode", session.osUpdateMode).Field("power_cut_not_reached", session.cutNotReached);
}

bool RunBootSession(const fs::path& dir, const BootSessionOptions& options, BootSession& session, std::string& error) {
  fs::path shell = VornsimFolder() / "vornshell";
  if (::access(shell.c_str(), X_OK) != 0) {
    error = shell.string() + ": no vornshell program beside vornsim";
    return false;
  }
  // Each boot leaves its times in this file (see device_root.cpp).
  char timesPattern[] = "/tmp/vornsim-boot-XXXXXX";
  if (!::mkdtemp(timesPattern)) {
    error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
    return false;
  }
  const fs::path scratch = timesPattern;
  const snapshot::RemoveOnExit removeScratch{scratch};
  const fs::path times = scratch / "times", aside = scratch / "update-folder";
  std::ofstream(times).close();
  ::setenv("VORN_BOOT_TIMES", times.c_str(), 1);

  Display display(::isatty(STDOUT_FILENO) == 1, options.quiet, options.silent);
  std::vector<BootResult> boots;
  session.filesBefore = UpdateFolderFiles(dir, session.folderBefore);
  std::vector<std::string> applied;  // lower-cased paths inside the folder
  std::vector<std::pair<std::string, std::string>> reasons;
  for (int boot = 1; boot <= options.maxBoots; ++boot) {
    BootChainReport chain;
    if (!CheckBootChain(dir.string(), chain, error)) return false;
    if (chain.notStarting) {
      display.Print(
          "=== the device would not start: " + *chain.notStarting +
          (options.assumeRecovery ? "; booting VornShell as a device with a recovery path would ===" : " ==="));
      if (!options.assumeRecovery) {
        session.notStarting = chain.notStarting;
        break;
      }
    }
    display.Line("=== boot " + std::to_string(boot) + " ===");
    BootResult result;
    bool folderBefore = false, folderAfter = false;
    const std::vector<std::string> filesBefore = UpdateFolderFiles(dir, folderBefore);
    const bool kept = folderBefore && KeepFolderCopy(dir, aside);
    if (!RunOnce(shell, dir, options.virtualClock, boot == 1 ? options.cutArgs : std::vector<std::string>{},
                 options.timeoutSeconds, display, result, error))
      return false;
    const std::vector<std::string> filesAfter = UpdateFolderFiles(dir, folderAfter);
    if (folderBefore && !folderAfter) result.summary.dropped = bootreport::NotApplied(result.summary, filesBefore);
    TakeBootTime(times, result);
    SessionBoot record;
    record.exitCode = result.exitCode;
    record.restartRequested = result.report.restartRequested;
    record.powerCut = result.report.powerCut;
    record.summary = result.summary;
    record.timed = result.timed;
    record.timedOut = result.timedOut;
    record.clockUs = result.clockUs;
    record.flashUs = result.flashUs;
    if (kept) record.flash = CheckWrittenImage(dir, aside, result.summary);
    if (boot == 1 && !options.cutArgs.empty() && !result.report.powerCut) session.cutNotReached = true;
    // What this boot applied, and why it did not apply the rest it saw.
    // Files still waiting after a power cut are for the next boot, not refused.
    if (folderBefore && !result.report.powerCut) {
      std::vector<std::string> notNow = bootreport::NotApplied(result.summary, filesBefore);
      for (const std::string& f : filesBefore) {
        const bool missed = std::find(notNow.begin(), notNow.end(), f) != notNow.end();
        const bool wrongFlash = record.flash && !record.flash->holdsImage && result.summary.os &&
                                Lowered(BaseName(result.summary.os->file)) == Lowered(f);
        if (!missed && !wrongFlash) {
          applied.push_back(Lowered(f));
          continue;
        }
        std::string why = wrongFlash ? "written, but the flash does not hold its records: " + record.flash->detail
                          : result.timedOut ? "not applied: " + result.error
                                            : NotAppliedReason(result.summary, f, folderAfter);
        reasons.emplace_back(f, why);
      }
    }
    session.boots.push_back(record);
    boots.push_back(result);
    if (result.timed)
      display.Line("estimated time on the device: " + Seconds(result.clockUs) + ", of which the flash alone needs " +
                   Seconds(result.flashUs));
    display.Line("=== boot " + std::to_string(boot) + ": " + result.summary.end + " ===");
    if (!(result.exitCode == 0 && result.report.restartRequested)) break;
    if (boot == options.maxBoots)
      display.Line("=== stopped after " + std::to_string(options.maxBoots) +
                   " boots; the device asked for another restart ===");
  }
  session.filesAfter = UpdateFolderFiles(dir, session.folderAfter);
  // A file counts as applied when any boot applied it; otherwise the last
  // boot that saw it says why not.
  for (const std::string& f : session.filesBefore) {
    if (std::find(applied.begin(), applied.end(), Lowered(f)) != applied.end()) continue;
    std::string why;
    for (auto& [file, reason] : reasons)
      if (file == f) why = reason;
    if (why.empty()) continue;
    session.notApplied.emplace_back(f, why);
  }
  PrintSummary(display, boots);
  for (auto& [file, why] : session.notApplied) display.Print("NOT applied: " + file + ": " + why);
  if (session.cutNotReached)
    display.Print("warning: the first boot ended before the power cut point it was given was reached; nothing "
                  "was cut");
  // Left set, the mode tells that the power went in the middle of an update.
  BootChainReport chain;
  if (CheckBootChain(dir.string(), chain, error) && chain.state.osUpdateMode) {
    session.osUpdateMode = chain.state.osUpdateMode;
    char mode[16];
    std::snprintf(mode, sizeof mode, "0x%x", static_cast<unsigned>(chain.state.osUpdateMode));
    display.Print(std::string("power controller: OS update mode set (") + mode + ")");
  }
  error.clear();
  if (session.notStarting) {
    display.Print("the device would not start: " + *session.notStarting);
    session.exitCode = kWouldNotStartExitCode;
  } else if (session.boots.empty()) {
    session.exitCode = cli::kFailure;
  } else if (session.boots.back().timedOut) {
    session.exitCode = kTimedOutExitCode;
  } else if (session.boots.back().exitCode != 0) {
    session.exitCode = session.boots.back().exitCode;
  } else {
    session.exitCode = session.notApplied.empty() ? 0 : kNotAppliedExitCode;
  }
  return true;
}

int VornsimBoot(int argc, char** argv) {
  const char* const kProgram = "vornsim boot";
  std::string dirText;
  BootSessionOptions options;
  bool asJson = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (cli::IsHelpOption(arg)) {
      std::fputs(kBootUsage, stdout);
      return cli::kOk;
    } else if (arg == "--max-boots") {
      if (++i >= argc || !ParseBootCount(argv[i], options.maxBoots))
        return cli::UsageError(kProgram, "--max-boots needs a number of at least 1");
    } else if (arg == "--virtual-clock") {
      options.virtualClock = true;
    } else if (arg == "--quiet" || arg == "-q") {
      options.quiet = true;
    } else if (arg == "--json") {
      asJson = true;
    } else if (arg == "--timeout") {
      int seconds = 0;
      if (++i >= argc || !ParseBootCount(argv[i], seconds) || seconds > 86400)
        return cli::UsageError(kProgram, "--timeout needs a number of seconds from 1 to 86400");
      options.timeoutSeconds = seconds;
    } else if (arg == "--assume-recovery") {
      options.assumeRecovery = true;
    } else if (arg == "--power-cut-after" || arg == "--fs-power-cut-after") {
      if (++i >= argc || !ParseCutPoint(argv[i]))
        return cli::UsageError(kProgram, arg + " needs a number from 1 to 4294967295");
      for (auto& a : options.cutArgs)
        if (a == "--power-cut-after" || a == "--fs-power-cut-after")
          return cli::UsageError(kProgram, "one power cut only");
      options.cutArgs.insert(options.cutArgs.end(), {arg, argv[i]});
    } else if (arg == "--torn") {
      options.cutArgs.push_back(arg);
    } else if (!arg.empty() && arg[0] == '-') {
      return cli::UsageError(kProgram, "unknown option '" + arg + "'");
    } else if (dirText.empty()) {
      dirText = arg;
    } else {
      return cli::UsageError(kProgram, "one folder only");
    }
  }
  if (dirText.empty()) return cli::UsageError(kProgram, "no folder given");
  options.silent = asJson;
  fs::path dir = dirText;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    std::fprintf(stderr, "vornsim boot: %s: no such device folder\n", dirText.c_str());
    return 2;
  }
  device::DeviceConfig config;
  std::string error;
  if (!device::LoadDeviceConfig(dir / "device.conf", config, error)) {
    std::fprintf(stderr, "vornsim boot: %s\n", error.c_str());
    return 2;
  }
  snapshot::DeviceLock folderLock;
  if (int exitCode = 0; !LockDeviceFolder(folderLock, dir, "boot", exitCode)) return exitCode;
  BootSession session;
  if (!RunBootSession(dir, options, session, error)) {
    std::fprintf(stderr, "vornsim boot: %s\n", error.c_str());
    return error.find("nand.img") != std::string::npos || error.find("device.conf") != std::string::npos
               ? 2
               : cli::kFailure;
  }
  if (session.cutNotReached)
    std::fprintf(stderr, "vornsim boot: warning: the first boot ended before power cut point %s was reached\n",
                 options.cutArgs.size() > 1 ? options.cutArgs[1].c_str() : "?");
  if (asJson) {
    json::Writer out;
    out.BeginObject().Field("device", dirText);
    WriteBootSessionJson(out, session);
    out.Field("exit_code", session.exitCode).EndObject().Print();
  }
  return session.exitCode;
}

// The files of the device's update folder (\flashdisk\Q7M3R-Update, names
// matched ignoring case as on the device), as paths inside it; `exists` tells
// whether there is such a folder.
std::vector<std::string> UpdateFolderFiles(const std::filesystem::path& dir, bool& exists,
                                           std::map<std::string, uint64_t>* sizes) {
  namespace fs = std::filesystem;
  auto find = [](const fs::path& folder, const std::string& name) -> std::optional<fs::path> {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec)) {
      std::string n = e.path().filename().string();
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return e.path();
    }
    return std::nullopt;
  };
  std::vector<std::string> files;
  exists = false;
  auto flashdisk = find(dir / "fs", "flashdisk");
  auto folder = flashdisk ? find(*flashdisk, "Q7M3R-Update") : std::nullopt;
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return files;
  exists = true;
  for (auto& e : fs::recursive_directory_iterator(*folder, ec)) {
    if (e.is_directory(ec)) continue;  // a FIFO or a link where a file belongs is listed too
    std::string rel = fs::relative(e.path(), *folder, ec).generic_string();
    std::replace(rel.begin(), rel.end(), '/', '\\');
    if (sizes && e.is_regular_file(ec)) (*sizes)[rel] = e.file_size(ec);
    files.push_back(rel);
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool LockDeviceFolder(snapshot::DeviceLock& lock, const std::filesystem::path& dir, const char* command,
                      int& exitCode) {
  bool inUse = false;
  std::string error;
  if (lock.Acquire(dir, inUse, error)) return true;
  std::fprintf(stderr, "vornsim %s: %s\n", command, error.c_str());
  exitCode = inUse ? snapshot::kDeviceInUseExitCode : cli::kFailure;
  return false;
}

// Follows the link Linux keeps to the running program, so vornshell is found beside it whatever
// the current folder is. On failure the path is empty.
std::filesystem::path VornsimFolder() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so one byte is held back for the zero set below.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return fs::path(buf).parent_path();
}
