// The socket bridge behind CE_DEVICE_<NAME>, fed any reply stream: a service
// on a Unix socket answers every request with the input's bytes and hangs up.
// The bridge must take a reply only when it is a whole frame of the request's
// length, leave the caller's buffer as it was otherwise, and reconnect after
// a broken connection; nothing may be read or written outside the buffer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "byte_order.h"
#include "ceplatform.h"

namespace {

std::mutex g_lock;
std::vector<uint8_t> g_reply;  // what the service sends for every request
std::filesystem::path g_base;

void RemoveBase() {
  std::error_code ec;
  std::filesystem::remove_all(g_base, ec);
}

bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One request per connection: read it, send the reply stream, hang up.
void Serve(int listener) {
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    uint8_t header[8];
    std::vector<uint8_t> request;
    if (ReadAll(fd, header, sizeof header)) {
      request.resize(LoadLe32(header + 4));
      if (ReadAll(fd, request.data(), request.size())) {
        std::vector<uint8_t> reply;
        {
          std::lock_guard guard(g_lock);
          reply = g_reply;
        }
        // Nothing after the first frame: a later request on this connection
        // then meets a hang-up, whatever the timing.
        if (reply.size() >= 8) reply.resize(std::min<uint64_t>(reply.size(), 8ull + LoadLe32(reply.data() + 4)));
        if (!reply.empty()) (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
    ::close(fd);
  }
}

void StartService() {
  char pattern[] = "/tmp/vorn-bridge-fuzz-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) std::abort();
  g_base = made;
  std::atexit(RemoveBase);
  const std::string path = (g_base / "s").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size());
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0)
    std::abort();
  setenv("CE_DEVICE_FZZ0", path.c_str(), 1);
  std::thread(Serve, listener).detach();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (StartService(), true);
  (void)started;
  if (size < 2) return 0;
  const DWORD length = data[0] % 48;
  const int requests = 1 + data[1] % 3;
  const std::vector<uint8_t> reply(data + 2, data + size);
  {
    std::lock_guard guard(g_lock);
    g_reply = reply;
  }
  // A whole frame for a request of `length` bytes: status, the same length, the bytes.
  const bool whole = reply.size() >= 8 + length && LoadLe32(reply.data() + 4) == length;
  const DWORD status = whole ? LoadLe32(reply.data()) : 0;

  HANDLE device = CreateFileW(u"FZZ0:", GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) std::abort();
  bool stale = false;  // the service hung up after a whole reply; the bridge does not know yet
  for (int i = 0; i < requests; ++i) {
    std::vector<uint8_t> buffer(length, 0x33);  // exactly the request's size, so ASan sees every overrun
    SetLastError(0);
    const BOOL ok = DeviceIoControl(device, 0x6F0, buffer.data(), length, nullptr, 0, nullptr, nullptr);
    const DWORD error = ok ? 0 : GetLastError();
    const bool taken = !stale && whole;
    if (taken) {
      if (ok != (status == 0) || (!ok && error != status)) std::abort();
      if (length && memcmp(buffer.data(), reply.data() + 8, length) != 0) std::abort();
    } else {
      if (ok || error != ERROR_IO_DEVICE) std::abort();
      for (uint8_t b : buffer)
        if (b != 0x33) std::abort();
    }
    stale = taken;  // a broken connection is dropped, and the next request connects again
  }
  CloseHandle(device);
  return 0;
}
