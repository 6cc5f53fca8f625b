// The socket bridge behind CE_DEVICE_<NAME>: framing, statuses, the results
// in the caller's buffer, broken connections and reconnection, concurrent
// requests on one handle, a service that never answers, a service of
// another user.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "byte_order.h"
#include "ceplatform.h"
#include "host/host_platform.h"
#include "other_user.h"
#include "test_support.h"

namespace {

// Loops because a stream read may return fewer bytes than asked for. End of stream and any read
// error give false. With n equal to 0 it returns true without reading, so a request without a body
// passes.
bool ReadAll(int fd, void* data, size_t n) {
  auto* p = static_cast<char*>(data);
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r, n -= size_t(r);
  }
  return true;
}

// A service on a Unix socket. The reply function gets the control code and
// the request bytes, rewrites them and returns the status; `close` drops the
// connection instead of answering, `length` changes the reply's length word.
class SocketService {
 public:
  struct Reply {
    uint32_t status = 0;
    bool close = false;
    // Added to the announced length only; the bytes sent stay the same. With -1 a 3-byte request
    // is answered with length 2, which the bridge rejects because it differs from the request's
    // length.
    int lengthDelta = 0;
    bool silent = false;  // never answers this request
  };
  using Answer = std::function<Reply(uint32_t code, std::vector<unsigned char>& bytes)>;

  // Binding and listening are done before the accept thread starts, so a client may connect as
  // soon as the constructor returns; until accept runs, the connection waits in the backlog.
  SocketService(const std::string& path, Answer answer) : answer_(std::move(answer)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listen_, 16), 0);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listen_, nullptr, nullptr);
        // This is how the thread ends: the destructor shuts the listening socket down, which makes
        // accept fail.
        if (fd < 0) return;
        // Counted before the worker exists, so a client that has received an answer finds its own
        // connection in Connections().
        connections_++;
        std::lock_guard guard(lock_);
        // The descriptor stays open and listed until the destructor, even after Serve has
        // returned. Its number therefore cannot be reused for another connection while it is still
        // in the list.
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  ~SocketService() {
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    // The acceptor is joined first, so fds_ and workers_ can no longer grow. Shutting the
    // connections down then wakes workers blocked in a read, and the descriptors are closed only
    // once no worker can use them.
    acceptor_.join();
    {
      std::lock_guard guard(lock_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& worker : workers_) worker.join();
    for (int fd : fds_) ::close(fd);
  }
  int Connections() const { return connections_; }

 private:
  // Runs on one thread per connection and handles its requests in turn until the client closes, a
  // transfer fails or the answer asks to close. With several connections open, answer_ can be
  // called from several threads at once.
  void Serve(int fd) {
    for (;;) {
      unsigned char header[8];
      if (!ReadAll(fd, header, 8)) return;
      // Sized from the request's length word. The bridge expects a reply of exactly that length,
      // so an answer function rewrites the bytes in place and does not resize them.
      std::vector<unsigned char> bytes(LoadLe32(header + 4));
      if (!ReadAll(fd, bytes.data(), bytes.size())) return;
      Reply reply = answer_(LoadLe32(header), bytes);
      if (reply.close) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      // Goes back to waiting for the next header with the connection still open, so the client
      // sees neither data nor an end of stream and has to run into its time limit.
      if (reply.silent) continue;
      StoreLe32(header, reply.status);
      StoreLe32(header + 4, uint32_t(bytes.size() + reply.lengthDelta));
      // Header and body go out separately, so the bridge may get the header alone and need a
      // further receive for the body. MSG_NOSIGNAL turns a vanished client into a failed send
      // instead of a SIGPIPE that would end the test process.
      if (::send(fd, header, 8, MSG_NOSIGNAL) != 8) return;
      if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) return;
    }
  }

  Answer answer_;
  int listen_ = -1;
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::atomic<int> connections_{0};
};

// Points CE_DEVICE_SSP0 at a socket path in a temporary directory. Nothing listens there until a
// test creates a SocketService, so the tests decide when the device is reachable.
class SocketBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::ResetPlatform();
    path_ = (dir_.path() / "ssp.sock").string();
    setenv("CE_DEVICE_SSP0", path_.c_str(), 1);
  }
  // The environment belongs to the whole process, so the variable has to go or it would carry over
  // into later tests.
  void TearDown() override {
    unsetenv("CE_DEVICE_SSP0");
    host::ResetPlatform();
  }
  HANDLE Open(const char16_t* name = u"SSP0:") {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  }

  testsupport::TempDir dir_;
  std::string path_;
};

TEST_F(SocketBridgeTest, OpenFailsWithoutAVariableOrAListener) {
  unsetenv("CE_DEVICE_SSP0");
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  setenv("CE_DEVICE_SSP0", path_.c_str(), 1);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  // 200 characters do not fit sun_path; the bridge checks the length before it creates a socket,
  // hence an error other than the one for a missing listener.
  setenv("CE_DEVICE_SSP0", std::string(200, 'x').c_str(), 1);
  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
}

