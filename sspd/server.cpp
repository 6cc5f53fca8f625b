#include "server.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <grp.h>
#include <pwd.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "status_names.h"  // cli::StatusText
#include "byte_order.h"
#include "operations.h"
#include "request_decoder.h"
#include "status.h"

namespace sspd {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kAccessDenied = 5;  // ERROR_ACCESS_DENIED
constexpr size_t kReadChunk = 64u << 10;
constexpr auto kSweepEvery = 100ms;
constexpr int kSpareDescriptors = 32;  // kept free below the file limit for files and the listener
// A client that shares the loop's core only runs when the loop yields, so
// busy-polling there delays it; the loop then sleeps between requests for
// this long before it tries again.
constexpr auto kSharedCorePause = 10ms;

// Times this thread was switched away while it could have run: a task on its
// core took the turn.
long InvoluntarySwitches() {
  rusage usage{};
  return ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nivcsw : 0;
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// The request frame's header: u32 control code, u32 length.
constexpr size_t kHeaderBytes = 8;
// Requests up to this size that take no waiting are answered by the loop;
// a larger one (a message of many kilobytes to sign or seal) goes to a
// worker, so that it does not hold up the other connections.
constexpr size_t kAnswerInLoopBytes = 64u << 10;

uint16_t OperationOf(std::span<const uint8_t> request) { return request.size() < 2 ? 0 : LoadLe16(request.data()); }

// Operations that change the accounts, and the one that checks a password.
bool IsAccountChange(uint16_t op) {
  return op == OP_NTLM_SET_USER_INFO || op == OP_NTLM_DELETE_USER || op == OP_NTLM_SAVE_PASSWORD ||
         op == OP_NTLM_ADD_GROUP || op == OP_NTLM_REMOVE_GROUP || op == OP_NTLM_ADD_USER_TO_GROUP ||
         op == OP_NTLM_REMOVE_USER_FROM_GROUP;
}
constexpr uint16_t kMatchUser = OP_MATCH_USER;
constexpr uint16_t kAcceptContext = OP_ACCEPT_CONTEXT;

// Whether a request checks a password, the account it is throttled under
// (folded; empty when it names none that could exist), and where its match
// result lies (MatchUser).
bool PasswordCheck(Service& service, std::span<const uint8_t> request, std::u16string& key, uint32_t& resultOffset) {
  key.clear();
  resultOffset = 0;
  const uint16_t op = OperationOf(request);
  if (op != kMatchUser && op != kAcceptContext) return false;
  Request decoded;
  if (DecodeRequest(request, decoded) != kOk) return false;
  std::optional<std::u16string> user;
  if (op == kMatchUser) {
    if (!ReadText(request, decoded.fields[match_call::first], user) || !user) return false;
    resultOffset = decoded.fields[match_call::result].offset;
  } else {
    // The second leg of an accept carries the proof, for the account its AUTHENTICATE names.
    if (decoded.fields[accept_context::context].offset == 0) return false;
    user = service.LogonUser(request, decoded);
  }
  if (user && ValidName(*user)) {  // a longer name is no account, and keeps no key
    for (char16_t& c : *user)
      if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    key = std::move(*user);
  }
  return true;
}

bool ReadPeer(int fd, uid_t& uid, gid_t& gid, pid_t& pid, std::vector<gid_t>& groups) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return false;
  uid = cred.uid, gid = cred.gid, pid = cred.pid;
  groups.assign(64, 0);
  socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  int rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes);
  if (rc != 0 && errno == ERANGE) {
    groups.assign(bytes / sizeof(gid_t) + 1, 0);
    rc = ::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes);
  }
  groups.resize(rc == 0 ? bytes / sizeof(gid_t) : 0);
  return true;
}

}  // namespace

// ------------------------------------------------------------ throttle

std::chrono::milliseconds FailureThrottle::DelayAfter(unsigned failures) {
  if (failures == 0) return 0ms;
  const unsigned doublings = std::min(failures - 1, 16u);
  return std::min(kLongestDelay, kFirstDelay * (1u << doublings));
}

bool FailureThrottle::TryStart(const std::u16string& key, int64_t user, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= maxEntries_) return false;
    if (user != kNoUser && started_[user] >= perUser_) return false;
    it = entries_.emplace(key, Entry{}).first;
    it->second.user = user;
    if (user != kNoUser) ++started_[user];
  }
  Entry& entry = it->second;
  if (entry.running || now < entry.notBefore) return false;
  entry.running = true;
  return true;
}

std::map<std::u16string, FailureThrottle::Entry>::iterator FailureThrottle::Erase(
    std::map<std::u16string, Entry>::iterator it) {
  if (it->second.user != kNoUser) {
    auto s = started_.find(it->second.user);
    if (s != started_.end() && --s->second == 0) started_.erase(s);
  }
  return entries_.erase(it);
}

