// CopyFileExW: a chunked copy with the platform's progress notifications
// and answers, and a test hook that corrupts chosen copies so that the
// system's verification of copied trees can be exercised.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include "fs_internal.h"

namespace host::detail {
namespace {

constexpr size_t kChunk = 64 * 1024;

std::mutex g_corruptLock;
std::map<std::u16string, CopyCorruption> g_corrupt;  // folded file name -> mode

// True when this copy is to be corrupted; a "once" entry is used up.
bool TakeCorruption(std::u16string_view fileName) {
  std::lock_guard lock(g_corruptLock);
  auto it = g_corrupt.find(Fold(fileName));
  if (it == g_corrupt.end()) return false;
  if (it->second == CopyCorruption::Once) g_corrupt.erase(it);
  return true;
}

bool Corrupt(int fd, uint64_t size) {
  if (size == 0) {
    BYTE extra = 0xFF;
    return pwrite(fd, &extra, 1, 0) == 1;
  }
  auto at = static_cast<off_t>(size / 2);
  BYTE b = 0;
  if (pread(fd, &b, 1, at) != 1) return false;
  b = static_cast<BYTE>(b ^ 0xFF);
  return pwrite(fd, &b, 1, at) == 1;
}

LARGE_INTEGER Large(uint64_t v) {
  LARGE_INTEGER li;
  li.QuadPart = static_cast<LONGLONG>(v);
  return li;
}

bool WriteAll(int fd, const BYTE* data, size_t size, DWORD& error) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? ErrorFromErrno(errno) : ERROR_DISK_FULL;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The two files of one copy, opened and registered as handles so that the
// progress routine receives real handles, as on the platform.
struct CopyFiles {
  std::shared_ptr<FileObject> source, destination;
  HANDLE hSource = INVALID_HANDLE_VALUE, hDestination = INVALID_HANDLE_VALUE;
  std::filesystem::path destinationHost;
  std::u16string destinationName;
  bool destinationExisted = false;

  void Close() {
    if (hSource != INVALID_HANDLE_VALUE) TakeHandleAnyOf(hSource, {HandleKind::File});
    if (hDestination != INVALID_HANDLE_VALUE) TakeHandleAnyOf(hDestination, {HandleKind::File});
    hSource = hDestination = INVALID_HANDLE_VALUE;
    source.reset();
    destination.reset();
  }
};

bool OpenBoth(LPCWSTR from, LPCWSTR to, DWORD flags, CopyFiles& files, DWORD& error) {
  std::lock_guard lock(NamespaceLock());
  ResolvedPath src, dst;
  if (!ResolvePath(WideView(from), src, error, OpenFlagsFor(GENERIC_READ)) || !ResolvePath(WideView(to), dst, error))
    return false;
  if (!src.isRoot && !src.parentExists) {
    error = ERROR_PATH_NOT_FOUND;
    return false;
  }
  if (!src.exists) {
    error = ERROR_FILE_NOT_FOUND;
    return false;
  }
  if (src.isDirectory || dst.isRoot || (dst.exists && dst.isDirectory)) {
    error = ERROR_ACCESS_DENIED;
    return false;
  }
  if (dst.exists && (flags & COPY_FILE_FAIL_IF_EXISTS)) {
    error = ERROR_FILE_EXISTS;
    return false;
  }
  if (dst.exists && dst.st.st_dev == src.st.st_dev && dst.st.st_ino == src.st.st_ino) {
    error = ERROR_SHARING_VIOLATION;  // a file cannot be copied onto itself
    return false;
  }
  bool existed = false;
  files.source = OpenFileObject(src, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, error, existed);
  if (!files.source) return false;
  files.destination = OpenFileObject(dst, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS, 0, error, existed);
  if (!files.destination) {
    files.source.reset();
    return false;
  }
  files.destinationHost = dst.host;
  files.destinationName = dst.exists ? dst.leaf : dst.given;
  files.destinationExisted = dst.exists;
  files.hSource = AddHandle(files.source);
  files.hDestination = AddHandle(files.destination);
  return true;
}

void RemovePartial(CopyFiles& files) {
  const std::u16string folded = files.destination ? files.destination->folded() : std::u16string();
  files.Close();
  bool removed;
  {
    std::lock_guard lock(NamespaceLock());
    removed = unlink(files.destinationHost.c_str()) == 0;
  }
  if (removed) RunChangeHook(host::FileChange::Delete, folded);
}

}  // namespace

void ResetCopyCorruption() {
  std::lock_guard lock(g_corruptLock);
  g_corrupt.clear();
}

}  // namespace host::detail

