// sspd against another local user, tried for real: the test runs as root
// (as CI does), sspd runs as root, and every attacker is a child that has
// dropped to nobody. Each case prints one line of the attack table.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include "accounts.h"
#include "authgate.h"
#include "host/authgate_fixture.h"
#include "other_user.h"
#include "sspd_process.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::SspdProcess;

int ConnectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listener of nobody's at `path`; the pipe reports the bytes it received.
struct Squatter {
  pid_t pid = -1;
  int report = -1;
  Squatter(const std::string& path, bool keepListening) {
    int ready[2], bytes[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(bytes), 0);
    pid = testsupport::StartAsNobody([&] {
      int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0)
        return 1;
      if (!keepListening) ::close(listener);  // leaves a stale socket of nobody's
      if (::write(ready[1], "r", 1) != 1 || !keepListening) return 0;
      uint32_t received = 0;
      for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) received += uint32_t(n);
        ::close(fd);
        if (::write(bytes[1], &received, sizeof received) != ssize_t(sizeof received)) return 0;
      }
    });
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    report = bytes[0];
    for (int fd : {ready[0], ready[1], bytes[1]}) ::close(fd);
  }
  ~Squatter() {
    ::kill(pid, SIGKILL);
    testsupport::WaitForChild(pid);
    ::close(report);
  }
};

class HostileLocalTest : public authgate_test::AuthgateTest {
 protected:
  void SetUp() override {
    if (!testsupport::RunningAsRoot()) GTEST_SKIP() << "needs root to act as another user";
    AuthgateTest::SetUp();
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // A folder every user may write to, sticky as /tmp is.
    shared_ = dir_.path() / "shared";
    fs::create_directory(shared_);
    fs::permissions(shared_, fs::perms::all | fs::perms::sticky_bit);
    socket_ = (shared_ / "ssp0.sock").string();
    accounts_ = (shared_ / "accounts").string();
    setenv("CE_DEVICE_SSP0", socket_.c_str(), 1);
  }
  void TearDown() override {
    if (!testsupport::RunningAsRoot()) return;
    AuthgateTest::TearDown();
    unsetenv("CE_DEVICE_SSP0");
  }

