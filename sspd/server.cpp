#include "server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <set>
#include <thread>
#include <vector>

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

void Server::Serve(int fd) {
  std::vector<uint8_t> buffer;
  for (;;) {
    uint8_t header[8];
    if (!ReadAll(fd, header, sizeof header)) break;
    const uint32_t code = GetLe32(header);
    const uint32_t length = GetLe32(header + 4);
    if (length > kMaxRequestBytes) break;
    buffer.assign(length, 0);
    if (length != 0 && !ReadAll(fd, buffer.data(), length)) break;
    const uint32_t status = service_.Handle(code, buffer);
    PutLe32(header, status);
    PutLe32(header + 4, length);
    bool sent = WriteAll(fd, header, sizeof header) && WriteAll(fd, buffer.data(), buffer.size());
    OPENSSL_cleanse(buffer.data(), buffer.size());  // requests may carry passwords
    if (!sent) break;
  }
  OPENSSL_cleanse(buffer.data(), buffer.size());
  {
    std::lock_guard guard(connectionsLock_);
    connections_.erase(fd);
  }
  ::close(fd);
}

void Server::Run(int stopFd) {
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & (POLLIN | POLLHUP))) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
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
    workers.push_back({std::thread([this, fd, done] {
                         Serve(fd);
                         done->store(true);
                       }),
                       done});
  }
  ::close(listen_);
  listen_ = -1;
  ::unlink(path_.c_str());
  {
    std::lock_guard guard(connectionsLock_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers) worker.thread.join();
}

}  // namespace sspd
