// The listening side of sspd: a Unix-domain stream socket, one thread per
// connection, the framing of the host's device bridge:
//   request  u32 control code, u32 length, length bytes
//   reply    u32 status, u32 length (= the request's), length bytes
// all little-endian.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "service.h"

namespace sspd {

// Larger requests end their connection: no account request comes near it.
constexpr uint32_t kMaxRequestBytes = 1u << 20;

class Server {
 public:
  Server(Service& service, std::string socketPath) : service_(service), path_(std::move(socketPath)) {}
  ~Server();

  // Binds and listens; a stale socket file that nobody serves is replaced.
  bool Listen(std::string& error);
  // Takes a socket that already listens (handed over by the service
  // manager); it is not removed at the stop.
  void Adopt(int listeningFd);
  // Serves until a byte read from `controlFd` makes `onControl` answer
  // false, or `controlFd` closes; then ends every connection, waits for their
  // threads and removes the socket file.
  void Run(int controlFd, const std::function<bool(char)>& onControl);

  // With `verbose`, every connection, refused request and failure is logged
  // to standard error; failures of the service itself always are.
  void SetVerbose(bool verbose) { verbose_ = verbose; }

 private:
  void Serve(int fd, unsigned connection);
  void Log(bool always, const std::string& line);

  Service& service_;
  const std::string path_;
  int listen_ = -1;
  bool ownsPath_ = true;  // the socket file is ours to remove
  bool verbose_ = false;
  std::atomic<unsigned> connectionCount_{0};
  std::mutex connectionsLock_;
  std::set<int> connections_;  // open connections, ended at the stop
};

}  // namespace sspd
