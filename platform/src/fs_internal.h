// Shared by the file-system half of the platform layer (device_paths.cpp,
// files.cpp, find_files.cpp, copy_file.cpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform_internal.h"

namespace host::detail {

// ------------------------------------------------------------------ names
// Case folding as the device's file system compares names: ordinal on the
// upper-case forms (ASCII and Latin-1 letters).
char16_t FoldChar(char16_t c);
std::u16string Fold(std::u16string_view s);
// <0, 0, >0 comparing folded names; ties broken by the raw code units so
// that the order is total.
int CompareNames(std::u16string_view a, std::u16string_view b);
bool NamesEqual(std::u16string_view a, std::u16string_view b);
// `*` any run, `?` one character, ignoring case; "*.*" matches every name.
bool WildcardMatch(std::u16string_view pattern, std::u16string_view name);
bool HasWildcard(std::u16string_view name);
// A name that may be given to a new entry: not empty, no separator, no
// wildcard, none of < > : " |, no control character, not "." or "..".
bool IsValidNewName(std::u16string_view name);

// Host names are bytes. UTF-8 converts both ways; a byte that is not part of
// valid UTF-8 travels as U+DC80..U+DCFF so that every host name round-trips.
std::string ToHostName(std::u16string_view name);
std::u16string FromHostName(std::string_view name);

inline std::u16string_view WideView(const WCHAR* s) {
  return s ? std::u16string_view(s, std::char_traits<char16_t>::length(s)) : std::u16string_view();
}

// ------------------------------------------------------------------ paths
// A host folder held open (O_PATH), closed by its owner.
class OpenFolder {
 public:
  OpenFolder() = default;
  explicit OpenFolder(int fd) : fd_(fd) {}
  // With the folder's status taken when it was opened.
  OpenFolder(int fd, const struct stat& st) : fd_(fd), st_(st), known_(true) {}
  OpenFolder(OpenFolder&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), st_(other.st_), known_(std::exchange(other.known_, false)) {}
  OpenFolder& operator=(OpenFolder&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
      st_ = other.st_;
      known_ = std::exchange(other.known_, false);
    }
    return *this;
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  ~OpenFolder() { Close(); }
  int fd() const { return fd_; }
  // The status given when it was opened, or null.
  const struct stat* status() const { return known_ ? &st_ : nullptr; }

