// authgate-accounts against a running sspd: the flow of the README (start the
// service, add a user, run authgate-demo to its end), the listing commands,
// and the errors a user meets.
#include <gtest/gtest.h>

#include <filesystem>

#include "sspd_process.h"
#include "test_support.h"

namespace {

class AuthgateAccountsTest : public testsupport::SspdTest<> {
 protected:
  int Accounts(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr) {
    std::vector<std::string> argv = {testsupport::BuiltProgram("authgate-accounts"), "--socket", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::RunProgram(argv, out, err);
  }
};

TEST_F(AuthgateAccountsTest, AUserAddedWithTheToolLogsOnWithTheDemo) {
  // The constructor returns once the service accepts connections, so the first command needs no
  // wait of its own.
  testsupport::SspdProcess service(socket_, accounts_);
  ASSERT_EQ(Accounts({"add", "ann", "--password-file", PasswordFile("s3cret")}), 0);
  std::string out, err;
  ASSERT_EQ(testsupport::RunProgram({testsupport::BuiltProgram("authgate-demo"), "--socket", socket_, "--user", "ann",
                                     "--password-file", PasswordFile("s3cret")},
                                    &out, &err),
            0)
      << out << err;
  EXPECT_NE(out.find("authgate-demo: all steps succeeded"), std::string::npos) << out;
  // The user was added as plain "ann", and no domain was given to the demo; the name its server
  // context reports carries the "SSPD" prefix.
  EXPECT_NE(out.find("the server saw the user SSPD\\ann"), std::string::npos) << out;
  // A new password replaces the old one.
  ASSERT_EQ(Accounts({"add", "ann", "--password-file", PasswordFile("n3w")}), 0);
  // Uses the first password again, which must now be refused.
  EXPECT_EQ(testsupport::RunProgram({testsupport::BuiltProgram("authgate-demo"), "--socket", socket_, "--user", "ann",
                                     "--password-file", PasswordFile("s3cret")},
                                    &out, &err),
            1);
  EXPECT_NE(err.find("SEC_E_LOGON_DENIED"), std::string::npos) << err;
}

TEST_F(AuthgateAccountsTest, UsersAndGroupsAreListed) {
  testsupport::SspdProcess service(socket_, accounts_);
  ASSERT_EQ(Accounts({"add", "ann", "--password-file", PasswordFile("a")}), 0);
  // The bytes C3 BC are UTF-8 for "ü"; the name is converted to UTF-16 for the call and must come
  // back from "list" as the same bytes.
  ASSERT_EQ(Accounts({"add", "J\xC3\xBCrgen", "--password-file", PasswordFile("b")}), 0);
  ASSERT_EQ(Accounts({"add-group", "ops"}), 0);
  ASSERT_EQ(Accounts({"add-group", "staff"}), 0);
  ASSERT_EQ(Accounts({"add-to-group", "ann", "ops"}), 0);
  ASSERT_EQ(Accounts({"add-to-group", "ann", "staff"}), 0);
  std::string out;
  ASSERT_EQ(Accounts({"list"}, &out), 0);
  // Compares the whole output, so the order and the absence of other lines are checked too.
  EXPECT_EQ(out, "ann\nJ\xC3\xBCrgen\n");
  ASSERT_EQ(Accounts({"groups"}, &out), 0);
  EXPECT_EQ(out, "ops\nstaff\n");
  ASSERT_EQ(Accounts({"groups", "ann"}, &out), 0);
  EXPECT_EQ(out, "ops\nstaff\n");
  // A user without groups is a success with no output, not an error.
  ASSERT_EQ(Accounts({"groups", "J\xC3\xBCrgen"}, &out), 0);
  EXPECT_EQ(out, "");
  ASSERT_EQ(Accounts({"delete", "ann"}), 0);
  ASSERT_EQ(Accounts({"list"}, &out), 0);
  EXPECT_EQ(out, "J\xC3\xBCrgen\n");
}

TEST_F(AuthgateAccountsTest, RefusalsAndUsageErrorsSaySo) {
  std::string out, err;
  // No service yet.
  EXPECT_EQ(Accounts({"list"}, &out, &err), 1);
  EXPECT_NE(err.find("is sspd running?"), std::string::npos) << err;
  // Started only now, because the check above needs a socket that nobody serves.
  testsupport::SspdProcess service(socket_, accounts_);
  EXPECT_EQ(Accounts({"delete", "nobody"}, &out, &err), 1);
  EXPECT_NE(err.find("NTLMDeleteUser failed with"), std::string::npos) << err;
  EXPECT_EQ(Accounts({"add-to-group", "nobody", "nogroup"}, &out, &err), 1);
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // The tool rejects each of these while it looks at its arguments, before any account call; the
  // file "f" in the last case need not exist. The first case passes only --socket and its value.
  const Case usage[] = {
      {{}, "a command is needed"},
      {{"add", "ann"}, "--password-file"},
      {{"add"}, "add needs USER"},
      {{"list", "x"}, "list takes no arguments"},
      {{"frobnicate"}, "unknown command"},
      {{"--bogus"}, "unknown option"},
      {{"delete", "ann", "--password-file", "f"}, "--password-file belongs to add"},
  };
  for (const Case& c : usage) {
    EXPECT_EQ(Accounts(c.args, &out, &err), 2) << c.says;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  // Help ends the tool with 0 although no command was given.
  EXPECT_EQ(Accounts({"--help"}, &out), 0);
  EXPECT_NE(out.find("add USER --password-file FILE"), std::string::npos);
}

}  // namespace
