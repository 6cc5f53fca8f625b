#include "boot_report.h"

#include <algorithm>
#include <cstdio>

namespace bootreport {
namespace {

// The OS image writer's block sizes: the first block holds 63 sectors of the image.
constexpr uint64_t kFirstBlockBytes = 0x1F800;
// 0x20000 is 131072 bytes, or 64 sectors of 2048 bytes. The first block's 0x1F800 is 129024 bytes,
// one sector less.
constexpr uint64_t kBlockBytes = 0x20000;
constexpr uint32_t kBootLoaderBlocks = 5;

// substr cuts the count to what is there, so a line shorter than the prefix simply compares
// unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Trailing blanks and carriage returns must go before the callers compare whole lines or look at
// the last character for a result digit. The result is a view into the caller's text and lives no
// longer than it.
std::string_view TrimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The number after `prefix` at the start of `line` (decimal, or hex after 0x).
std::optional<uint64_t> NumberAfter(std::string_view line, std::string_view prefix) {
  // The prefix is searched for in the whole line, which lets Feed pick "ImageLen:" out of the text
  // that follows the line's opening words.
  size_t at = line.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + prefix.size());
  bool hex = StartsWith(rest, "0x");
  if (hex) rest.remove_prefix(2);
  uint64_t v = 0;
  size_t digits = 0;
  for (char c : rest) {
    int d = c >= '0' && c <= '9'          ? c - '0'
            : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
            : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                          : -1;
    // Sixteen digits fit in 64 bits in either base, so `v` cannot overflow. Reading stops at the
    // first other character or after the sixteenth digit.
    if (d < 0 || digits == 16) break;
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    ++digits;
  }
  // Tells "no number" apart from a real 0; a bare "0x" also ends here.
  if (digits == 0) return std::nullopt;
  return v;
}

// A line that reports something going wrong. The TOC lines of a chip without
// a TOC are expected on a fresh device and do not count.
bool IsErrorLine(std::string_view line) {
  if (line.find("TOC_Read") != std::string_view::npos) return false;
  std::string lower(line);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower.find("fail") != std::string::npos || lower.find("error") != std::string::npos ||
         lower.find("not match") != std::string::npos || lower.find("cannot") != std::string::npos ||
         lower.find("does not fit") != std::string::npos || lower.find("holds no") != std::string::npos ||
         lower.find("nothing written") != std::string::npos;
}

// The word after `key` up to the next blank ("Version:150401 Language:ENG").
std::string FieldAfter(std::string_view line, std::string_view key) {
  // With the key "Version:" the example above gives "150401". The last field has no blank after it
  // and runs to the end of the line, and a missing key gives an empty string.
  size_t at = line.find(key);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + key.size());
  return std::string(rest.substr(0, rest.find(' ')));
}

