// Device paths on the host: "\NAND\apps\x.exe" below the file system root,
// backslash separated, resolved component by component against the entries
// that exist, ignoring case and keeping the case they were created with.
// Also the names' case folding and wildcard matching, the held files and
// the mount delays of the top folders.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <unordered_map>

#include "fs_internal.h"
#include "host/utf8.h"

namespace fs = std::filesystem;

namespace host::detail {
namespace {

struct PathState {
  fs::path root;
  fs::path canonicalRoot;                      // root with its links resolved, once it exists
  std::vector<std::u16string> held;            // folded device paths
  std::map<std::u16string, uint64_t> mounted;  // folded top folder -> clock time it appears
};

std::mutex g_pathLock;
PathState g_paths;

// The folders held open while a tree is walked, by host path (see BeginTreeWalk).
constexpr size_t kMaxOpenFolders = 64;
std::mutex g_openFoldersLock;
unsigned g_treeWalks = 0;
std::unordered_map<std::string, std::shared_ptr<const OpenFolder>> g_openFolders;

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Splits a device path into its components, dropping empty ones and ".",
// and applying ".." to the components before it. False when ".." would go
// above the root.
bool SplitPath(std::u16string_view path, std::vector<std::u16string>& parts) {
  parts.clear();
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSeparator(path[i])) ++i;
    size_t start = i;
    while (i < path.size() && !IsSeparator(path[i])) ++i;
    std::u16string_view part = path.substr(start, i - start);
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      if (parts.empty()) return false;
      parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  return true;
}

std::u16string JoinFolded(const std::vector<std::u16string>& parts) {
  std::u16string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += u'\\';
    out += Fold(p);
  }
  return out;
}

fs::path CanonicalRoot() {
  std::lock_guard lock(g_pathLock);
  if (g_paths.canonicalRoot.empty() && !g_paths.root.empty()) {
    std::error_code ec;
    fs::path canonical = fs::canonical(g_paths.root, ec);
    if (!ec) g_paths.canonicalRoot = canonical;
  }
  return g_paths.canonicalRoot;
}

// `folder`/`name` as fs::path's /= joins them, for a name without a slash.
// Host paths are built as text while resolving: a fs::path splits itself
// into components on every copy and append, which cost more than the
// lookups of a short path.
void AppendHost(std::string& folder, std::string_view name) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  folder += name;
}

std::string JoinHost(const std::string& folder, std::string_view name) {
  std::string joined = folder;
  AppendHost(joined, name);
  return joined;
}

// Looks up `name` (`exact` as a host name) in the host folder `dir` ignoring
// case. The exact spelling wins; otherwise the first match in ordinal order,
// so that two host entries differing only in case resolve the same way every
// time. `exactStat` tells whether `linkStat` already holds the entry's lstat
// (the exact spelling was there), so that the caller need not ask again.
// `dirFolder`, when not null, is `dir` already open: the name is looked up in
// it, without the kernel walking the folders of `dir` again.
bool FindEntry(const std::string& dir, const OpenFolder* dirFolder, std::u16string_view name, const std::string& exact,
               std::string& actual, struct stat& linkStat, bool& exactStat) {
  const int dirFd = dirFolder ? dirFolder->fd() : -1;
  exactStat = false;
  // A name missing from a folder whose names are kept (a folder being
  // filled, where every new file is such a name) needs no look of its own.
  const struct stat* folderStatus = dirFolder ? dirFolder->status() : nullptr;
  if (folderStatus && KeptNameExists(*folderStatus, name) == 0) return false;
  if ((dirFd >= 0 ? fstatat(dirFd, exact.c_str(), &linkStat, AT_SYMLINK_NOFOLLOW)
                  : lstat(JoinHost(dir, exact).c_str(), &linkStat)) == 0) {
    actual = exact;
    exactStat = true;
    return true;
  }
  if (dirFd >= 0) return FindNameIgnoringCase(dirFd, dirFolder->status(), name, actual);
  int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool found = FindNameIgnoringCase(fd, nullptr, name, actual);
  close(fd);
  return found;
}

