// vornsim check DIR: what the next boot does with the update folder, found
// by booting a snapshot of the device with the real vornshell, so that the
// device's own code decides. Per file of the folder: written or refused,
// with the device's own reason; the boot chain afterwards; what stays in the
// folder; for an OS image whether the flash then holds its records at their
// addresses. DIR itself is only read (and locked while the check runs).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "device_config.h"
#include "device_snapshot.h"
#include "json_writer.h"
#include "program_cli.h"
#include "vornsim_boot.h"
#include "vornsim_commands.h"

namespace {

namespace fs = std::filesystem;

// Boots a throwaway snapshot of a device folder and turns what those boots did into a verdict.
// VornsimCheck parses its arguments, loads device.conf, locks the folder and copies it to a
// temporary place, where RunBootSession does the booting. What comes back is sorted into two
// lists: failures decide the exit code, notes merely inform. The JSON and the text report are two
// views of the same session and lists, so a new finding belongs in those lists before either
// report is printed.
const char kCheckUsage[] = "Usage: vornsim check DIR [--json] [--timeout SECONDS]\n"
                           "\n"
                           "Says what the next boot of the device in DIR does with its update folder\n"
                           "(fs/flashdisk/Q7M3R-Update) by booting a snapshot of the device with the real\n"
                           "vornshell, on the virtual clock, again after every restart request (at most 5\n"
                           "boots): for each file of the folder whether it is applied or not, and why not\n"
                           "in the device's own words (its trace line); whether the device would start\n"
                           "afterwards; what stays in the folder for the boot after; and for an OS image\n"
                           "the boot writes, whether the flash then holds the image's records at their\n"
                           "addresses (read back with the device's BIN reader, as the boot loader loads\n"
                           "the image). Notes add what the settings say (a mount delay past the update\n"
                           "probe, the chip's size). DIR is not changed; it is locked (DIR/vornsim.lock)\n"
                           "while the check runs.\n"
                           "\n"
                           "  --json             one JSON document on standard output (see docs/reference.md)\n"
                           "  --timeout SECONDS  a boot of the snapshot that takes longer is killed and\n"
                           "                     counts as failed (default 60)\n"
                           "\n"
                           "Exit codes: 0 when the next boot applies everything in the folder and the\n"
                           "flash holds what it wrote (or there is no folder), 1 when it would not (each\n"
                           "such finding is marked FAIL), 2 for a usage error or a device that cannot be\n"
                           "loaded, 7 when another vornsim command is using DIR.\n";

}  // namespace

