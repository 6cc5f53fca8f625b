// Files and folders below the file system root: the platform's open
// dispositions and results, share modes among the handles of the process,
// held files, and the read-only attribute kept in the owner-write bit and
// enforced here (CI runs as root, where the host itself would not refuse).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>

#include "fs_internal.h"

namespace host::detail {
namespace {

// One record per registered open file. Device and inode decide whether two opens mean the same
// file, so different spellings and hard links meet in the share check; the folded path serves
// OpenOrHeldInside, which asks about whole folders.
struct OpenRecord {
  dev_t dev;
  ino_t ino;
  DWORD access;
  DWORD share;
  std::u16string folded;
};

// Held by the path calls below from lookup to host call, so that what ResolvePath found still
// stands when they act on it. Where both are needed it is taken before g_openLock. Its taken()
// count also tells TakeUnchangedFile whether another call came in between.
NamespaceMutex g_namespaceLock;
std::mutex g_openLock;  // leaf lock: nothing is called while it is held
std::map<uint64_t, OpenRecord> g_open;
// Goes on counting after ResetOpenFiles, so a FileObject destroyed after a reset cannot erase the
// record of a file opened later under the same number.
uint64_t g_nextRegistration = 1;

// Guards both hooks. They are copied out under it and called after it is released.
std::mutex g_hookLock;
std::function<void()> g_writeHook;
std::function<void(host::FileChange, const std::u16string&)> g_changeHook;

constexpr DWORD kDataAccess = GENERIC_READ | GENERIC_WRITE;

bool SameFile(const struct stat& a, dev_t dev, ino_t ino) { return a.st_dev == dev && a.st_ino == ino; }

// The share rule: every open handle must share what the new open asks for,
// and the new open must share what every open handle already has. Opens
// without data access (attributes only) neither restrict nor are restricted.
bool ShareConflict(const struct stat& st, DWORD access, DWORD share) {
  // An open with access 0 passes before the table is even looked at.
  if ((access & kDataAccess) == 0) return false;
  std::lock_guard lock(g_openLock);
  for (const auto& [id, rec] : g_open) {
    if (!SameFile(st, rec.dev, rec.ino) || (rec.access & kDataAccess) == 0) continue;
    // The first two tests ask whether the older handle shares what is wanted now, the last two
    // whether the new open shares what the older one has. An open writer that shares everything
    // still refuses a reader that shares only reading: the fourth test finds write access without
    // FILE_SHARE_WRITE.
    if ((access & GENERIC_READ) && !(rec.share & FILE_SHARE_READ)) return true;
    if ((access & GENERIC_WRITE) && !(rec.share & FILE_SHARE_WRITE)) return true;
    if ((rec.access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return true;
    if ((rec.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return true;
  }
  return false;
}

// Sets the last error and returns false, which turns into FALSE in the BOOL functions, so a
// refusal fits in one return statement.
bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

// Resolves under the caller's NamespaceLock; false with the last error set.
bool Resolve(LPCWSTR path, ResolvedPath& r) {
  if (!path) return Fail(ERROR_INVALID_PARAMETER);
  DWORD error = ERROR_SUCCESS;
  if (!ResolvePath(WideView(path), r, error)) return Fail(error);
  return true;
}

// The usual lookup errors for an entry that must exist.
bool RequireExisting(const ResolvedPath& r) {
  // The root passes before the other fields are asked. A missing folder is reported ahead of a
  // missing file: \missing\x gives ERROR_PATH_NOT_FOUND, \NAND\missing gives ERROR_FILE_NOT_FOUND.
  if (r.isRoot) return true;
  if (!r.parentExists) return Fail(ERROR_PATH_NOT_FOUND);
  if (!r.exists) return Fail(ERROR_FILE_NOT_FOUND);
  return true;
}

// Renames without ever replacing an existing entry.
int RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // With RENAME_NOREPLACE the kernel checks the target and renames in one step, failing with
  // EEXIST when the target is there.
  int rc = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  // EINVAL or ENOSYS means that the host file system or kernel does not know the flag; the target
  // is then looked up first. lstat does not follow links, so a dangling link counts as an existing
  // entry too.
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) {
      errno = EEXIST;
      return -1;
    }
    rc = rename(from.c_str(), to.c_str());
  }
  return rc;
}

// The entry a resolution found, in the folder it opened where it did.
int OpenEntry(const ResolvedPath& path, int flags, mode_t mode) {
  // A negative parentFd() means that the resolution holds no folder descriptor; the full host path
  // is used instead. The mode matters only when the flags contain O_CREAT.
  int folder = path.parentFd();
  return folder >= 0 ? openat(folder, path.hostLeaf.c_str(), flags, mode) : open(path.host.c_str(), flags, mode);
}

// The cast holds because only handles of kind File are asked for. The shared pointer keeps the
// object, and with it the descriptor, alive for the caller even if another thread closes the
// handle meanwhile.
std::shared_ptr<FileObject> FindFile(HANDLE h) {
  auto object = std::static_pointer_cast<FileObject>(FindHandle(h, HandleKind::File));
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

}  // namespace

NamespaceMutex& NamespaceLock() { return g_namespaceLock; }

// Takes over the descriptor, which the destructor closes, and enters the file in g_open. From here
// on the file takes part in share checks and blocks deletes and moves.
FileObject::FileObject(int fd, DWORD access, DWORD share, const struct stat& st, std::u16string folded)
    : HandleObject(HandleKind::File), fd_(fd), openedStat_(st), access_(access), share_(share), folded_(folded) {
  std::lock_guard lock(g_openLock);
  registration_ = g_nextRegistration++;
  // folded_ was copied from the parameter in the initializer list, before this line moves the
  // string away.
  g_open.emplace(registration_, OpenRecord{st.st_dev, st.st_ino, access, share, std::move(folded)});
}

FileObject::~FileObject() {
  // Closed before the record goes, so no other open passes the share check while this descriptor
  // still exists, and outside g_openLock, under which nothing is called.
  close(fd_);
  std::lock_guard lock(g_openLock);
  g_open.erase(registration_);  // gone already after a reset of the file system
}

// Counts opens without data access as well, unlike ShareConflict: a handle opened only for
// attributes still blocks DeleteFileW and MoveFileW.
bool FileIsOpen(const struct stat& st) {
  std::lock_guard lock(g_openLock);
  for (const auto& [id, rec] : g_open)
    if (SameFile(st, rec.dev, rec.ino)) return true;
  return false;
}

// True when a held or open file lies below the folder, at whatever depth. The folder's own path
// does not count as inside it.
bool OpenOrHeldInside(const std::u16string& foldedFolder) {
  if (HeldInside(foldedFolder)) return true;
  std::lock_guard lock(g_openLock);
  for (const auto& [id, rec] : g_open) {
    const auto& p = rec.folded;
    // The empty folded path is the root, and every open file lies below that, so the first record
    // decides.
    if (foldedFolder.empty()) return true;
    // The character after the prefix must be a backslash: NAND\APPS contains NAND\APPS\A.EXE but
    // not NAND\APPS2\A.EXE.
    if (p.size() > foldedFolder.size() && p.compare(0, foldedFolder.size(), foldedFolder) == 0 &&
        p[foldedFolder.size()] == u'\\')
      return true;
  }
  return false;
}

bool IsReadOnly(const struct stat& st) { return (st.st_mode & S_IWUSR) == 0; }

// A folder reports the directory bit alone, whatever its owner-write bit says, which matches
// SetFileAttributesW keeping nothing for folders.
DWORD AttributesOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  return FILE_ATTRIBUTE_ARCHIVE | (IsReadOnly(st) ? FILE_ATTRIBUTE_READONLY : 0);
}

// Unix time 0 becomes 116444736000000000 ticks, split into high part 0x019DB1DE and low part
// 0xD53E8000.
FILETIME ToFileTime(const struct timespec& ts) {
  // 100-ns intervals since 1601-01-01.
  int64_t ticks = (static_cast<int64_t>(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
  // A time before 1601 would wrap to a huge value in the unsigned conversion; it becomes 0
  // instead.
  if (ticks < 0) ticks = 0;
  auto u = static_cast<uint64_t>(ticks);
  return FILETIME{static_cast<DWORD>(u), static_cast<DWORD>(u >> 32)};
}

// Translates a host error into a platform last error. Callers pass errno before making another
// call that could overwrite it. ENOENT can mean the file itself, because the callers have already
// refused a missing folder as ERROR_PATH_NOT_FOUND.
DWORD ErrorFromErrno(int err) {
  switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EIO: return ERROR_IO_DEVICE;
    default: return ERROR_GEN_FAILURE;
  }
}

// Access 0 also gives a read-only descriptor, since the host needs some mode; ReadFile still
// refuses such a handle because it checks the access asked for. CreateFileW hands the same flags
// to the resolution, so both ways of opening agree.
int OpenFlagsFor(DWORD access) {
  // Non-blocking, so that opening a FIFO or another special file returns at
  // once instead of waiting for a writer; such a file is then refused as the
  // device refuses a file it cannot read. On a regular file the flag changes
  // nothing.
  int flags = O_CLOEXEC | O_NONBLOCK;
  if ((access & GENERIC_READ) && (access & GENERIC_WRITE))
    flags |= O_RDWR;
  else if (access & GENERIC_WRITE)
    flags |= O_WRONLY;
  else
    flags |= O_RDONLY;
  return flags;
}

// Opens or creates the file that a resolution describes, with NamespaceLock held by the caller.
// The checks run in a fixed order and the first that fails sets `error` and returns null.
// `existed` is filled in before the checks and tells the state at lookup, which CreateFileW needs
// for its hooks and last error.
std::shared_ptr<FileObject> OpenFileObject(const ResolvedPath& path, DWORD access, DWORD share, DWORD disposition,
                                           DWORD attributes, DWORD& error, bool& existed) {
  existed = path.exists;
  // The five dispositions run from 1 to 5, so 0 and 6 are refused here, even for a file that
  // exists.
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  if (path.isRoot || (path.exists && path.isDirectory)) {
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  if (!path.parentExists) {
    error = ERROR_PATH_NOT_FOUND;
    return nullptr;
  }
  bool mustExist = disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING;
  if (!path.exists) {
    if (path.unmountedLeaf) {
      error = mustExist ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
      return nullptr;
    }
    // The name is checked before mustExist, so opening a missing \NAND\a*b gives
    // ERROR_INVALID_NAME even with OPEN_EXISTING.
    if (!IsValidNewName(path.given)) {
      error = ERROR_INVALID_NAME;
      return nullptr;
    }
    if (mustExist) {
      error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
  } else if (disposition == CREATE_NEW) {
    error = ERROR_FILE_EXISTS;
    return nullptr;
  }

  const int flags = OpenFlagsFor(access);
  bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;

  int fd = -1;
  bool openedByResolution = false;
  if (path.exists) {
    if (!S_ISREG(path.st.st_mode)) {
      error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    // CREATE_ALWAYS counts as writing even when only GENERIC_READ is asked for, because it would
    // empty the file.
    if (IsReadOnly(path.st) && ((access & GENERIC_WRITE) || truncate)) {
      error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
    // A held file refuses even an open with access 0; ShareConflict lets such an open pass.
    if (IsHeld(path.folded) || ShareConflict(path.st, access, share)) {
      error = ERROR_SHARING_VIOLATION;
      return nullptr;
    }
    // Opened by the resolution already when the caller asked for it with these flags.
    openedByResolution = path.openedLeaf.get() >= 0;
    // release() hands the descriptor over from the resolution. From here to the FileObject below,
    // each failure has to close it.
    fd = openedByResolution ? path.openedLeaf.release() : OpenEntry(path, flags, 0);
  } else {
    mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    // O_EXCL fails if the entry has appeared since the lookup, instead of opening a file that
    // passed none of the checks above. Mode 0444 applies to later opens only, so a new read-only
    // file can still be written through this descriptor.
    fd = OpenEntry(path, flags | O_CREAT | O_EXCL, mode);
  }
  if (fd < 0) {
    error = ErrorFromErrno(errno);
    return nullptr;
  }
  struct stat st = path.st;
  // A descriptor opened just now may belong to another file than the one looked up, so its own
  // data replace path.st. errno is read before close, which could overwrite it.
  if (!openedByResolution && fstat(fd, &st) != 0) {
    error = ErrorFromErrno(errno);
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);  // replaced by a special file since it was looked up
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  // Emptied only after the descriptor has proved to be a regular file, rather than through O_TRUNC
  // in the open itself. The second fstat refreshes the size and times that the FileObject keeps.
  if (path.exists && truncate && (ftruncate(fd, 0) != 0 || fstat(fd, &st) != 0)) {
    error = ErrorFromErrno(errno);
    close(fd);
    return nullptr;
  }
  // A new file, or one replaced by CREATE_ALWAYS, takes the attributes asked
  // for; the umask must not make a new file read-only by accident.
  if (!path.exists || disposition == CREATE_ALWAYS) {
    mode_t mode = st.st_mode & 07777;
    // With umask 022 a new file has mode 0644 and needs no change; with umask 0277 it would have
    // 0400 and gets 0600. Asking for read-only turns 0644 into 0444.
    mode_t wanted = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
    // The recorded mode follows only when fchmod succeeds; a failure there does not fail the open.
    // The file type bits above 07777 stay as they were.
    if (wanted != mode && fchmod(fd, wanted) == 0) st.st_mode = (st.st_mode & ~07777) | wanted;
  }
  std::u16string folded = path.folded;
  return std::make_shared<FileObject>(fd, access, share, st, std::move(folded));
}

// The hook runs after g_hookLock is released, so it may set or clear hooks itself without
// deadlocking.
void RunWriteHook() {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hookLock);
    hook = g_writeHook;
  }
  if (hook) hook();
}

void RunChangeHook(host::FileChange change, const std::u16string& foldedPath) {
  std::function<void(host::FileChange, const std::u16string&)> hook;
  {
    std::lock_guard lock(g_hookLock);
    hook = g_changeHook;
  }
  if (hook) hook(change, foldedPath);
}

// Drops the records and closes nothing. A FileObject that outlives this finds no record to erase
// in its destructor.
void ResetOpenFiles() {
  std::lock_guard lock(g_openLock);
  g_open.clear();
}

void ResetFileSystem() {
  ResetPaths();
  ResetOpenFiles();
  ResetCopyCorruption();
  std::lock_guard lock(g_hookLock);
  g_writeHook = nullptr;
  g_changeHook = nullptr;
}

}  // namespace host::detail

namespace host {

// Runs on the thread that wrote, after WriteFile has released the file's lock. An empty function
// turns the hook off.
void SetFileWriteHook(std::function<void()> hook) {
  std::lock_guard lock(detail::g_hookLock);
  detail::g_writeHook = std::move(hook);
}

// The path arrives folded, in capitals and without the leading backslash: \NAND\new.txt is
// reported as NAND\NEW.TXT.
void SetFileChangeHook(std::function<void(FileChange change, const std::u16string& path)> hook) {
  std::lock_guard lock(detail::g_hookLock);
  detail::g_changeHook = std::move(hook);
}

const char* FileChangeName(FileChange change) {
  // There is no default label, so a compiler that warns about unhandled enum values can point at a
  // kind added later.
  switch (change) {
    case FileChange::CreateFile: return "create_file";
    case FileChange::Truncate: return "truncate";
    case FileChange::Write: return "write";
    case FileChange::Delete: return "delete";
    case FileChange::Move: return "move";
    case FileChange::CreateFolder: return "create_folder";
    case FileChange::RemoveFolder: return "remove_folder";
    case FileChange::SetAttributes: return "set_attributes";
  }
  return "?";
}

}  // namespace host

using namespace host::detail;

// Looks the path up and opens it under one hold of NamespaceLock, then makes the handle and runs
// the hooks after the lock is released, so a hook may use the file calls.
extern "C" HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                                     HANDLE) {
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (host::IsDeviceName(WideView(lpFileName))) return OpenDevice(lpFileName, dwDesiredAccess, dwShareMode);

  std::shared_ptr<FileObject> object;
  bool existed = false;
  {
    std::lock_guard lock(NamespaceLock());
    ResolvedPath r;
    // An existing file is found by opening it.
    DWORD error = ERROR_SUCCESS;
    // The flags have to be the ones OpenFileObject works out from the same access: it takes over
    // the descriptor as it is, and other flags would give a handle whose descriptor does not allow
    // its own access.
    if (!ResolvePath(WideView(lpFileName), r, error,
                     dwCreationDisposition == OPEN_EXISTING ? OpenFlagsFor(dwDesiredAccess) : -1)) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
    object =
        OpenFileObject(r, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes, error, existed);
    if (!object) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
  }
  const bool truncated =
      existed && (dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == TRUNCATE_EXISTING);
  // Copied while the object is still here; the next line moves it into the handle table.
  const std::u16string folded = object->folded();
  HANDLE h = AddHandle(std::move(object));
  if (!existed) RunChangeHook(host::FileChange::CreateFile, folded);
  if (truncated) RunChangeHook(host::FileChange::Truncate, folded);
  bool reportsExisting = dwCreationDisposition == OPEN_ALWAYS || dwCreationDisposition == CREATE_ALWAYS;
  // Set after the hooks, which may make calls that change the last error. OPEN_ALWAYS and
  // CREATE_ALWAYS report ERROR_ALREADY_EXISTS along with a valid handle.
  SetLastError(existed && reportsExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

extern "C" BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                                LPOVERLAPPED) {
  // Zeroed first, so the count is defined on every failure below. A null buffer is accepted when
  // no bytes are asked for.
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = 0;
  auto file = FindFile(hFile);
  if (!file) return FALSE;
  if (!lpBuffer && nNumberOfBytesToRead) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!(file->access() & GENERIC_READ)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Held over the whole loop, so two reads through one handle cannot mix their pieces or the
  // shared file position.
  std::lock_guard lock(file->lock());
  auto* out = static_cast<BYTE*>(lpBuffer);
  DWORD done = 0;
  while (done < nNumberOfBytesToRead) {
    // read may return less than asked or be interrupted by a signal, so the loop goes on until the
    // count is full, the file ends or an error comes. After an error the count still tells how
    // many bytes arrived.
    ssize_t n = read(file->fd(), out + done, nNumberOfBytesToRead - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
      SetLastError(ErrorFromErrno(errno));
      return FALSE;
    }
    if (n == 0) break;  // end of file: success with what was there
    done += static_cast<DWORD>(n);
  }
  if (lpNumberOfBytesRead) *lpNumberOfBytesRead = done;
  return TRUE;
}

extern "C" BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED) {
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
  auto file = FindFile(hFile);
  if (!file) return FALSE;
  if (!lpBuffer && nNumberOfBytesToWrite) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!(file->access() & GENERIC_WRITE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  DWORD error = ERROR_SUCCESS;
  DWORD done = 0;
  {
    std::lock_guard lock(file->lock());
    const auto* in = static_cast<const BYTE*>(lpBuffer);
    while (done < nNumberOfBytesToWrite) {
      ssize_t n = write(file->fd(), in + done, nNumberOfBytesToWrite - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that returns 0 without an error would repeat for ever; it is taken as a full
        // disk.
        error = n < 0 ? ErrorFromErrno(errno) : ERROR_DISK_FULL;
        break;
      }
      done += static_cast<DWORD>(n);
    }
  }
  if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = done;
  // Runs after a failed or partial write too, and after one of zero bytes, but not after the
  // refusals above. The change hook below runs only when all bytes were written. Both run outside
  // the file's lock, so they may use the same handle.
  RunWriteHook();
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  RunChangeHook(host::FileChange::Write, file->folded());
  return TRUE;
}

extern "C" DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                                       DWORD dwMoveMethod) {
  auto file = FindFile(hFile);
  if (!file) return INVALID_SET_FILE_POINTER;
  // With a high part the two halves form one signed 64-bit distance: high -1 and low -1 give -1.
  // The low half is made unsigned first, so its sign does not spread over the high half. Without a
  // high part the low value is signed by itself.
  int64_t distance =
      lpDistanceToMoveHigh
          ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                                 static_cast<uint32_t>(lDistanceToMove))
          : static_cast<int64_t>(lDistanceToMove);
  int whence = dwMoveMethod == FILE_BEGIN     ? SEEK_SET
               : dwMoveMethod == FILE_CURRENT ? SEEK_CUR
               : dwMoveMethod == FILE_END     ? SEEK_END
                                              : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  std::lock_guard lock(file->lock());
  // The target is worked out here, not by a relative lseek, so that a refused move leaves the
  // position where it was. From position 6 a distance of -3 gives 3.
  off_t base = 0;
  if (whence == SEEK_CUR) base = lseek(file->fd(), 0, SEEK_CUR);
  if (whence == SEEK_END) {
    struct stat st;
    base = fstat(file->fd(), &st) == 0 ? st.st_size : -1;
  }
  if (base < 0) {
    SetLastError(ErrorFromErrno(errno));
    return INVALID_SET_FILE_POINTER;
  }
  int64_t target = static_cast<int64_t>(base) + distance;
  if (target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return INVALID_SET_FILE_POINTER;
  }
  if (!lpDistanceToMoveHigh && target > 0xFFFFFFFFLL) {
    SetLastError(ERROR_INVALID_PARAMETER);  // the result would not fit the one 32-bit answer
    return INVALID_SET_FILE_POINTER;
  }
  // The target may lie past the end; the file itself grows only with a later write or
  // SetEndOfFile.
  if (lseek(file->fd(), static_cast<off_t>(target), SEEK_SET) < 0) {
    SetLastError(ErrorFromErrno(errno));
    return INVALID_SET_FILE_POINTER;
  }
  auto position = static_cast<uint64_t>(target);
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(position >> 32);
  auto low = static_cast<DWORD>(position);
  if (low == INVALID_SET_FILE_POINTER) SetLastError(ERROR_SUCCESS);  // tells the valid position apart
  return low;
}

extern "C" DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  auto file = FindFile(hFile);
  if (!file) return INVALID_FILE_SIZE;
  struct stat st = file->openedStat();
  // While sizeIsFixed() holds, the size recorded at the open answers without asking the host.
  // Otherwise fstat sees what other handles have written since.
  if (!file->sizeIsFixed() && fstat(file->fd(), &st) != 0) {
    SetLastError(ErrorFromErrno(errno));
    return INVALID_FILE_SIZE;
  }
  auto size = static_cast<uint64_t>(st.st_size);
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
  auto low = static_cast<DWORD>(size);
  if (low == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
  return low;
}

// Makes the current position the end of the file. A position past the old end makes it grow,
// reading as zeros there, and the hook reports Truncate in that case too.
extern "C" BOOL WINAPI SetEndOfFile(HANDLE hFile) {
  auto file = FindFile(hFile);
  if (!file) return FALSE;
  if (!(file->access() & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
  {
    // Position and cut belong together: a read or write through the same handle in between would
    // move the position.
    std::lock_guard lock(file->lock());
    off_t position = lseek(file->fd(), 0, SEEK_CUR);
    if (position < 0 || ftruncate(file->fd(), position) != 0) return Fail(ErrorFromErrno(errno));
  }
  RunChangeHook(host::FileChange::Truncate, file->folded());
  return TRUE;
}

namespace {

// The file that SetFileAttributesW last found in a walked folder and left as
// it was, kept for the DeleteFileW of the same path that the system's tree
// deletion makes right after (clear the attributes, then delete): that call
// acts on it without looking it up again. It counts only when no other
// namespace call took the lock in between, and while its folder is still
// held open for the walk; a change made from outside the platform between
// the two calls is not followed. Guarded by NamespaceLock.
struct UnchangedFile {
  // 0 marks the slot as empty.
  uint64_t taken = 0;   // NamespaceLock().taken() of the call that found it
  std::u16string path;  // as given
  ResolvedPath found;   // without its folder, kept apart:
  std::weak_ptr<const OpenFolder> folder;
};
UnchangedFile g_unchangedFile;

// Moves from `r`, which the caller must not use afterwards. The folder is kept only as a weak
// pointer, taken before the move, and the strong one in the copy is dropped, so this slot does not
// hold the folder open once the walk has ended.
void KeepUnchangedFile(LPCWSTR path, ResolvedPath& r) {
  g_unchangedFile.taken = NamespaceLock().taken();
  g_unchangedFile.path.assign(WideView(path));
  g_unchangedFile.folder = r.parentFolder;
  g_unchangedFile.found = std::move(r);
  g_unchangedFile.found.parentFolder.reset();
}

// Takes the kept file into `r` when it is the one `path` names now.
bool TakeUnchangedFile(LPCWSTR path, ResolvedPath& r) {
  UnchangedFile& kept = g_unchangedFile;
  // A file kept under count 41 is good only for the call that holds count 42. The path must match
  // as given, letter for letter; another spelling just leads to the full lookup.
  if (kept.taken == 0 || kept.taken + 1 != NamespaceLock().taken() || !path || kept.path != WideView(path))
    return false;
  // The slot is used once: it is emptied even when the folder turns out to be closed.
  kept.taken = 0;
  auto folder = kept.folder.lock();
  if (!folder) return false;
  r = std::move(kept.found);
  r.parentFolder = std::move(folder);
  return true;
}

}  // namespace

static BOOL DeleteFileWInner(LPCWSTR lpFileName, std::u16string& changed) {
  std::lock_guard lock(NamespaceLock());
  ResolvedPath r;
  // The normal lookup runs only when nothing kept fits. The checks below apply to both ways, using
  // the data stored with the kept file.
  if (!TakeUnchangedFile(lpFileName, r) && (!Resolve(lpFileName, r) || !RequireExisting(r))) return FALSE;
  changed = r.folded;
  if (r.isRoot || r.isDirectory) return Fail(ERROR_ACCESS_DENIED);
  // Has to be checked here: on the host, deleting depends on the permissions of the folder, not on
  // those of the file.
  if (IsReadOnly(r.st)) return Fail(ERROR_ACCESS_DENIED);
  if (IsHeld(r.folded) || FileIsOpen(r.st)) return Fail(ERROR_SHARING_VIOLATION);
  int folder = r.parentFd();
  if ((folder >= 0 ? unlinkat(folder, r.hostLeaf.c_str(), 0) : unlink(r.host.c_str())) != 0)
    return Fail(ErrorFromErrno(errno));
  return TRUE;
}

// The inner function releases NamespaceLock when it returns, so the hook runs without it and may
// make path calls itself. The other calls that change folders or names are split in two for the
// same reason.
extern "C" BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
  std::u16string changed;
  if (!DeleteFileWInner(lpFileName, changed)) return FALSE;
  RunChangeHook(host::FileChange::Delete, changed);
  return TRUE;
}

// Moves or renames a file or folder without replacing anything. The path reported as changed is
// the old one.
static BOOL MoveFileWInner(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, std::u16string& changed) {
  std::lock_guard lock(NamespaceLock());
  ResolvedPath from, to;
  if (!Resolve(lpExistingFileName, from) || !RequireExisting(from)) return FALSE;
  if (!Resolve(lpNewFileName, to)) return FALSE;
  changed = from.folded;
  if (from.isRoot || to.isRoot) return Fail(ERROR_ACCESS_DENIED);
  if (!to.parentExists) return Fail(ERROR_PATH_NOT_FOUND);
  if (to.unmountedLeaf) return Fail(ERROR_ACCESS_DENIED);
  // The same entry under another spelling: a change of letter case.
  bool sameEntry =
      to.exists && to.st.st_dev == from.st.st_dev && to.st.st_ino == from.st.st_ino && to.parent == from.parent;
  if (to.exists && !sameEntry) return Fail(ERROR_ALREADY_EXISTS);
  // Checked for a change of case as well, since the new spelling goes to the host.
  if (!IsValidNewName(to.given)) return Fail(ERROR_INVALID_NAME);
  if (from.isDirectory) {
    // NAND\APPS may not move to NAND\APPS\INNER; NAND\APPS2 passes because no backslash follows
    // the prefix.
    if (to.folded.size() > from.folded.size() && to.folded.compare(0, from.folded.size(), from.folded) == 0 &&
        to.folded[from.folded.size()] == u'\\')
      return Fail(ERROR_ACCESS_DENIED);  // into its own subtree
    // Open records and the held list go by folded path, so moving a folder above such a file would
    // leave them naming a place where it no longer is.
    if (OpenOrHeldInside(from.folded)) return Fail(ERROR_SHARING_VIOLATION);
  } else if (IsHeld(from.folded) || FileIsOpen(from.st)) {
    return Fail(ERROR_SHARING_VIOLATION);
  }
  // Built from the spelling given, because after a lookup that ignores case the host path found
  // may carry the old one. For c.bin to C.BIN the two differ and the rename goes ahead; when they
  // are equal there is nothing to do, and the call still succeeds.
  std::filesystem::path target = std::filesystem::path(to.parent) / ToHostName(to.given);
  if (target == from.host) return TRUE;
  if (RenameNoReplace(from.host, target) != 0) return Fail(ErrorFromErrno(errno));
  if (from.isDirectory) ForgetOpenFolders();  // paths through it lead elsewhere now
  return TRUE;
}

extern "C" BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName) {
  std::u16string changed;
  if (!MoveFileWInner(lpExistingFileName, lpNewFileName, changed)) return FALSE;
  RunChangeHook(host::FileChange::Move, changed);
  return TRUE;
}

static BOOL CreateDirectoryWInner(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES, std::u16string& changed) {
  std::lock_guard lock(NamespaceLock());
  ResolvedPath r;
  if (!Resolve(lpPathName, r)) return FALSE;
  changed = r.folded;
  // Tested before the folder above and the name, so a file in the way gives ERROR_ALREADY_EXISTS
  // just as a folder does.
  if (r.isRoot || r.exists) return Fail(ERROR_ALREADY_EXISTS);
  if (!r.parentExists) return Fail(ERROR_PATH_NOT_FOUND);
  if (r.unmountedLeaf) return Fail(ERROR_ACCESS_DENIED);
  if (!IsValidNewName(r.given)) return Fail(ERROR_INVALID_NAME);
  int folder = r.parentFd();
  if ((folder >= 0 ? mkdirat(folder, r.hostLeaf.c_str(), 0777) : mkdir(r.host.c_str(), 0777)) != 0)
    return Fail(ErrorFromErrno(errno));
  return TRUE;
}

extern "C" BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES) {
  std::u16string changed;
  if (!CreateDirectoryWInner(lpPathName, nullptr, changed)) return FALSE;
  RunChangeHook(host::FileChange::CreateFolder, changed);
  return TRUE;
}

// Needs no look at the open files: the host refuses a folder that still has entries.
static BOOL RemoveDirectoryWInner(LPCWSTR lpPathName, std::u16string& changed) {
  std::lock_guard lock(NamespaceLock());
  ResolvedPath r;
  if (!Resolve(lpPathName, r) || !RequireExisting(r)) return FALSE;
  changed = r.folded;
  if (r.isRoot) return Fail(ERROR_ACCESS_DENIED);
  if (!r.isDirectory) return Fail(ERROR_DIRECTORY);
  int folder = r.parentFd();
  if ((folder >= 0 ? unlinkat(folder, r.hostLeaf.c_str(), AT_REMOVEDIR) : rmdir(r.host.c_str())) != 0) {
    int err = errno;
    // The host may report a folder with entries as EEXIST or as ENOTEMPTY. ErrorFromErrno would
    // turn EEXIST into ERROR_ALREADY_EXISTS and ENOTDIR into ERROR_PATH_NOT_FOUND, so both are
    // handled before it.
    return Fail(err == EEXIST || err == ENOTEMPTY ? ERROR_DIR_NOT_EMPTY
                : err == ENOTDIR                  ? ERROR_DIRECTORY
                                                  : ErrorFromErrno(err));
  }
  ForgetOpenFolders();  // a folder of that name made later is another one
  return TRUE;
}

extern "C" BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName) {
  std::u16string changed;
  if (!RemoveDirectoryWInner(lpPathName, changed)) return FALSE;
  RunChangeHook(host::FileChange::RemoveFolder, changed);
  return TRUE;
}

