#include "device_snapshot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "device_root.h"
#include "nand_chip.h"

namespace snapshot {
namespace fs = std::filesystem;

namespace {

// FICLONE of <linux/fs.h>, whose BLOCK_SIZE would clash with the flash's.
const unsigned long kFileClone = _IOW(0x94, 9, int);

// Closes a descriptor on every exit path.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool SameBytes(const fs::path& a, const fs::path& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  if (!x || !y) return false;
  std::vector<char> p(1 << 16), q(1 << 16);
  for (;;) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0) return false;
    if (!x || !y) return !x && !y;
  }
}

// Makes the tree `to` hold what `from` holds, rewriting only the entries that
// differ (kind, permissions, size or bytes): a booted snapshot's tree differs
// from its base in a few files, and making files costs more than reading them.
bool SyncTree(const fs::path& from, const fs::path& to, std::string& error) {
  std::error_code ec;
  // What the copy has that the base has not, or has as another kind.
  for (auto it = fs::directory_iterator(to, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path there = from / it->path().filename();
    const fs::file_status a = fs::symlink_status(there, ec), b = it->symlink_status(ec);
    if (a.type() != b.type() || b.type() == fs::file_type::symlink) fs::remove_all(it->path(), ec);
  }
  for (auto it = fs::directory_iterator(from, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path here = to / it->path().filename();
    const fs::file_status a = it->symlink_status(ec);
    const fs::file_status b = fs::symlink_status(here, ec);
    if (a.type() == fs::file_type::directory) {
      if (b.type() != fs::file_type::directory && !fs::create_directory(here, ec)) {
        error = "cannot make " + here.string() + ": " + ec.message();
        return false;
      }
      fs::permissions(here, a.permissions(), ec);
      if (!SyncTree(it->path(), here, error)) return false;
      continue;
    }
    if (b.type() == a.type() && a.type() == fs::file_type::regular && b.permissions() == a.permissions() &&
        fs::file_size(here, ec) == it->file_size(ec) && SameBytes(it->path(), here))
      continue;
    fs::remove_all(here, ec);
    if (a.type() == fs::file_type::fifo) {
      // A FIFO where the device expects a file: the copy has one too.
      if (::mkfifo(here.c_str(), static_cast<mode_t>(a.permissions())) != 0) {
        error = Errno("cannot make " + here.string());
        return false;
      }
      continue;
    }
    // Symbolic links stay links (the platform refuses those that lead out of
    // the root); permissions travel with each file, so read-only stays read-only.
    fs::copy(it->path(), here, fs::copy_options::copy_symlinks, ec);
    if (ec) {
      error = "cannot copy " + it->path().string() + ": " + ec.message();
      return false;
    }
  }
  if (ec) {
    error = "cannot read " + from.string() + ": " + ec.message();
    return false;
  }
  return true;
}

bool CopyTree(const fs::path& from, const fs::path& to, std::string& error) {
  std::error_code ec;
  if (!fs::exists(from, ec)) {
    fs::remove_all(to, ec);
    return true;
  }
  if (!fs::is_directory(to, ec)) {
    fs::remove_all(to, ec);
    fs::create_directories(to, ec);
  }
  return SyncTree(from, to, error);
}

bool CopySmallFile(const fs::path& from, const fs::path& to, std::string& error) {
  std::error_code ec;
  if (!fs::exists(from, ec)) {
    fs::remove(to, ec);
    return true;
  }
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    error = "cannot copy " + from.string() + ": " + ec.message();
    return false;
  }
  return true;
}

// Copies `bytes` at offset `at` of `in` to the same offset of `out`: in the
// kernel where it can, else through `buffer`.
bool CopyRange(int in, int out, uint64_t at, uint64_t bytes, std::vector<char>& buffer) {
  off_t from = static_cast<off_t>(at), to = static_cast<off_t>(at);
  uint64_t left = bytes;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(in, &from, out, &to, static_cast<size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= static_cast<uint64_t>(n);
  }
  if (left == 0) return true;
  // copy_file_range refused (another file system, an old kernel) or the
  // source ended: pread/pwrite tells which.
  if (buffer.empty()) buffer.resize(1 << 20);
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    const ssize_t n = ::pread(in, buffer.data(), want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(out, buffer.data() + done, static_cast<size_t>(n - done), from + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
    from += n;
    left -= static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

const char* ImageCopyName(ImageCopy how) {
  switch (how) {
    case ImageCopy::Clone: return "clone";
    case ImageCopy::KernelCopy: return "kernel copy";
    case ImageCopy::None: break;
  }
  return "none";
}

bool CopyImageFile(const fs::path& from, const fs::path& to, std::string& error, ImageCopy* how) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) {
    error = Errno("cannot open " + from.string());
    return false;
  }
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) {
    error = Errno("cannot read " + from.string());
    return false;
  }
  std::error_code ec;
  fs::remove(to, ec);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
  if (out.fd < 0) {
    error = Errno("cannot make " + to.string());
    return false;
  }
  if (::ioctl(out.fd, kFileClone, in.fd) == 0) {
    if (how) *how = ImageCopy::Clone;
    return true;
  }
  off_t left = st.st_size;
  while (left > 0) {
    ssize_t n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, static_cast<size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? Errno("cannot copy " + from.string()) : from.string() + " ended while it was copied";
      return false;
    }
    left -= n;
  }
  if (how) *how = ImageCopy::KernelCopy;
  return true;
}