  // sspd that is expected not to start: its exit code and message.
  int StartRefused(const std::vector<std::string>& extra, std::string& message) {
    std::vector<std::string> argv = {testsupport::BuiltProgram("sspd"), "--socket", socket_, "--accounts", accounts_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testsupport::RunProgram(argv, nullptr, &message);
  }

  // Runs `body` as nobody with a fresh library (no connection of root's).
  static int AsNobody(const std::function<int()>& body) {
    return testsupport::RunAsNobody([&] {
      authgate_test::ForgetServiceChannel();
      return body();
    });
  }

  static void Row(const char* attack, const std::string& outcome) {
    std::printf("attack table | %-58s | %s\n", attack, outcome.c_str());
  }

  testsupport::TempDir dir_;
  fs::path shared_;
  std::string socket_;
  std::string accounts_;
};

TEST_F(HostileLocalTest, AnotherUserCannotConnectChangeAccountsOrGuessFreely) {
  // The socket is 0600: nobody's connect is refused by the file system.
  {
    SspdProcess sspd(socket_, accounts_);
    struct stat info {};
    ASSERT_EQ(::lstat(socket_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(AsNobody([&] { return ConnectTo(socket_) < 0 ? 0 : 1; }), 0);
    Row("connect to the socket (mode 0600)", "refused: connect fails (EACCES)");
    // Made world-writable by hand (a umask of 000 did that before): the peer check still refuses.
    ::chmod(socket_.c_str(), 0666);
    EXPECT_EQ(AsNobody([&] { return NTLMAddGroup(u"mine") ? 1 : 0; }), 0);
    ASSERT_TRUE(NTLMSetUserInfo(u"ann", u"pw"));  // root is served
    WCHAR name[16];
    DWORD count = 16;
    ASSERT_TRUE(NTLMEnumGroups(0, name, &count) == FALSE);
    Row("connect to a socket made 0666 by hand", "refused: SO_PEERCRED check closes the connection");
  }
  // Allowed to connect, but account changes and password checks are for the administrators.
  {
    SspdProcess sspd(socket_, accounts_, {"--allow-user", "nobody", "--admin-group", "root"});
    ::chmod(socket_.c_str(), 0666);
    EXPECT_EQ(AsNobody([&] {
                WCHAR name[16];
                DWORD count = 16;
                const bool listed = NTLMEnumUser(0, name, &count) && std::u16string(name) == u"ann";
                const bool added = NTLMSetUserInfo(u"eve", u"x");
                const DWORD error = GetLastError();
                DWORD match = 7;
                const DWORD checked = MatchUser(0, u"ann", u"pw", 0, &match);
                return listed && !added && error == 5 && checked == 5 ? 0 : 1;
              }),
              0);
    Row("change an account or check a password (not in --admin-group)", "refused: ERROR_ACCESS_DENIED (5)");
  }
  // Password guesses come back ever later.
  {
    SspdProcess sspd(socket_, accounts_, {"--allow-user", "nobody"});
    ::chmod(socket_.c_str(), 0666);
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    EXPECT_EQ(AsNobody([&] {
                const auto start = std::chrono::steady_clock::now();
                for (int i = 0; i < 5; ++i) {
                  DWORD match = 7;
                  if (MatchUser(0, u"ann", u"guess", 0, &match) != 0 || match != 0) return 1;
                }
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                return ::write(pipeFd[1], &seconds, sizeof seconds) == ssize_t(sizeof seconds) ? 0 : 2;
              }),
              0);
    double seconds = 0;
    ASSERT_EQ(::read(pipeFd[0], &seconds, sizeof seconds), ssize_t(sizeof seconds));
    ::close(pipeFd[0]), ::close(pipeFd[1]);
    EXPECT_GE(seconds, 1.5);  // 0.1 + 0.2 + 0.4 + 0.8 s held back before the 2nd to 5th
    char line[96];
    std::snprintf(line, sizeof line, "delayed: 5 wrong guesses took %.2f s (%.1f guesses/s)", seconds, 5 / seconds);
    Row("guess a password with MatchUser", line);
  }
}

TEST_F(HostileLocalTest, TheSocketPathAndFolderCannotBeSquattedOrMisused) {
  std::string message;
  // A regular file at the socket path stays as it is.
  testsupport::WriteFileBytes(socket_, "precious");
  EXPECT_NE(StartRefused({}, message), 0);
  EXPECT_NE(message.find("is not a socket"), std::string::npos) << message;
  EXPECT_EQ(testsupport::ReadFileBytes(socket_), "precious");
  fs::remove(socket_);
  Row("regular file at the --socket path", "kept: sspd refuses to start");

  // Another user's listener at the path: the service does not start, and a
  // client sends it nothing.
  {
    Squatter squatter(socket_, true);
    EXPECT_NE(StartRefused({}, message), 0);
    EXPECT_NE(message.find("another service is listening there"), std::string::npos) << message;
    EXPECT_FALSE(NTLMSetUserInfo(u"ann", u"secret"));
    uint32_t received = 99;  // counted over all connections: sspd's probe, then the client
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(::read(squatter.report, &received, sizeof received), ssize_t(sizeof received));
    EXPECT_EQ(received, 0u);
    Row("squat the socket path with a listener", "refused: sspd does not start; client sends 0 bytes to it");
  }
  fs::remove(socket_);
  // Another user's stale socket in the shared folder is not taken over.
  {
    Squatter stale(socket_, false);
    EXPECT_NE(StartRefused({}, message), 0);
    EXPECT_NE(message.find("socket of another user"), std::string::npos) << message;
    Row("leave a stale socket of another user at the path", "refused: sspd does not start, socket untouched");
  }
  fs::remove(socket_);
  // A folder others can write to that is not sticky.
  const fs::path open = dir_.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  std::vector<std::string> argv = {testsupport::BuiltProgram("sspd"), "--socket", (open / "s").string(), "--accounts",
                                   accounts_};
  EXPECT_NE(testsupport::RunProgram(argv, nullptr, &message), 0);
  EXPECT_NE(message.find("other users can write to this folder"), std::string::npos) << message;
  Row("socket in a world-writable folder without the sticky bit", "refused: sspd does not start");
}

TEST_F(HostileLocalTest, TheAccountsFileCannotBeRedirectedReadOrSharedByTwoServices) {
  // Before the service starts, nobody plants a link where the old fixed
  // temporary name was, and a file of its own there.
  const fs::path victim = dir_.path() / "victim";
  testsupport::WriteFileBytes(victim, "do not overwrite\n");
  EXPECT_EQ(AsNobody([&] {
              const std::string base = accounts_;
              return ::symlink(victim.c_str(), (base + ".tmp").c_str()) == 0 ? 0 : 1;
            }),
            0);
  {
    SspdProcess sspd(socket_, accounts_);
    ASSERT_TRUE(NTLMSetUserInfo(u"ann", u"pw"));
    ASSERT_TRUE(NTLMAddGroup(u"staff"));
    EXPECT_EQ(testsupport::ReadFileBytes(victim), "do not overwrite\n");
    struct stat info {};
    ASSERT_EQ(::lstat(accounts_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(AsNobody([&] { return ::open(accounts_.c_str(), O_RDONLY) < 0 ? 0 : 1; }), 0);
    for (const auto& entry : fs::directory_iterator(shared_)) {
      const std::string name = entry.path().filename();
      if (name.rfind("accounts.tmp-", 0) == 0) ADD_FAILURE() << "left behind: " << name;
    }
    Row("plant a link at the temporary file's name (accounts.tmp)", "refused: unpredictable O_EXCL 0600 file used");
    Row("read the accounts file", "refused: root's file, mode 0600");

    // A second service on the same file, as root and as nobody.
    std::string message;
    std::vector<std::string> argv = {testsupport::BuiltProgram("sspd"), "--socket", (shared_ / "second").string(),
                                     "--accounts", accounts_};
    EXPECT_NE(testsupport::RunProgram(argv, nullptr, &message), 0);
    EXPECT_NE(message.find("in use by another sspd"), std::string::npos) << message;
    Row("start a second sspd on the same accounts file", "refused: FILE.lock is held; clear message");
    EXPECT_EQ(AsNobody([&] {
                std::string err;
                const int code = testsupport::RunProgram(argv, nullptr, &err);
                return code != 0 && code != 127 && err.find("lock") != std::string::npos ? 0 : 1;
              }),
              0);
    EXPECT_TRUE(NTLMAddUserToGroup(u"ann", u"staff"));  // the first one carries on
  }
  // A link planted at the lock's name stops the start rather than being followed.
  fs::remove(accounts_ + ".lock");
  EXPECT_EQ(AsNobody([&] { return ::symlink(victim.c_str(), (accounts_ + ".lock").c_str()) == 0 ? 0 : 1; }), 0);
  std::string message;
  EXPECT_NE(StartRefused({}, message), 0);
  EXPECT_NE(message.find("lock"), std::string::npos) << message;
  EXPECT_EQ(testsupport::ReadFileBytes(victim), "do not overwrite\n");
  Row("plant a link at the lock's name", "refused: not followed, sspd does not start");
}

// --allow-user opens the socket to that user alone (an access-list entry),
// and a folder on the way that would stop the user anyway is said at start.
TEST_F(HostileLocalTest, AnAllowedUserReachesTheSocketAndNoOtherDoes) {
  {
    SspdProcess sspd(socket_, accounts_, {"--allow-user", "nobody"});
    ASSERT_TRUE(NTLMSetUserInfo(u"ann", u"pw"));
    EXPECT_EQ(AsNobody([&] {
                WCHAR name[16];
                DWORD count = 16;
                return NTLMEnumUser(0, name, &count) && std::u16string(name) == u"ann" ? 0 : 1;
              }),
              0);
    // Another user than the allowed one: the file system refuses it.
    const pid_t other = ::fork();
    if (other == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65533, 65533, 65533) != 0 ||
          ::setresuid(65533, 65533, 65533) != 0)
        ::_exit(2);
      ::_exit(ConnectTo(socket_) < 0 && errno == EACCES ? 0 : 1);
    }
    EXPECT_EQ(testsupport::WaitForChild(other), 0);
  }
  const fs::path closed = dir_.path() / "closed";
  fs::create_directory(closed);
  fs::permissions(closed, fs::perms::owner_all);
  std::string message;
  std::vector<std::string> argv = {testsupport::BuiltProgram("sspd"),
                                   "--socket",
                                   (closed / "s").string(),
                                   "--accounts",
                                   accounts_,
                                   "--allow-user",
                                   "nobody"};
  EXPECT_NE(testsupport::RunProgram(argv, nullptr, &message), 0);
  EXPECT_NE(message.find(closed.string() + ": user 65534 of --allow-user/--allow-group cannot pass this folder"),
            std::string::npos)
      << message;
  EXPECT_FALSE(fs::exists(closed / "s"));
  Row("--allow-user nobody without a chmod", "nobody connects; other users get EACCES; a closed folder is said");
}

// In a shared sticky folder another user may create names of its own: an
// accounts file with a forged account, or the lock (held or not). sspd uses
// neither and says whose they are; nor a folder of another user's.
TEST_F(HostileLocalTest, APlantedAccountsFileLockOrFolderOfAnotherUserIsRefused) {
  // nobody writes a well-formed file with an account of its own, and its lock.
  EXPECT_EQ(AsNobody([&] {
              sspd::AccountDatabase forged(accounts_, 1000);
              std::string error;
              return forged.Load(error) && forged.SetUser(u"eve", u"forged") == 0 ? 0 : 1;
            }),
            0);
  std::string message;
  EXPECT_NE(StartRefused({}, message), 0);
  EXPECT_NE(message.find(accounts_ + ".lock: the lock belongs to another user (user 65534)"), std::string::npos)
      << message;
  fs::remove(accounts_ + ".lock");
  EXPECT_NE(StartRefused({}, message), 0);
  EXPECT_NE(message.find(accounts_ + ": the accounts file belongs to another user (user 65534)"), std::string::npos)
      << message;
  Row("plant an accounts file with a forged account (shared folder)", "refused: another user's file; says whose");
  fs::remove(accounts_);
  fs::remove(accounts_ + ".lock");  // root's, made by the start just refused

  // The lock made and held by nobody is reported as another user's, not as a second sspd.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = testsupport::StartAsNobody([&] {
    const int fd = ::open((accounts_ + ".lock").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "r", 1) != 1) return 1;
    ::pause();
    return 0;
  });
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_NE(StartRefused({}, message), 0);
  EXPECT_NE(message.find("the lock belongs to another user (user 65534)"), std::string::npos) << message;
  EXPECT_EQ(message.find("in use by another sspd"), std::string::npos) << message;
  ::kill(holder, SIGKILL);
  testsupport::WaitForChild(holder);
  ::close(ready[0]);
  fs::remove(accounts_ + ".lock");
  Row("create and hold FILE.lock first (shared folder)", "refused: reported as another user's lock");

