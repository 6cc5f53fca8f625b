// One connecting user cannot take what the others need: connections, bytes
// in flight and handles each have a share per user, and failed logons slow
// down the account they name, not every account behind the same caller.
// The attacker is a child that has dropped to nobody; root is the good
// client (the tests run as root, as CI does).
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "authgate.h"
#include "host/authgate_fixture.h"
#include "other_user.h"
#include "sspd_load.h"
#include "sspd_process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::SspdProcess;

// A frame the service answers at once (87: not a request of the format).
const std::vector<uint8_t> kCheapFrame = sspd_load::Frame(0x6F0, std::string(16, '\0'));

// Runs `body` as nobody, kept alive (holding what it took) until released.
class Attacker {
 public:
  explicit Attacker(const std::function<int()>& body) {
    EXPECT_EQ(pipe(report_), 0);
    EXPECT_EQ(pipe(release_), 0);
    pid_ = testsupport::StartAsNobody([&] {
      authgate_test::ForgetServiceChannel();
      const int result = body();
      if (::write(report_[1], &result, sizeof result) != ssize_t(sizeof result)) return 1;
      char c;
      return ::read(release_[0], &c, 1) >= 0 ? 0 : 1;
    });
    ::close(report_[1]), ::close(release_[0]);
  }
  // What `body` returned, once it has taken its fill.
  int Result() {
    int result = -1;
    EXPECT_EQ(::read(report_[0], &result, sizeof result), ssize_t(sizeof result));
    return result;
  }
  ~Attacker() {
    ::close(release_[1]);
    ::close(report_[0]);
    ::kill(pid_, SIGKILL);
    testsupport::WaitForChild(pid_);
  }

 private:
  pid_t pid_ = -1;
  int report_[2] = {-1, -1}, release_[2] = {-1, -1};
};

class FairShareTest : public authgate_test::AuthgateTest {
 protected:
  void SetUp() override {
    if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "needs root to act as another user";
    AuthgateTest::SetUp();
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    socket_ = (dir_.path() / "ssp0.sock").string();
    accounts_ = (dir_.path() / "accounts").string();
    setenv("CE_DEVICE_SSP0", socket_.c_str(), 1);
    // A call that the service does not answer in time fails rather than waits.
    setenv("CE_DEVICE_SSP0_TIMEOUT_MS", "4000", 1);
  }
  void TearDown() override {
    if (!testsupport::RunningAsRoot()) return;
    AuthgateTest::TearDown();
    unsetenv("CE_DEVICE_SSP0");
    unsetenv("CE_DEVICE_SSP0_TIMEOUT_MS");
  }
  std::unique_ptr<SspdProcess> Start(std::vector<std::string> options) {
    options.insert(options.end(), {"--allow-user", "nobody"});
    auto sspd = std::make_unique<SspdProcess>(socket_, accounts_, options);
    ::chmod(socket_.c_str(), 0666);
    return sspd;
  }
  static DWORD AcquireInbound(CredHandle& handle) {
    return static_cast<DWORD>(AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(u"NTLM"), SECPKG_CRED_INBOUND,
                                                        nullptr, nullptr, nullptr, nullptr, &handle, nullptr));
  }

  testsupport::TempDir dir_;
  std::string socket_;
  std::string accounts_;
};

TEST_F(FairShareTest, AnotherUserStillConnectsWhenOneHoldsAllItMay) {
  auto sspd = Start({"--max-connections", "8", "--user-share", "50"});
  Attacker nobody([&] {
    int served = 0;
    for (int i = 0; i < 8; ++i) {  // each kept open; the refused ones are closed by the service
      const int fd = sspd_load::Connect(socket_);
      uint32_t status = 0;
      if (fd >= 0 && sspd_load::Exchange(fd, kCheapFrame, status)) ++served;
    }
    return served;
  });
  EXPECT_EQ(nobody.Result(), 4);
  EXPECT_TRUE(NTLMAddGroup(u"staff"));
  const int fd = sspd_load::Connect(socket_);
  uint32_t status = 0;
  EXPECT_TRUE(sspd_load::Exchange(fd, kCheapFrame, status));
  EXPECT_EQ(status, 87u);
  ::close(fd);
}

TEST_F(FairShareTest, AnotherUserStillGetsCredentialsWhenOneHoldsAllItMay) {
  auto sspd = Start({"--max-handles", "64", "--user-share", "25"});
  Attacker nobody([&] {
    int taken = 0;
    for (CredHandle h{}; taken < 100 && AcquireInbound(h) == 0;) ++taken;
    return taken;
  });
  EXPECT_EQ(nobody.Result(), 16);
  for (int i = 0; i < 48; ++i) {
    CredHandle mine{};
    ASSERT_EQ(AcquireInbound(mine), 0u) << i;
  }
  CredHandle more{};
  EXPECT_EQ(AcquireInbound(more), 0x80090300u);  // SEC_E_INSUFFICIENT_MEMORY: all 64 taken
}