std::string BaseName(std::string_view path) {
  // "\A\B.bin" becomes "B.bin", and a name without a backslash is returned whole.
  size_t slash = path.find_last_of('\\');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// The two start lines are tested before the current state, so a new write restarts the count even
// if the previous one never printed its end line. Start and end lines return false and are still
// shown; the step lines in between return true.
bool FlashProgress::Feed(std::string_view raw) {
  std::string_view line = TrimEnd(raw);
  if (StartsWith(line, "[VornShell] WriteNK ++ ")) {
    // The writer's own count: the first block, then as many as the rest needs.
    uint64_t length = NumberAfter(line, "ImageLen:").value_or(0);
    // The subtraction is unsigned, so an image smaller than the first block, or a missing length,
    // must not reach it.
    uint64_t rest = length > kFirstBlockBytes ? length - kFirstBlockBytes : 0;
    write_ = Write::OsImage;
    done_ = 0;
    // Rounds up to whole blocks. For 0x2A0000 bytes the rest is 2623488, which is 20 blocks and
    // 2048 bytes, so 21 blocks plus the first make 22. The total is at least 1.
    total_ = static_cast<uint32_t>(1 + (rest + kBlockBytes - 1) / kBlockBytes);
    changed_ = true;
    return false;
  }
  if (StartsWith(line, "WriteEBootImage ++")) {
    write_ = Write::BootLoader;
    done_ = 0;
    total_ = kBootLoaderBlocks;
    changed_ = true;
    return false;
  }
  if (write_ == Write::OsImage) {
    if (StartsWith(line, "NandWriteBlock: ")) {
      // Capped, so that more block lines than expected leave the bar full instead of running past
      // its end.
      done_ = std::min(done_ + 1, total_);
      changed_ = true;
      return true;
    }
    if (StartsWith(line, "[VornShell] WriteNK NumBlocks ")) {
      // The printed count leaves out the first block, so 21 becomes a total of 22 and replaces the
      // estimate made from the length. `changed_` is not set here; the new total shows up with the
      // next block.
      if (auto n = NumberAfter(line, "NumBlocks "))
        total_ = static_cast<uint32_t>(std::min<uint64_t>(*n + 1, UINT32_MAX));
      return true;
    }
    if (line == "[VornShell] WriteNK --") {
      // Only the state is reset. `done_` and `total_` keep their last values until another write
      // starts.
      write_ = Write::None;
      changed_ = true;
    }
    return false;
  }
  if (write_ == Write::BootLoader) {
    if (StartsWith(line, "[VornShell] WriteEBootImage: Write ")) {
      done_ = std::min(done_ + 1, total_);
      changed_ = true;
      return true;
    }
    // Erase steps are hidden like the write steps but do not advance the count.
    if (StartsWith(line, "[VornShell] WriteEBootImage: Erase ")) return true;
    if (StartsWith(line, "WriteEBootImage -- ")) {
      write_ = Write::None;
      changed_ = true;
    }
  }
  return false;
}

// Reading the flag clears it, so several changes between two calls lead to one redraw.
bool FlashProgress::TakeChange() {
  bool c = changed_;
  changed_ = false;
  return c;
}

std::string ProgressBar(FlashProgress::Write write, uint32_t done, uint32_t total) {
  constexpr int kWidth = 20;
  // The 64-bit product keeps large block counts from overflowing, and a total of 0 gives 0 %.
  // `done` must not exceed `total`, or the count of '-' below would go negative.
  const unsigned percent = total ? static_cast<unsigned>(uint64_t{done} * 100 / total) : 0;
  // Rounded down: 11 of 22 blocks is 50 % and 10 marks, while 1 of 22 is 4 % and no mark yet.
  const int filled = static_cast<int>(percent * kWidth / 100);
  std::string bar = write == FlashProgress::Write::OsImage ? "OS image     [" : "boot loader  [";
  bar.append(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '-');
  char tail[64];
  std::snprintf(tail, sizeof tail, "] %3u/%u blocks %3u %%", done, total, percent);
  return bar + tail;
}

// `phase_` decides how a line is read. Inside the system update each line is handled by one block
// that ends with a return, so application lines are looked at only outside of it.
void BootRecorder::TraceLine(std::string_view raw) {
  std::string_view line = TrimEnd(raw);
  if (StartsWith(line, "*************** [VornShell]UpdateSystemImage ++")) {
    phase_ = Phase::OsUpdate;
    return;
  }
  if (StartsWith(line, "[VornShell]IsExistImageFile Found OS NK Image!")) {
    // Creating the record is what enables the later `s_.os` checks. Without this line, block and
    // version lines are ignored.
    s_.os = BootSummary::OsImage{};
    return;
  }
  if (phase_ != Phase::None && phase_ != Phase::AppUpdate) {
    // A line without a readable number counts as 0, that is, as disabled.
    if (StartsWith(line, "Is eboot update enabled? ")) eBootDisabled_ = NumberAfter(line, "enabled? ").value_or(0) == 0;
    if (StartsWith(line, "Find EBoot Image Path==")) phase_ = Phase::BootLoader;
    if (StartsWith(line, "Find NK Image Path==")) {
      phase_ = Phase::OsImage;
      pendingOsPath_ = true;
    }
    if (StartsWith(line, "Found EBoot Image!")) {
      s_.bootLoader.emplace();
      pendingBootLoaderPath_ = true;
    }
    if (StartsWith(line, "Update File Path : ")) {
      std::string path(line.substr(19));
      // The pending flag is set only together with `emplace`, so `bootLoader` holds a value
      // whenever this assignment runs.
      if (phase_ == Phase::BootLoader && pendingBootLoaderPath_) s_.bootLoader->file = path;
      if (phase_ == Phase::OsImage && pendingOsPath_ && s_.os) s_.os->file = path;
      // One path line uses up both flags, so later path lines cannot overwrite the file name.
      pendingBootLoaderPath_ = pendingOsPath_ = false;
    }
    if (s_.os && StartsWith(line, "OSUPDATE: CheckImageSignature Company:")) {
      s_.os->version = FieldAfter(line, "Version:");
      s_.os->language = FieldAfter(line, "Language:");
    }
    if (s_.os && StartsWith(line, "NandWriteBlock: ")) {
      // `blocks` is still 0 only at the first block line, which therefore supplies the start
      // block.
      if (s_.os->blocks == 0)
        s_.os->firstBlock = static_cast<uint32_t>(NumberAfter(line, "NandWriteBlock: ").value_or(0));
      ++s_.os->blocks;
    }
    if (s_.os && StartsWith(line, "[VornShell] WriteNK: ") && line.find("is bad block") != std::string_view::npos)
      ++s_.os->badSkipped;
    if (s_.bootLoader && StartsWith(line, "WriteEBootImage -- return ")) s_.bootLoader->written = line.back() == '1';
    // Only the first error of each image is kept, since later ones are often consequences. Errors
    // from before the two image steps are set aside as a fallback.
    if (IsErrorLine(line)) {
      if (phase_ == Phase::BootLoader && s_.bootLoader && s_.bootLoader->error.empty())
        s_.bootLoader->error = std::string(line);
      else if (phase_ == Phase::OsImage && s_.os && s_.os->error.empty())
        s_.os->error = std::string(line);
      else if (phase_ == Phase::OsUpdate && firstUpdateError_.empty())
        firstUpdateError_ = std::string(line);
    }
    // The closing line decides whether the OS image counts as written: its last character must be
    // '1'. A failed image without an error of its own takes the one set aside earlier.
    if (StartsWith(line, "*********************[VornShell]UpdateSystemImage -- ")) {
      if (s_.os) {
        s_.os->written = line.back() == '1';
        if (!s_.os->written && s_.os->error.empty()) s_.os->error = firstUpdateError_;
        if (s_.os->written) s_.os->error.clear();  // a kept file after the write is not a failure of the write
      }
      s_.bootLoaderRefused = eBootDisabled_;
      phase_ = Phase::None;
    }
    return;
  }
  if (StartsWith(line, "VornShell: ") && line.find(" folder is exist") != std::string_view::npos) {
    std::string_view name = line.substr(11);
    // The folder's name ends at the first blank, before " folder is exist". This test stands ahead
    // of the phase check, so folders are collected before the copy starts as well as during it.
    s_.appFolders.emplace_back(name.substr(0, name.find(' ')));
    return;
  }
  if (StartsWith(line, "VornShell: CopyAPPFiles ++")) {
    phase_ = Phase::AppUpdate;
    s_.appUpdate = true;
    return;
  }
  if (phase_ == Phase::AppUpdate) {
    // The first copy may fail without failing the update; the comparisons decide.
    if (StartsWith(line, "CopyAPPFiles: gdwAppFolderFlag")) appVerifying_ = true;
    bool failed = StartsWith(line, "VornShell: CopyAppFiles NAND is not exist") ||
                  StartsWith(line, "CopyAPPFiles: MoveFile \\NAND\\apps_bk -> ") ||
                  (appVerifying_ && StartsWith(line, "CopyAPPFiles: CopyExeFile fail"));
    // Noted even if the update has not failed so far, because the verdict may come later. The end
    // line drops the text again when the update succeeded.
    if (IsErrorLine(line) && s_.appError.empty()) s_.appError = std::string(line);
    if (failed) s_.appUpdateFailed = true;
    if (StartsWith(line, "OSUPDATE: CopyAPPFiles --")) {
      phase_ = Phase::None;
      if (!s_.appUpdateFailed) s_.appError.clear();
    }
  }
}

void BootRecorder::JournalLine(std::string_view line) {
  if (StartsWith(line, "sound ")) s_.cues.emplace_back(line.substr(6));
  if (StartsWith(line, "process ")) s_.programs.emplace_back(line.substr(8));
}

BootSummary BootRecorder::Finish(const std::string& end, const std::string& error) {
  s_.end = end;
  s_.error = error;
  if (s_.appFolders.empty() && s_.appUpdate) s_.appFolders.clear();
  return s_;
}

std::vector<std::string> NotApplied(const BootSummary& s, const std::vector<std::string>& filesBefore) {
  // Names are compared without regard to ASCII case, since the trace and the folder listing may
  // spell them differently.
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return t;
  };
  std::vector<std::string> applied;
  // Just the bare name is kept, while `filesBefore` holds paths inside the folder. "\A\NK.bin"
  // therefore covers "nk.bin" but not "sub\nk.bin".
  if (s.os && s.os->written) applied.push_back(lower(BaseName(s.os->file)));
  if (s.bootLoader && s.bootLoader->written) {
    applied.push_back(lower(BaseName(s.bootLoader->file)));
    applied.push_back(lower(BaseName(s.bootLoader->file)) + ".crc");
  }
  const bool appsApplied = s.appUpdate && !s.appUpdateFailed;
  std::vector<std::string> dropped;
  for (const std::string& file : filesBefore) {
    const std::string name = lower(file);
    if (appsApplied && name.rfind("app_data\\", 0) == 0) continue;
    if (std::find(applied.begin(), applied.end(), name) != applied.end()) continue;
    // Kept in its original spelling and order, as it is meant for display.
    dropped.push_back(file);
  }
  return dropped;
}

