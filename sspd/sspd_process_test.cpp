// sspd as a program: started on a socket in a temporary folder, reached by
// libauthgate's calls through CE_DEVICE_SSP0, stopped, crashed and started
// again on the same accounts file, and sent malformed requests directly.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "authgate.h"
#include "byte_order.h"
#include "host/authgate_fixture.h"
#include "sspd_process.h"
#include "test_support.h"

namespace {

using testsupport::SspdProcess;

class SspdProcessTest : public testsupport::SspdTest<authgate_test::AuthgateTest> {
 protected:
  void SetUp() override {
    SspdTest::SetUp();
    setenv("CE_DEVICE_SSP0", socket_.c_str(), 1);
  }
  void TearDown() override {
    AuthgateTest::TearDown();
    unsetenv("CE_DEVICE_SSP0");
  }

  // Asks for index 0, 1, 2 and so on until a call fails. Any failure ends the walk, whatever its
  // cause.
  std::vector<std::u16string> AllUsers() {
    std::vector<std::u16string> names;
    for (DWORD i = 0;; ++i) {
      WCHAR name[64];
      // Set again on each round, because the call writes its own count back into it.
      DWORD count = 64;
      if (!NTLMEnumUser(i, name, &count)) break;
      names.emplace_back(name);
    }
    return names;
  }
};

TEST_F(SspdProcessTest, AccountsRoundTripOverTheSocket) {
  SspdProcess sspd(socket_, accounts_);
  ASSERT_TRUE(NTLMSetUserInfo(u"ann", u"s3cret"));
  ASSERT_TRUE(NTLMAddGroup(u"operators"));
  ASSERT_TRUE(NTLMAddUserToGroup(u"ann", u"operators"));
  EXPECT_EQ(AllUsers(), std::vector<std::u16string>{u"ann"});

  WCHAR text[32];
  DWORD count = 32;
  ASSERT_TRUE(NTLMEnumGroups(0, text, &count));
  EXPECT_EQ(std::u16string(text), u"operators");
  count = 32;
  ASSERT_TRUE(NTLMGetUserList(u"operators", text, &count));
  // The list is three letters and two terminators, 5 units. The explicit length is needed because
  // a plain literal would end at the first null.
  EXPECT_EQ(std::u16string(text, count), std::u16string(u"ann\0\0", 5));
  count = 32;
  ASSERT_TRUE(NTLMGetGroupList(u"ann", text, &count));
  // Nine letters and two terminators make 11.
  EXPECT_EQ(std::u16string(text, count), std::u16string(u"operators\0\0", 11));
  DWORD match = 0;
  EXPECT_EQ(MatchUser(0, u"ann", u"s3cret", 0, &match), 0u);
  EXPECT_EQ(match, 1u);
  // "ann" and its terminator need 4 units. With room for 2 the call fails with 122,
  // ERROR_INSUFFICIENT_BUFFER, and count holds the size to try again with.
  count = 2;
  EXPECT_FALSE(NTLMEnumUser(0, text, &count));
  EXPECT_EQ(GetLastError(), 122u);
  EXPECT_EQ(count, 4u);

  ASSERT_TRUE(NTLMRemoveUserFromGroup(u"ann", u"operators"));
  ASSERT_TRUE(NTLMDeleteUser(u"ann"));
  ASSERT_TRUE(NTLMRemoveGroup(u"operators"));
  EXPECT_TRUE(AllUsers().empty());
  EXPECT_EQ(sspd.Stop(SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(socket_));  // removed on a clean stop
}

// Three runs share one accounts file: the first ends cleanly, the second is killed, and the third
// must find what both wrote.
TEST_F(SspdProcessTest, TheAccountsSurviveARestartAndACrash) {
  {
    SspdProcess sspd(socket_, accounts_);
    ASSERT_TRUE(NTLMSetUserInfo(u"ann", u"pw"));
    ASSERT_TRUE(NTLMAddGroup(u"g"));
    EXPECT_EQ(sspd.Stop(SIGTERM), 0);
  }
  // The channel keeps its handle: its connection broke with the service, so
  // the first request after the restart fails and the next one reconnects.
  {
    SspdProcess sspd(socket_, accounts_);
    EXPECT_FALSE(NTLMAddUserToGroup(u"ann", u"g"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
    ASSERT_TRUE(NTLMAddUserToGroup(u"ann", u"g"));
    // A null password still creates an account: bea is listed after the crash.
    ASSERT_TRUE(NTLMSetUserInfo(u"bea", nullptr));
    // SIGKILL cannot be caught, so no shutdown code runs. Stop() gives such an end as 128 plus the
    // signal number, here 137.
    EXPECT_EQ(sspd.Stop(SIGKILL), 128 + SIGKILL);  // every change was on disk before its answer
  }
  // AllUsers() stops at its first failure, so the one failing request that follows a broken
  // connection would make its list empty. Forgetting the channel avoids that.
  authgate_test::ForgetServiceChannel();
  SspdProcess sspd(socket_, accounts_);  // the stale socket file of the killed service is replaced
  EXPECT_EQ(AllUsers(), (std::vector<std::u16string>{u"ann", u"bea"}));
  WCHAR text[8];
  DWORD count = 8;
  ASSERT_TRUE(NTLMGetUserList(u"g", text, &count));
  EXPECT_EQ(std::u16string(text, count), std::u16string(u"ann\0\0", 5));
  DWORD match = 0;
  EXPECT_EQ(MatchUser(0, u"ann", u"pw", 0, &match), 0u);
  EXPECT_EQ(match, 1u);
  EXPECT_EQ(testsupport::ReadFileBytes(accounts_).find("pw "), std::string::npos);
}

// A file cut short under a running service: SIGHUP keeps the accounts it
// has and says why; a start on it is refused with the file and line.
TEST_F(SspdProcessTest, AFileCutShortIsRefusedAndARunningServiceKeepsItsAccounts) {
  const std::string log = (dir_.path() / "sspd.log").string();
  {
    SspdProcess sspd(socket_, accounts_, {}, log);
    ASSERT_TRUE(NTLMSetUserInfo(u"ann", u"pw"));
    ASSERT_TRUE(NTLMSetUserInfo(u"bea", u"pw"));
    const std::string whole = testsupport::ReadFileBytes(accounts_);
    const size_t lastUser = whole.find("user bea");
    ASSERT_NE(lastUser, std::string::npos);
    testsupport::WriteFileBytes(accounts_, whole.substr(0, lastUser));  // a cut at a line's start
    ::chmod(accounts_.c_str(), 0600);
    ::kill(sspd.pid(), SIGHUP);
    std::string text;
    for (int i = 0; i < 500 && text.find("stay as they were") == std::string::npos; ++i) {
      usleep(10000);
      text = testsupport::ReadFileBytes(log);
    }
    EXPECT_NE(text.find("sspd: SIGHUP: " + accounts_ +
                        ":6: the file ends before its end line (it was cut short); "
                        "the accounts stay as they were"),
              std::string::npos)
        << text;
    EXPECT_EQ(AllUsers(), (std::vector<std::u16string>{u"ann", u"bea"}));
    EXPECT_EQ(sspd.Stop(SIGKILL), 128 + SIGKILL);
    testsupport::WriteFileBytes(accounts_, whole.substr(0, lastUser));
    ::chmod(accounts_.c_str(), 0600);
  }
  std::string message;
  EXPECT_EQ(testsupport::RunProgram({testsupport::BuiltProgram("sspd"), "--socket", socket_, "--accounts", accounts_},
                                    nullptr, &message),
            1);
  EXPECT_NE(message.find(accounts_ + ":6: the file ends before its end line"), std::string::npos) << message;
}

// Sends one frame straight to the socket; returns the reply's status and bytes.
bool RawRequest(const std::string& path, uint32_t code, const std::vector<uint8_t>& bytes, uint32_t& status,
                std::vector<uint8_t>& reply) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return close(fd), false;
  std::vector<uint8_t> frame(8);
  StoreLe32(frame.data(), code);
  StoreLe32(frame.data() + 4, uint32_t(bytes.size()));
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  bool ok = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
  uint8_t header[8];
  ok = ok && recv(fd, header, 8, MSG_WAITALL) == 8;
  if (ok) {
    status = LoadLe32(header);
    reply.resize(LoadLe32(header + 4));
    ok = reply.empty() || recv(fd, reply.data(), reply.size(), MSG_WAITALL) == ssize_t(reply.size());
  }
  close(fd);
  return ok;
}

TEST_F(SspdProcessTest, MalformedRequestsGetAnErrorAndTheServiceGoesOn) {
  SspdProcess sspd(socket_, accounts_);
  // The bodies are 0, 2, 16, 24 and 8 bytes long, so the size printed with a failure tells which
  // one it was.
  const std::vector<std::vector<uint8_t>> requests = {
      {},
      {3, 0},
      {3, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
      {2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 24, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0},
      {99, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& request : requests) {
    uint32_t status = 0;
    std::vector<uint8_t> reply;
    ASSERT_TRUE(RawRequest(socket_, 0x6F0, request, status, reply)) << request.size();
    // 87 is ERROR_INVALID_PARAMETER; the body must also come back unchanged.
    EXPECT_EQ(status, 87u) << request.size();
    EXPECT_EQ(reply, request);
  }
  uint32_t status = 0;
  std::vector<uint8_t> reply;
  ASSERT_TRUE(RawRequest(socket_, 0x123, {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, status, reply));
  EXPECT_EQ(status, 1u);
  // A frame too large for any request ends its connection, not the service.
  EXPECT_FALSE(RawRequest(socket_, 0x6F0, std::vector<uint8_t>(2u << 20), status, reply));
  // Goes through the library on a connection of its own, which shows that the service still
  // answers after the refused frames.
  EXPECT_TRUE(NTLMAddGroup(u"still-here"));
}

// Help goes to standard output with exit code 0. An option without its value exits with 2 and is
// named on the error stream.
TEST(SspdProgram, HelpSaysItIsAStandIn) {
  std::string out;
  EXPECT_EQ(testsupport::RunProgram({testsupport::BuiltProgram("sspd"), "--help"}, &out), 0);
  EXPECT_NE(out.find("stand-in"), std::string::npos);
  EXPECT_NE(out.find("tests and development"), std::string::npos);
  std::string err;
  EXPECT_EQ(testsupport::RunProgram({testsupport::BuiltProgram("sspd"), "--socket"}, nullptr, &err), 2);
  EXPECT_NE(err.find("--socket"), std::string::npos);
}

}  // namespace
