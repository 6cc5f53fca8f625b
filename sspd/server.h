// The listening side of sspd: a Unix-domain stream socket, one thread per
// connection, the framing of the host's device bridge:
//   request  u32 control code, u32 length, length bytes
//   reply    u32 status, u32 length (= the request's), length bytes
// all little-endian.
#pragma once

#include <cstdint>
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
  // Serves until `stopFd` becomes readable; then ends every connection,
  // waits for their threads and removes the socket file.
  void Run(int stopFd);

 private:
  void Serve(int fd);

  Service& service_;
  const std::string path_;
  int listen_ = -1;
  std::mutex connectionsLock_;
  std::set<int> connections_;  // open connections, ended at the stop
};

}  // namespace sspd
