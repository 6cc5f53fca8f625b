// Finding a name in a host folder ignoring case. The exact spelling is one
// lookup by the kernel; a name in another case, or one that is not there
// (every new file), needs the folder's list of names. Listing the folder for
// each new file makes filling a folder quadratic, so the names of a folder
// listed once are kept, and kept right by the kernel's own reports (inotify)
// of every entry made, removed or renamed in it by any process on this
// machine. Folders whose changes the kernel may not see (a network or FUSE
// file system) are listed every time. The reports are only asked for once a
// folder has been listed a few times: a process that looks up a handful of
// names (a boot without an update) then never makes the kernel's queue,
// whose teardown at exit costs more than its whole run.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>

#include "fs_internal.h"

namespace host::detail {
namespace {

struct FolderNames {
  dev_t dev = 0;
  ino_t ino = 0;
  std::unordered_map<std::u16string, std::vector<std::string>> byFolded;  // folded name -> host names

  void Add(std::string hostName) {
    auto& names = byFolded[Fold(FromHostName(hostName))];
    if (std::find(names.begin(), names.end(), hostName) == names.end()) names.push_back(std::move(hostName));
  }
  void Remove(const std::string& hostName) {
    auto it = byFolded.find(Fold(FromHostName(hostName)));
    if (it == byFolded.end()) return;
    auto& names = it->second;
    names.erase(std::remove(names.begin(), names.end(), hostName), names.end());
    if (names.empty()) byFolded.erase(it);
  }
  // The first match in ordinal order, as a listing would choose it.
  bool Find(std::u16string_view name, std::string& actual) const {
    auto it = byFolded.find(Fold(name));
    if (it == byFolded.end()) return false;
    actual = *std::min_element(it->second.begin(), it->second.end());
    return true;
  }
};

// More folders than this and the kept names start over.
constexpr size_t kMaxFolders = 512;
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;

std::mutex g_namesLock;
int g_inotify = -1;
// A forked child shares the queue: it must not read from it. Set in the
// child by the fork itself, so that no call needs to ask for its process id.
std::atomic<bool> g_forkedSinceQueue{false};
std::unordered_map<int, FolderNames> g_byWatch;  // watch -> names of its folder
std::map<std::pair<dev_t, ino_t>, int> g_watchOf;
std::map<std::pair<dev_t, ino_t>, unsigned> g_listings;  // folders not kept yet -> times listed

void ForgetAll() {
  if (g_inotify >= 0) close(g_inotify);  // removes every watch at once (the last copy does)
  g_inotify = -1;
  g_byWatch.clear();
  g_watchOf.clear();
  g_listings.clear();
}

void Forget(int wd) {
  auto it = g_byWatch.find(wd);
  if (it == g_byWatch.end()) return;
  g_watchOf.erase({it->second.dev, it->second.ino});
  g_byWatch.erase(it);
}

// Applies every change reported so far. A change that happened before this
// call (a create that has returned, in any process) is in the queue by now.
void ApplyReportedChanges() {
  if (g_inotify < 0) return;
  // In a child of the process that made the queue the names are the
  // parent's: the child drops them, and leaves the queue to the parent.
  if (g_forkedSinceQueue.load(std::memory_order_relaxed)) {
    ForgetAll();
    g_forkedSinceQueue.store(false, std::memory_order_relaxed);
    return;
  }
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    ssize_t n = read(g_inotify, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      ForgetAll();  // the reports cannot be read: nothing kept can be trusted
      return;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof event;
      at += static_cast<ssize_t>(sizeof event + event.len);
      if (at > n) break;  // the kernel hands out whole events only
      if (event.mask & IN_Q_OVERFLOW) {
        ForgetAll();
        return;
      }
      if (event.mask & (IN_IGNORED | IN_DELETE_SELF)) {
        Forget(event.wd);
        continue;
      }
      auto it = g_byWatch.find(event.wd);
      if (it == g_byWatch.end() || event.len == 0) continue;
      std::string hostName(name, strnlen(name, event.len));
      if (event.mask & (IN_CREATE | IN_MOVED_TO))
        it->second.Add(std::move(hostName));
      else if (event.mask & (IN_DELETE | IN_MOVED_FROM))
        it->second.Remove(hostName);
    }
    // Room left for another event of the longest name: the queue was empty.
    if (sizeof buffer - static_cast<size_t>(n) >= sizeof(inotify_event) + NAME_MAX + 1) return;
  }
}

// File systems on which the kernel sees every change to a folder.
bool ReportsEveryChange(int dirFd) {
  struct statfs sf;
  if (fstatfs(dirFd, &sf) != 0) return false;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0xEF53UL:      // ext2/3/4
    case 0x01021994UL:  // tmpfs
    case 0x58465342UL:  // xfs
    case 0x9123683EUL:  // btrfs
    case 0xF2F52010UL:  // f2fs
      return true;
    default: return false;
  }
}

