/*
 * Implements the two environment-variable protocols between a service manager and the process it
 * starts. ActivatedSocket takes the variables only if they name this process, then checks that fd
 * 3 really is a listening Unix-domain stream socket before handing it out. NotifyServiceManager
 * sends one datagram to the address in NOTIFY_SOCKET. The first removes its variables, so a second
 * call finds nothing and returns -1 without an error; the second leaves its variable set and can
 * be called at each change of state.
 */
#include "service_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace sspd {
namespace {

constexpr int kFirstPassedFd = 3;  // SD_LISTEN_FDS_START

}  // namespace

int ActivatedSocket(std::string& error) {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (!pid || !fds) return -1;
  const long forPid = std::strtol(pid, nullptr, 10);
  const long count = std::strtol(fds, nullptr, 10);
  // Meant for this process only, and not for the programs it might start.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // Another pid means the variables were inherited from a different process, so fd 3 is not ours
  // to take. That is not an error, and text without a number parses as 0 and ends here too.
  if (forPid != static_cast<long>(::getpid())) return -1;
  if (count != 1) {
    error = "the service manager passed " + std::string(fds) + " sockets; sspd listens on one";
    return -1;
  }
  int type = 0, listening = 0;
  socklen_t size = sizeof type;
  sockaddr_storage address{};
  socklen_t addressSize = sizeof address;
  // getsockopt overwrites the size it is given, so the comma expression sets it again before the
  // second call.
  if (::getsockopt(kFirstPassedFd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM ||
      (size = sizeof listening, ::getsockopt(kFirstPassedFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) ||
      !listening || ::getsockname(kFirstPassedFd, reinterpret_cast<sockaddr*>(&address), &addressSize) != 0 ||
      address.ss_family != AF_UNIX) {
    error = "the socket that the service manager passed is not a listening Unix-domain stream socket";
    return -1;
  }
  ::fcntl(kFirstPassedFd, F_SETFD, FD_CLOEXEC);
  return kFirstPassedFd;
}

bool NotifyServiceManager(const std::string& state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t length = std::strlen(path);
  // Leaves room for a terminator: with a 108-byte sun_path, 107 characters pass and 108 are
  // refused.
  if (length >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@')) return false;
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';  // the abstract namespace
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Counts only the bytes in use. An abstract name is delimited by this length, so passing the
  // whole structure would make the trailing zeros part of the name and address a different socket.
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const bool sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                             size) == static_cast<ssize_t>(state.size());
  ::close(fd);
  return sent;
}

}  // namespace sspd
