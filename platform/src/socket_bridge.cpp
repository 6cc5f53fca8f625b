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
// Errors of the bridge itself:
//   ERROR_FILE_NOT_FOUND        the variable is not set (no such device)
//   ERROR_FILENAME_EXCED_RANGE  the socket path does not fit a socket address
//   ERROR_DEVICE_NOT_CONNECTED  nothing accepts a connection on the socket
//   ERROR_IO_DEVICE             the connection broke during the request, or the
//                               reply was not for this request (wrong length);
//                               the connection is dropped and the next request
//                               connects again
//
// The device manager serialises the requests of one handle, so a session is
// never entered by two threads at once and needs no lock of its own.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform_internal.h"

namespace host::detail {
namespace {

void PutLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t GetLe32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool SendAll(int fd, const void* data, size_t size) {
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

bool ReceiveAll(int fd, void* data, size_t size) {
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

// Connects to `path`; -1 with `error` set when nothing accepts.
int Connect(const std::string& path, DWORD& error) {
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
  return fd;
}

class SocketSession : public DeviceSession {
 public:
  SocketSession(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~SocketSession() override { Drop(); }

  DWORD IoControl(DWORD code, const void* in, DWORD inSize, void*, DWORD, DWORD* returned) override {
    if (fd_ < 0) {
      DWORD error = ERROR_SUCCESS;
      fd_ = Connect(path_, error);
      if (fd_ < 0) return error;
    }
    if (inSize != 0 && !in) return ERROR_INVALID_PARAMETER;

    unsigned char header[8];
    PutLe32(header, code);
    PutLe32(header + 4, inSize);
    if (!SendAll(fd_, header, sizeof header) || !SendAll(fd_, in, inSize) || !ReceiveAll(fd_, header, sizeof header)) {
      return Broken();
    }
    const DWORD status = GetLe32(header);
    if (GetLe32(header + 4) != inSize) return Broken();  // not the answer to this request
    // Read in full before the caller's buffer is touched: a connection that
    // breaks halfway leaves the buffer as it was.
    reply_.resize(inSize);
    if (inSize != 0 && !ReceiveAll(fd_, reply_.data(), inSize)) return Broken();
    // The request format returns results in the caller's input buffer.
    // A zero-length reply on a connection that never carried one leaves reply_
    // without storage: its data() is null, which memcpy and memset must not see.
    if (inSize != 0) {
      memcpy(const_cast<void*>(in), reply_.data(), inSize);
      memset(reply_.data(), 0, inSize);  // requests may carry passwords
    }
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

  const std::string path_;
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
  int fd = Connect(path, error);
  if (fd < 0) return nullptr;
  return std::make_unique<SocketSession>(path, fd);
}

}  // namespace host::detail