TEST_F(SocketBridgeTest, TheReplyReplacesTheInputBufferWhateverTheStatus) {
  SocketService service(path_, [](uint32_t code, std::vector<unsigned char>& bytes) {
    EXPECT_EQ(code, 0x6F0u);
    for (auto& b : bytes) b = static_cast<unsigned char>(b + 1);
    // The first request turns {0,1,2,3,4} into {1,2,3,4,5}, and the leading 1 selects status 0.
    // The second yields {2,3,4,5,6} and so the failure status.
    return SocketService::Reply{bytes[0] == 1 ? 0u : 0x80090321u};
  });
  HANDLE device = Open(u"ssp0:");  // the variable's name is formed in upper case
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  unsigned char buffer[5] = {0, 1, 2, 3, 4};
  EXPECT_TRUE(DeviceIoControl(device, 0x6F0, buffer, 5, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(buffer[4], 5);
  // buffer[0] is now 1: the service fails the next request, the results still arrive.
  SetLastError(0);
  EXPECT_FALSE(DeviceIoControl(device, 0x6F0, buffer, 5, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), 0x80090321u);
  EXPECT_EQ(buffer[4], 6);
  EXPECT_TRUE(CloseHandle(device));
  // A status other than 0 is an ordinary answer and does not drop the connection, so both requests
  // used the same one.
  EXPECT_EQ(service.Connections(), 1);
}

// The first answer on a connection carries no bytes: the bridge's reply
// buffer has never held any (undefined behaviour once, caught by the
// sanitizer builds).
TEST_F(SocketBridgeTest, AZeroLengthRequestIsAnsweredOnAFreshConnection) {
  SocketService service(path_, [](uint32_t, std::vector<unsigned char>&) { return SocketService::Reply{0x5u}; });
  HANDLE device = Open();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  SetLastError(0);
  // A null input is accepted because the size is 0. The 8-byte header is then the entire reply,
  // and status 5 becomes the last error.
  EXPECT_FALSE(DeviceIoControl(device, 0x6F0, nullptr, 0, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), 0x5u);
  EXPECT_TRUE(CloseHandle(device));
}

// Mode 1 closes instead of answering, mode 2 announces 2 bytes for a 3-byte request, and mode 0
// answers properly. Each failure is followed by a good request on the same handle to show the
// reconnection.
TEST_F(SocketBridgeTest, ABrokenConnectionFailsTheRequestAndTheNextReconnects) {
  std::atomic<int> mode{0};
  SocketService service(path_, [&](uint32_t, std::vector<unsigned char>& bytes) {
    bytes[0] = 0xAA;
    SocketService::Reply reply;
    if (mode == 1) reply.close = true;
    if (mode == 2) reply.lengthDelta = -1;
    return reply;
  });
  HANDLE device = Open();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  for (int broken : {1, 2}) {
    unsigned char buffer[3] = {1, 2, 3};
    mode = broken;
    EXPECT_FALSE(DeviceIoControl(device, 0x6F0, buffer, 3, nullptr, 0, nullptr, nullptr)) << broken;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE)) << broken;
    EXPECT_EQ(buffer[0], 1) << broken;  // nothing of a bad reply reaches the buffer
    mode = 0;
    EXPECT_TRUE(DeviceIoControl(device, 0x6F0, buffer, 3, nullptr, 0, nullptr, nullptr)) << broken;
    EXPECT_EQ(buffer[0], 0xAA);
  }
  // One connection from Open, then one more after each of the two failures.
  EXPECT_EQ(service.Connections(), 3);
  CloseHandle(device);
}

