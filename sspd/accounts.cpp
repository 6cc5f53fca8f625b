#include "accounts.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>

#include "host/utf8.h"
#include "ntlm_crypto.h"
#include "status.h"

namespace sspd {
namespace {

constexpr char kMagic[] = "sspd-accounts 3";
// The formats before the end line (2) and before the NT hash (1): read, and
// written again at once in the current form.
constexpr char kMagicWithoutEnd[] = "sspd-accounts 2";
constexpr char kMagicWithoutNtHash[] = "sspd-accounts 1";
// The current form's last line: "end LINES SHA256", the lines before it and
// the SHA-256 of their bytes, so that a file cut short or changed is told
// from a whole one.
constexpr char kEndWord[] = "end";
constexpr size_t kSaltBytes = 16;
// The length of a SHA-256 result. Load refuses other lengths, so CheckPassword can compare this
// many bytes without looking at the size.
constexpr size_t kHashBytes = 32;

// Gives the key under which users and groups are stored and compared. Only ASCII letters are
// folded: "Ann" and "ANN" are one user, while "É" and "é" stay different. Changing this rule could
// make names in an existing file collide.
std::u16string Fold(const std::u16string& name) {
  std::u16string key = name;
  for (auto& c : key)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return key;
}

// UTF-16 to UTF-8; the names are valid UTF-16 (ValidName).
std::string Utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) utf8::Append(out, utf8::NextCodePoint(text, i));
  return out;
}

// Only well-formed UTF-8 is a name (no overlong form, no surrogate).
bool FromUtf8(const std::string& text, std::u16string& out) {
  out.clear();
  size_t length = 0;
  for (size_t i = 0; i < text.size(); i += length) {
    const uint32_t c = utf8::Decode(text, i, length);
    if (c == utf8::kInvalid) return false;
    utf8::AppendUtf16(out, c);
  }
  return true;
}