void FailureThrottle::Finish(const std::u16string& key, bool failed, bool known, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (!failed || !known) {
    Erase(it);
    return;
  }
  Entry& entry = it->second;
  entry.running = false;
  entry.failures = std::min(entry.failures + 1, 1000u);
  entry.notBefore = now + DelayAfter(entry.failures);
}

FailureThrottle::Clock::time_point FailureThrottle::NotBefore(const std::u16string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? Clock::time_point{} : it->second.notBefore;
}

void FailureThrottle::Expire(Clock::time_point now) {
  // A key quiet for a quarter of an hour after its delay starts afresh.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!it->second.running && it->second.notBefore + 15min < now)
      it = Erase(it);
    else
      ++it;
  }
}

// -------------------------------------------------------------- server

Server::Server(Service& service, std::string socketPath, ServerOptions options)
    : service_(service),
      path_(std::move(socketPath)),
      options_(std::move(options)),
      self_(::geteuid()),
      throttle_(options_.maxThrottleEntries, Share(options_.maxThrottleEntries)) {
  scratch_.resize(kReadChunk);
  service_.package().SetHandleLimits(options_.maxHandles, Share(options_.maxHandles));
}

int64_t Server::ShareHolder(uid_t user) const {
  return user == 0 || user == self_ ? FailureThrottle::kNoUser : int64_t{user};
}

size_t Server::Share(size_t total) const {
  const unsigned percent = std::clamp(options_.userSharePercent, 1u, 100u);
  return std::max<size_t>(1, total / 100 * percent + total % 100 * percent / 100);
}

size_t Server::RoomFor(uid_t user) const {
  size_t room = options_.maxBytesInFlight > bytesInFlight_ ? options_.maxBytesInFlight - bytesInFlight_ : 0;
  if (ShareHolder(user) != FailureThrottle::kNoUser) {
    auto it = usage_.find(user);
    const size_t used = it == usage_.end() ? 0 : it->second.bytes, share = Share(options_.maxBytesInFlight);
    room = std::min(room, share > used ? share - used : 0);
  }
  return room;
}

Server::~Server() {
  for (auto& [fd, c] : connections_) {
    OPENSSL_cleanse(c->buffer.data(), c->buffer.size());
    OPENSSL_cleanse(c->input.data(), c->input.size());
    ::close(fd);
  }
  for (int fd : {listen_, epoll_, wake_, sweepTimer_, reserve_})
    if (fd >= 0) ::close(fd);
}

bool Server::Listen(std::string& error) {
  sockaddr_un address;
  if (!FillAddress(path_, address)) {
    error = path_ + ": not a usable socket path";
    return false;
  }
  // The folder: nobody but us (or root) may place or replace names in it,
  // unless it is sticky, where others cannot remove or rename ours.
  const std::filesystem::path folderPath = std::filesystem::path(path_).parent_path();
  const std::string folder = folderPath.empty() ? "." : folderPath.string();
  struct stat folderInfo {};
  if (::stat(folder.c_str(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode)) {
    error = folder + ": not a folder";
    return false;
  }
  const bool othersWrite =
      (folderInfo.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (folderInfo.st_uid != self_ && folderInfo.st_uid != 0);
  const bool sticky = (folderInfo.st_mode & S_ISVTX) != 0;
  if (othersWrite && !sticky) {
    error = folder + ": other users can write to this folder; use a private one (mode 0700)";
    return false;
  }

  struct stat existing {};
  if (::lstat(path_.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      error = path_ + ": exists and is not a socket; not touched";
      return false;
    }
    // Someone still answering there keeps it; a leftover socket of a stopped service is replaced.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool served = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (served) {
      error = path_ + ": another service is listening there";
      return false;
    }
    if (othersWrite && existing.st_uid != self_) {
      error = path_ + ": a socket of another user in a shared folder; not touched";
      return false;
    }
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      error = path_ + ": " + strerror(errno);
      return false;
    }
  } else if (errno != ENOENT) {
    error = path_ + ": " + strerror(errno);
    return false;
  }

  listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_ < 0) {
    error = std::string("socket: ") + strerror(errno);
    return false;
  }
  // Created 0600 from the start: no moment in which others may connect.
  const mode_t oldMask = ::umask(0177);
  const int bound = ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int bindError = errno;
  ::umask(oldMask);
  if (bound != 0) {
    error = path_ + ": " + strerror(bindError);
    return false;
  }
  struct stat mine {};
  if (::lstat(path_.c_str(), &mine) != 0 || !S_ISSOCK(mine.st_mode) || mine.st_uid != self_) {
    error = path_ + ": the socket is not ours after binding";
    return false;
  }
  socketDevice_ = mine.st_dev, socketInode_ = mine.st_ino;
  if (options_.socketGroup) {
    if (::chown(path_.c_str(), static_cast<uid_t>(-1), *options_.socketGroup) != 0 ||
        ::chmod(path_.c_str(), 0660) != 0) {
      error = path_ + ": cannot give the socket to its group: " + strerror(errno);
      ::unlink(path_.c_str());
      return false;
    }
  }
  if (!OpenToAllowedPeers(error)) {
    ::unlink(path_.c_str());
    return false;
  }
  if (::listen(listen_, 512) != 0) {
    error = std::string("listen: ") + strerror(errno);
    return false;
  }
  return Prepare(error);
}