 private:
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  struct stat st_ {};
  bool known_ = false;
};

// A host file descriptor, closed by its owner.
class HostFd {
 public:
  HostFd() = default;
  explicit HostFd(int fd) : fd_(fd) {}
  HostFd(HostFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HostFd& operator=(HostFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  HostFd(const HostFd&) = delete;
  HostFd& operator=(const HostFd&) = delete;
  ~HostFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct ResolvedPath {
  std::filesystem::path host;  // the whole path on the host
  std::string parent;          // host folder that holds the last component
  std::u16string leaf;         // last component: actual name if it exists, else as given
  std::u16string given;        // last component as given
  std::u16string folded;       // folded device path without leading backslash ("NAND\APPS")
  bool isRoot = false;         // the path names the root itself
  bool parentExists = false;   // every component but the last is an existing, visible folder
  bool blocked = false;        // a component before the last is a file or an unmounted top folder
  bool exists = false;         // the last component exists and is visible
  bool unmountedLeaf = false;  // the last component is a top folder whose mount delay runs
  bool isDirectory = false;    // valid when `exists`
  struct stat st {};           // of the entry (links followed), valid when `exists`
  // `parent` as the resolution opened it (or found it open, see
  // BeginTreeWalk), when it did, and the last component's host name in it:
  // the call acts on the entry through them, so that the kernel does not walk
  // the folders again.
  std::shared_ptr<const OpenFolder> parentFolder;
  std::string hostLeaf;
  int parentFd() const { return parentFolder ? parentFolder->fd() : -1; }
  // The existing regular file itself, when the resolution was asked to open
  // it (see ResolvePath): its open was its lookup, and `st` is its status.
  // OpenFileObject takes it over.
  mutable HostFd openedLeaf;
};

// While a search is open (a tree being walked), the folders that paths
// resolve through stay open and later paths into them resolve through the
// open folder, as a walk that holds each folder open would: every call on a
// file of the walk then looks up one name. A folder moved or removed through
// the platform, a new root, and the end of the last search, let them go.
// Changes made to the folders themselves from outside the platform during a
// walk are not followed (the entries in them are: every name is looked up
// afresh, but for the DeleteFileW right after a SetFileAttributesW that
// left the same file as it was, see files.cpp).
void BeginTreeWalk();
void EndTreeWalk();
void ForgetOpenFolders();

// Resolves a device path. Fails (false, `error`) only for a path that cannot
// be looked at at all: no root, longer than MAX_PATH - 1, leaving the root.
// A missing parent shows as `parentExists == false`.
// With `openFlags` (not -1), an existing last component is looked up by
// opening it with those flags (and O_NOFOLLOW) where the folders on the way
// are open: a file that is there is then found and opened in one call.
bool ResolvePath(std::u16string_view devicePath, ResolvedPath& out, DWORD& error, int openFlags = -1);
// The host open flags of a file opened with `access`.
int OpenFlagsFor(DWORD access);

// Finds `name` ignoring case in the host folder open as `dirFd` (O_PATH is
// enough): the first matching host name in ordinal order. For a name not
// found by its exact spelling; the folder's names are kept between calls
// while the kernel reports every change to them (folder_names.cpp).
// `folderStatus`, when not null, is the folder's own status, known already.
bool FindNameIgnoringCase(int dirFd, const struct stat* folderStatus, std::u16string_view name, std::string& actual);
// Whether `name`, in any case, is in the folder whose status is `folder`,
// from its kept names: 1 yes, 0 no, -1 its names are not kept.
int KeptNameExists(const struct stat& folder, std::u16string_view name);
// Listings of one folder before its names are kept.
constexpr unsigned kListingsBeforeKeepingNames = 16;
void ResetFolderNames();

// True when the top folder `name` is visible now (no mount delay pending).
bool TopFolderMounted(std::u16string_view name);
// True when `hostEntry` (an existing entry) stays inside the root once its
// links are followed.
bool StaysInsideRoot(const std::filesystem::path& hostEntry);

// Held files, by folded device path.
bool IsHeld(const std::u16string& foldedPath);
bool HeldInside(const std::u16string& foldedFolder);

void ResetPaths();

// ------------------------------------------------------------- open files
// Every namespace operation (open, create, delete, move, attributes, copy
// set-up) runs under this lock so that the share checks and the
// registrations that follow them are atomic. Never held while calling out
// (progress routines, write hook). It counts the times it was taken, so that
// a call can tell whether any other namespace call ran since an earlier one.
class NamespaceMutex {
 public:
  void lock() {
    mutex_.lock();
    ++taken_;
  }
  void unlock() { mutex_.unlock(); }
  // Valid while held: the number of times it was taken, this time included.
  uint64_t taken() const { return taken_; }

 private:
  std::mutex mutex_;
  uint64_t taken_ = 0;
};
NamespaceMutex& NamespaceLock();

class FileObject : public HandleObject {
 public:
  FileObject(int fd, DWORD access, DWORD share, const struct stat& st, std::u16string folded);
  ~FileObject() override;
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  int fd() const { return fd_; }
  // The file's status when it was opened.
  const struct stat& openedStat() const { return openedStat_; }
  const std::u16string& folded() const { return folded_; }
  DWORD access() const { return access_; }
  // Opened without write access and without sharing it: by the share rules
  // nothing writes the file while this handle is open, so its size is the
  // one it was opened with.
  bool sizeIsFixed() const { return !(access_ & GENERIC_WRITE) && !(share_ & FILE_SHARE_WRITE); }
  std::mutex& lock() { return lock_; }

 private:
  int fd_;
  struct stat openedStat_;
  DWORD access_;
  DWORD share_;
  uint64_t registration_;
  std::u16string folded_;
  std::mutex lock_;
};

// Opens a file below the root with the platform's dispositions, enforcing
// read-only, held files and the share modes of the open handles. The caller
// holds NamespaceLock. `existed` tells OPEN_ALWAYS/CREATE_ALWAYS results apart.
std::shared_ptr<FileObject> OpenFileObject(const ResolvedPath& path, DWORD access, DWORD share, DWORD disposition,
                                           DWORD attributes, DWORD& error, bool& existed);

// True when a handle of this process has the file open.
bool FileIsOpen(const struct stat& st);
// True when an open handle or a held file lies below the folder.
bool OpenOrHeldInside(const std::u16string& foldedFolder);

bool IsReadOnly(const struct stat& st);
DWORD AttributesOf(const struct stat& st);
FILETIME ToFileTime(const struct timespec& ts);
DWORD ErrorFromErrno(int err);

// Runs the write hook, if any (no lock held).
void RunWriteHook();
// Runs the change hook, if any (no lock held).
void RunChangeHook(host::FileChange change, const std::u16string& foldedPath);

// Resets of the parts, called by ResetFileSystem.
void ResetOpenFiles();
void ResetCopyCorruption();

}  // namespace host::detail
