// authgate-demo against a running sspd: every step succeeds for a user of
// the accounts file, and a wrong password, an unknown user or a missing
// service end the program with the failing step and its status.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "accounts.h"
#include "program_runner.h"
#include "sspd_process.h"
#include "test_support.h"

namespace {

using Sspd = testsupport::SspdProcess;

// What a step's line says after its name.
std::string Line(const std::string& out, const std::string& step) {
  // Only the first occurrence of `step` counts. Blanks after it are skipped, so the padding of the
  // output's columns doesn't matter to the comparison. For a line "AcceptSecurityContext leg 2
  // complete, 0-byte token" the result is "complete, 0-byte token". A step that never ran gives
  // "<missing>", which makes a failed EXPECT_EQ easy to read.
  size_t at = out.find(step);
  if (at == std::string::npos) return "<missing>";
  size_t start = out.find_first_not_of(' ', at + step.size());
  return out.substr(start, out.find('\n', start) - start);
}

class AuthgateDemoTest : public testsupport::SspdTest<> {
 protected:
  void SetUp() override {
    SspdTest::SetUp();
    sspd::AccountDatabase accounts(accounts_, 1000);
    std::string error;
    ASSERT_TRUE(accounts.Load(error)) << error;
    ASSERT_EQ(accounts.SetUser(u"ann", u"s3cret"), 0u);  // written to the file at once
  }

  // Runs the demo against the fixture's socket and returns its exit status. Tests write
  // "--password s3cret" for short, and the program receives "--password-file" with the path of a
  // file that holds s3cret.
  int Demo(const std::vector<std::string>& args, std::string& out, std::string& err) {
    std::vector<std::string> argv = {testsupport::BuiltProgram("authgate-demo"), "--socket", socket_};
    for (size_t i = 0; i < args.size(); ++i) {
      // A "--password" at the very end has no value to put in a file, so it is passed on
      // unchanged.
      if (args[i] == "--password" && i + 1 < args.size()) {
        argv.push_back("--password-file");
        // The increment consumes the password as well, so the next round starts at the argument
        // after it.
        argv.push_back(PasswordFile(args[++i]));
      } else {
        argv.push_back(args[i]);
      }
    }
    return testsupport::RunProgram(argv, &out, &err);
  }
};

TEST_F(AuthgateDemoTest, EveryStepSucceedsForAUserOfTheAccountsFile) {
  Sspd service(socket_, accounts_);
  std::string out, err;
  // An ASSERT, because the text checks below mean little when the run itself failed.
  ASSERT_EQ(Demo({"--user", "ann", "--password", "s3cret"}, out, err), 0) << out << err;
  // Each text is searched for on its own in the whole output, so this loop proves that the lines
  // are there but not that they come in this order.
  for (const char* step : {"InitSecurityInterfaceW",
                           "EnumerateSecurityPackagesW",
                           "package 0: NTLM (sspd NTLM (NTLMv2))",
                           "FreeContextBuffer (package list)",
                           "QuerySecurityPackageInfoW (NTLM)",
                           "AcquireCredentialsHandleW (server)",
                           "AcquireCredentialsHandleW (client ann)",
                           "InitializeSecurityContextW leg 1",
                           "AcceptSecurityContext leg 1",
                           "InitializeSecurityContextW leg 2",
                           "AcceptSecurityContext leg 2",
                           "max token 2888, signature 16, trailer 16",
                           "  NTLM CHALLENGE, flags 0x",
                           "  negotiated flags 0xE2888235: UNICODE REQUEST_TARGET SIGN SEAL NTLM ALWAYS_SIGN "
                           "EXTENDED_SESSIONSECURITY TARGET_INFO VERSION 128 KEY_EXCH 56",
                           "  the server saw the user SSPD\\ann",
                           "QueryContextAttributesW (client names)",
                           "QueryContextAttributesW (session key)",
                           "FreeContextBuffer (session key)",
                           "16-byte signature",
                           "VerifySignature (server)",
                           "16-byte trailer",
                           "\"a message from the client\"",
                           "DeleteSecurityContext (server)",
                           "FreeCredentialsHandle (client)",
                           "authgate-demo: all steps succeeded"})
    EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
  EXPECT_EQ(Line(out, "QueryContextAttributesW (server names)"), "ok: SSPD\\ann");
  // The server's last leg completes the handshake and has nothing more to send, hence the empty
  // token.
  EXPECT_EQ(Line(out, "AcceptSecurityContext leg 2"), "complete, 0-byte token");
  // rfind with position 0 tests for a prefix. The rest of the line is left open here.
  EXPECT_EQ(Line(out, "InitializeSecurityContextW leg 2").rfind("complete", 0), 0u);
  EXPECT_EQ(err, "");
}

TEST_F(AuthgateDemoTest, AWrongPasswordOrAnUnknownUserStopsAtTheServersLastLeg) {
  Sspd service(socket_, accounts_);
  // ann exists but has another password, and bob is not in the accounts file. Both must give the
  // same message, so the answer does not tell a caller which user names exist.
  for (const char* user : {"ann", "bob"}) {
    std::string out, err;
    EXPECT_EQ(Demo({"--user", user, "--password", "wrong"}, out, err), 1) << user;
    EXPECT_EQ(err, "authgate-demo: step \"AcceptSecurityContext leg 2\" failed with SEC_E_LOGON_DENIED (0x8009030C)\n")
        << user;
    EXPECT_EQ(out.find("all steps succeeded"), std::string::npos) << user;
    // What was acquired is still released.
    EXPECT_NE(out.find("FreeCredentialsHandle (server)"), std::string::npos) << user;
  }
}

// No Sspd is created, so nothing listens on the socket. InitSecurityInterfaceW still passes, and
// the first step reported as failing is the package enumeration.
TEST_F(AuthgateDemoTest, WithoutAServiceTheFirstRequestFailsAndSaysWhy) {
  std::string out, err;
  EXPECT_EQ(Demo({"--user", "ann", "--password", "s3cret"}, out, err), 1);
  EXPECT_EQ(err, "authgate-demo: step \"EnumerateSecurityPackagesW\" failed: cannot connect to " + socket_ +
                     ": is sspd running? (CE_DEVICE_SSP0)\n");
}

// These cases need no service and therefore no fixture. They pin down the exit statuses: 0 for
// help, 2 for arguments that cannot be used, 1 for a failure after the arguments were accepted.
TEST(AuthgateDemoProgram, UsageErrorsAndHelp) {
  const std::string demo = testsupport::BuiltProgram("authgate-demo");
  std::string out, err;
  EXPECT_EQ(testsupport::RunProgram({demo, "--help"}, &out, &err), 0);
  EXPECT_NE(out.find("Usage: authgate-demo"), std::string::npos);
  EXPECT_EQ(testsupport::RunProgram({demo, "--password-file", "-"}, &out, &err), 2);
  EXPECT_NE(err.find("--user is required"), std::string::npos);
  EXPECT_EQ(testsupport::RunProgram({demo, "--user"}, &out, &err), 2);
  EXPECT_EQ(testsupport::RunProgram({demo, "--user", "a", "--password", "b"}, &out, &err), 2)
      << "a password on the command line is refused";
  EXPECT_EQ(testsupport::RunProgram({demo, "--user", "a", "--password-file", "/nonexistent"}, &out, &err), 2);
  EXPECT_NE(err.find("cannot read the password from /nonexistent"), std::string::npos) << err;
  // /dev/null can be read as a password file, so the arguments pass and the run gets as far as
  // loading the library. That is why the status is 1 and not 2.
  EXPECT_EQ(testsupport::RunProgram(
                {demo, "--user", "a", "--password-file", "/dev/null", "--library", "/nonexistent.so"}, &out, &err),
            1);
  // The loader's own reason follows the name.
  EXPECT_EQ(err.rfind("authgate-demo: cannot load /nonexistent.so: ", 0), 0u) << err;
  EXPECT_NE(err.find("No such file"), std::string::npos) << err;
}

}  // namespace

