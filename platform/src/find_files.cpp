// Directory search as the device's FAT file system answers it: wildcards in
// the last component matched ignoring case, "." and ".." first in folders
// other than the root, entries in name order from a snapshot taken when the
// search starts (so deleting entries during a search is safe).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "fs_internal.h"

namespace host::detail {
namespace {

struct FoundEntry {
  DWORD attributes = 0;
  uint64_t size = 0;
  FILETIME created{}, accessed{}, written{};
  std::u16string name;
};

struct FindObject : HandleObject {
  FindObject() : HandleObject(HandleKind::Find) { BeginTreeWalk(); }
  ~FindObject() override { EndTreeWalk(); }
  FindObject(const FindObject&) = delete;
  FindObject& operator=(const FindObject&) = delete;
  std::mutex lock;
  std::vector<FoundEntry> entries;
  size_t next = 0;
};

FoundEntry EntryOf(const struct stat& st, std::u16string name) {
  FoundEntry e;
  e.attributes = AttributesOf(st);
  e.size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  e.created = ToFileTime(st.st_ctim);
  e.accessed = ToFileTime(st.st_atim);
  e.written = ToFileTime(st.st_mtim);
  e.name = std::move(name);
  return e;
}

FoundEntry DotEntry(const struct stat& folder, std::u16string name) {
  FoundEntry e = EntryOf(folder, std::move(name));
  e.attributes = FILE_ATTRIBUTE_DIRECTORY;
  return e;
}

void Fill(const FoundEntry& e, LPWIN32_FIND_DATAW data) {
  std::memset(data, 0, sizeof(*data));
  data->dwFileAttributes = e.attributes;
  data->ftCreationTime = e.created;
  data->ftLastAccessTime = e.accessed;
  data->ftLastWriteTime = e.written;
  data->nFileSizeHigh = static_cast<DWORD>(e.size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(e.size);
  std::copy(e.name.begin(), e.name.end(), data->cFileName);  // names longer than MAX_PATH - 1 are never listed
}

// The entries of a host folder that match `pattern`, as the device sees
// them: top folders still waiting for their mount delay and links that lead
// out of the root are not there.
bool ListFolder(const ResolvedPath& folder, std::u16string_view pattern, std::vector<FoundEntry>& out) {
  DIR* d = opendir(folder.host.c_str());
  if (!d) return false;
  while (dirent* de = readdir(d)) {
    std::string_view hostName(de->d_name);
    if (hostName == "." || hostName == "..") continue;
    std::u16string name = FromHostName(hostName);
    if (name.size() >= MAX_PATH || !WildcardMatch(pattern, name)) continue;
    if (folder.isRoot && !TopFolderMounted(name)) continue;
    // Looked up in the folder open here, which the kernel need not walk to again.
    struct stat st;
    if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      auto path = folder.host / std::string(hostName);
      if (!StaysInsideRoot(path) || stat(path.c_str(), &st) != 0) continue;
    }
    out.push_back(EntryOf(st, std::move(name)));
  }
  closedir(d);
  std::sort(out.begin(), out.end(),
            [](const FoundEntry& a, const FoundEntry& b) { return CompareNames(a.name, b.name) < 0; });
  return true;
}

// Builds the snapshot of a search; false with `error` when it yields nothing.
bool Search(std::u16string_view spec, std::vector<FoundEntry>& entries, DWORD& error) {
  if (spec.size() > MAX_PATH - 1) {
    error = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  size_t cut = spec.find_last_of(u"\\/");
  std::u16string_view folderPart = cut == std::u16string_view::npos ? std::u16string_view() : spec.substr(0, cut);
  std::u16string_view pattern = cut == std::u16string_view::npos ? spec : spec.substr(cut + 1);

  std::lock_guard lock(NamespaceLock());
  if (!HasWildcard(pattern) && !pattern.empty()) {
    ResolvedPath r;
    if (!ResolvePath(spec, r, error)) return false;
    if (!r.parentExists) {
      error = ERROR_PATH_NOT_FOUND;
      return false;
    }
    if (r.isRoot || !r.exists) {
      error = ERROR_FILE_NOT_FOUND;
      return false;
    }
    entries.push_back(EntryOf(r.st, r.leaf));
    return true;
  }

  if (HasWildcard(folderPart)) {
    error = ERROR_INVALID_NAME;
    return false;
  }
  ResolvedPath folder;
  if (!ResolvePath(folderPart, folder, error)) return false;
  if (!folder.exists || !folder.isDirectory) {
    error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  if (pattern.empty()) {  // "\NAND\": a folder, but no name to look for
    error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  if (!folder.isRoot) {
    if (WildcardMatch(pattern, u".")) entries.push_back(DotEntry(folder.st, u"."));
    if (WildcardMatch(pattern, u"..")) entries.push_back(DotEntry(folder.st, u".."));
  }
  std::vector<FoundEntry> listed;
  if (!ListFolder(folder, pattern, listed)) {
    error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  entries.insert(entries.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
  if (entries.empty()) {
    error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  return true;
}

}  // namespace

size_t WindowsFileSearches() { return 0; }

}  // namespace host::detail

using namespace host::detail;

extern "C" HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
  if (!lpFileName || !lpFindFileData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto search = std::make_shared<FindObject>();
  DWORD error = ERROR_SUCCESS;
  if (!Search(WideView(lpFileName), search->entries, error)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  Fill(search->entries[0], lpFindFileData);
  search->next = 1;
  return AddHandle(std::move(search));
}

extern "C" BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
  auto search = std::static_pointer_cast<FindObject>(FindHandle(hFindFile, HandleKind::Find));
  if (!search) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!lpFindFileData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lock(search->lock);
  if (search->next >= search->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  Fill(search->entries[search->next++], lpFindFileData);
  return TRUE;
}

extern "C" BOOL WINAPI FindClose(HANDLE hFindFile) {
  return RemoveHandle(hFindFile, HandleKind::Find, "FindClose") ? TRUE : FALSE;
}
