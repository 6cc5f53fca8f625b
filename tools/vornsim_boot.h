// The boots of vornsim boot as a routine that vornsim check runs too: the
// real vornshell on a device folder, again after every restart request, with
// what each boot did read from its trace and journal, the update folder
// before and after, and for an OS image the boot wrote whether the flash now
// holds its records at their addresses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot_report.h"
#include "image_check.h"

// Exit code of vornsim boot when an update in the folder was not applied.
constexpr int kNotAppliedExitCode = 6;
// Exit code of vornsim boot when a boot ran past --timeout and was killed.
constexpr int kTimedOutExitCode = 8;

struct BootSessionOptions {
  int maxBoots = 5;
  bool virtualClock = false;
  bool quiet = false;   // progress and summary only
  bool silent = false;  // nothing on standard output (check, --json)
  bool assumeRecovery = false;
  int timeoutSeconds = 0;            // a boot running longer is killed (0: no bound)
  std::vector<std::string> cutArgs;  // for the first boot only
};

struct SessionBoot {
  int exitCode = 0;
  bool restartRequested = false;
  std::optional<std::string> powerCut;
  bootreport::BootSummary summary;
  // An OS image this boot wrote, checked against the flash.
  std::optional<imagecheck::FlashVerdict> flash;
  bool timed = false;
  bool timedOut = false;  // killed after the session's timeout
  uint64_t clockUs = 0, flashUs = 0;
};

struct BootSession {
  std::vector<SessionBoot> boots;
  std::optional<std::string> notStarting;  // the chain was broken before a boot
  uint32_t osUpdateMode = 0;               // after the last boot
  bool folderBefore = false, folderAfter = false;
  std::vector<std::string> filesBefore;  // of the update folder, inside it ("APP_DATA\apps\x")
  std::vector<std::string> filesAfter;
  // Files of the folder that no boot applied (removed or left), with why.
  std::vector<std::pair<std::string, std::string>> notApplied;
  // A power cut was asked for and the first boot ended before it.
  bool cutNotReached = false;
  int exitCode = 0;
};

// Runs the boots; false with the reason when vornshell cannot be started or
// the device cannot be read.
bool RunBootSession(const std::filesystem::path& dir, const BootSessionOptions& options, BootSession& session,
                    std::string& error);

namespace json {
class Writer;
}
// The members of a session in --json output (vornsim boot and check).
void WriteBootSessionJson(json::Writer& out, const BootSession& session);

// The update folder's files (paths inside it, "\" between names, sorted);
// `exists` tells whether there is such a folder.
// `sizes`, when given, gets each regular file's size by the same path.
std::vector<std::string> UpdateFolderFiles(const std::filesystem::path& dir, bool& exists,
                                           std::map<std::string, uint64_t>* sizes = nullptr);