// Asks neither the held list nor the open records, so the attributes of a held or exclusively
// opened file can still be read.
extern "C" DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
  std::lock_guard lock(NamespaceLock());
  ResolvedPath r;
  if (!Resolve(lpFileName, r) || !RequireExisting(r)) return INVALID_FILE_ATTRIBUTES;
  if (r.isRoot) return FILE_ATTRIBUTE_DIRECTORY;
  return AttributesOf(r.st);
}

static BOOL SetFileAttributesWInner(LPCWSTR lpFileName, DWORD dwFileAttributes, std::u16string& changed) {
  // INVALID_FILE_ATTRIBUTES has all bits set, the read-only bit among them, so it has to be
  // refused before the bits are looked at.
  if (dwFileAttributes == INVALID_FILE_ATTRIBUTES) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(NamespaceLock());
  ResolvedPath r;
  if (!Resolve(lpFileName, r) || !RequireExisting(r)) return FALSE;
  changed = r.folded;
  if (r.isRoot) return Fail(ERROR_ACCESS_DENIED);
  // Folders carry no attribute of their own here; hidden, system and
  // archive are accepted and not kept.
  if (r.isDirectory) return TRUE;
  mode_t mode = r.st.st_mode & 07777;
  // Setting read-only clears all three write bits, 0644 to 0444; clearing it gives back the
  // owner's alone, 0444 to 0644.
  mode_t wanted = (dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
  int folder = r.parentFd();
  if (wanted == mode) {
    // Only kept when the resolution found the entry through an open folder. This moves `r` away,
    // so `changed` had to be filled earlier.
    if (folder >= 0) KeepUnchangedFile(lpFileName, r);
    return TRUE;
  }
  if ((folder >= 0 ? fchmodat(folder, r.hostLeaf.c_str(), wanted, 0) : chmod(r.host.c_str(), wanted)) != 0)
    return Fail(ErrorFromErrno(errno));
  return TRUE;
}

// Reports SetAttributes for each successful call, also when the mode was right already or the path
// is a folder.
extern "C" BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
  std::u16string changed;
  if (!SetFileAttributesWInner(lpFileName, dwFileAttributes, changed)) return FALSE;
  RunChangeHook(host::FileChange::SetAttributes, changed);
  return TRUE;
}
