// The listening side of sspd: a Unix-domain stream socket with the framing
// of the host's device bridge:
//   request  u32 control code, u32 length, length bytes
//   reply    u32 status, u32 length (= the request's), length bytes
// all little-endian.
//
// One event loop owns every connection (reads, writes, deadlines), so that
// thousands of idle or slow connections cost a few hundred bytes each and
// never a thread. A request that arrives whole is read in one call and, when
// it takes no waiting and little work, answered by the loop in place with one
// send; one that needs a password hash or a write of the accounts file, or
// is large, goes to a small pool of workers, so that it never holds up the
// other connections; the workers take the connecting users' requests in
// turns, so that one user's many requests never hold up another's. Who may
// connect is checked on every accepted connection (SO_PEERCRED): the
// service's own user, root, and the users and groups the options name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "service.h"

namespace sspd {

// Larger requests end their connection: no request comes near it.
constexpr uint32_t kMaxRequestBytes = 1u << 20;

struct ServerOptions {
  // 0600 unless a group is given (0660, that group, whose members may connect).
  std::optional<gid_t> socketGroup;
  // Who may connect besides root and the service's own user.
  std::vector<uid_t> allowedUsers;
  std::vector<gid_t> allowedGroups;  // primary or supplementary group of the peer
  // When set, account changes and password checks are answered with
  // ERROR_ACCESS_DENIED for peers outside this group (root and the service's
  // own user excepted).
  std::optional<gid_t> adminGroup;
  // A connection without a request in progress is closed after the idle
  // time; a request must arrive, and its reply leave, within the request time.
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(10);
  // Lowered at start to fit below the process's file limit; connections
  // beyond it are accepted and closed at once.
  size_t maxConnections = 16384;
  // Request and reply bytes held at once over all connections; a connection
  // whose next bytes do not fit waits (its request deadline still runs).
  size_t maxBytesInFlight = 64u << 20;
  // Password checks remembered (an account's failures in a row) or running.
  size_t maxThrottleEntries = 4096;
  // Credentials, and as many contexts, over all connections (see handle_table.h).
  size_t maxHandles = 65536;
  // Each connecting user other than root and the service's own may hold at
  // most this percentage of the connections, of the bytes in flight, of the
  // remembered password checks and of the handles: one user never takes
  // what the others need.
  unsigned userSharePercent = 25;
  unsigned workers = 0;  // 0: one per processor, at least 2
  // After a request arrives the loop keeps checking for the next one this
  // long before it sleeps: a client calling in a loop is then seen without
  // waking a sleeping core, which costs tens of microseconds on a virtual
  // machine, at the price of a core spinning while calls come. An idle
  // service never spins. Zero (the default) turns it off.
  std::chrono::microseconds busyPoll{0};
};

// Failed password checks, per account (its folded name): the k-th failure
// in a row holds the next check of that account back by 100 ms * 2^(k-1),
// at most 10 s; only one check of an account runs at a time. A success
// clears it, and so does a failure for a name that is no account, so that
// guesses at unknown names keep nothing. At most `maxEntries` accounts are
// tracked, `perUser` of them started by one connecting user (kNoUser: no
// share); a check that finds no room waits for one.
class FailureThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstDelay{100};
  static constexpr std::chrono::milliseconds kLongestDelay{10000};
  static constexpr int64_t kNoUser = -1;

  explicit FailureThrottle(size_t maxEntries = 4096, size_t perUser = 1024)
      : maxEntries_(maxEntries), perUser_(perUser) {}
  // True when a check of `key` may start now; it then counts as running.
  bool TryStart(const std::u16string& key, int64_t user, Clock::time_point now);
  // `known`: the name is an account, whose failure is remembered.
  void Finish(const std::u16string& key, bool failed, bool known, Clock::time_point now);
  // The earliest time a waiting check of `key` may start.
  Clock::time_point NotBefore(const std::u16string& key) const;
  // Forgets keys whose delay ended long ago.
  void Expire(Clock::time_point now);
  static std::chrono::milliseconds DelayAfter(unsigned failures);
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    unsigned failures = 0;
    bool running = false;
    int64_t user = kNoUser;  // who started it
    Clock::time_point notBefore{};
  };
  std::map<std::u16string, Entry>::iterator Erase(std::map<std::u16string, Entry>::iterator it);

  size_t maxEntries_, perUser_;
  std::map<std::u16string, Entry> entries_;
  std::map<int64_t, size_t> started_;  // entries per user with a share
};