bool MakeSnapshot(const fs::path& from, const fs::path& to, std::string& error, ImageCopy* how) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::create_directories(to, ec);
  if (ec) {
    error = "cannot make " + to.string() + ": " + ec.message();
    return false;
  }
  if (how) *how = ImageCopy::None;
  if (fs::exists(from / "nand.img", ec) && !CopyImageFile(from / "nand.img", to / "nand.img", error, how)) return false;
  return CopySmallFile(from / "device.conf", to / "device.conf", error) &&
         CopySmallFile(from / device::kDeviceStateFile, to / device::kDeviceStateFile, error) &&
         CopyTree(from / "fs", to / "fs", error);
}

bool ChangedBlocks::Read(std::set<uint32_t>& blocks) const {
  std::ifstream in(file_);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<uint32_t> numbers;
    bool good = true;
    std::istringstream words(line);
    for (std::string word; words >> word;) {
      if (word.empty() || word.size() > 9 || word.find_first_not_of("0123456789") != std::string::npos) {
        good = false;
        break;
      }
      numbers.push_back(static_cast<uint32_t>(std::stoul(word)));
    }
    if (good) blocks.insert(numbers.begin(), numbers.end());
  }
  return true;
}

void ChangedBlocks::Clear() const { std::ofstream(file_, std::ios::trunc); }

bool ResetSnapshot(const fs::path& base, const fs::path& copy, const std::set<uint32_t>& changedBlocks,
                   std::string& error) {
  namespace nand = device::nand;
  std::error_code ec;
  if (!fs::exists(base / "nand.img", ec)) {
    // The runs made the chip image; the base has none.
    fs::remove(copy / "nand.img", ec);
  } else if (!changedBlocks.empty()) {
    Fd in(::open((base / "nand.img").c_str(), O_RDONLY | O_CLOEXEC));
    Fd out(::open((copy / "nand.img").c_str(), O_WRONLY | O_CLOEXEC));
    if (in.fd < 0 || out.fd < 0) {
      error = Errno("cannot open the chip images of " + copy.string());
      return false;
    }
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) {
      error = Errno("cannot read " + (base / "nand.img").string());
      return false;
    }
    // Runs of neighbouring blocks are copied in the kernel, one call a run.
    const uint64_t blockBytes = nand::kBlockImageSize;
    std::vector<char> block;
    for (auto it = changedBlocks.begin(); it != changedBlocks.end();) {
      const uint32_t first = *it;
      uint32_t last = first;
      for (++it; it != changedBlocks.end() && *it == last + 1; ++it) last = *it;
      const uint64_t at = uint64_t{first} * blockBytes, bytes = (uint64_t{last} - first + 1) * blockBytes;
      const uint64_t imageBytes = static_cast<uint64_t>(st.st_size);
      if (at + bytes > imageBytes) {
        // The first block of the run that does not fit.
        const uint64_t past = at + blockBytes > imageBytes ? first : imageBytes / blockBytes;
        error = "block " + std::to_string(past) + " lies past the end of " + (base / "nand.img").string();
        return false;
      }
      if (!CopyRange(in.fd, out.fd, at, bytes, block)) {
        error = Errno("cannot set block " + std::to_string(first) + " of " + copy.string() + " back");
        return false;
      }
    }
  }
  for (const char* log : {"journal.log", "trace.log"}) fs::remove(copy / log, ec);
  return CopySmallFile(base / "device.conf", copy / "device.conf", error) &&
         CopySmallFile(base / device::kDeviceStateFile, copy / device::kDeviceStateFile, error) &&
         CopyTree(base / "fs", copy / "fs", error);
}

RemoveOnExit::~RemoveOnExit() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

DeviceLock::~DeviceLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool DeviceLock::Acquire(const fs::path& dir, bool& inUse, std::string& error) {
  inUse = false;
  const fs::path file = dir / kLockFileName;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    error = Errno("cannot make the lock file " + file.string());
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    inUse = errno == EWOULDBLOCK;
    error = inUse ? dir.string() + " is in use by another vornsim command (boot, check or sweep; lock " +
                        file.string() + "); try again when it has ended"
                  : Errno("cannot lock " + file.string());
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

}  // namespace snapshot