// The users and groups named to connect get read and write on the socket
// through its access list (connecting needs write), and every folder on
// the way must let them through; what the modes refuse is said at start
// rather than met as EACCES by the client.
bool Server::OpenToAllowedPeers(std::string& error) {
  if (options_.allowedUsers.empty() && options_.allowedGroups.empty()) return true;
  std::vector<uid_t> users = options_.allowedUsers;
  std::vector<gid_t> groups = options_.allowedGroups;
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  std::vector<uint8_t> acl;
  auto put16 = [&](uint16_t v) { acl.insert(acl.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    put16(tag), put16(perm);
    acl.insert(acl.end(), {uint8_t(id), uint8_t(id >> 8), uint8_t(id >> 16), uint8_t(id >> 24)});
  };
  // The kernel's access-list layout: version 2, then entries in tag and id order.
  constexpr uint16_t kUserObj = 1, kUser = 2, kGroupObj = 4, kGroup = 8, kMask = 0x10, kOther = 0x20, kRw = 6;
  constexpr uint32_t kNoId = 0xFFFFFFFFu;
  acl = {2, 0, 0, 0};
  entry(kUserObj, kRw, kNoId);
  for (uid_t user : users) entry(kUser, kRw, user);
  entry(kGroupObj, options_.socketGroup ? kRw : 0, kNoId);
  for (gid_t group : groups) entry(kGroup, kRw, group);
  entry(kMask, kRw, kNoId);
  entry(kOther, 0, kNoId);
  if (::lsetxattr(path_.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    error = path_ + ": cannot open the socket to the users and groups of --allow-user and --allow-group (" +
            strerror(errno) + "; this file system keeps no access lists); use --socket-group GROUP with a group " +
            "they are in instead";
    return false;
  }
  // Every folder up to the socket must be searchable for them.
  std::error_code ec;
  const std::filesystem::path socketPath = std::filesystem::absolute(path_, ec);
  for (std::filesystem::path folder = socketPath.parent_path();; folder = folder.parent_path()) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) break;
    const bool hasAcl = ::getxattr(folder.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
    auto searchable = [&](uid_t user, gid_t primary, const std::vector<gid_t>& in) {
      if (user == 0) return true;
      if (info.st_uid == user) return (info.st_mode & S_IXUSR) != 0;
      const bool member = primary == info.st_gid || std::find(in.begin(), in.end(), info.st_gid) != in.end();
      return (info.st_mode & (member ? S_IXGRP : S_IXOTH)) != 0;
    };
    std::string refused;
    for (uid_t user : users) {
      const passwd* entryOf = ::getpwuid(user);
      std::vector<gid_t> in(64);
      int count = static_cast<int>(in.size());
      if (entryOf && ::getgrouplist(entryOf->pw_name, entryOf->pw_gid, in.data(), &count) >= 0)
        in.resize(static_cast<size_t>(count));
      else
        in.clear();
      if (!searchable(user, entryOf ? entryOf->pw_gid : gid_t(-1), in)) refused = "user " + std::to_string(user);
    }
    for (gid_t group : groups)
      if (!searchable(uid_t(-1), group, {})) refused = "group " + std::to_string(group);
    if (!refused.empty() && !hasAcl) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
      error = folder.string() + ": " + refused + " of --allow-user/--allow-group cannot pass this folder (mode " +
              mode + ") to reach the socket; let them search it (for example chmod o+x) or move the socket";
      return false;
    }
    if (folder == folder.parent_path()) break;
  }
  return true;
}

bool Server::Adopt(int listeningFd, std::string& error) {
  listen_ = listeningFd;
  const int flags = ::fcntl(listen_, F_GETFL);
  if (flags < 0 || ::fcntl(listen_, F_SETFL, flags | O_NONBLOCK) != 0) {
    error = std::string("the passed socket: ") + strerror(errno);
    return false;
  }
  // socketDevice_ and socketInode_ stay 0: the service manager owns the path.
  return Prepare(error);
}