  // A folder of another user's, who could replace the file at any time.
  const fs::path theirs = dir_.path() / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), testsupport::kNobodyUid, testsupport::kNobodyGid), 0);
  std::vector<std::string> argv = {testsupport::BuiltProgram("sspd"), "--socket", socket_, "--accounts",
                                   (theirs / "accounts").string()};
  EXPECT_NE(testsupport::RunProgram(argv, nullptr, &message), 0);
  EXPECT_NE(message.find(theirs.string() + ": the accounts file's folder belongs to another user"), std::string::npos)
      << message;
  Row("--accounts in a folder of another user", "refused: sspd does not start");
  // sspd starts in the shared folder once the names are its own.
  SspdProcess sspd(socket_, accounts_);
  EXPECT_TRUE(NTLMSetUserInfo(u"ann", u"pw"));
}

// Credentials and contexts belong to the connection that made them: another
// user who learns a handle's value gets nothing with it, and handles go when
// their connection closes.
TEST_F(HostileLocalTest, AHandleOfAnotherConnectionIsRefusedAndHandlesGoWithTheirConnection) {
  SspdProcess sspd(socket_, accounts_, {"--allow-user", "nobody"});
  ::chmod(socket_.c_str(), 0666);
  ASSERT_TRUE(NTLMSetUserInfo(u"ann", u"pw"));
  CredHandle credential{};
  TimeStamp expiry{};
  char16_t user[] = u"ann", domain[] = u"", password[] = u"pw";
  SEC_WINNT_AUTH_IDENTITY_W identity = {user, 3, domain, 0, password, 2, SEC_WINNT_AUTH_IDENTITY_UNICODE};
  ASSERT_EQ(AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(u"NTLM"), SECPKG_CRED_OUTBOUND, nullptr,
                                      &identity, nullptr, nullptr, &credential, &expiry),
            0);
  std::vector<unsigned char> token(4096);
  SecBuffer out = {static_cast<ULONG>(token.size()), SECBUFFER_TOKEN, token.data()};
  SecBufferDesc output = {SECBUFFER_VERSION, 1, &out};
  CtxtHandle context{};
  ULONG attributes = 0;
  const SECURITY_STATUS first =
      InitializeSecurityContextW(&credential, nullptr, const_cast<SEC_WCHAR*>(u"server"), ISC_REQ_CONNECTION, 0,
                                 SECURITY_NATIVE_DREP, nullptr, 0, &context, &output, &attributes, &expiry);
  ASSERT_EQ(static_cast<uint32_t>(first), 0x00090312u);  // SEC_I_CONTINUE_NEEDED

  // nobody knows both values exactly (more than a guess could give).
  EXPECT_EQ(AsNobody([&] {
              CredHandle theirCredential = credential;
              CtxtHandle theirContext = context;
              SecPkgContext_Sizes sizes{};
              const uint32_t invalid = 0x80090301u;  // SEC_E_INVALID_HANDLE
              const bool refused =
                  uint32_t(QueryContextAttributes(&theirContext, SECPKG_ATTR_SIZES, &sizes)) == invalid &&
                  uint32_t(DeleteSecurityContext(&theirContext)) == invalid &&
                  uint32_t(FreeCredentialsHandle(&theirCredential)) == invalid;
              // Take every credential this connection may hold, then leave.
              int taken = 0;
              for (CredHandle h{}; taken < 2000; ++taken)
                if (AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(u"NTLM"), SECPKG_CRED_INBOUND, nullptr,
                                              nullptr, nullptr, nullptr, &h, nullptr) != 0)
                  break;
              return refused && taken == 1024 ? 0 : 1;
            }),
            0);
  // The owner's handles still work, and the leaver's cap did not outlive it.
  SecPkgContext_Sizes sizes{};
  EXPECT_EQ(QueryContextAttributes(&context, SECPKG_ATTR_SIZES, &sizes), 0);
  CredHandle server{};
  EXPECT_EQ(AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(u"NTLM"), SECPKG_CRED_INBOUND, nullptr, nullptr,
                                      nullptr, nullptr, &server, nullptr),
            0);
  EXPECT_EQ(DeleteSecurityContext(&context), 0);
  EXPECT_EQ(FreeCredentialsHandle(&credential), 0);
  EXPECT_EQ(FreeCredentialsHandle(&server), 0);
  Row("use another connection's credential and context handles", "refused: SEC_E_INVALID_HANDLE");
  Row("take all 1,024 credentials and exit", "no effect on others: the cap is per connection, freed at close");
}

}  // namespace