// Starts the reports for the folder open as `dirFd`; -1 when that cannot be done.
int Watch(int dirFd) {
  if (!ReportsEveryChange(dirFd)) return -1;
  if (g_inotify < 0) {
    static std::once_flag registered;
    std::call_once(registered, [] {
      pthread_atfork(nullptr, nullptr, [] { g_forkedSinceQueue.store(true, std::memory_order_relaxed); });
    });
    g_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    g_forkedSinceQueue.store(false, std::memory_order_relaxed);
  }
  if (g_inotify < 0) return -1;
  // Through the descriptor, so that the folder watched is the one open here
  // whatever happened to its path.
  std::string self = "/proc/self/fd/" + std::to_string(dirFd);
  return inotify_add_watch(g_inotify, self.c_str(), kWatchMask);
}

// The names in the folder open as `dirFd`, read with getdents64.
bool ListNames(int dirFd, FolderNames& names) {
  int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  alignas(8) char buffer[32 * 1024];
  bool ok = true;
  for (;;) {
    ssize_t n = getdents64(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      // d_ino (8), d_off (8), d_reclen (2), d_type (1), then the name.
      constexpr size_t kNameAt = 19;
      unsigned short reclen = 0;
      std::memcpy(&reclen, buffer + at + 16, sizeof reclen);
      if (reclen < kNameAt + 1 || at + reclen > n) break;
      const char* name = buffer + at + kNameAt;
      std::string hostName(name, strnlen(name, reclen - kNameAt));
      at += reclen;
      if (hostName != "." && hostName != "..") names.Add(std::move(hostName));
    }
  }
  close(fd);
  return ok;
}

}  // namespace

bool FindNameIgnoringCase(int dirFd, const struct stat* folderStatus, std::u16string_view name, std::string& actual) {
  struct stat folder;
  if (folderStatus)
    folder = *folderStatus;
  else if (fstat(dirFd, &folder) != 0)
    return false;
  std::lock_guard lock(g_namesLock);
  ApplyReportedChanges();
  auto known = g_watchOf.find({folder.st_dev, folder.st_ino});
  if (known != g_watchOf.end()) return g_byWatch[known->second].Find(name, actual);

  // The reports start before the listing, so that nothing made meanwhile is missed.
  if (g_listings.size() >= kMaxFolders) g_listings.clear();
  unsigned& listings = g_listings[{folder.st_dev, folder.st_ino}];
  bool keep = ++listings >= kListingsBeforeKeepingNames;
  if (keep) g_listings.erase({folder.st_dev, folder.st_ino});
  int wd = keep && folder.st_nlink > 0 ? Watch(dirFd) : -1;
  FolderNames names;
  names.dev = folder.st_dev;
  names.ino = folder.st_ino;
  bool listed = ListNames(dirFd, names);
  bool found = listed && names.Find(name, actual);
  if (wd < 0) return found;
  if (!listed || g_byWatch.count(wd) != 0) {
    // Not listed, or a watch this folder shares with another key: keep nothing.
    inotify_rm_watch(g_inotify, wd);
    Forget(wd);
    return found;
  }
  if (g_byWatch.size() >= kMaxFolders) {
    ForgetAll();
    return found;
  }
  g_watchOf[{names.dev, names.ino}] = wd;
  g_byWatch.emplace(wd, std::move(names));
  return found;
}

int KeptNameExists(const struct stat& folder, std::u16string_view name) {
  std::lock_guard lock(g_namesLock);
  // Reading the reports cannot make a folder kept: one that is not kept now
  // costs no call.
  const std::pair<dev_t, ino_t> key{folder.st_dev, folder.st_ino};
  if (g_inotify < 0 || g_watchOf.count(key) == 0) return -1;
  ApplyReportedChanges();
  auto known = g_watchOf.find(key);
  if (known == g_watchOf.end()) return -1;
  std::string actual;
  return g_byWatch[known->second].Find(name, actual) ? 1 : 0;
}

void ResetFolderNames() {
  std::lock_guard lock(g_namesLock);
  ForgetAll();
}

}  // namespace host::detail