// Names in the file: UTF-8 with every byte outside a safe set as %XX.
std::string Encode(const std::u16string& name) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : Utf8(name)) {
    // Space and '%' are outside the set, which keeps a name one word on its line: "Ann Lee" is
    // written Ann%20Lee.
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-' || c == '@' || c == '$') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An empty string is valid and gives no bytes, so callers check the length of the result
// themselves.
bool DecodeHex(const std::string& hex, std::string& out) {
  if (hex.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

std::string ToHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

bool DecodeName(const std::string& field, std::u16string& name) {
  std::string bytes;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      bytes += field[i];
      continue;
    }
    // Both digits must be there: in "a%4" the sign is at 1 and 1 + 2 reaches the size 3, so it is
    // refused.
    if (i + 2 >= field.size()) return false;
    int hi = HexValue(field[i + 1]), lo = HexValue(field[i + 2]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // ValidName also refuses the empty name, which is what a line with its name missing produces.
  return FromUtf8(bytes, name) && ValidName(name);
}

// PBKDF2 is slow by design, its cost growing with the iterations, so callers run it without
// holding a lock. Load's limit of 100000000 keeps a stored count within the int that OpenSSL
// takes.
bool DeriveHash(const std::u16string& password, const std::string& salt, uint32_t iterations, std::string& hash) {
  std::string secret(reinterpret_cast<const char*>(password.data()), password.size() * 2);  // UTF-16LE
  hash.assign(kHashBytes, '\0');
  int ok = PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                             reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                             static_cast<int>(iterations), EVP_sha256(), static_cast<int>(kHashBytes),
                             reinterpret_cast<unsigned char*>(hash.data()));
  OPENSSL_cleanse(secret.data(), secret.size());
  return ok == 1;
}

// Writes `bytes` to a fresh temporary file beside `file` (created
// exclusively, unpredictable name, mode 0600, so nothing another user placed
// in the folder is followed or reused), flushes it to disk, renames it over
// `file` and flushes the folder, so that a crash leaves the old or the new file.
bool ReplaceFileDurably(const std::filesystem::path& file, const std::string& bytes) {
  std::string temporary = file.string() + ".tmp-XXXXXX";
  // mkostemp writes the chosen name into temporary, which the rename and the unlink below rely on.
  // The name shares the folder of the target because rename cannot cross file systems.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from done; an interrupted call
    // is repeated, and any other error leaves done short.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  bool ok = done == bytes.size() && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temporary.c_str(), file.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself must reach the disk too.
  std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  // A failure here is not reported: the new file is already in place, and false would make Commit
  // keep the old state in memory beside it.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size != sizeof digest)
    return {};
  return ToHex(std::string(reinterpret_cast<char*>(digest), size));
}

std::string UserText(uid_t uid) { return "user " + std::to_string(uid); }

// The folder of the accounts file: no other user may place, replace or
// remove names in it (a sticky folder such as /tmp lets them only add
// their own), and it is ours or root's.
bool FolderIsSafe(const std::filesystem::path& file, std::string& error) {
  const std::string folder = file.parent_path().empty() ? "." : file.parent_path().string();
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    error = folder + ": not a folder";
    return false;
  }
  const uid_t self = ::geteuid();
  if (info.st_uid != self && info.st_uid != 0) {
    error = folder + ": the accounts file's folder belongs to another user (" + UserText(info.st_uid) +
            "), who could replace the file; use a folder of this user's (mode 0700)";
    return false;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
    error = folder + ": other users can write to the accounts file's folder; use a private one (mode 0700)";
    return false;
  }
  return true;
}

// A file beside the accounts file that must be this user's (or root's), and
// that nobody else may write.
bool OwnFile(const struct stat& info, const std::string& path, const char* what, std::string& error) {
  const uid_t self = ::geteuid();
  if (info.st_uid != self && info.st_uid != 0) {
    error = path + ": " + what + " belongs to another user (" + UserText(info.st_uid) +
            "), not to this service; it is not used (remove it, or keep the accounts file in a private folder)";
    return false;
  }
  if ((info.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    error = path + ": other users may write " + what + " (mode " + mode + "); make it private (chmod 600)";
    return false;
  }
  return true;
}

}  // namespace

// Names pass this test through DecodeName on loading and through SetUser and AddGroup on changes;
// Utf8 relies on it for paired surrogates. The limit of 256 counts UTF-16 units, so a character
// outside the 16-bit range uses two. Spaces are allowed.
bool ValidName(const std::u16string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    if (c < 0x20 || c == 0x7F) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= name.size() || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// Starts with an empty State, so Snapshot has one to return before Load has run. An empty path
// means accounts kept in memory only.
AccountDatabase::AccountDatabase(std::filesystem::path file, uint32_t hashIterations)
    : file_(std::move(file)), iterations_(hashIterations), state_(std::make_shared<const State>()) {}

AccountDatabase::~AccountDatabase() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

// The lock covers only the copy of the pointer. The State behind it never changes, and the pointer
// keeps it alive while a newer one is published, so one answer should come from one snapshot.
std::shared_ptr<const AccountDatabase::State> AccountDatabase::Snapshot() const {
  std::lock_guard guard(stateLock_);
  return state_;
}

bool AccountDatabase::Load(std::string& error) {
  // A batch being written would put its older state back over the file read here.
  std::unique_lock commit(commitLock_);
  committed_.wait(commit, [this] { return !writing_; });
  // A file that cannot be read leaves the accounts as they were (a reload).
  if (file_.empty()) return true;
  if (lockFd_ < 0) {
    if (!FolderIsSafe(file_, error)) return false;
    // The file itself is replaced at every write, so the lock lives beside it.
    const std::string lockPath = file_.string() + ".lock";
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      if (fd >= 0) ::close(fd);
      error = lockPath + ": cannot be opened as the accounts file's lock";
      return false;
    }
    if (!OwnFile(info, lockPath, "the lock", error)) {
      ::close(fd);
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      error = file_.string() + ": in use by another sspd (" + lockPath + " is locked)";
      return false;
    }
    lockFd_ = fd;
    RemoveLeftovers();
  }
  const int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      std::lock_guard guard(stateLock_);
      state_ = std::make_shared<const State>();
      return true;
    }
    error = file_.string() + ": cannot be read (" + strerror(errno) + ")";
    return false;
  }
  struct stat fileInfo {};
  std::string bytes;
  bool read = ::fstat(fd, &fileInfo) == 0 && S_ISREG(fileInfo.st_mode);
  if (!read) {
    ::close(fd);
    error = file_.string() + ": not a regular file";
    return false;
  }
  if ((fileInfo.st_mode & 066) != 0) {
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(fileInfo.st_mode & 07777));
    error = file_.string() + ": other users may read or write it (mode " + mode +
            "), and it holds password-equivalent NT hashes; make it private (chmod 600) and start again";
    return false;
  }
  if (!OwnFile(fileInfo, file_.string(), "the accounts file", error)) {
    ::close(fd);
    return false;
  }
  for (char chunk[16384];;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read = false;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!read) {
    error = file_.string() + ": cannot be read";
    return false;
  }
  State state;
  int number = 0;
  bool sawMagic = false, sawEnd = false;
  bool withNtHash = true, withEnd = true;
  auto fail = [&](const std::string& why) {
    error = file_.string() + ":" + std::to_string(number) + ": " + why;
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return false;
  };
  if (bytes.empty()) {
    number = 1;
    return fail("empty: the file was cut short (remove it to start without accounts)");
  }
  for (size_t at = 0; at < bytes.size();) {
    const size_t newline = bytes.find('\n', at);
    const std::string_view line(bytes.data() + at, (newline == std::string::npos ? bytes.size() : newline) - at);
    const size_t lineStart = at;
    at = newline == std::string::npos ? bytes.size() : newline + 1;
    ++number;
    if (sawEnd) return fail("text after the end line");
    if (line.empty() || line[0] == '#') continue;
    if (!sawMagic) {
      if (line != kMagic && line != kMagicWithoutEnd && line != kMagicWithoutNtHash)
        return fail("not an sspd accounts file");
      withEnd = line == kMagic;
      withNtHash = line != kMagicWithoutNtHash;
      sawMagic = true;
      continue;
    }
    std::istringstream words{std::string(line)};
    std::string kind, a, b, c, d, extra;
    words >> kind >> a;
    if (kind == "user") {
      User user;
      if (!DecodeName(a, user.name)) return fail("bad user name");
      words >> b;
      if (b != "-") {
        words >> c >> d;
        char* endp = nullptr;
        unsigned long iterations = std::strtoul(b.c_str(), &endp, 10);
        if (b.empty() || *endp || iterations == 0 || iterations > 100000000ul) return fail("bad iteration count");
        user.password.iterations = static_cast<uint32_t>(iterations);
        if (!DecodeHex(c, user.password.salt) || user.password.salt.empty()) return fail("bad salt");
        if (!DecodeHex(d, user.password.hash) || user.password.hash.size() != kHashBytes) return fail("bad hash");
        if (withNtHash) {
          std::string e;
          words >> e;
          if (e != "-" && (!DecodeHex(e, user.password.ntHash) || user.password.ntHash.size() != ntlm::kKeyBytes))
            return fail("bad NT hash");
        }
      }
      if (words >> extra) return fail("unexpected text after the user");
      if (!state.users.emplace(Fold(user.name), user).second) return fail("user listed twice");
    } else if (kind == "group") {
      Group group;
      if (!DecodeName(a, group.name)) return fail("bad group name");
      if (words >> extra) return fail("unexpected text after the group");
      if (!state.groups.emplace(Fold(group.name), group).second) return fail("group listed twice");
    } else if (kind == "member") {
      std::u16string group, user;
      words >> b;
      if (!DecodeName(a, group) || !DecodeName(b, user)) return fail("bad member line");
      if (words >> extra) return fail("unexpected text after the member");
      auto g = state.groups.find(Fold(group));
      if (g == state.groups.end() || !state.users.count(Fold(user))) return fail("member of an unknown group or user");
      g->second.members.insert(Fold(user));
    } else if (kind == kEndWord && withEnd) {
      // Exactly "end LINES SHA256" and its newline, over every byte before it.
      const std::string expected = std::string(kEndWord) + " " + std::to_string(number - 1) + " " +
                                   Sha256Hex(std::string_view(bytes.data(), lineStart));
      if (newline == std::string::npos) return fail("the end line is cut short");
      if (line.size() != expected.size() || line.substr(0, line.rfind(' ')) != expected.substr(0, expected.rfind(' ')))
        return fail("the end line does not count the lines before it (the file was cut or changed)");
      if (line != expected) return fail("the checksum does not match the content (the file was changed or damaged)");
      sawEnd = true;
    } else {
      return fail("unknown line");
    }
  }
  if (!sawMagic) return fail("not an sspd accounts file");
  if (withEnd && !sawEnd) return fail("the file ends before its end line (it was cut short)");
  OPENSSL_cleanse(bytes.data(), bytes.size());
  {
    std::lock_guard guard(stateLock_);
    state_ = std::make_shared<const State>(std::move(state));
  }
  if (!withEnd) {
    // An older form: written again at once in the current one, whose end line guards it from now on.
    if (WriteFile(*Snapshot()))
      notices_.push_back(file_.string() + ": written again in the current form (" + kMagic + ", with an end line)");
    else
      notices_.push_back(file_.string() + ": read in an older form, and it could not be written in the current one");
  }
  return true;
}