void Server::Log(bool always, const std::string& line) const {
  if (always || verbose_) std::fprintf(stderr, "sspd: %s\n", line.c_str());
}

bool Server::Prepare(std::string& error) {
  // As many connections as the file limit allows, with room to spare.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    const rlim_t wanted = options_.maxConnections + 2 * kSpareDescriptors;
    if (files.rlim_cur < wanted && files.rlim_cur < files.rlim_max) {
      files.rlim_cur = std::min<rlim_t>(wanted, files.rlim_max);
      ::setrlimit(RLIMIT_NOFILE, &files);
      ::getrlimit(RLIMIT_NOFILE, &files);
    }
    const size_t room = files.rlim_cur > rlim_t(2 * kSpareDescriptors) ? files.rlim_cur - 2 * kSpareDescriptors : 1;
    cap_ = std::min(options_.maxConnections, room);
  } else {
    cap_ = std::min<size_t>(options_.maxConnections, 1024 - 2 * kSpareDescriptors);
  }

  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sweepTimer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0 || sweepTimer_ < 0) {
    error = std::string("epoll: ") + strerror(errno);
    return false;
  }
  const long sweepNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kSweepEvery).count();
  const itimerspec period{{0, sweepNs}, {0, sweepNs}};
  ::timerfd_settime(sweepTimer_, 0, &period, nullptr);
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET;
  event.data.fd = listen_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &event);
  event.events = EPOLLIN;
  event.data.fd = wake_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
  event.data.fd = sweepTimer_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, sweepTimer_, &event);
  return true;
}

bool Server::AllowedPeer(const Peer& peer) const {
  if (peer.uid == 0 || peer.uid == self_) return true;
  if (options_.socketGroup &&
      (peer.gid == *options_.socketGroup ||
       std::find(peer.groups.begin(), peer.groups.end(), *options_.socketGroup) != peer.groups.end()))
    return true;  // the group the socket was opened to
  if (std::find(options_.allowedUsers.begin(), options_.allowedUsers.end(), peer.uid) != options_.allowedUsers.end())
    return true;
  for (gid_t group : options_.allowedGroups) {
    if (peer.gid == group) return true;
    if (std::find(peer.groups.begin(), peer.groups.end(), group) != peer.groups.end()) return true;
  }
  return false;
}

bool Server::AdminPeer(const Peer& peer) const {
  if (!options_.adminGroup || peer.uid == 0 || peer.uid == self_) return true;
  const gid_t admins = *options_.adminGroup;
  return peer.gid == admins || std::find(peer.groups.begin(), peer.groups.end(), admins) != peer.groups.end();
}

void Server::AcceptAll(Clock::time_point now) {
  for (;;) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Shed the waiting connection with the spare descriptor, so that
        // the listener does not stay readable and spin the loop.
        if (reserve_ >= 0) {
          ::close(reserve_);
          int shed = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
          if (shed >= 0) ::close(shed);
          reserve_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (shed >= 0) continue;
        }
        // No spare either: stop listening for a moment.
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listen_, nullptr);
        listenPaused_ = true;
        listenResume_ = now + kSweepEvery;
      }
      return;  // EAGAIN, or an error that the next connection may not have
    }
    if (connections_.size() >= cap_) {
      Log(false, "a connection refused: " + std::to_string(cap_) + " are open");
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->id = nextId_++;
    if (!ReadPeer(fd, c->peer.uid, c->peer.gid, c->peer.pid, c->peer.groups) || !AllowedPeer(c->peer)) {
      Log(false, "connection " + std::to_string(c->id) + " refused: process " + std::to_string(c->peer.pid) +
                     " of user " + std::to_string(c->peer.uid) + " may not connect");
      ::close(fd);
      continue;
    }
    if (ShareHolder(c->peer.uid) != FailureThrottle::kNoUser && usage_[c->peer.uid].connections >= Share(cap_)) {
      Log(false, "connection " + std::to_string(c->id) + " refused: user " + std::to_string(c->peer.uid) +
                     " holds its share of the connections (" + std::to_string(Share(cap_)) + ")");
      ::close(fd);
      continue;
    }
    Log(false, "connection " + std::to_string(c->id) + " opened by process " + std::to_string(c->peer.pid) +
                   " of user " + std::to_string(c->peer.uid));
    c->admin = AdminPeer(c->peer);
    c->deadline = now + options_.idleTimeout;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;  // EPOLLOUT only while a reply waits for room
    event.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
      ::close(fd);
      continue;
    }
    ++usage_[c->peer.uid].connections;
    connections_.emplace(fd, std::move(c));
  }
}

