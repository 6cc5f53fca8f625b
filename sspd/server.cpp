#include "server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <set>
#include <thread>
#include <vector>

#include "program_cli.h"
#include "status.h"

namespace sspd {
namespace {

bool ReadAll(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetLe32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

bool FillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  memcpy(address.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

Server::~Server() {
  if (listen_ >= 0) ::close(listen_);
}

bool Server::Listen(std::string& error) {
  sockaddr_un address;
  if (!FillAddress(path_, address)) {
    error = path_ + ": not a usable socket path";
    return false;
  }
  listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) {
    error = std::string("socket: ") + strerror(errno);
    return false;
  }
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EADDRINUSE) {
      error = path_ + ": " + strerror(errno);
      return false;
    }
    // Someone still answering there keeps it; a leftover file of a stopped service is replaced.
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool served = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) ::close(probe);
    if (served) {
      error = path_ + ": another service is listening there";
      return false;
    }
    ::unlink(path_.c_str());
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      error = path_ + ": " + strerror(errno);
      return false;
    }
  }
  if (::listen(listen_, 64) != 0) {
    error = std::string("listen: ") + strerror(errno);
    return false;
  }
  return true;
}

void Server::Adopt(int listeningFd) {
  listen_ = listeningFd;
  ownsPath_ = false;
}

void Server::Log(bool always, const std::string& line) {
  if (!always && !verbose_) return;
  std::fprintf(stderr, "sspd: %s\n", line.c_str());
}

void Server::Serve(int fd, unsigned connection) {
  const std::string who = "connection " + std::to_string(connection);
  if (verbose_) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
      Log(false, who + ": opened by process " + std::to_string(peer.pid) + " (user " + std::to_string(peer.uid) + ")");
    else
      Log(false, who + ": opened");
  }
  std::vector<uint8_t> buffer;
  unsigned requests = 0;
  for (;;) {
    uint8_t header[8];
    if (!ReadAll(fd, header, sizeof header)) break;
    const uint32_t code = GetLe32(header);
    const uint32_t length = GetLe32(header + 4);
    if (length > kMaxRequestBytes) {
      Log(false, who + ": refused a request of " + std::to_string(length) + " bytes (at most " +
                     std::to_string(kMaxRequestBytes) + "); connection ended");
      break;
    }
    buffer.assign(length, 0);
    if (length != 0 && !ReadAll(fd, buffer.data(), length)) break;
    const uint32_t status = service_.Handle(code, buffer);
    ++requests;
    if (status == kWriteFault)
      Log(true, who + ": the accounts file could not be written; the change was not made");
    else if (status != kOk && status != sec::kContinueNeeded)
      Log(false, who + ": request " + std::to_string(requests) + " (" + std::to_string(length) + " bytes) answered " +
                     cli::StatusText(status));
    PutLe32(header, status);
    PutLe32(header + 4, length);
    bool sent = WriteAll(fd, header, sizeof header) && WriteAll(fd, buffer.data(), buffer.size());
    OPENSSL_cleanse(buffer.data(), buffer.size());  // requests may carry passwords
    if (!sent) break;
  }
  OPENSSL_cleanse(buffer.data(), buffer.size());
  Log(false, who + ": closed after " + std::to_string(requests) + " request" + (requests == 1 ? "" : "s"));
  {
    std::lock_guard guard(connectionsLock_);
    connections_.erase(fd);
  }
  ::close(fd);
}

void Server::Run(int controlFd, const std::function<bool(char)>& onControl) {
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {controlFd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Log(true, std::string("poll: ") + strerror(errno));
      break;
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char c = 0;
      ssize_t got = ::read(controlFd, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !onControl(c)) break;
      continue;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR && errno != ECONNABORTED) Log(true, std::string("accept: ") + strerror(errno));
      continue;
    }
    // Threads of connections that have ended are joined as new ones come.
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    {
      std::lock_guard guard(connectionsLock_);
      connections_.insert(fd);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    const unsigned connection = ++connectionCount_;
    workers.push_back({std::thread([this, fd, done, connection] {
                         Serve(fd, connection);
                         done->store(true);
                       }),
                       done});
  }
  ::close(listen_);
  listen_ = -1;
  if (ownsPath_) ::unlink(path_.c_str());
  {
    std::lock_guard guard(connectionsLock_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers) worker.thread.join();
}

}  // namespace sspd