namespace host {

void CorruptCopiesOf(const std::u16string& fileName, CopyCorruption mode) {
  std::lock_guard lock(detail::g_corruptLock);
  if (mode == CopyCorruption::Off)
    detail::g_corrupt.erase(detail::Fold(fileName));
  else
    detail::g_corrupt[detail::Fold(fileName)] = mode;
}

}  // namespace host

using namespace host::detail;

extern "C" BOOL WINAPI CopyFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                                   LPPROGRESS_ROUTINE lpProgressRoutine, LPVOID lpData, LPBOOL pbCancel,
                                   DWORD dwCopyFlags) {
  if (!lpExistingFileName || !lpNewFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CopyFiles files;
  DWORD error = ERROR_SUCCESS;
  if (!OpenBoth(lpExistingFileName, lpNewFileName, dwCopyFlags, files, error)) {
    SetLastError(error);
    return FALSE;
  }
  RunChangeHook(files.destinationExisted ? host::FileChange::Truncate : host::FileChange::CreateFile,
                files.destination->folded());
  int in = files.source->fd();
  int out = files.destination->fd();
  const struct stat srcStat = files.source->openedStat();  // taken as it was opened
  const auto total = static_cast<uint64_t>(srcStat.st_size);
  uint64_t transferred = 0;
  bool quiet = lpProgressRoutine == nullptr;

  // The routine's answer: false ends the copy with `keep` telling whether the
  // partial destination stays (PROGRESS_STOP) or goes (PROGRESS_CANCEL).
  auto notify = [&](DWORD reason, bool& keep) {
    if (quiet) return true;
    DWORD answer = lpProgressRoutine(Large(total), Large(transferred), Large(total), Large(transferred), 1, reason,
                                     files.hSource, files.hDestination, lpData);
    if (answer == PROGRESS_QUIET) quiet = true;
    if (answer == PROGRESS_CANCEL || answer == PROGRESS_STOP) {
      keep = answer == PROGRESS_STOP;
      return false;
    }
    return true;
  };
  auto abort = [&](bool keep) {
    if (keep)
      files.Close();
    else
      RemovePartial(files);
    SetLastError(ERROR_REQUEST_ABORTED);
    return FALSE;
  };

  bool keep = false;
  if (!notify(CALLBACK_STREAM_SWITCH, keep)) return abort(keep);
  // The kernel copies each chunk itself where it can (copy_file_range), so the
  // bytes never pass through this process; otherwise read and write.
  std::vector<BYTE> buffer;
  bool kernelCopy = true;
  for (;;) {
    if (pbCancel && *pbCancel) return abort(false);
    // The size the source had when it was opened is what is copied: once it
    // is there, no call is needed to see the end.
    if (total > 0 && transferred >= total) break;
    ssize_t n;
    if (kernelCopy) {
      n = copy_file_range(in, nullptr, out, nullptr, kChunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && transferred == 0 &&
          (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EBADF)) {
        kernelCopy = false;  // not between these two files: the plain way, from the start
        continue;
      }
      if (n < 0) {
        error = ErrorFromErrno(errno);
        break;
      }
      if (n == 0) break;
    } else {
      if (buffer.empty()) buffer.resize(kChunk);
      n = read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = ErrorFromErrno(errno);
        break;
      }
      if (n == 0) break;
      if (!WriteAll(out, buffer.data(), static_cast<size_t>(n), error)) break;
    }
    transferred += static_cast<uint64_t>(n);
    RunWriteHook();
    RunChangeHook(host::FileChange::Write, files.destination->folded());
    if (!notify(CALLBACK_CHUNK_FINISHED, keep)) return abort(keep);
  }
  if (error != ERROR_SUCCESS) {
    RemovePartial(files);
    SetLastError(error);
    return FALSE;
  }

  if (TakeCorruption(files.destinationName)) Corrupt(out, transferred);
  // The copy takes the source's attributes and time of last write. Writing
  // leaves the mode the destination was opened with.
  const mode_t mode = files.destination->openedStat().st_mode & 07777;
  const mode_t wanted = IsReadOnly(srcStat) ? (mode & ~0222) : (mode | S_IWUSR);
  if (wanted != mode) fchmod(out, wanted);  // mostly it has them already
  struct timespec times[2] = {srcStat.st_atim, srcStat.st_mtim};
  futimens(out, times);
  const std::u16string folded = files.destination->folded();
  files.Close();
  RunChangeHook(host::FileChange::SetAttributes, folded);
  return TRUE;
}