void Server::Account(uid_t user, size_t before, size_t after) {
  bytesInFlight_ = bytesInFlight_ - before + after;
  Usage& usage = usage_[user];
  usage.bytes = usage.bytes - before + after;
  if (usage.bytes == 0 && usage.connections == 0) usage_.erase(user);
}

void Server::ReleaseInput(Connection& c) {
  OPENSSL_cleanse(c.input.data(), c.input.size());  // requests may carry passwords
  Account(c.peer.uid, c.input.capacity(), 0);
  std::vector<uint8_t>().swap(c.input);
}

void Server::Close(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  Log(false, "connection " + std::to_string(c.id) + " closed");
  OPENSSL_cleanse(c.buffer.data(), c.buffer.size());  // requests may carry passwords
  Account(c.peer.uid, c.buffer.capacity(), 0);
  ReleaseInput(c);
  --usage_[c.peer.uid].connections;
  Account(c.peer.uid, 0, 0);        // forgets a user without connections or bytes
  service_.ConnectionClosed(c.id);  // its credentials and contexts go with it
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  connections_.erase(it);
}

void Server::Refuse(Connection& c, uint32_t length) {
  Log(false, "connection " + std::to_string(c.id) + ": a request of " + std::to_string(length) +
                 " bytes refused (at most " + std::to_string(kMaxRequestBytes) + ")");
  Close(c.fd);
}

void Server::WatchWrites(Connection& c, bool on) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (on ? EPOLLOUT : 0u);
  event.data.fd = c.fd;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
  c.watchingWrites = on;
}

// True when the held bytes start with a whole frame (or with a header that
// ends the connection).
bool Server::WholeFrameHeld(const Connection& c) const {
  if (c.input.size() < kHeaderBytes) return false;
  const uint32_t length = LoadLe32(c.input.data() + 4);
  return length > kMaxRequestBytes || c.input.size() >= kHeaderBytes + size_t{length};
}

// Reads what has arrived and serves every whole frame in it where it lies:
// a request that came whole takes one read and no copy. Only bytes that
// wait for the rest of their frame, or for the frame before them to be
// served, are kept in the connection's own buffer, which grows with them.
// The sockets are edge-triggered: `unread` says that the socket may hold
// bytes, since a read that took less than it could left none behind.
void Server::OnReadable(Connection& c, Clock::time_point now) {
  if (c.state != State::Reading || c.paused) {
    c.unread = true;  // read once the reply has left, or when there is room
    return;
  }
  const int fd = c.fd;
  for (;;) {
    if (WholeFrameHeld(c)) {
      const uint32_t length = LoadLe32(c.input.data() + 4);
      if (length > kMaxRequestBytes) return Refuse(c, length);
      if (!ServeHeldFrame(c, kHeaderBytes + size_t{length}, now) || c.state != State::Reading) return;
      continue;
    }
    if (!c.unread) return;
    // Never more than the bytes in flight have room for: whatever is read may have to be kept.
    const size_t want = std::min(scratch_.size(), RoomFor(c.peer.uid));
    if (want == 0) {
      c.paused = true;  // resumed by the sweep once there is room
      return;
    }
    const ssize_t n = ::recv(fd, scratch_.data(), want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c.unread = false;
      return;
    }
    if (n <= 0) return Close(fd);
    const size_t got = static_cast<size_t>(n);
    c.unread = got == want || c.peerDone;  // a short read leaves bytes behind only before an end
    size_t used = 0;
    bool open = true;
    while (open && c.input.empty() && c.state == State::Reading && got - used >= kHeaderBytes) {
      uint8_t* frame = scratch_.data() + used;
      const uint32_t length = LoadLe32(frame + 4);
      if (length > kMaxRequestBytes) {
        OPENSSL_cleanse(scratch_.data(), got);
        return Refuse(c, length);
      }
      if (got - used < kHeaderBytes + size_t{length}) break;
      open = Serve(c, frame, false, now);
      used += kHeaderBytes + size_t{length};
    }
    if (open && used < got) open = Hold(c, scratch_.data() + used, got - used, now);
    OPENSSL_cleanse(scratch_.data(), got);
    // A request in service (a worker's, or a reply still leaving) holds back the frames behind it.
    if (!open || c.state != State::Reading) return;
  }
}

