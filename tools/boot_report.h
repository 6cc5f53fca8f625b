// What vornsim boot makes of a boot as it runs: the progress of the flash
// writes and a summary of what the boot did, both read from the device
// program's trace lines (the texts the boot sequence prints) and journal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bootreport {

// The block writes of the OS image and the boot loader, followed line by line.
class FlashProgress {
 public:
  enum class Write { None, BootLoader, OsImage };

  // Takes one trace line (without its line end). True when the line is one
  // of the block steps that the progress stands for, which need not be shown.
  bool Feed(std::string_view line);

  Write write() const { return write_; }  // the write under way, or None
  uint32_t done() const { return done_; }
  uint32_t total() const { return total_; }
  // True once after each change of done() or write().
  bool TakeChange();

 private:
  Write write_ = Write::None;
  uint32_t done_ = 0, total_ = 0;
  bool changed_ = false;
};

// "OS image     [##########----------]  11/22 blocks  50 %"
std::string ProgressBar(FlashProgress::Write write, uint32_t done, uint32_t total);

// An image file of the update folder and what the boot did with it.
struct ImageSummary {
  std::string file;  // device path
  bool written = false;
  std::string error;  // the first error line when it was not written
};
struct OsImageSummary : ImageSummary {
  std::string version, language;
  uint32_t blocks = 0;      // written
  uint32_t badSkipped = 0;  // bad blocks skipped
  uint32_t firstBlock = 0;
};

// What one boot did.
struct BootSummary {
  using Image = ImageSummary;
  using OsImage = OsImageSummary;
  std::optional<OsImage> os;            // an OS image was found
  std::optional<Image> bootLoader;      // a boot loader file was taken
  bool bootLoaderRefused = false;       // files there, but the flash driver allows no boot loader update
  std::vector<std::string> appFolders;  // application folders the update replaced
  bool appUpdate = false, appUpdateFailed = false;
  std::string appError;
  std::vector<std::string> cues;      // sounds played
  std::vector<std::string> programs;  // programs started
  std::string end;                    // how the boot ended
  std::string error;                  // why the run failed, when it did
  // Files of the update folder that the boot removed without applying them.
  std::vector<std::string> dropped;
};

// Of the update folder's files before a boot (paths inside the folder, "\"
// between names), those that the boot did not apply: all but the OS image and
// the boot loader with its side file that were written, and APP_DATA's files
// when the application update succeeded.
std::vector<std::string> NotApplied(const BootSummary& summary, const std::vector<std::string>& filesBefore);

// Collects one boot's trace and journal lines.
class BootRecorder {
 public:
  void TraceLine(std::string_view line);
  void JournalLine(std::string_view line);
  // `exitCode` of vornshell; `end` says how the run ended; `error` is the
  // program's own message when it failed before the boot sequence ran.
  BootSummary Finish(const std::string& end, const std::string& error);

 private:
  enum class Phase { None, OsUpdate, BootLoader, OsImage, AppUpdate };
  Phase phase_ = Phase::None;
  bool eBootDisabled_ = false;
  bool pendingBootLoaderPath_ = false, pendingOsPath_ = false, appVerifying_ = false;
  std::string firstUpdateError_;  // before the boot loader and OS image steps
  BootSummary s_;
};

// The summary lines of one boot, indented by two spaces, no line ends.
std::vector<std::string> FormatSummary(const BootSummary& summary);

}  // namespace bootreport