// Opens the host folder `folder` (O_PATH) when the kernel reaches it without
// following a single link: then every folder of the path exists under the
// exact spelling given, and is resolved once, here. -1 otherwise (a folder
// in another case, a link on the way, a file, a kernel without openat2).
int OpenExactFolder(const std::string& folder) {
  static std::atomic<bool> unavailable{false};
  if (unavailable.load(std::memory_order_relaxed)) return -1;
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do fd = syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOSYS) unavailable.store(true, std::memory_order_relaxed);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

// The folder `folder` open (O_PATH) as OpenExactFolder opens it, or null;
// while a tree is walked, the one held open from an earlier call.
std::shared_ptr<const OpenFolder> OpenFolderOnTheWay(const std::string& folder) {
  std::unique_lock lock(g_openFoldersLock);
  const bool walking = g_treeWalks > 0;
  if (walking) {
    auto it = g_openFolders.find(folder);
    if (it != g_openFolders.end()) return it->second;
  }
  lock.unlock();
  int fd = OpenExactFolder(folder);
  if (fd < 0) return nullptr;
  // A folder kept for the walk carries its status: a name not found in it
  // then needs no second look at the folder itself.
  struct stat st;
  auto opened = walking && fstat(fd, &st) == 0 ? std::make_shared<const OpenFolder>(fd, st)
                                               : std::make_shared<const OpenFolder>(fd);
  lock.lock();
  if (g_treeWalks > 0) {
    if (g_openFolders.size() >= kMaxOpenFolders) g_openFolders.clear();
    g_openFolders.emplace(folder, opened);
  }
  return opened;
}

}  // namespace

// ------------------------------------------------------------------ names

char16_t FoldChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  return c;
}

std::u16string Fold(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) c = FoldChar(c);
  return out;
}

int CompareNames(std::u16string_view a, std::u16string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = FoldChar(a[i]), y = FoldChar(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldChar(a[i]) != FoldChar(b[i])) return false;
  return true;
}

bool HasWildcard(std::u16string_view name) { return name.find_first_of(u"*?") != std::u16string_view::npos; }

bool WildcardMatch(std::u16string_view pattern, std::u16string_view name) {
  if (pattern == u"*.*") return true;
  // Greedy match with one backtrack point per `*`: linear in practice, never
  // exponential whatever the pattern.
  size_t p = 0, n = 0, starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == u'?' || FoldChar(pattern[p]) == FoldChar(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

bool IsValidNewName(std::u16string_view name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  for (char16_t c : name) {
    if (c < 0x20) return false;
    if (std::u16string_view(u"\\/:*?\"<>|").find(c) != std::u16string_view::npos) return false;
  }
  return true;
}

std::string ToHostName(std::u16string_view name) {
  std::string out;
  if (std::all_of(name.begin(), name.end(), [](char16_t c) { return c < 0x80; })) {
    out.resize(name.size());  // ASCII, nearly every name: one byte each
    std::transform(name.begin(), name.end(), out.begin(), [](char16_t c) { return static_cast<char>(c); });
    return out;
  }
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    if (name[i] >= 0xDC80 && name[i] <= 0xDCFF) {  // a raw host byte that was not UTF-8
      out += static_cast<char>(name[i++] - 0xDC00);
    } else {
      utf8::Append(out, utf8::NextCodePoint(name, i));  // a lone surrogate is written as its three bytes
    }
  }
  return out;
}

std::u16string FromHostName(std::string_view name) {
  std::u16string out;
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.resize(name.size());
    std::transform(name.begin(), name.end(), out.begin(), [](char c) { return static_cast<char16_t>(c); });
    return out;
  }
  out.reserve(name.size());
  size_t length = 0;
  for (size_t i = 0; i < name.size(); i += length) {
    const uint32_t cp = utf8::Decode(name, i, length);
    if (cp == utf8::kInvalid) {  // the one byte travels as U+DC80..U+DCFF
      out += static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(name[i]));
      length = 1;
    } else {
      utf8::AppendUtf16(out, cp);
    }
  }
  return out;
}

// ------------------------------------------------------------------ paths

bool StaysInsideRoot(const fs::path& hostEntry) {
  fs::path root = CanonicalRoot();
  if (root.empty()) return false;
  std::error_code ec;
  fs::path target = fs::canonical(hostEntry, ec);
  if (ec) return false;  // a dangling link: where it would lead is not known
  auto r = root.begin(), t = target.begin();
  for (; r != root.end(); ++r, ++t)
    if (t == target.end() || *r != *t) return false;
  return true;
}