// Keeps bytes that arrived ahead of the rest of their frame. The buffer
// grows with the bytes, geometrically up to the frame's announced end, and
// never beyond the bytes in flight.
bool Server::Hold(Connection& c, const uint8_t* bytes, size_t size, Clock::time_point now) {
  const size_t have = c.input.size(), need = have + size;
  size_t end = need;
  if (need >= kHeaderBytes) {
    uint8_t header[kHeaderBytes];
    const size_t held = std::min(have, kHeaderBytes);
    if (held != 0) memcpy(header, c.input.data(), held);
    memcpy(header + held, bytes, kHeaderBytes - held);
    const uint32_t length = LoadLe32(header + 4);
    if (length > kMaxRequestBytes && c.state == State::Reading) {
      Refuse(c, length);
      return false;
    }
    // Behind a request in service the refusal waits for its reply to leave.
    end = length > kMaxRequestBytes ? need : std::max(need, kHeaderBytes + size_t{length});
  }
  if (have == 0) c.deadline = now + options_.requestTimeout;  // a request's first bytes
  if (need > c.input.capacity()) {
    const size_t before = c.input.capacity();
    const size_t grown = std::min(end, std::max(need, 2 * before));
    const size_t capacity = grown - before <= RoomFor(c.peer.uid) ? grown : need;
    std::vector<uint8_t> larger;
    larger.reserve(capacity);
    larger.assign(c.input.begin(), c.input.end());
    OPENSSL_cleanse(c.input.data(), c.input.size());
    c.input.swap(larger);
    Account(c.peer.uid, before, c.input.capacity());
  }
  c.input.insert(c.input.end(), bytes, bytes + size);
  return true;
}

// Serves the whole frame at the front of the held bytes, then lets it go.
bool Server::ServeHeldFrame(Connection& c, size_t frameBytes, Clock::time_point now) {
  if (!Serve(c, c.input.data(), true, now)) return false;
  if (c.input.empty()) return true;  // moved to the worker's buffer
  const size_t rest = c.input.size() - frameBytes;
  memmove(c.input.data(), c.input.data() + frameBytes, rest);
  OPENSSL_cleanse(c.input.data() + rest, frameBytes);
  c.input.resize(rest);
  if (rest == 0) ReleaseInput(c);
  return true;
}

// One whole request frame, where it lies (`inInput`: at the front of the
// held bytes). What takes no waiting and little work is answered here, in
// place; a password check, a change to write, a large request goes to a
// worker in a buffer of its own.
bool Server::Serve(Connection& c, uint8_t* frame, bool inInput, Clock::time_point now) {
  c.code = LoadLe32(frame);
  const std::span<uint8_t> request(frame + kHeaderBytes, LoadLe32(frame + 4));
  const uint16_t op = OperationOf(request);
  if (c.code == kIoctlSspCall && !c.admin && (IsAccountChange(op) || op == kMatchUser))
    return ReplyInPlace(c, frame, kAccessDenied, now);
  c.throttled = c.code == kIoctlSspCall && PasswordCheck(service_, request, c.throttleKey, c.matchResultOffset);
  const int64_t holder = ShareHolder(c.peer.uid);
  if (!c.throttled && request.size() <= kAnswerInLoopBytes) {
    if (const std::optional<uint32_t> status = service_.TryHandle(c.code, request, c.id, holder))
      return ReplyInPlace(c, frame, *status, now);
  }
  if (inInput && c.input.size() == kHeaderBytes + request.size()) {
    // The held bytes are this request alone: they become its buffer.
    memmove(c.input.data(), request.data(), request.size());
    OPENSSL_cleanse(c.input.data() + request.size(), kHeaderBytes);
    c.input.resize(request.size());
    c.buffer.swap(c.input);
  } else {
    c.buffer.assign(request.begin(), request.end());
    Account(c.peer.uid, 0, c.buffer.capacity());
  }
  if (c.throttled && !throttle_.TryStart(c.throttleKey, holder, now)) {
    c.state = State::Waiting;  // started by the sweep when its turn comes
    return true;
  }
  Dispatch(c);
  return true;
}