void AccountDatabase::RemoveLeftovers() {
  // Temporary files of writes that a crash cut off: the name mkostemp gave
  // them, regular files of this user. They may hold NT hashes of users
  // deleted since.
  std::error_code ec;
  const std::filesystem::path folder = file_.parent_path().empty() ? "." : file_.parent_path();
  const std::string prefix = file_.filename().string() + ".tmp-";
  size_t removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  if (removed != 0)
    notices_.push_back(file_.string() + ": removed " + std::to_string(removed) +
                       " temporary file(s) left by an interrupted write");
}

std::vector<std::string> AccountDatabase::TakeNotices() {
  std::vector<std::string> notices;
  notices.swap(notices_);
  return notices;
}

bool AccountDatabase::WriteFile(const State& state) const {
  if (file_.empty()) return true;
  std::ostringstream text;
  text << "# Accounts of sspd, the stand-in security service for tests and development.\n"
       << "# Passwords are kept as salted PBKDF2-HMAC-SHA256 hashes and as NT hashes (MD4), never\n"
       << "# in the clear. The NT hash is password-equivalent for NTLM: keep this file private.\n"
       << "# user NAME ITERATIONS SALT HASH NTHASH (\"-\": none) | user NAME - | group NAME | member GROUP USER\n"
       << kMagic << "\n";
  for (const auto& [key, user] : state.users) {
    text << "user " << Encode(user.name);
    if (user.password.iterations == 0)
      text << " -\n";
    else
      text << " " << user.password.iterations << " " << ToHex(user.password.salt) << " " << ToHex(user.password.hash)
           << " " << (user.password.ntHash.empty() ? "-" : ToHex(user.password.ntHash)) << "\n";
  }
  for (const auto& [key, group] : state.groups) text << "group " << Encode(group.name) << "\n";
  for (const auto& [key, group] : state.groups)
    for (const auto& member : group.members)
      text << "member " << Encode(group.name) << " " << Encode(state.users.at(member).name) << "\n";
  std::string bytes = text.str();
  const size_t lines = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  const std::string checksum = Sha256Hex(bytes);
  if (checksum.empty()) return false;
  bytes += std::string(kEndWord) + " " + std::to_string(lines) + " " + checksum + "\n";

  return ReplaceFileDurably(file_, bytes);
}

