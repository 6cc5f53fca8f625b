// The server in process, with limits small enough to reach: the bytes that
// all connections hold at once stay under their cap, a connection that would
// need more waits and meets its deadline, and the others are served. Frames
// that come in pieces, several at once, or with replies the client does not
// read yet; a slow request that does not hold up the others.
#include "server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "accounts.h"
#include "byte_order.h"
#include "service.h"
#include "sspd_load.h"
#include "test_support.h"

namespace sspd {
namespace {

TEST(ServerTest, BytesInFlightStayUnderTheirCapAndAHogMeetsItsDeadline) {
  testsupport::TempDir dir;
  const std::string socket = (dir.path() / "s").string();
  AccountDatabase accounts("", 1000);
  std::string error;
  ASSERT_TRUE(accounts.Load(error));
  Service service(accounts);
  ServerOptions options;
  options.maxBytesInFlight = 256u << 10;
  options.requestTimeout = std::chrono::seconds(1);
  Server server(service, socket, options);
  ASSERT_TRUE(server.Listen(error)) << error;
  int control[2];
  ASSERT_EQ(pipe(control), 0);
  std::thread loop([&] { server.Run(control[0], [](char) { return false; }); });

  // The hog announces 1 MiB and sends it as fast as the service takes it.
  int hog = sspd_load::Connect(socket);
  ASSERT_GE(hog, 0);
  const auto frame = sspd_load::Frame(0x6F0, std::string(kMaxRequestBytes, '\0'));
  size_t sent = 0;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    ssize_t n = ::send(hog, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += size_t(n);
    if (n < 0 && errno != EAGAIN) break;  // dropped at its deadline
    if (sent == frame.size() || std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) break;
    if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The service held at most its cap (the rest waited in the socket's buffers) and never took it all.
  EXPECT_LT(sent, frame.size());
  char c;
  EXPECT_LE(::recv(hog, &c, 1, 0), 0);  // no answer: the connection was closed
  ::close(hog);

  // The room is free again: a request of 200 KiB is answered.
  const auto fits = sspd_load::Frame(0x6F0, std::string(200u << 10, '\0'));
  int good = sspd_load::Connect(socket);
  uint32_t status = 0;
  EXPECT_TRUE(sspd_load::Exchange(good, fits, status));
  EXPECT_EQ(status, 87u);  // not a request of the format, answered as such
  ::close(good);

  ASSERT_EQ(::write(control[1], "q", 1), 1);
  loop.join();
  ::close(control[0]), ::close(control[1]);
}

// The throttle keeps an entry only for an account's failures, at most its
// cap of them, and one user's entries at most its share.
TEST(FailureThrottleTest, EntriesAreBoundedAndSharedAndUnknownNamesKeepNothing) {
  FailureThrottle throttle(4, 2);
  const auto now = FailureThrottle::Clock::now();
  for (int i = 0; i < 100; ++i) {  // guesses at names that are no account
    const std::u16string name = u"ghost" + std::u16string(1, char16_t(u'a' + i % 26)) + char16_t(i);
    ASSERT_TRUE(throttle.TryStart(name, 65534, now));
    throttle.Finish(name, true, false, now);
  }
  EXPECT_EQ(throttle.size(), 0u);
  for (const char16_t* name : {u"ann", u"bob"}) {
    ASSERT_TRUE(throttle.TryStart(name, 65534, now));
    throttle.Finish(name, true, true, now);
  }
  EXPECT_FALSE(throttle.TryStart(u"cid", 65534, now));  // the user's share is used
  EXPECT_FALSE(throttle.TryStart(u"ann", 1000, now));   // ann is held back, for everyone
  ASSERT_TRUE(throttle.TryStart(u"cid", 1000, now));    // another user has room
  ASSERT_TRUE(throttle.TryStart(u"dan", FailureThrottle::kNoUser, now));
  EXPECT_FALSE(throttle.TryStart(u"eve", FailureThrottle::kNoUser, now));  // all 4 taken: it waits
  throttle.Finish(u"dan", false, true, now);                               // a success clears its entry
  EXPECT_TRUE(throttle.TryStart(u"eve", FailureThrottle::kNoUser, now));
  EXPECT_TRUE(throttle.TryStart(u"ann", 1000, now + FailureThrottle::DelayAfter(1)));
  throttle.Expire(now + std::chrono::hours(1));
  EXPECT_EQ(throttle.size(), 3u);  // the running ones stay
}

// A server in its own thread on a fresh socket, over an in-memory database.
class RunningServer {
 public:
  explicit RunningServer(ServerOptions options = {}, uint32_t hashIterations = 1000)
      : accounts_("", hashIterations), service_(accounts_), server_(service_, Path(), options) {
    std::string error;
    EXPECT_TRUE(accounts_.Load(error)) << error;
    EXPECT_TRUE(server_.Listen(error)) << error;
    EXPECT_EQ(pipe(control_), 0);
    loop_ = std::thread([this] { server_.Run(control_[0], [](char) { return false; }); });
  }
  ~RunningServer() {
    EXPECT_EQ(::write(control_[1], "q", 1), 1);
    loop_.join();
    ::close(control_[0]), ::close(control_[1]);
  }
  int Connect() const { return sspd_load::Connect(Path()); }
  AccountDatabase& accounts() { return accounts_; }

 private:
  std::string Path() const { return (dir_.path() / "s").string(); }

  testsupport::TempDir dir_;
  AccountDatabase accounts_;
  Service service_;
  Server server_;
  int control_[2] = {-1, -1};
  std::thread loop_;
};

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> frames) {
  std::vector<uint8_t> bytes;
  for (const auto& f : frames) bytes.insert(bytes.end(), f.begin(), f.end());
  return bytes;
}

// Reads `bytes` bytes (waiting at most 20 s); fewer when the connection ends.
// `waitMs` bounds each wait for more bytes; it costs nothing when they come.
std::vector<uint8_t> ReadExactly(int fd, size_t bytes, int waitMs = 20000) {
  std::vector<uint8_t> data(bytes);
  size_t got = 0;
  while (got < bytes) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) break;
    ssize_t n = ::recv(fd, data.data() + got, bytes - got, 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  data.resize(got);
  return data;
}

bool Closed(int fd) {
  char c;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 20000) == 1 && ::recv(fd, &c, 1, 0) <= 0;
}

std::vector<uint8_t> DeleteUserFrame(const char16_t* name) {
  return sspd_load::Frame(kIoctlSspCall, sspd_load::CaptureRequest([name] { NTLMDeleteUser(name); }));
}

// Pieces of one frame, sent apart (a pause between them, so that the
// service reads each on its own), are one request.
TEST(ServerFramingTest, AFrameInPiecesIsOneRequest) {
  RunningServer server;
  const auto frame = DeleteUserFrame(u"nobody");
  const std::vector<std::vector<size_t>> cuts = {
      {1}, {3}, {7}, {8}, {9}, {8, 9}, {2, 12}, {frame.size() - 1}, {},  // {}: byte by byte
  };
  for (const auto& cut : cuts) {
    int fd = server.Connect();
    ASSERT_GE(fd, 0);
    std::vector<size_t> at = cut;
    if (at.empty())
      for (size_t i = 1; i < frame.size(); ++i) at.push_back(i);
    at.push_back(frame.size());
    size_t from = 0;
    for (size_t to : at) {
      ASSERT_EQ(::send(fd, frame.data() + from, to - from, MSG_NOSIGNAL), ssize_t(to - from));
      from = to;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto reply = ReadExactly(fd, frame.size());
    ASSERT_EQ(reply.size(), frame.size()) << "cut at " << (cut.empty() ? 0 : cut[0]);
    EXPECT_EQ(LoadLe32(reply.data()), kUserNotFound);
    EXPECT_EQ(LoadLe32(reply.data() + 4), frame.size() - 8);
    ::close(fd);
  }
}

// Several frames in one send, and frames that straddle two sends, are
// answered one after the other, in order; a frame announced beyond the
// limit ends the connection after the replies before it.
TEST(ServerFramingTest, FramesThatComeTogetherAreAnsweredInOrder) {
  RunningServer server;
  const auto missing = DeleteUserFrame(u"nobody");
  const auto junk = sspd_load::Frame(kIoctlSspCall, std::string(40, '\x7f'));  // not a request of the format
  const auto listUsers = sspd_load::ReadFrame();
  const auto bytes = Concat({missing, junk, listUsers, missing});
  const std::vector<uint32_t> statuses = {kUserNotFound, kInvalidParameter, kNoMoreItems, kUserNotFound};
  for (size_t cut : {bytes.size(), missing.size() + 3, missing.size() + junk.size() + 20}) {
    int fd = server.Connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, bytes.data(), cut, MSG_NOSIGNAL), ssize_t(cut));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(::send(fd, bytes.data() + cut, bytes.size() - cut, MSG_NOSIGNAL), ssize_t(bytes.size() - cut));
    const auto replies = ReadExactly(fd, bytes.size());
    ASSERT_EQ(replies.size(), bytes.size());
    size_t at = 0;
    for (size_t i = 0; i < statuses.size(); ++i) {
      EXPECT_EQ(LoadLe32(replies.data() + at), statuses[i]) << "reply " << i << ", cut at " << cut;
      at += 8 + LoadLe32(replies.data() + at + 4);
    }
    // A malformed request comes back as it came.
    EXPECT_TRUE(std::equal(junk.begin() + 8, junk.end(), replies.begin() + missing.size() + 8));
    ::close(fd);
  }