// The reply over the request's own bytes (the same length), sent in one
// call; what the socket does not take at once leaves later from the
// connection's buffer.
bool Server::ReplyInPlace(Connection& c, uint8_t* frame, uint32_t status, Clock::time_point now) {
  const size_t length = LoadLe32(frame + 4);
  LogAnswer(c, length, status);
  StoreLe32(frame, status);
  const size_t total = kHeaderBytes + length;
  size_t sent = 0;
  while (sent < total) {
    const ssize_t n = ::send(c.fd, frame + sent, total - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Close(c.fd);
    return false;
  }
  if (sent == total) {
    c.deadline = now + (c.input.empty() ? options_.idleTimeout : options_.requestTimeout);
    return true;
  }
  memcpy(c.header, frame, kHeaderBytes);
  c.buffer.assign(frame + kHeaderBytes, frame + total);
  Account(c.peer.uid, 0, c.buffer.capacity());
  c.sent = sent;
  c.state = State::Writing;
  c.deadline = now + options_.requestTimeout;
  WatchWrites(c, true);
  return true;
}

void Server::Dispatch(Connection& c) {
  c.state = State::Working;
  Job job;
  job.fd = c.fd, job.id = c.id, job.code = c.code, job.user = c.peer.uid;
  job.buffer = std::move(c.buffer);
  c.buffer = {};
  job.throttleKey = std::move(c.throttleKey);
  job.throttled = c.throttled;
  c.throttleKey.clear();
  c.throttled = false;
  job.matchResultOffset = c.matchResultOffset;
  {
    std::lock_guard guard(jobsLock_);
    std::deque<Job>& queue = jobs_[job.user];
    if (queue.empty()) turns_.push_back(job.user);
    queue.push_back(std::move(job));
  }
  jobsReady_.notify_one();
}

void Server::WorkerLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock guard(jobsLock_);
      jobsReady_.wait(guard, [this] { return stopping_ || !turns_.empty(); });
      if (turns_.empty()) return;
      // The users with work take turns, one job each: however many requests
      // one user has waiting, another's waits for at most one of each.
      const uid_t user = turns_.front();
      turns_.pop_front();
      auto queue = jobs_.find(user);
      job = std::move(queue->second.front());
      queue->second.pop_front();
      if (queue->second.empty())
        jobs_.erase(queue);
      else
        turns_.push_back(user);
    }
    job.status = service_.Handle(job.code, job.buffer, job.id, ShareHolder(job.user));
    {
      std::lock_guard guard(jobsLock_);
      done_.push_back(std::move(job));
    }
    uint64_t one = 1;
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;
  }
}

void Server::CollectResults(Clock::time_point now) {
  uint64_t count;
  while (::read(wake_, &count, sizeof count) > 0) {
  }
  std::vector<Job> done;
  {
    std::lock_guard guard(jobsLock_);
    done.swap(done_);
  }
  for (Job& job : done) {
    if (job.throttled) {
      bool failed = job.status == sec::kLogonDenied;
      if (OperationOf(job.buffer) == kMatchUser) {
        const uint32_t at = job.matchResultOffset;
        failed = job.status == kOk && at != 0 && at + 4 <= job.buffer.size() && LoadLe32(job.buffer.data() + at) == 0;
      }
      throttle_.Finish(job.throttleKey, failed, failed && service_.KnownAccount(job.throttleKey), now);
    }
    auto it = connections_.find(job.fd);
    if (it == connections_.end() || it->second->id != job.id) {
      OPENSSL_cleanse(job.buffer.data(), job.buffer.size());
      Account(job.user, job.buffer.capacity(), 0);
      continue;
    }
    Connection& c = *it->second;
    c.buffer = std::move(job.buffer);
    Reply(c, job.status, now);
  }
}

void Server::LogAnswer(const Connection& c, size_t bytes, uint32_t status) const {
  if (status == kWriteFault)
    Log(true, "connection " + std::to_string(c.id) + ": the accounts file could not be written; nothing was changed");
  else if (verbose_ && status != kOk && status != sec::kContinueNeeded)
    Log(false, "connection " + std::to_string(c.id) + ": request (" + std::to_string(bytes) + " bytes) answered " +
                   cli::StatusText(status));
}

bool Server::Reply(Connection& c, uint32_t status, Clock::time_point now) {
  LogAnswer(c, c.buffer.size(), status);
  StoreLe32(c.header, status);
  StoreLe32(c.header + 4, static_cast<uint32_t>(c.buffer.size()));
  c.sent = 0;
  c.state = State::Writing;
  c.deadline = now + options_.requestTimeout;
  return OnWritable(c, now);
}

bool Server::OnWritable(Connection& c, Clock::time_point now) {
  const int fd = c.fd;
  while (c.state == State::Writing) {
    const size_t total = sizeof c.header + c.buffer.size();
    if (c.sent == total) {
      OPENSSL_cleanse(c.buffer.data(), c.buffer.size());
      Account(c.peer.uid, c.buffer.capacity(), 0);
      std::vector<uint8_t>().swap(c.buffer);
      c.state = State::Reading;
      c.deadline = now + (c.input.empty() ? options_.idleTimeout : options_.requestTimeout);
      if (c.watchingWrites) WatchWrites(c, false);
      // A request may already be waiting: read by the loop, not from here.
      if (c.unread || WholeFrameHeld(c)) readable_.push_back(fd);
      return true;
    }
    iovec parts[2];
    int count = 0;
    if (c.sent < sizeof c.header) parts[count++] = {c.header + c.sent, sizeof c.header - c.sent};
    const size_t bodySent = c.sent > sizeof c.header ? c.sent - sizeof c.header : 0;
    if (bodySent < c.buffer.size()) parts[count++] = {c.buffer.data() + bodySent, c.buffer.size() - bodySent};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!c.watchingWrites) WatchWrites(c, true);  // resumed by EPOLLOUT
      return true;
    }
    if (n <= 0) {
      Close(fd);
      return false;
    }
    c.sent += static_cast<size_t>(n);
  }
  return true;
}