// Lets threads share one file write. A caller queues its change and then either waits or, when
// nobody is writing, becomes the writer for everything queued. While A writes, B and C queue; when
// A is done, the first of them to wake writes both changes and the other finds its own done.
// Returns after the change is written, refused or failed.
uint32_t AccountDatabase::Commit(Change change) {
  // Other threads hold its address, so this function must not return before done is set.
  Pending mine{std::move(change)};
  std::unique_lock guard(commitLock_);
  waiting_.push_back(&mine);
  while (!mine.done) {
    if (writing_) {
      committed_.wait(guard);
      continue;
    }
    // This thread writes the batch that has gathered, its own change included.
    writing_ = true;
    std::vector<Pending*> batch;
    batch.swap(waiting_);
    guard.unlock();
    State next = *Snapshot();
    bool changed = false;
    for (Pending* p : batch) {
      // Changes run in order of arrival and each sees the ones before it: of two AddGroup calls
      // for one new name, the first gets kOk and the second kGroupExists.
      p->status = p->change(next);
      changed = changed || p->status == kOk;
    }
    // A batch in which each change was refused needs no write. Otherwise the file comes first, so
    // readers never see a change that failed to reach it.
    const bool written = !changed || WriteFile(next);
    if (changed && written) {
      auto committed = std::make_shared<const State>(std::move(next));
      std::lock_guard state(stateLock_);
      state_ = std::move(committed);
    }
    guard.lock();
    for (Pending* p : batch) {
      if (!written && p->status == kOk) p->status = kWriteFault;
      p->done = true;
    }
    writing_ = false;
    committed_.notify_all();
  }
  return mine.status;
}