  std::vector<uint8_t> tooLarge = sspd_load::Frame(kIoctlSspCall, "");
  tooLarge[6] = 0x10, tooLarge[4] = 1;  // 1 MiB + 1
  // Also behind a request that a worker answers (it hashes a password).
  const auto setUser =
      sspd_load::Frame(kIoctlSspCall, sspd_load::CaptureRequest([] { NTLMSetUserInfo(u"ann", u"pw"); }));
  for (const auto& before : {std::vector<uint8_t>{}, missing, setUser}) {
    const auto sent = Concat({before, tooLarge});
    int fd = server.Connect();
    ASSERT_EQ(::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL), ssize_t(sent.size()));
    EXPECT_EQ(ReadExactly(fd, before.size()).size(), before.size());
    EXPECT_TRUE(Closed(fd));
    ::close(fd);
  }
}

// A client that shuts its side right after its last request: every reply
// comes, then the end (the end arrives with the last bytes, and no new
// event announces it).
TEST(ServerFramingTest, AClientThatShutsItsSideGetsItsRepliesAndThenTheEnd) {
  RunningServer server;
  const auto missing = DeleteUserFrame(u"nobody");
  const auto large = sspd_load::Frame(kIoctlSspCall, std::string(100u << 10, '\x7f'));  // a worker's
  for (const auto& bytes : {missing, Concat({missing, missing}), Concat({missing, large}), large}) {
    int fd = server.Connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    EXPECT_EQ(ReadExactly(fd, bytes.size()).size(), bytes.size());
    EXPECT_TRUE(Closed(fd));
    ::close(fd);
  }
}