class Server {
 public:
  Server(Service& service, std::string socketPath, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Checks the socket's folder and path, binds and listens. Refused: a path
  // that exists and is not a socket, a socket another service answers, a
  // folder that other users may write to unless it is sticky (and then the
  // path must be free or a stale socket of our own).
  bool Listen(std::string& error);
  // Takes a socket that already listens (handed over by the service
  // manager) in place of Listen; it is not removed at the stop.
  bool Adopt(int listeningFd, std::string& error);
  // Serves until `controlFd` closes or a byte read from it makes
  // `onControl` answer false; then ends every connection, waits for the
  // workers and removes the socket file.
  void Run(int controlFd, const std::function<bool(char)>& onControl);

  // With `verbose`, every connection, refused peer, refused request and
  // failure is logged to standard error; failures of the service itself
  // always are.
  void SetVerbose(bool verbose) { verbose_ = verbose; }

  // The connection cap in force after Listen.
  size_t connectionCap() const { return cap_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
  };
  enum class State { Reading, Waiting, Working, Writing };
  struct Connection {
    int fd = -1;
    uint64_t id = 0;
    Peer peer;
    bool admin = false;
    State state = State::Reading;
    uint8_t header[8] = {};  // of the reply in `buffer`
    uint32_t code = 0;
    std::vector<uint8_t> input;   // bytes of a frame still arriving, or of frames behind one in service
    std::vector<uint8_t> buffer;  // a request for a worker or waiting its turn, then a reply still leaving
    size_t sent = 0;              // of the reply, its header included
    std::u16string throttleKey;   // of a password check: the account's folded name
    bool throttled = false;       // a password check, under `throttleKey`
    uint32_t matchResultOffset = 0;
    bool paused = false;          // waiting for room in the bytes in flight
    bool unread = false;          // the socket may hold bytes that no new event will announce
    bool peerDone = false;        // the peer has shut its side: its end follows its last bytes, unannounced
    bool watchingWrites = false;  // a reply waits for room in the socket
    Clock::time_point deadline{};
  };
  struct Job {
    int fd = -1;
    uint64_t id = 0;
    uint32_t code = 0;
    std::vector<uint8_t> buffer;
    uint32_t status = 0;
    uid_t user = 0;
    std::u16string throttleKey;  // a password check holds its key while it runs
    bool throttled = false;
    uint32_t matchResultOffset = 0;
  };

  bool Prepare(std::string& error);  // what Listen and Adopt share once the socket listens
  bool OpenToAllowedPeers(std::string& error);
  void Log(bool always, const std::string& line) const;

  bool AllowedPeer(const Peer& peer) const;
  bool AdminPeer(const Peer& peer) const;
  void AcceptAll(Clock::time_point now);
  // Those that return bool answer false when the connection has been closed.
  void OnReadable(Connection& c, Clock::time_point now);
  bool OnWritable(Connection& c, Clock::time_point now);
  bool Hold(Connection& c, const uint8_t* bytes, size_t size, Clock::time_point now);
  bool ServeHeldFrame(Connection& c, size_t frameBytes, Clock::time_point now);
  bool Serve(Connection& c, uint8_t* frame, bool inInput, Clock::time_point now);
  bool ReplyInPlace(Connection& c, uint8_t* frame, uint32_t status, Clock::time_point now);
  void Dispatch(Connection& c);
  bool Reply(Connection& c, uint32_t status, Clock::time_point now);
  void LogAnswer(const Connection& c, size_t bytes, uint32_t status) const;
  void WatchWrites(Connection& c, bool on);
  bool WholeFrameHeld(const Connection& c) const;
  void ReleaseInput(Connection& c);
  void Refuse(Connection& c, uint32_t length);
  void CollectResults(Clock::time_point now);
  void Sweep(Clock::time_point now);
  void Close(int fd);
  void Account(uid_t user, size_t before, size_t after);
  // kNoUser for root and the service's own user, who have no share.
  int64_t ShareHolder(uid_t user) const;
  size_t Share(size_t total) const;
  // Room for `user`'s bytes: what the cap and the user's share leave.
  size_t RoomFor(uid_t user) const;
  void WorkerLoop();

  Service& service_;
  const std::string path_;
  const ServerOptions options_;
  size_t cap_ = 0;
  int listen_ = -1;
  int epoll_ = -1;
  int wake_ = -1;        // eventfd: a worker finished a job
  int sweepTimer_ = -1;  // timerfd: the sweep's period, so that waiting for events arms no timer each time
  int reserve_ = -1;     // a spare descriptor, given up to shed a connection at the file limit
  dev_t socketDevice_ = 0;
  ino_t socketInode_ = 0;
  uid_t self_ = 0;
  uint64_t nextId_ = 1;
  bool verbose_ = false;
  size_t bytesInFlight_ = 0;
  bool listenPaused_ = false;
  Clock::time_point listenResume_{};
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
  std::vector<int> readable_;     // connections whose next request may have arrived while they worked
  std::vector<uint8_t> scratch_;  // the loop's reads land here; a whole request is answered in place
  FailureThrottle throttle_;
  struct Usage {
    size_t connections = 0;
    size_t bytes = 0;
  };
  std::unordered_map<uid_t, Usage> usage_;  // per connecting user

  std::mutex jobsLock_;
  std::condition_variable jobsReady_;
  std::unordered_map<uid_t, std::deque<Job>> jobs_;  // waiting for a worker, per connecting user
  std::deque<uid_t> turns_;                          // the users with waiting jobs, whose turn is next first
  std::vector<Job> done_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace sspd
