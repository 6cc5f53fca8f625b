// The bridge to a device served outside the process: CE_DEVICE_<NAME> (the
// device name in upper case, without its colon) names a Unix-domain stream
// socket. One connection per opened handle. Each request sends
//   u32 control code, u32 input length, input bytes
// and reads back
//   u32 status, u32 length, length bytes
// (little-endian). The reply's bytes replace the caller's input buffer (the
// service's results, also when the status is not 0); status 0 makes the
// request succeed, any other value makes it fail with that value.
//
// The service must run as the caller's user or as root (its credentials
// on the connection, SO_PEERCRED): a socket another user placed at the path
// never gets a request. CE_DEVICE_<NAME>_OWNER names one more user id whose
// service is accepted, or "any".
//
// Each request must be answered within CE_DEVICE_<NAME>_TIMEOUT_MS
// milliseconds (default 120000).
//
// Errors of the bridge itself:
//   ERROR_FILE_NOT_FOUND        the variable is not set (no such device)
//   ERROR_FILENAME_EXCED_RANGE  the socket path does not fit a socket address
//   ERROR_DEVICE_NOT_CONNECTED  nothing accepts a connection on the socket
//   ERROR_ACCESS_DENIED         the service runs as another user
//   ERROR_IO_DEVICE             the connection broke during the request, the
//                               reply was not for this request (wrong length)
//                               or did not come in time; the connection is
//                               dropped and the next request connects again
//
// The device manager serialises the requests of one handle, so a session is
// never entered by two threads at once and needs no lock of its own.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "platform_internal.h"