namespace {

// Waits until `file` holds `text` (at most 10 s).
bool WaitFor(const std::filesystem::path& file, const std::string& text) {
  // The service handles a signal in its own time, so the log is polled: 1000 rounds of 10 ms. The
  // whole file is searched each time, so a text that an earlier step already logged would match at
  // once.
  for (int i = 0; i < 1000; ++i) {
    if (testsupport::ReadFileBytes(file).find(text) != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

TEST_F(AuthgateDemoTest, SighupReadsTheAccountsAgainAndKeepsTheSocket) {
  const auto log = dir_.path() / "sspd.log";
  testsupport::SspdProcess service(socket_, accounts_, {"--verbose"}, log.string());
  std::string out, err;
  EXPECT_EQ(Demo({"--user", "zoe", "--password", "z0e"}, out, err), 1) << "not a user yet";

  // The accounts file replaced as a whole, the way an administrator's tool would.
  const std::string next = (dir_.path() / "accounts.next").string();
  {
    // Built under another name in the same directory, so that the rename below stays within one
    // file system and swaps the file in one step. The service can't read a half-written file. The
    // new file holds zoe but not ann.
    sspd::AccountDatabase accounts(next, 1000);
    std::string error;
    ASSERT_TRUE(accounts.Load(error)) << error;
    ASSERT_EQ(accounts.SetUser(u"zoe", u"z0e"), 0u);
  }
  std::filesystem::rename(next, accounts_);
  kill(service.pid(), SIGHUP);
  // Without this wait the next login could reach the service before it has read the new accounts,
  // and fail.
  ASSERT_TRUE(WaitFor(log, "sspd: SIGHUP: read " + accounts_ + " again\n")) << testsupport::ReadFileBytes(log);
  EXPECT_TRUE(std::filesystem::exists(socket_));
  EXPECT_EQ(Demo({"--user", "zoe", "--password", "z0e"}, out, err), 0) << out << err;

  // A file that cannot be read leaves the accounts as they were.
  testsupport::WriteFileBytes(accounts_, "not an accounts file\n");
  kill(service.pid(), SIGHUP);
  // This text differs from that of the first, successful reload, so the older log line cannot
  // satisfy the wait.
  ASSERT_TRUE(WaitFor(log, "; the accounts stay as they were\n")) << testsupport::ReadFileBytes(log);
  // The file on disk holds no usable account now, so this login can only succeed with the accounts
  // the service kept in memory.
  EXPECT_EQ(Demo({"--user", "zoe", "--password", "z0e"}, out, err), 0) << out << err;

  EXPECT_EQ(service.Stop(SIGTERM), 0);
  // The log is read after the stop, so that the lines written while closing down are in it too.
  const std::string text = testsupport::ReadFileBytes(log);
  for (const char* line : {"sspd: connection 1 opened by process ", "answered SEC_E_LOGON_DENIED (0x8009030C)\n",
                           "sspd: connection 1 closed\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_FALSE(std::filesystem::exists(socket_)) << "removed at the stop";
}

}  // namespace