// A client that sends many requests before reading any reply: the replies
// fill the socket, wait for room and all arrive whole and in order, the
// large requests (answered by a worker) among them, with only a small cap
// on the bytes the service holds.
TEST(ServerFramingTest, RepliesThatFillTheSocketWaitForRoomAndKeepTheirOrder) {
  ServerOptions options;
  options.maxBytesInFlight = 512u << 10;
  RunningServer server(options);
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < 48; ++i) {
    const size_t size = i % 4 == 3 ? 100u << 10 : 60u << 10;
    frames.push_back(sspd_load::Frame(kIoctlSspCall, std::string(size, static_cast<char>(0x80 + i))));
  }
  int fd = server.Connect();
  ASSERT_GE(fd, 0);
  std::thread sender([&] {
    for (const auto& f : frames) ASSERT_EQ(::send(fd, f.data(), f.size(), MSG_NOSIGNAL), ssize_t(f.size()));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the socket fills both ways
  for (size_t i = 0; i < frames.size(); ++i) {
    const auto reply = ReadExactly(fd, frames[i].size());
    ASSERT_EQ(reply.size(), frames[i].size()) << "reply " << i;
    EXPECT_EQ(LoadLe32(reply.data()), kInvalidParameter);
    EXPECT_TRUE(std::equal(reply.begin() + 8, reply.end(), frames[i].begin() + 8)) << "reply " << i;
  }
  sender.join();
  ::close(fd);
}

// One worker, busy with a slow password hash for one client: another
// client's requests that take no waiting are answered meanwhile, and the
// slow one is answered too.
TEST(ServerFramingTest, ASlowRequestDoesNotHoldUpACheapOneOfAnotherClient) {
  ServerOptions options;
  options.workers = 1;
  RunningServer server(options, 1000000);  // PBKDF2 iterations: a hash takes a quarter of a second or more
  const auto slow =
      sspd_load::Frame(kIoctlSspCall, sspd_load::CaptureRequest([] { NTLMSetUserInfo(u"slow", u"password"); }));
  int slowFd = server.Connect();
  int cheapFd = server.Connect();
  ASSERT_GE(slowFd, 0);
  ASSERT_GE(cheapFd, 0);
  ASSERT_EQ(::send(slowFd, slow.data(), slow.size(), MSG_NOSIGNAL), ssize_t(slow.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker has taken it
  uint32_t status = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(sspd_load::Exchange(cheapFd, DeleteUserFrame(u"nobody"), status));
    EXPECT_EQ(status, kUserNotFound);
    ASSERT_TRUE(sspd_load::Exchange(cheapFd, sspd_load::ReadFrame(), status));
    EXPECT_EQ(status, kNoMoreItems);
  }
  pollfd p{slowFd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the hash ended before the cheap requests were answered: too fast to show it";
  // A million PBKDF2 rounds take seconds under an emulator on a busy machine.
  const auto reply = ReadExactly(slowFd, slow.size(), 180000);
  ASSERT_EQ(reply.size(), slow.size());
  EXPECT_EQ(LoadLe32(reply.data()), kOk);
  EXPECT_EQ(server.accounts().Users(), std::vector<std::u16string>{u"slow"});
  ::close(slowFd), ::close(cheapFd);
}

// After a request the loop looks for the next one for a bounded time, then
// sleeps: an idle service, however long its poll, takes no CPU time.
TEST(ServerFramingTest, AfterItsBusyPollAnIdleServiceSleeps) {
  ServerOptions options;
  options.busyPoll = std::chrono::milliseconds(20);
  RunningServer server(options);
  int fd = server.Connect();
  ASSERT_GE(fd, 0);
  const auto frame = DeleteUserFrame(u"nobody");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
    ASSERT_EQ(ReadExactly(fd, frame.size()).size(), frame.size());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the poll ends
  auto cpu = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the sweep timer fires five times
  EXPECT_LT(cpu() - before, std::chrono::milliseconds(100));
  ::close(fd);
}

}  // namespace
}  // namespace sspd