int VornsimCheck(int argc, char** argv) {
  const char* const kProgram = "vornsim check";
  std::string dirText;
  bool asJson = false;
  int timeoutSeconds = 60;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (cli::IsHelpOption(arg)) {
      std::fputs(kCheckUsage, stdout);
      return cli::kOk;
    }
    if (arg == "--json") {
      asJson = true;
      continue;
    }
    if (arg == "--timeout") {
      // A missing value becomes the empty string, which the test below refuses. That test also
      // needs strtol to have stopped at the end of the text: "60s" leaves end at "s" and is
      // refused, and an overflowing number is clamped to the largest long and fails the upper
      // limit.
      const char* value = ++i < argc ? argv[i] : "";
      char* end = nullptr;
      const long seconds = std::strtol(value, &end, 10);
      if (!*value || *end || seconds < 1 || seconds > 86400)
        return cli::UsageError(kProgram, "--timeout needs a number of seconds from 1 to 86400");
      timeoutSeconds = static_cast<int>(seconds);
      continue;
    }
    if (!arg.empty() && arg[0] == '-') return cli::UsageError(kProgram, "unknown option '" + arg + "'");
    if (!dirText.empty()) return cli::UsageError(kProgram, "one device folder only");
    dirText = arg;
  }
  if (dirText.empty()) return cli::UsageError(kProgram, "no device folder given");
  const fs::path dir = dirText;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    std::fprintf(stderr, "vornsim check: %s: no such device folder\n", dirText.c_str());
    return cli::kUsage;
  }
  device::DeviceConfig config;
  std::string error;
  if (!device::LoadDeviceConfig(dir / "device.conf", config, error)) {
    std::fprintf(stderr, "vornsim check: %s\n", error.c_str());
    return cli::kUsage;
  }
  snapshot::DeviceLock folderLock;
  // LockDeviceFolder has already printed its reason when it fails, so its exit code is just passed
  // on. The lock object lives until the function returns and so covers the copying and the boots.
  if (int exitCode = 0; !LockDeviceFolder(folderLock, dir, "check", exitCode)) return exitCode;

  // Findings from the settings, which the boot shows only as their effect.
  std::vector<std::string> notes;
  // find leaves the map as it is, where operator[] would add an entry; a device without this
  // setting, or with a delay of 0, gets no note.
  auto delay = config.mountDelayMs.find("flashdisk");
  if (delay != config.mountDelayMs.end() && delay->second > 0)
    notes.push_back("the flash disk mounts after " + std::to_string(delay->second) +
                    " ms; the OS update probe looks for 2900 ms");
  notes.push_back("chip of " + std::to_string(config.nandBlocks) + " blocks, " +
                  std::to_string(config.nandBadBlocks.size()) + " bad, " +
                  std::to_string(config.nandReservedBlocks.size()) + " reserved");
  if (config.nandPowerCutAfter || config.fsPowerCutAfterWrites || config.fsPowerCutAfterChanges)
    notes.push_back("device.conf cuts the power itself; the check's boots are cut there too");

  // The snapshot, in a folder of its own that is removed at the end.
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the six X in place, so the path has to be a writable string, and from then on
  // it names the folder that was made. An empty TMPDIR counts as unset.
  std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "vornsim-check.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "vornsim check: cannot make a temporary folder\n");
    return cli::kFailure;
  }
  const fs::path work = pattern, snap = work / "device";
  // Declared before the snapshot is made, so that the early returns below clean up a partly made
  // copy too.
  const snapshot::RemoveOnExit removeWork{work};
  if (!snapshot::MakeSnapshot(dir, snap, error)) {
    std::fprintf(stderr, "vornsim check: %s\n", error.c_str());
    return cli::kFailure;
  }
  // Sizes are taken before the boots, which may delete the files from the snapshot. An entry that
  // is listed later but has no size here is shown as null or "(not a file)".
  std::map<std::string, uint64_t> sizes;
  bool hasFolder = false;
  UpdateFolderFiles(snap, hasFolder, &sizes);
  BootSessionOptions options;
  options.virtualClock = true;
  options.silent = true;
  options.timeoutSeconds = timeoutSeconds;
  BootSession session;
  if (!RunBootSession(snap, options, session, error)) {
    std::fprintf(stderr, "vornsim check: %s\n", error.c_str());
    return cli::kFailure;
  }

  // The verdict: every file applied, the flash holding what was written, the
  // boots ending normally and the device starting.
  std::vector<std::string> failures;
  for (auto& [file, why] : session.notApplied) failures.push_back(file + ": " + why);
  // A bad flash result counts here only when no file was refused; otherwise the refusals above
  // already stand for the failure and it would be counted twice. The text report still shows the
  // flash line of each boot that has one.
  for (auto& b : session.boots)
    if (b.flash && !b.flash->holdsImage && session.notApplied.empty())
      failures.push_back("the OS image written: " + b.flash->detail);
  if (session.notStarting) failures.push_back("the device would not start: " + *session.notStarting);
  // Null when the session holds no boot, hence the test of last in the three checks below. These
  // exclude one another: a nonzero exit code, a normal exit that still wants a restart, and a
  // normal end without a program, which is worth just a note.
  const SessionBoot* last = session.boots.empty() ? nullptr : &session.boots.back();
  if (last && last->exitCode != 0)
    failures.push_back(
        "the last boot: " + last->summary.end +
        (last->summary.error.empty() || last->summary.error == last->summary.end ? "" : ": " + last->summary.error));
  if (last && last->exitCode == 0 && last->restartRequested)
    failures.push_back("the device still asks for a restart after " + std::to_string(session.boots.size()) + " boots");
  if (last && last->exitCode == 0 && !last->restartRequested && last->summary.programs.empty())
    notes.push_back("no program is started after the boots (the product application is \\NAND\\APPS\\MelTask.exe)");
  BootChainReport chain;
  std::string chainError;
  // Reads the snapshot as the boots left it, so this must come after RunBootSession and before the
  // temporary folder goes. The result is added to the failures only when the session found no
  // start problem itself, which keeps one break from being listed twice.
  const bool chainRead = CheckBootChain(snap.string(), chain, chainError);
  if (chainRead && chain.notStarting && !session.notStarting)
    failures.push_back("after the boots the device would not start: " + *chain.notStarting);
  const int code = failures.empty() ? cli::kOk : cli::kFailure;

  if (asJson) {
    json::Writer out;
    out.BeginObject().Field("device", dirText).Field("update_folder", session.folderBefore);
    out.Key("files").BeginArray();
    // A file counts as applied when no reason is found for it, so an entry of notApplied has to
    // carry a text that is not empty. Files of filesBefore keep their order here and in the text
    // report.
    for (const std::string& f : session.filesBefore) {
      std::string why;
      for (auto& [file, reason] : session.notApplied)
        if (file == f) why = reason;
      out.BeginObject().Field("file", f);
      out.Key("size");
      if (sizes.count(f))
        out.Number(sizes[f]);
      else
        out.Null();
      out.Field("applied", why.empty()).Field("reason", why).EndObject();
    }
    out.EndArray();
    WriteBootSessionJson(out, session);
    // A chain that could not be read is reported as not starting, with the read error as its
    // reason.
    out.Key("boot_chain").BeginObject().Field("starts", chainRead && !chain.notStarting);
    out.Field("reason", chainRead ? chain.notStarting.value_or("") : chainError).EndObject();
    out.Key("failures").Strings(failures).Key("notes").Strings(notes);
    out.Field("verdict", code == 0 ? "applies" : "fails").Field("exit_code", code).EndObject().Print();
    return code;
  }

  std::printf("%s: update folder \\flashdisk\\Q7M3R-Update (checked by booting a snapshot)\n", dirText.c_str());
  for (auto& n : notes) std::printf("  note    %s\n", n.c_str());
  if (!session.folderBefore) {
    std::printf("  ok      there is no update folder: the next boot updates nothing and starts the product "
                "application\n");
    return code;
  }
  for (const std::string& f : session.filesBefore) {
    std::string why;
    for (auto& [file, reason] : session.notApplied)
      if (file == f) why = reason;
    const std::string size = sizes.count(f) ? " (" + std::to_string(sizes[f]) + " bytes)" : " (not a file)";
    if (why.empty())
      std::printf("  ok      %s%s: applied\n", f.c_str(), size.c_str());
    else
      std::printf("  FAIL    %s%s: NOT applied: %s\n", f.c_str(), size.c_str(), why.c_str());
  }
  for (size_t i = 0; i < session.boots.size(); ++i) {
    const SessionBoot& b = session.boots[i];
    std::printf("  boot %zu  %s\n", i + 1, b.summary.end.c_str());
    if (b.flash) std::printf("  %s %s\n", b.flash->holdsImage ? "ok     " : "FAIL   ", b.flash->detail.c_str());
  }
  if (session.folderAfter) {
    std::printf("  note    left in the update folder for the boot after:%s\n",
                session.filesAfter.empty() ? " no files" : "");
    for (auto& f : session.filesAfter) std::printf("            %s\n", f.c_str());
  } else {
    std::printf("  ok      the update folder is removed\n");
  }
  // The joined text is a temporary, which lives until the printf statement ends, so its c_str()
  // may be used here. Without a readable chain the line is left out.
  if (chainRead)
    std::printf("  %s the device %s\n", chain.notStarting ? "FAIL   " : "ok     ",
                chain.notStarting ? ("would not start: " + *chain.notStarting).c_str() : "starts after the boots");
  // The findings go to standard error and the closing line to standard output, so a reader of the
  // report alone still sees how many there were.
  if (code != 0) {
    for (auto& f : failures) std::fprintf(stderr, "vornsim check: %s\n", f.c_str());
    std::printf("the next boot would fail or lose something (%zu finding%s)\n", failures.size(),
                failures.size() == 1 ? "" : "s");
    return code;
  }
  std::printf("the next boot applies the update\n");
  return code;
}
