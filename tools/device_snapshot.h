// Snapshots of a device folder: a copy that vornshell cannot tell from a
// full copy, made cheaply, and nothing done in it reaches the original.
// The chip image is cloned (FICLONE) where the file system shares blocks
// copy-on-write, else copied inside the kernel (copy_file_range); the file
// tree is copied file by file (no hard links: vornshell writes, truncates and
// changes the attributes of files in place). journal.log and trace.log are
// not taken: vornshell only appends to them, and the copy's own say what
// happened in it. A snapshot that has been booted is set back to its base by
// rewriting only the chip blocks the boots changed (the device lists them in
// the file VORN_NAND_CHANGES names) and copying the file tree again.
// The lock: one vornsim command at a time boots, sweeps or checks a device
// folder; it holds an flock on the folder's vornsim.lock for its whole run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

namespace snapshot {

// How the chip image of the last snapshot was made, for the benchmark and --help.
enum class ImageCopy { None, Clone, KernelCopy };
const char* ImageCopyName(ImageCopy how);

// Makes `to` (removed first) a snapshot of the device in `from`: device.conf,
// device.state, nand.img and fs/. False with the reason when a part cannot
// be copied.
bool MakeSnapshot(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error,
                  ImageCopy* how = nullptr);

// Copies one file: cloned where the file system can, else in the kernel.
bool CopyImageFile(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error,
                   ImageCopy* how = nullptr);

// The file the device appends its changed chip blocks to, one line a run.
// Set the environment variable for the runs, then read the blocks.
class ChangedBlocks {
 public:
  // The environment variable that vornshell reads.
  static constexpr const char* kVariable = "VORN_NAND_CHANGES";
  explicit ChangedBlocks(std::filesystem::path file) : file_(std::move(file)) {}
  const std::filesystem::path& File() const { return file_; }
  // Every block named in the file since the last Clear (a line that is not
  // a list of block numbers is skipped); false when the file is unreadable.
  bool Read(std::set<uint32_t>& blocks) const;
  void Clear() const;

 private:
  std::filesystem::path file_;
};

// Sets the snapshot `copy` of `base` back to `base`: the chip blocks listed
// (and device.state, device.conf, fs/) rewritten from the base, journal.log
// and trace.log emptied. Blocks past the end of the image are refused.
bool ResetSnapshot(const std::filesystem::path& base, const std::filesystem::path& copy,
                   const std::set<uint32_t>& changedBlocks, std::string& error);

// Exit code of vornsim boot, check and sweep for a device folder that another
// vornsim command is using.
constexpr int kDeviceInUseExitCode = 7;

// flock(LOCK_EX | LOCK_NB) on DIR/vornsim.lock, held until destruction.
class DeviceLock {
 public:
  DeviceLock() = default;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  ~DeviceLock();
  // False with the reason when the folder is in use or the lock file cannot
  // be made; `inUse` tells which.
  bool Acquire(const std::filesystem::path& dir, bool& inUse, std::string& error);

 private:
  int fd_ = -1;
};

// Removes a scratch folder and everything in it when it goes out of scope.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit();

 private:
  std::filesystem::path path_;
};

// The lock file's name inside a device folder.
constexpr const char* kLockFileName = "vornsim.lock";

}  // namespace snapshot