// Creates the user or replaces the password of an existing one. Without a password the account
// stays, but CheckPassword refuses whatever is tried on it.
uint32_t AccountDatabase::SetUser(const std::u16string& name, const std::optional<std::u16string>& password) {
  if (!ValidName(name)) return kInvalidName;
  PasswordHash hash;
  if (password) {
    // The slow part runs before anything is locked.
    hash.iterations = iterations_;
    hash.salt.assign(kSaltBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(hash.salt.data()), kSaltBytes) != 1) return kWriteFault;
    if (!DeriveHash(*password, hash.salt, hash.iterations, hash.hash)) return kWriteFault;
    uint8_t nt[ntlm::kKeyBytes];
    if (!ntlm::NtHash(*password, nt)) return kWriteFault;
    hash.ntHash.assign(reinterpret_cast<const char*>(nt), sizeof nt);
    OPENSSL_cleanse(nt, sizeof nt);
  }
  return Commit([&](State& next) {
    User& user = next.users[Fold(name)];
    // An existing user keeps the spelling first given: setting "ANN" changes the password of "Ann"
    // and not the name.
    if (user.name.empty()) user.name = name;
    user.password = hash;
    return kOk;
  });
}

// A change in two parts: `refusal` is its status against a state (kOk: it can
// be made), `apply` makes it. A change that the committed state refuses is
// answered from it at once, without waiting for a write in progress: it is
// ordered before the changes not yet acknowledged, as if it had come first.
template <typename Refusal, typename Apply>
uint32_t AccountDatabase::ChangeUnlessRefused(Waiting waiting, const Refusal& refusal, const Apply& apply) {
  if (const uint32_t refused = refusal(*Snapshot()); refused != kOk) return refused;
  // No change has been made or queued at this point, so the caller can repeat the call with
  // waiting allowed.
  if (waiting == Waiting::kNever) return kMustWait;
  return Commit([&](State& next) {
    // Asked again because other changes may have been committed since the snapshot, or come
    // earlier in this batch.
    const uint32_t refused = refusal(next);
    if (refused == kOk) apply(next);
    return refused;
  });
}

uint32_t AccountDatabase::DeleteUser(const std::u16string& name, Waiting waiting) {
  const std::u16string key = Fold(name);
  return ChangeUnlessRefused(
      waiting, [&](const State& state) { return state.users.count(key) ? kOk : kUserNotFound; },
      [&](State& next) {
        next.users.erase(key);
        // Without this a group would keep a key that has no user, and users.at in WriteFile would
        // throw.
        for (auto& [folded, group] : next.groups) group.members.erase(key);
      });
}

uint32_t AccountDatabase::AddGroup(const std::u16string& name, Waiting waiting) {
  if (!ValidName(name)) return kInvalidName;
  const std::u16string key = Fold(name);
  return ChangeUnlessRefused(
      waiting, [&](const State& state) { return state.groups.count(key) ? kGroupExists : kOk; },
      [&](State& next) {
        next.groups.emplace(key, Group{name, {}});
      });
}

uint32_t AccountDatabase::RemoveGroup(const std::u16string& name, Waiting waiting) {
  const std::u16string key = Fold(name);
  return ChangeUnlessRefused(
      waiting, [&](const State& state) { return state.groups.count(key) ? kOk : kGroupNotFound; },
      [&](State& next) { next.groups.erase(key); });
}

namespace {

// What refuses making `user` a member of `group` (`member`) or not: a
// missing user or group, or a membership that is already so.
template <typename State>
uint32_t MembershipRefusal(const State& state, const std::u16string& user, const std::u16string& group, bool member) {
  if (!state.users.count(user)) return kUserNotFound;
  auto g = state.groups.find(group);
  if (g == state.groups.end()) return kGroupNotFound;
  const bool isMember = g->second.members.count(user) != 0;
  if (isMember == member) return member ? kMemberInGroup : kMemberNotInGroup;
  return kOk;
}

}  // namespace

uint32_t AccountDatabase::AddMember(const std::u16string& user, const std::u16string& group, Waiting waiting) {
  const std::u16string userKey = Fold(user), groupKey = Fold(group);
  return ChangeUnlessRefused(
      waiting, [&](const State& state) { return MembershipRefusal(state, userKey, groupKey, true); },
      [&](State& next) { next.groups[groupKey].members.insert(userKey); });
}