std::vector<std::string> FormatSummary(const BootSummary& s) {
  std::vector<std::string> out;
  auto add = [&](std::string text) { out.push_back("  " + std::move(text)); };
  if (s.bootLoader) {
    if (s.bootLoader->written)
      add("boot loader written: " + s.bootLoader->file + " (5 blocks)");
    else
      add("boot loader NOT written: " + s.bootLoader->file +
          (s.bootLoader->error.empty() ? "" : ": " + s.bootLoader->error));
  } else if (s.os && s.bootLoaderRefused) {
    add("boot loader: not asked for (the flash driver allows no boot loader update)");
  }
  if (s.os) {
    const auto& os = *s.os;
    std::string what = os.file.empty() ? "an OS image" : os.file;
    if (os.written) {
      // The language is shown only along with a version, as in ", version 150401 ENG".
      std::string v =
          os.version.empty() ? "" : ", version " + os.version + (os.language.empty() ? "" : " " + os.language);
      add("OS image written: " + what + v + ", " + std::to_string(os.blocks) + " block" + (os.blocks == 1 ? "" : "s") +
          " from block " + std::to_string(os.firstBlock) + ", " + std::to_string(os.badSkipped) + " bad block" +
          (os.badSkipped == 1 ? "" : "s") + " skipped");
    } else {
      add("OS image NOT written: " + what + (os.error.empty() ? "" : ": " + os.error));
    }
  }
  if (s.appUpdate) {
    std::string folders;
    for (auto& f : s.appFolders) folders += (folders.empty() ? "" : ", ") + f;
    if (folders.empty()) folders = "none (APP_DATA holds no application folder)";
    if (s.appUpdateFailed)
      add("application update FAILED (" + folders + ")" + (s.appError.empty() ? "" : ": " + s.appError));
    else
      add("application folders replaced: " + folders);
  }
  // The cue and program lines appear in every summary, with "none" when the list is empty, while
  // the lines on removed files and errors appear only when there is something to report.
  std::string cues;
  for (auto& c : s.cues) cues += (cues.empty() ? "" : ", ") + BaseName(c);
  add("cues: " + (cues.empty() ? std::string("none") : cues));
  std::string programs;
  for (auto& p : s.programs) programs += (programs.empty() ? "" : ", ") + p;
  add("program started: " + (programs.empty() ? std::string("none") : programs));
  if (!s.dropped.empty()) {
    std::string files;
    for (auto& f : s.dropped) files += (files.empty() ? "" : ", ") + f;
    add("removed with the update folder, NOT applied: " + files);
  }
  if (!s.error.empty()) add("error: " + s.error);
  return out;
}

}  // namespace bootreport