TEST_F(SocketBridgeTest, AServiceThatGoesAwayIsReachedAgainWhenItReturns) {
  HANDLE device;
  unsigned char buffer[4] = {};
  {
    SocketService service(path_, [](uint32_t, std::vector<unsigned char>&) { return SocketService::Reply{}; });
    device = Open();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DeviceIoControl(device, 0x6F0, buffer, 4, nullptr, 0, nullptr, nullptr));
  }
  ::unlink(path_.c_str());
  // This request still uses the connection of the destroyed service, finds it broken and drops it.
  // Only the next one tries to connect anew, which is why the error is checked after the second
  // call. The unlink before it also frees the path, since bind fails on an existing socket file.
  EXPECT_FALSE(DeviceIoControl(device, 0x6F0, buffer, 4, nullptr, 0, nullptr, nullptr));
  EXPECT_FALSE(DeviceIoControl(device, 0x6F0, buffer, 4, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  // Status 7 can only come from this second service, so seeing it proves that the old handle
  // reached it.
  SocketService again(path_, [](uint32_t, std::vector<unsigned char>&) { return SocketService::Reply{7}; });
  EXPECT_FALSE(DeviceIoControl(device, 0x6F0, buffer, 4, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), 7u);
  CloseHandle(device);
}

TEST_F(SocketBridgeTest, ConcurrentRequestsOnOneHandleKeepTheirOwnAnswers) {
  SocketService service(path_, [](uint32_t, std::vector<unsigned char>& bytes) {
    for (auto& b : bytes) b = static_cast<unsigned char>(~b);
    return SocketService::Reply{};
  });
  HANDLE device = Open();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Sizes run from 10 to 14 for thread 0, 17 to 21 for thread 1 and up to 45 to 49 for
        // thread 5. The ranges do not overlap and the fill byte is the thread number, so an answer
        // that went to the wrong thread would show in its length or its content.
        std::vector<unsigned char> buffer(10 + t * 7 + i % 5, static_cast<unsigned char>(t));
        if (!DeviceIoControl(device, 0x6F0, buffer.data(), DWORD(buffer.size()), nullptr, 0, nullptr, nullptr)) wrong++;
        for (auto b : buffer)
          if (b != static_cast<unsigned char>(~t)) wrong++;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // A mismatched or broken exchange would have dropped the connection and caused another one.
  EXPECT_EQ(service.Connections(), 1);
  CloseHandle(device);
}

TEST_F(SocketBridgeTest, AReplyThatDoesNotComeInTimeFailsTheRequestAndDropsTheConnection) {
  // Must be set before Open: the session keeps the settings read at that time and uses them for
  // reconnecting too.
  setenv("CE_DEVICE_SSP0_TIMEOUT_MS", "200", 1);
  std::atomic<bool> silent{true};
  SocketService service(path_, [&](uint32_t, std::vector<unsigned char>&) {
    SocketService::Reply reply;
    reply.silent = silent.load();
    return reply;
  });
  HANDLE device = Open();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  unsigned char buffer[4] = {1, 2, 3, 4};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(DeviceIoControl(device, 0x6F0, buffer, 4, nullptr, 0, nullptr, nullptr));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  // Generous for a slow machine, yet well below the default limit of 120 seconds, so it shows that
  // the variable took effect.
  EXPECT_LT(waited, std::chrono::seconds(30));
  silent = false;
  EXPECT_TRUE(DeviceIoControl(device, 0x6F0, buffer, 4, nullptr, 0, nullptr, nullptr));  // on a new connection
  EXPECT_EQ(service.Connections(), 2);
  CloseHandle(device);
  unsetenv("CE_DEVICE_SSP0_TIMEOUT_MS");
}

// Another user's service at the socket path (say, squatting a shared folder)
// never receives a request, unless the caller names that user.
TEST_F(SocketBridgeTest, AServiceOfAnotherUserIsRefusedUnlessAllowed) {
  if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "needs root to act as another user";
  const std::filesystem::path shared = dir_.path() / "shared";
  std::filesystem::create_directory(shared);
  // The other user must be able to create its socket here, so the directory is writable by
  // everyone.
  std::filesystem::permissions(shared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  const std::string path = (shared / "ssp.sock").string();
  setenv("CE_DEVICE_SSP0", path.c_str(), 1);
  // The first pipe tells the test that the squatter is listening; the second carries one byte
  // count per connection.
  int ready[2], report[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(report), 0);
  // The squatter counts the bytes it receives on each connection and answers
  // every request it gets in full.
  pid_t squatter = testsupport::StartAsNobody([&] {
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0)
      return 1;
    if (::write(ready[1], "r", 1) != 1) return 2;
    // Two rounds: the refused connection, then the allowed one.
    for (int i = 0; i < 2; ++i) {
      int fd = ::accept(listener, nullptr, nullptr);
      unsigned char header[8];
      std::vector<unsigned char> bytes;
      uint32_t received = 0;
      // Ends when the bridge closes its side, and only then is the count reported.
      while (ReadAll(fd, header, 8)) {
        bytes.resize(LoadLe32(header + 4));
        if (!ReadAll(fd, bytes.data(), bytes.size())) break;
        received += 8 + uint32_t(bytes.size());
        StoreLe32(header, 0);
        if (::write(fd, header, 8) != 8 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) break;
      }
      if (::write(report[1], &received, sizeof received) != ssize_t(sizeof received)) return 3;
      ::close(fd);
    }
    return 0;
  });
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Starts at a value the squatter would not report, so the 0 checked below must have come through
  // the pipe.
  uint32_t received = 99;
  ASSERT_EQ(::read(report[0], &received, sizeof received), ssize_t(sizeof received));
  EXPECT_EQ(received, 0u);

  setenv("CE_DEVICE_SSP0_OWNER", std::to_string(testsupport::kNobodyUid).c_str(), 1);
  HANDLE device = Open();
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  unsigned char buffer[4] = {};
  EXPECT_TRUE(DeviceIoControl(device, 0x6F0, buffer, 4, nullptr, 0, nullptr, nullptr));
  // Has to come before the read: the squatter reports only after the connection has closed, and
  // the read would otherwise wait forever.
  CloseHandle(device);
  ASSERT_EQ(::read(report[0], &received, sizeof received), ssize_t(sizeof received));
  // 8 header bytes plus the 4 bytes of the buffer.
  EXPECT_EQ(received, 12u);
  unsetenv("CE_DEVICE_SSP0_OWNER");
  EXPECT_EQ(testsupport::WaitForChild(squatter), 0);
  for (int fd : {ready[0], ready[1], report[0], report[1]}) ::close(fd);
}

}  // namespace