TEST_F(FairShareTest, PartialFramesOfOneUserLeaveRoomForTheOthers) {
  auto sspd = Start({"--max-bytes-in-flight", "4", "--user-share", "25"});
  Attacker nobody([&] {
    // Connections that announce 1 MiB and send what the service takes.
    std::vector<uint8_t> frame = sspd_load::Frame(0x6F0, std::string(1u << 20, '\0'));
    std::vector<int> fds;
    std::vector<size_t> sent;
    for (int i = 0; i < 40; ++i) {
      const int fd = sspd_load::Connect(socket_);
      if (fd < 0) continue;
      fds.push_back(fd);
      sent.push_back(0);
    }
    for (int round = 0; round < 5; ++round) {  // as fast as the service takes them, never the last byte
      for (size_t i = 0; i < fds.size(); ++i)
        for (ssize_t n;
             (n = ::send(fds[i], frame.data() + sent[i], frame.size() - 1 - sent[i], MSG_NOSIGNAL | MSG_DONTWAIT)) > 0;)
          sent[i] += size_t(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    size_t total = 0;
    for (size_t n : sent) total += n;
    return total > (5u << 20) ? 0 : 1;  // more than the whole cap was offered
  });
  EXPECT_EQ(nobody.Result(), 0);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(NTLMSetUserInfo(u"ann", u"pw")) << i;
  const int fd = sspd_load::Connect(socket_);
  const auto larger = sspd_load::Frame(0x6F0, std::string(1u << 20, '\0'));  // a whole share's worth
  uint32_t status = 0;
  EXPECT_TRUE(sspd_load::Exchange(fd, larger, status));
  ::close(fd);
}

// A password check of one user waits for at most one job of each other user
// that has work, however many that user has waiting: root's check is
// answered while most of nobody's backlog still waits.
TEST_F(FairShareTest, ManyPasswordChecksOfOneUserDoNotQueueAheadOfAnothers) {
  auto sspd = Start({"--hash-iterations", "100000"});  // about 30 ms a check
  ASSERT_TRUE(NTLMSetUserInfo(u"ann", u"pw"));
  const int backlog = 8 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  std::vector<std::vector<uint8_t>> guesses;
  for (int i = 0; i < backlog; ++i)
    guesses.push_back(sspd_load::Frame(0x6F0, sspd_load::CaptureRequest([i] {
                                         DWORD result = 0;
                                         const std::u16string user = u"ghost" + std::u16string(1, char16_t(u'A' + i));
                                         MatchUser(0, user.c_str(), u"guess", 0, &result);
                                       })));
  const auto check = sspd_load::Frame(0x6F0, sspd_load::CaptureRequest([] {
                                        DWORD result = 0;
                                        MatchUser(0, u"ann", u"pw", 0, &result);
                                      }));
  int go[2], ready[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(ready), 0);
  Attacker nobody([&] {
    ::close(go[1]);
    std::vector<int> fds;
    for (const auto& frame : guesses) {
      const int fd = sspd_load::Connect(socket_);
      if (fd < 0 || ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) return -1;
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // all of them in the service's queue
    if (::write(ready[1], "r", 1) != 1) return -1;
    char c;
    if (::read(go[0], &c, 1) < 0) return -1;
    int answered = 0;  // the replies already there when root's came
    for (int fd : fds) {
      char byte;
      if (::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 1) ++answered;
    }
    return answered;
  });
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const int fd = sspd_load::Connect(socket_);
  uint32_t status = 1;
  EXPECT_TRUE(sspd_load::Exchange(fd, check, status));
  EXPECT_EQ(status, 0u);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[0]), ::close(go[1]), ::close(ready[0]), ::close(ready[1]);
  const int answered = nobody.Result();
  EXPECT_GE(answered, 0);
  EXPECT_LT(answered, backlog / 2) << "of " << backlog;
  ::close(fd);
}

TEST_F(FairShareTest, FailedLogonsOfOneAccountDoNotSlowAnother) {
  auto sspd = Start({});
  ASSERT_TRUE(NTLMSetUserInfo(u"ann", u"pw-ann"));
  ASSERT_TRUE(NTLMSetUserInfo(u"bob", u"pw-bob"));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) ASSERT_EQ(sspd_load::Logon(u"ann", u"wrong"), 0x8009030Cu) << i;  // SEC_E_LOGON_DENIED
  const auto failed = std::chrono::steady_clock::now();
  EXPECT_GE(failed - start, std::chrono::milliseconds(3000));  // 0.1 + 0.2 + 0.4 + 0.8 + 1.6 s
  // ann's next check waits 3.2 s; bob's does not wait for it.
  EXPECT_EQ(sspd_load::Logon(u"bob", u"pw-bob"), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - failed, std::chrono::milliseconds(1500));
  // Failures for a name that is no account keep nothing and slow nothing.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sspd_load::Logon(u"ghost", u"x"), 0x8009030Cu);
  EXPECT_LT(std::chrono::steady_clock::now() - failed, std::chrono::milliseconds(3000));
}

}  // namespace
