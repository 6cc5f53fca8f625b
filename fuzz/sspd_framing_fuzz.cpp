// Any bytes as what a client sends down sspd's socket: Server::Serve reads
// frames (u32 code, u32 length, length bytes) and answers each with a frame
// of the same length. The input is sent in pieces as its first bytes say,
// then the client stops sending; the replies must be exactly one frame per
// whole request, in order, each as long as its request, and the connection
// must then end. A fresh service and server per input.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "byte_order.h"
#include "accounts.h"
#include "fuzz_support.h"
#include "server.h"
#include "service.h"

namespace {

// The server holds a password check back after a failed one (100 ms, then
// doubling): an input keeps to one, so that it runs at full speed.
bool ChecksPassword(const uint8_t* body, uint32_t length) {
  const uint32_t op = length >= 2 ? LoadLe16(body) : 0;
  return op == 15 || op == 25;  // MatchUser, AcceptSecurityContext
}

// The lengths of the whole frames in `stream`, up to the first that the
// server refuses or that is cut short; `stream` ends before a second
// password check.
std::vector<uint32_t> WholeFrames(fuzz::Bytes& stream) {
  std::vector<uint32_t> lengths;
  size_t at = 0;
  bool checked = false;
  while (stream.size() - at >= 8) {
    const uint32_t length = LoadLe32(stream.data() + at + 4);
    if (length > sspd::kMaxRequestBytes || stream.size() - at - 8 < length) break;
    if (ChecksPassword(stream.data() + at + 8, length)) {
      if (checked) {
        stream = stream.first(at);
        break;
      }
      checked = true;
    }
    lengths.push_back(length);
    at += 8 + length;
  }
  return lengths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const size_t piece = 1 + in.Byte() % 64;  // bytes per send
  fuzz::Bytes stream = in.Rest();
  const std::vector<uint32_t> lengths = WholeFrames(stream);

  sspd::AccountDatabase accounts("", 1);
  accounts.SetUser(u"ann", u"pw");
  sspd::Service service(accounts);
  const std::string path = (fuzz::ScratchDir("framing") / "s").string();
  ::unlink(path.c_str());
  sspd::ServerOptions options;
  options.workers = 1;
  // No deadline may end a connection of a busy fuzzing machine early.
  options.idleTimeout = std::chrono::hours(1);
  options.requestTimeout = std::chrono::hours(1);
  sspd::Server server(service, path, options);
  std::string error;
  int stop[2];
  if (!server.Listen(error) || ::pipe(stop) != 0) std::abort();
  std::thread runner([&] { server.Run(stop[0], [](char) { return false; }); });

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  // The replies come while the client still sends: read them beside it.
  std::vector<uint8_t> replies;
  std::thread reader([&] {
    uint8_t chunk[4096];
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      replies.insert(replies.end(), chunk, chunk + n);
    }
  });
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t n = std::min(piece, stream.size() - at);
    if (::send(fd, stream.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
  }
  ::shutdown(fd, SHUT_WR);
  reader.join();
  ::close(fd);
  (void)::write(stop[1], "x", 1);
  runner.join();
  ::close(stop[0]);
  ::close(stop[1]);

  size_t at = 0, frame = 0;
  while (at < replies.size()) {
    if (replies.size() - at < 8 || frame >= lengths.size()) std::abort();
    const uint32_t length = LoadLe32(replies.data() + at + 4);
    if (length != lengths[frame] || replies.size() - at - 8 < length) std::abort();
    at += 8 + length;
    ++frame;
  }
  if (frame != lengths.size()) std::abort();
  return 0;
}