uint32_t AccountDatabase::RemoveMember(const std::u16string& user, const std::u16string& group, Waiting waiting) {
  const std::u16string userKey = Fold(user), groupKey = Fold(group);
  return ChangeUnlessRefused(
      waiting, [&](const State& state) { return MembershipRefusal(state, userKey, groupKey, false); },
      [&](State& next) { next.groups[groupKey].members.erase(userKey); });
}

std::vector<std::u16string> AccountDatabase::Users() const {
  const auto state = Snapshot();
  std::vector<std::u16string> names;
  for (const auto& [key, user] : state->users) names.push_back(user.name);
  return names;
}

std::vector<std::u16string> AccountDatabase::Groups() const {
  const auto state = Snapshot();
  std::vector<std::u16string> names;
  for (const auto& [key, group] : state->groups) names.push_back(group.name);
  return names;
}

uint32_t AccountDatabase::MembersOf(const std::u16string& group, std::vector<std::u16string>& users) const {
  const auto state = Snapshot();
  users.clear();
  auto g = state->groups.find(Fold(group));
  if (g == state->groups.end()) return kGroupNotFound;
  for (const auto& member : g->second.members) users.push_back(state->users.at(member).name);
  return kOk;
}

uint32_t AccountDatabase::GroupsOf(const std::u16string& user, std::vector<std::u16string>& groups) const {
  const auto state = Snapshot();
  groups.clear();
  if (!state->users.count(Fold(user))) return kUserNotFound;
  for (const auto& [key, group] : state->groups)
    if (group.members.count(Fold(user))) groups.push_back(group.name);
  return kOk;
}

// Leaves both outputs untouched when the user is unknown. A password counts as present when its
// iteration count is not 0.
uint32_t AccountDatabase::UserInfo(const std::u16string& user, bool& hasPassword, uint32_t& groupCount) const {
  const auto state = Snapshot();
  auto u = state->users.find(Fold(user));
  if (u == state->users.end()) return kUserNotFound;
  hasPassword = u->second.password.iterations != 0;
  groupCount = 0;
  for (const auto& [key, group] : state->groups) groupCount += group.members.count(Fold(user)) ? 1 : 0;
  return kOk;
}

bool AccountDatabase::CheckPassword(const std::u16string& user, const std::u16string& password) const {
  PasswordHash stored;
  bool exists = false;
  if (ValidName(user)) {
    const auto state = Snapshot();
    auto u = state->users.find(Fold(user));
    exists = u != state->users.end() && u->second.password.iterations != 0;
    if (exists) stored = u->second.password;
  }
  if (!exists) {
    // An unknown user, or one without a password, costs what a wrong
    // password does, so that the time does not tell which users exist.
    stored.iterations = iterations_;
    stored.salt.assign(kSaltBytes, '\0');
    stored.hash.assign(kHashBytes, '\0');
  }
  std::string hash;
  iterationsWorked_ += stored.iterations;
  if (!DeriveHash(password, stored.salt, stored.iterations, hash)) return false;
  return exists && CRYPTO_memcmp(hash.data(), stored.hash.data(), kHashBytes) == 0;
}

bool AccountDatabase::PasswordVerifier(const std::u16string& user, PasswordHash& verifier, std::u16string& name) const {
  const auto state = Snapshot();
  auto u = state->users.find(Fold(user));
  if (u == state->users.end() || u->second.password.iterations == 0) return false;
  verifier = u->second.password;
  name = u->second.name;
  return true;
}

// The name is filled in for each known user, ntHash only with kFound. kNoNtHash covers users whose
// password was read from the older format or from a line with "-" in place of the NT hash.
AccountDatabase::NtHashLookup AccountDatabase::NtHashOf(const std::u16string& user, std::string& ntHash,
                                                        std::u16string& name) const {
  const auto state = Snapshot();
  auto u = state->users.find(Fold(user));
  if (u == state->users.end()) return NtHashLookup::kUnknownUser;
  name = u->second.name;
  if (u->second.password.iterations == 0) return NtHashLookup::kNoPassword;
  if (u->second.password.ntHash.empty()) return NtHashLookup::kNoNtHash;
  ntHash = u->second.password.ntHash;
  return NtHashLookup::kFound;
}

// A change that does nothing but return kOk, which is enough to make Commit write the file. After
// loading the older format this rewrites it in the current one.
uint32_t AccountDatabase::Save() {
  return Commit([](State&) { return kOk; });
}

}  // namespace sspd