void Server::Sweep(Clock::time_point now) {
  if (listenPaused_ && now >= listenResume_) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.fd = listen_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_, &event);
    listenPaused_ = false;
    AcceptAll(now);
  }
  std::vector<int> expired, resume, waiting;
  for (auto& [fd, c] : connections_) {
    if (c->state == State::Waiting) {
      waiting.push_back(fd);
    } else if (c->state != State::Working && now >= c->deadline) {
      expired.push_back(fd);
    } else if (c->paused) {
      resume.push_back(fd);
    }
  }
  for (int fd : expired) Close(fd);
  for (int fd : resume) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) continue;
    it->second->paused = false;
    OnReadable(*it->second, now);
  }
  for (int fd : waiting) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) continue;
    Connection& c = *it->second;
    if (throttle_.TryStart(c.throttleKey, ShareHolder(c.peer.uid), now)) Dispatch(c);
  }
  throttle_.Expire(now);
}

void Server::Run(int controlFd, const std::function<bool(char)>& onControl) {
  const int stopFd = controlFd;
  unsigned count = options_.workers ? options_.workers : std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { WorkerLoop(); });
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = stopFd;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, stopFd, &event);

  Clock::time_point lastSweep = Clock::now();
  // After a request: look for the next one until `pollUntil` before sleeping.
  Clock::time_point pollUntil{}, pollAgain{};
  long switchesAtRequest = 0;
  std::vector<epoll_event> events(256);
  for (bool stop = false; !stop;) {
    int wait = readable_.empty() ? -1 : 0;  // the sweep timer wakes the loop
    if (wait < 0 && Clock::now() < pollUntil) {
      ::sched_yield();  // a client on this core runs first
      wait = 0;
    }
    bool request = false;
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait);
    if (n < 0 && errno != EINTR) {
      Log(true, std::string("epoll_wait: ") + strerror(errno));
      break;
    }
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stopFd) {
        char c = 0;
        const ssize_t got = ::read(stopFd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || !onControl(c)) stop = true;
      } else if (fd == listen_) {
        AcceptAll(now);
      } else if (fd == wake_) {
        CollectResults(now);
      } else if (fd == sweepTimer_) {
        uint64_t expirations;
        while (::read(sweepTimer_, &expirations, sizeof expirations) > 0) {
        }
      } else {
        auto it = connections_.find(fd);
        if (it == connections_.end()) continue;
        Connection& c = *it->second;
        const uint32_t ready = events[i].events;
        request = request || (ready & EPOLLIN);
        if (c.state == State::Writing && (ready & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && !OnWritable(c, now)) continue;
        if (ready & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.peerDone = true;
        if (ready & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          c.unread = true;
          OnReadable(c, now);
        }
      }
    }
    if (request && options_.busyPoll.count() > 0 && now >= pollAgain) {
      const long switches = InvoluntarySwitches();
      const bool sharedCore = now < pollUntil && switches != switchesAtRequest;
      switchesAtRequest = switches;
      pollUntil = sharedCore ? Clock::time_point{} : now + options_.busyPoll;
      if (sharedCore) pollAgain = now + kSharedCorePause;
    }
    std::vector<int> readable;
    readable.swap(readable_);
    for (int fd : readable) {
      auto it = connections_.find(fd);
      if (it != connections_.end()) OnReadable(*it->second, now);
    }
    if (now - lastSweep >= kSweepEvery) {
      Sweep(now);
      lastSweep = now;
    }
  }

  ::close(listen_);
  listen_ = -1;
  // Only the socket this service made, whatever lies at the path now.
  struct stat current {};
  if (::lstat(path_.c_str(), &current) == 0 && current.st_dev == socketDevice_ && current.st_ino == socketInode_)
    ::unlink(path_.c_str());
  {
    std::lock_guard guard(jobsLock_);
    stopping_ = true;
  }
  jobsReady_.notify_all();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  for (Job& job : done_) OPENSSL_cleanse(job.buffer.data(), job.buffer.size());
  done_.clear();
  std::vector<int> open;
  for (auto& [fd, c] : connections_) open.push_back(fd);
  for (int fd : open) Close(fd);
}

}  // namespace sspd