bool TopFolderMounted(std::u16string_view name) {
  uint64_t appears = 0;
  {
    std::lock_guard lock(g_pathLock);
    auto it = g_paths.mounted.find(Fold(name));
    if (it == g_paths.mounted.end()) return true;
    appears = it->second;
  }
  return ClockElapsedMs() >= appears;
}

bool ResolvePath(std::u16string_view devicePath, ResolvedPath& out, DWORD& error, int openFlags) {
  out = ResolvedPath{};
  if (devicePath.size() > MAX_PATH - 1) {
    error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  std::string root;
  {
    std::lock_guard lock(g_pathLock);
    root = g_paths.root.native();
  }
  if (root.empty()) {
    error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  std::vector<std::u16string> parts;
  if (!SplitPath(devicePath, parts)) {
    error = ERROR_ACCESS_DENIED;
    return false;
  }

  std::string current = root;
  std::vector<std::u16string> actualNames;
  bool reachable = true;  // every component so far is an existing, visible folder
  out.isRoot = parts.empty();
  if (out.isRoot) {
    out.parentExists = true;
    out.exists = stat(root.c_str(), &out.st) == 0 && S_ISDIR(out.st.st_mode);
    out.isDirectory = out.exists;
    out.host = root;
    out.parent = root;
    return true;
  }

  // Usually every folder on the way is there under the exact spelling given,
  // without a link: then the kernel resolves them all at once and the last
  // component is looked up in the folder it opened. Otherwise the walk below
  // goes component by component from the root.
  size_t first = 0;
  int folderFd = -1;
  if (parts.size() >= 2 && TopFolderMounted(parts[0])) {
    // Joined as text and made a path once: appending to a path splits it again each time.
    std::string folderText = root;
    std::vector<std::u16string> folderNames;
    bool plain = true;
    for (size_t i = 0; plain && i + 1 < parts.size(); ++i) {
      std::string host = ToHostName(parts[i]);
      plain = host.size() <= 255 && host.find('\0') == std::string::npos;
      if (folderText.empty() || folderText.back() != '/') folderText += '/';
      folderText += host;
      folderNames.push_back(FromHostName(host));
    }
    if (plain) out.parentFolder = OpenFolderOnTheWay(folderText);
    if (out.parentFolder) {
      folderFd = out.parentFolder->fd();
      current = std::move(folderText);
      actualNames = std::move(folderNames);
      first = parts.size() - 1;
    }
  }

  for (size_t i = first; i < parts.size(); ++i) {
    const std::u16string& name = parts[i];
    bool last = i + 1 == parts.size();
    std::string hostName = ToHostName(name);
    if (hostName.size() > 255) {
      error = ERROR_FILENAME_EXCED_RANGE;
      return false;
    }
    if (last) {
      out.parent = current;
      out.parentExists = reachable;
    }
    std::string actual;
    struct stat lst;
    bool haveLinkStat = false;
    bool found = false;
    if (last && reachable && openFlags >= 0 && folderFd >= 0) {
      // A link or a name in another case fails here and is looked up below.
      HostFd opened(openat(folderFd, hostName.c_str(), openFlags | O_NOFOLLOW | O_CLOEXEC));
      if (opened.get() >= 0 && fstat(opened.get(), &lst) == 0) {
        found = haveLinkStat = true;
        actual = hostName;
        if (S_ISREG(lst.st_mode)) out.openedLeaf = std::move(opened);
      }
    }
    found = found || (reachable && FindEntry(current, folderFd >= 0 ? out.parentFolder.get() : nullptr, name, hostName,
                                             actual, lst, haveLinkStat));
    if (found && i == 0 && !TopFolderMounted(name)) {
      found = false;
      if (last)
        out.unmountedLeaf = true;
      else
        out.blocked = true;
    }
    if (!found) {
      out.hostLeaf = std::move(hostName);
      AppendHost(current, out.hostLeaf);
      actualNames.push_back(name);
      reachable = false;
      continue;
    }
    out.hostLeaf = actual;
    AppendHost(current, actual);
    actualNames.push_back(FromHostName(actual));
    if (!haveLinkStat)
      haveLinkStat = (folderFd >= 0 ? fstatat(folderFd, actual.c_str(), &lst, AT_SYMLINK_NOFOLLOW)
                                    : lstat(current.c_str(), &lst)) == 0;
    if (haveLinkStat && S_ISLNK(lst.st_mode) && !StaysInsideRoot(current)) {
      error = ERROR_ACCESS_DENIED;
      return false;
    }
    // Only a link needs a second look to see what it leads to.
    struct stat st = lst;
    if (!haveLinkStat || (S_ISLNK(lst.st_mode) && stat(current.c_str(), &st) != 0)) {
      reachable = false;
      continue;
    }
    if (last) {
      out.exists = true;
      out.isDirectory = S_ISDIR(st.st_mode);
      out.st = st;
    } else if (!S_ISDIR(st.st_mode)) {
      reachable = false;
      out.blocked = true;
    }
  }
  out.host = std::move(current);
  out.leaf = actualNames.back();
  out.given = parts.back();
  out.folded = JoinFolded(actualNames);
  return true;
}

bool IsHeld(const std::u16string& foldedPath) {
  std::lock_guard lock(g_pathLock);
  return std::find(g_paths.held.begin(), g_paths.held.end(), foldedPath) != g_paths.held.end();
}

bool HeldInside(const std::u16string& foldedFolder) {
  std::lock_guard lock(g_pathLock);
  for (const auto& h : g_paths.held) {
    if (foldedFolder.empty()) return true;
    if (h.size() > foldedFolder.size() && h.compare(0, foldedFolder.size(), foldedFolder) == 0 &&
        h[foldedFolder.size()] == u'\\')
      return true;
  }
  return false;
}

void BeginTreeWalk() {
  std::lock_guard lock(g_openFoldersLock);
  ++g_treeWalks;
}

void EndTreeWalk() {
  std::lock_guard lock(g_openFoldersLock);
  if (g_treeWalks > 0 && --g_treeWalks == 0) g_openFolders.clear();
}

void ForgetOpenFolders() {
  std::lock_guard lock(g_openFoldersLock);
  g_openFolders.clear();
}

void ResetPaths() {
  ForgetOpenFolders();
  ResetFolderNames();
  std::lock_guard lock(g_pathLock);
  g_paths = PathState{};
}

}  // namespace host::detail

namespace host {

void SetFileSystemRoot(const std::filesystem::path& root) {
  detail::ForgetOpenFolders();  // folders of the old root
  std::lock_guard lock(detail::g_pathLock);
  detail::g_paths.root = root;
  detail::g_paths.canonicalRoot.clear();
}

std::filesystem::path FileSystemRoot() {
  std::lock_guard lock(detail::g_pathLock);
  return detail::g_paths.root;
}

bool ResolveDevicePath(std::u16string_view devicePath, std::filesystem::path& hostPath, DWORD& error) {
  detail::ResolvedPath r;
  if (!detail::ResolvePath(devicePath, r, error)) return false;
  // A missing folder on the way is fine (it is appended as given); a file on
  // the way, or a top folder not mounted yet, is not.
  if (r.blocked || r.unmountedLeaf) {
    error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  hostPath = r.host;
  return true;
}

void SetHeldFiles(const std::vector<std::u16string>& devicePaths) {
  std::vector<std::u16string> folded;
  for (const auto& p : devicePaths) {
    std::vector<std::u16string> parts;
    if (detail::SplitPath(p, parts) && !parts.empty()) folded.push_back(detail::JoinFolded(parts));
  }
  std::lock_guard lock(detail::g_pathLock);
  detail::g_paths.held = std::move(folded);
}

void SetMountDelay(const std::u16string& topFolder, uint64_t delayMs) {
  std::vector<std::u16string> parts;
  if (!detail::SplitPath(topFolder, parts) || parts.size() != 1) return;
  uint64_t appears = ClockElapsedMs() + delayMs;
  std::lock_guard lock(detail::g_pathLock);
  if (delayMs == 0)
    detail::g_paths.mounted.erase(detail::Fold(parts[0]));
  else
    detail::g_paths.mounted[detail::Fold(parts[0])] = appears;
}

}  // namespace host