namespace host::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline has passed.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Sends the whole frame, header and body, in one call when the socket takes
// it (it does for requests of the usual size); waits only when it is full.
bool SendFrame(int fd, const unsigned char* header, const void* body, size_t bodySize, Clock::time_point deadline) {
  iovec parts[2] = {{const_cast<unsigned char*>(header), 8}, {const_cast<void*>(body), bodySize}};
  size_t sent = 0;
  const size_t total = 8 + bodySize;
  while (sent < total) {
    iovec left[2];
    int count = 0;
    if (sent < 8) left[count++] = {static_cast<unsigned char*>(parts[0].iov_base) + sent, 8 - sent};
    const size_t bodySent = sent > 8 ? sent - 8 : 0;
    if (bodySent < bodySize)
      left[count++] = {static_cast<unsigned char*>(parts[1].iov_base) + bodySent, bodySize - bodySent};
    msghdr message{};
    message.msg_iov = left;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Receives at least `least` and at most `most` bytes: the reply's header and
// body come in one call when the service sent them together. Waits only
// when nothing is there yet.
// With `blockFirst`, the first call blocks (at most the socket's receive
// time limit, the request's time): one call when the reply comes whole.
bool Receive(int fd, unsigned char* data, size_t least, size_t most, size_t& got, Clock::time_point deadline,
             bool blockFirst = false) {
  while (blockFirst && got < least) {
    ssize_t n = ::recv(fd, data + got, most - got, 0);
    if (n < 0 && errno == EINTR) break;  // the rest waits for the deadline
    if (n <= 0) return false;            // closed, broken, or no reply within the time limit
    got += static_cast<size_t>(n);
    blockFirst = false;
  }
  while (got < least) {
    ssize_t n = ::recv(fd, data + got, most - got, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLIN, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The settings of one device beside its socket variable.
struct BridgeSettings {
  std::string path;
  bool anyOwner = false;
  bool extraOwner = false;
  uid_t owner = 0;
  std::chrono::milliseconds timeout{120000};
};

BridgeSettings ReadSettings(const std::string& variable, const char* path) {
  BridgeSettings settings;
  settings.path = path;
  if (const char* owner = std::getenv((variable + "_OWNER").c_str())) {
    char* end = nullptr;
    unsigned long uid = std::strtoul(owner, &end, 10);
    if (std::strcmp(owner, "any") == 0)
      settings.anyOwner = true;
    else if (*owner && !*end)
      settings.extraOwner = true, settings.owner = static_cast<uid_t>(uid);
  }
  if (const char* timeout = std::getenv((variable + "_TIMEOUT_MS").c_str())) {
    char* end = nullptr;
    unsigned long ms = std::strtoul(timeout, &end, 10);
    if (*timeout && !*end && ms > 0) settings.timeout = std::chrono::milliseconds(ms);
  }
  return settings;
}

// True when the service on `fd` runs as the caller, root or the allowed user.
bool TrustedService(int fd, const BridgeSettings& settings) {
  if (settings.anyOwner) return true;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return false;
  return peer.uid == 0 || peer.uid == ::geteuid() || (settings.extraOwner && peer.uid == settings.owner);
}

// Connects to the device's socket; -1 with `error` set when nothing
// accepts or the service is not one to trust.
int Connect(const BridgeSettings& settings, DWORD& error) {
  const std::string& path = settings.path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    error = ERROR_FILENAME_EXCED_RANGE;
    return -1;
  }
  memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = ERROR_DEVICE_NOT_CONNECTED;
    return -1;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    ::close(fd);
    error = ERROR_DEVICE_NOT_CONNECTED;
    return -1;
  }
  if (!TrustedService(fd, settings)) {
    ::close(fd);
    error = ERROR_ACCESS_DENIED;
    return -1;
  }
  // A blocking receive waits at most the request's time, so that the first
  // read of a reply needs no poll before it.
  const auto ms = settings.timeout.count();
  timeval limit{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

class SocketSession : public DeviceSession {
 public:
  SocketSession(BridgeSettings settings, int fd) : settings_(std::move(settings)), fd_(fd) {}
  ~SocketSession() override { Drop(); }

  DWORD IoControl(DWORD code, const void* in, DWORD inSize, void*, DWORD, DWORD* returned) override {
    if (fd_ < 0) {
      DWORD error = ERROR_SUCCESS;
      fd_ = Connect(settings_, error);
      if (fd_ < 0) return error;
    }
    if (inSize != 0 && !in) return ERROR_INVALID_PARAMETER;

    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + settings_.timeout;
    unsigned char header[8];
    StoreLe32(header, code);
    StoreLe32(header + 4, inSize);
    if (!SendFrame(fd_, header, in, inSize, deadline)) return Broken();
    // The whole reply frame into one buffer, read in full before the caller's
    // buffer is touched: a connection that breaks halfway leaves it as it was.
    reply_.resize(8 + size_t{inSize});
    size_t got = 0;
    // Sending took no time to speak of: the socket's time limit still fits the deadline.
    const bool blockFirst = Clock::now() - start < std::chrono::milliseconds(1);
    if (!Receive(fd_, reply_.data(), 8, reply_.size(), got, deadline, blockFirst)) return Broken();
    const DWORD status = LoadLe32(reply_.data());
    if (LoadLe32(reply_.data() + 4) != inSize) return Broken();  // not the answer to this request
    if (!Receive(fd_, reply_.data(), reply_.size(), reply_.size(), got, deadline)) return Broken();
    // The request format returns results in the caller's input buffer.
    if (inSize != 0) memcpy(const_cast<void*>(in), reply_.data() + 8, inSize);
    memset(reply_.data(), 0, reply_.size());  // requests may carry passwords
    if (returned) *returned = 0;
    return status;
  }

 private:
  DWORD Broken() {
    Drop();
    return ERROR_IO_DEVICE;
  }
  void Drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const BridgeSettings settings_;
  int fd_;
  std::vector<unsigned char> reply_;
};

}  // namespace

std::unique_ptr<DeviceSession> OpenEnvironmentDevice(std::u16string_view name, DWORD, DWORD, DWORD& error) {
  std::string variable = "CE_DEVICE_";
  for (char16_t c : name) {
    if (c == u':') break;
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c > 0x7F) {
      error = ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    variable += static_cast<char>(c);
  }
  const char* path = std::getenv(variable.c_str());
  if (!path) {
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  BridgeSettings settings = ReadSettings(variable, path);
  int fd = Connect(settings, error);
  if (fd < 0) return nullptr;
  return std::make_unique<SocketSession>(std::move(settings), fd);
}

}  // namespace host::detail
