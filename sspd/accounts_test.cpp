// The account database: its rules, the file it keeps (atomic, no clear
// passwords) and the refusal of a file that is not its own.
#include "accounts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "status.h"
#include "test_support.h"

namespace sspd {
namespace {

// Runs AccountDatabase against real files in a temporary folder, checking the status codes, the
// bytes on disk and what a later object reads back. Every database is loaded before its first
// change. A test that needs an existing file either writes the text itself or lets one database
// make it in an inner block, whose end gives up the file's lock so that the next object can load
// it. The low iteration count keeps the many password hashes cheap.
constexpr uint32_t kFastHash = 1000;

// googletest builds a new fixture object for each test, so each one starts in its own folder. The
// folder outlives the databases, which are locals of the test bodies.
class AccountsTest : public ::testing::Test {
 protected:
  // Only builds the path. The accounts file first appears when a change is written, so a first
  // Load here meets a missing file.
  std::filesystem::path File() const { return dir_.path() / "accounts"; }
  testsupport::TempDir dir_;
};

TEST_F(AccountsTest, UsersGroupsAndMembershipFollowTheirRules) {
  AccountDatabase db(File(), kFastHash);
  std::string error;
  ASSERT_TRUE(db.Load(error)) << error;  // no file yet: empty
  EXPECT_EQ(db.SetUser(u"Alice", u"pw1"), kOk);
  EXPECT_EQ(db.SetUser(u"bob", std::nullopt), kOk);
  EXPECT_EQ(db.SetUser(u"", u"x"), kInvalidName);
  // The hex escape takes all four digits, so this is the letter a followed by the control
  // character U+0001.
  EXPECT_EQ(db.SetUser(std::u16string(u"a\x0001"), u"x"), kInvalidName);
  // 0xD800 is the first half of a surrogate pair; alone it is not valid UTF-16.
  EXPECT_EQ(db.SetUser(std::u16string(1, char16_t(0xD800)), u"x"), kInvalidName);
  EXPECT_EQ(db.AddGroup(u"Staff"), kOk);
  EXPECT_EQ(db.AddGroup(u"STAFF"), kGroupExists);
  EXPECT_EQ(db.AddMember(u"alice", u"staff"), kOk);  // names ignore ASCII case
  EXPECT_EQ(db.AddMember(u"alice", u"staff"), kMemberInGroup);
  EXPECT_EQ(db.AddMember(u"carol", u"staff"), kUserNotFound);
  EXPECT_EQ(db.AddMember(u"bob", u"nobody"), kGroupNotFound);
  // Both the user and the group exist here, so the answer can only be about the membership.
  EXPECT_EQ(db.RemoveMember(u"bob", u"staff"), kMemberNotInGroup);
  EXPECT_EQ(db.Users(), (std::vector<std::u16string>{u"Alice", u"bob"}));

  std::vector<std::u16string> names;
  EXPECT_EQ(db.MembersOf(u"staff", names), kOk);
  // The member was added as "alice" and a group keeps folded names, so the spelling "Alice" has to
  // come from the user's own entry.
  EXPECT_EQ(names, std::vector<std::u16string>{u"Alice"});
  EXPECT_TRUE(db.CheckPassword(u"ALICE", u"pw1"));
  EXPECT_FALSE(db.CheckPassword(u"alice", u"pw2"));
  EXPECT_FALSE(db.CheckPassword(u"bob", u""));  // no password set matches nothing

  // Deleting a user takes it out of its groups.
  EXPECT_EQ(db.DeleteUser(u"alice"), kOk);
  EXPECT_EQ(db.DeleteUser(u"alice"), kUserNotFound);
  // The vector still holds "Alice" from the earlier call, so finding it empty also shows that the
  // call replaces its contents and does not append.
  EXPECT_EQ(db.MembersOf(u"staff", names), kOk);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(db.RemoveGroup(u"staff"), kOk);
  EXPECT_EQ(db.RemoveGroup(u"staff"), kGroupNotFound);
}

// The time of a check does not tell which users exist: an unknown user, and
// one without a password, take the hash a wrong password takes.
TEST_F(AccountsTest, AnUnknownUserCostsWhatAWrongPasswordCosts) {
  AccountDatabase db(File(), kFastHash);
  std::string error;
  ASSERT_TRUE(db.Load(error)) << error;
  ASSERT_EQ(db.SetUser(u"alice", u"pw"), kOk);
  ASSERT_EQ(db.SetUser(u"bob", std::nullopt), kOk);
  uint64_t before = db.IterationsWorked();
  EXPECT_FALSE(db.CheckPassword(u"alice", u"wrong"));
  const uint64_t wrong = db.IterationsWorked() - before;
  EXPECT_EQ(wrong, kFastHash);
  for (const char16_t* user : {u"nobody-here", u"bob"}) {
    before = db.IterationsWorked();
    EXPECT_FALSE(db.CheckPassword(user, u"wrong"));
    EXPECT_EQ(db.IterationsWorked() - before, wrong) << testing::PrintToString(std::u16string(user));
  }
}

// For a caller that must not wait: a change that the committed state
// refuses gets its status at once; one it does not refuse is not made.
TEST_F(AccountsTest, WithoutWaitingOnlyARefusedChangeIsAnswered) {
  AccountDatabase db(File(), kFastHash);
  std::string error;
  ASSERT_TRUE(db.Load(error)) << error;
  ASSERT_EQ(db.SetUser(u"alice", u"pw"), kOk);
  ASSERT_EQ(db.AddGroup(u"staff"), kOk);
  ASSERT_EQ(db.AddMember(u"alice", u"staff"), kOk);
  const auto never = AccountDatabase::Waiting::kNever;
  struct Case {
    const char* change;
    // Kept as a function so that the change is tried in the loop below, after the file's contents
    // have been noted, and not while the table is built.
    std::function<uint32_t()> make;
    uint32_t status;
  };
  // The rows run in order on one database and rely on no row changing it: "admins" must still be
  // missing after the row that tries to add it, and "alice" must still be a member after the row
  // that tries to delete her.
  const Case cases[] = {
      {"delete a missing user", [&] { return db.DeleteUser(u"carol", never); }, kUserNotFound},
      {"delete a user", [&] { return db.DeleteUser(u"ALICE", never); }, kMustWait},
      {"add a group that exists", [&] { return db.AddGroup(u"Staff", never); }, kGroupExists},
      {"add a group with a bad name", [&] { return db.AddGroup(u"", never); }, kInvalidName},
      {"add a group", [&] { return db.AddGroup(u"admins", never); }, kMustWait},
      {"remove a missing group", [&] { return db.RemoveGroup(u"admins", never); }, kGroupNotFound},
      {"remove a group", [&] { return db.RemoveGroup(u"staff", never); }, kMustWait},
      {"add a member twice", [&] { return db.AddMember(u"alice", u"staff", never); }, kMemberInGroup},
      {"add a missing user", [&] { return db.AddMember(u"carol", u"staff", never); }, kUserNotFound},
      {"add to a missing group", [&] { return db.AddMember(u"alice", u"admins", never); }, kGroupNotFound},
      {"remove a member", [&] { return db.RemoveMember(u"alice", u"staff", never); }, kMustWait},
      {"remove a non-member", [&] { return db.RemoveMember(u"alice", u"admins", never); }, kGroupNotFound},
  };
  const auto file = [&] {
    std::ifstream in(File());
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = file();
  for (const auto& c : cases) EXPECT_EQ(c.make(), c.status) << c.change;
  EXPECT_EQ(file(), before);  // nothing was made
  EXPECT_EQ(db.Users(), std::vector<std::u16string>{u"alice"});
  EXPECT_EQ(db.Groups(), std::vector<std::u16string>{u"staff"});
  EXPECT_EQ(db.RemoveMember(u"alice", u"staff"), kOk);  // waiting allowed: made
  // The membership went with the line above, so the same call that would have been told to wait is
  // now refused from the committed state.
  EXPECT_EQ(db.RemoveMember(u"alice", u"staff", never), kMemberNotInGroup);
}

TEST_F(AccountsTest, TheFileKeepsEverythingButThePasswords) {
  {
    AccountDatabase db(File(), kFastHash);
    std::string error;
    ASSERT_TRUE(db.Load(error));
    ASSERT_EQ(db.SetUser(u"J\u00fcrgen Ohm", u"Secret-Pa55"), kOk);
    ASSERT_EQ(db.SetUser(u"kim", u"Secret-Pa55"), kOk);
    ASSERT_EQ(db.AddGroup(u"ops team"), kOk);
    ASSERT_EQ(db.AddMember(u"kim", u"ops team"), kOk);
  }
  const std::string text = testsupport::ReadFileBytes(File());
  EXPECT_EQ(text.find("Secret-Pa55"), std::string::npos);
  EXPECT_EQ(text.find(std::string("S\0e\0c\0r\0e\0t", 11)), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(File().string() + ".tmp"));
  EXPECT_EQ(std::filesystem::status(File()).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);

  AccountDatabase again(File(), kFastHash);
  std::string error;
  ASSERT_TRUE(again.Load(error)) << error;
  EXPECT_EQ(again.Users(), (std::vector<std::u16string>{u"J\u00fcrgen Ohm", u"kim"}));
  std::vector<std::u16string> groups;
  EXPECT_EQ(again.GroupsOf(u"KIM", groups), kOk);
  EXPECT_EQ(groups, std::vector<std::u16string>{u"ops team"});
  EXPECT_TRUE(again.CheckPassword(u"J\u00fcrgen Ohm", u"Secret-Pa55"));
  EXPECT_TRUE(again.CheckPassword(u"kim", u"Secret-Pa55"));
  // Salted: the same password gives two different hashes; the NT hash is
  // the same for both (it has no salt: that is NTLM's).
  auto userLines = testsupport::ReadLines(File());
  std::vector<std::string> hashes, ntHashes;
  for (const auto& line : userLines) {
    if (line.rfind("user ", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(' ', 5) + 1));
    std::string iterations, salt, hash, ntHash;
    words >> iterations >> salt >> hash >> ntHash;
    hashes.push_back(hash);
    ntHashes.push_back(ntHash);
  }
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_NE(hashes[0], hashes[1]);
  EXPECT_EQ(ntHashes[0], "98ce5f524e1f367ede390e2e7340a5d4");  // MD4 of UTF-16LE "Secret-Pa55"
  EXPECT_EQ(ntHashes[1], ntHashes[0]);
  std::string nt;
  std::u16string name;
  EXPECT_EQ(again.NtHashOf(u"KIM", nt, name), AccountDatabase::NtHashLookup::kFound);
  EXPECT_EQ(name, u"kim");
  EXPECT_EQ(nt.size(), 16u);
}

// A file from before the NT hash: read, its accounts kept, but none of them
// can log on with NTLM until its password is set again; the file is
// written again at once in the current format.
TEST_F(AccountsTest, AnOlderFileIsReadAndItsAccountsNeedTheirPasswordsSetAgain) {
  std::string error;
  {
    AccountDatabase old(File(), kFastHash);
    ASSERT_TRUE(old.Load(error)) << error;
    ASSERT_EQ(old.SetUser(u"kim", u"pw"), kOk);
    ASSERT_EQ(old.SetUser(u"lee", std::nullopt), kOk);
    ASSERT_EQ(old.AddGroup(u"ops"), kOk);
    ASSERT_EQ(old.AddMember(u"kim", u"ops"), kOk);
  }
  // The same accounts as the older service wrote them: no NT hash column.
  std::string text;
  for (const auto& line : testsupport::ReadLines(File())) {
    if (line.rfind("end ", 0) == 0) continue;  // nor the end line
    if (line == "sspd-accounts 3") {
      text += "sspd-accounts 1\n";
    } else if (line.rfind("user kim ", 0) == 0) {
      text += line.substr(0, line.rfind(' ')) + "\n";
    } else {
      text += line + "\n";
    }
  }
  testsupport::WriteFileBytes(File(), text);
  std::filesystem::permissions(File(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  {
    AccountDatabase db(File(), kFastHash);
    ASSERT_TRUE(db.Load(error)) << error;
    EXPECT_EQ(db.TakeNotices().size(), 1u);  // written again in the current form
    EXPECT_EQ(testsupport::ReadLines(File())[4], "sspd-accounts 3");
    EXPECT_EQ(db.Users(), (std::vector<std::u16string>{u"kim", u"lee"}));
    EXPECT_TRUE(db.CheckPassword(u"kim", u"pw"));
    std::string nt;
    std::u16string name;
    EXPECT_EQ(db.NtHashOf(u"kim", nt, name), AccountDatabase::NtHashLookup::kNoNtHash);
    EXPECT_EQ(db.NtHashOf(u"lee", nt, name), AccountDatabase::NtHashLookup::kNoPassword);
    EXPECT_EQ(db.NtHashOf(u"zed", nt, name), AccountDatabase::NtHashLookup::kUnknownUser);
    ASSERT_EQ(db.SetUser(u"kim", u"pw"), kOk);
    EXPECT_EQ(db.NtHashOf(u"kim", nt, name), AccountDatabase::NtHashLookup::kFound);
  }
  AccountDatabase again(File(), kFastHash);
  ASSERT_TRUE(again.Load(error)) << error;
  EXPECT_TRUE(again.TakeNotices().empty());
  std::string nt;
  std::u16string name;
  EXPECT_EQ(again.NtHashOf(u"kim", nt, name), AccountDatabase::NtHashLookup::kFound);
}

TEST_F(AccountsTest, AFileOtherUsersMayReadIsRefused) {
  {
    AccountDatabase db(File(), kFastHash);
    std::string error;
    ASSERT_TRUE(db.Load(error));
    ASSERT_EQ(db.SetUser(u"kim", u"pw"), kOk);
  }
  using std::filesystem::perms;
  for (perms extra : {perms::others_read, perms::group_read, perms::others_write}) {
    // Replaces the whole mode, so each round tests one extra bit alone: 0604, 0640, then 0602.
    std::filesystem::permissions(File(), perms::owner_read | perms::owner_write | extra);
    AccountDatabase db(File(), kFastHash);
    std::string error;
    EXPECT_FALSE(db.Load(error));
    EXPECT_NE(error.find("other users may read or write it"), std::string::npos) << error;
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
  }
}

TEST_F(AccountsTest, AChangeThatCannotBeWrittenChangesNothing) {
  AccountDatabase db(File(), kFastHash);
  std::string error;
  ASSERT_TRUE(db.Load(error));
  ASSERT_EQ(db.AddGroup(u"kept"), kOk);
  const std::string before = testsupport::ReadFileBytes(File());
  // The temporary file cannot be written in full (also as root).
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error that the database can report.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = old;
  // The header line "sspd-accounts 2" with its newline is exactly 16 bytes, so no group line fits.
  // Only the soft limit is lowered, which lets the old value be restored without privileges.
  tiny.rlim_cur = 16;
  setrlimit(RLIMIT_FSIZE, &tiny);
  const uint32_t status = db.AddGroup(u"lost");
  // The limit holds for the whole process, so it is lifted before any check below can write
  // output.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(status, kWriteFault);
  EXPECT_EQ(db.Groups(), std::vector<std::u16string>{u"kept"});
  EXPECT_EQ(testsupport::ReadFileBytes(File()), before);
  // Nothing is left behind but the file and its lock.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) names.push_back(entry.path().filename());
  // Directory iteration has no set order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"accounts", "accounts.lock"}));
}

TEST_F(AccountsTest, AFileThatIsNotOursIsRefusedWithItsLine) {
  struct Case {
    std::string text;
    std::string where;
  };
  const Case cases[] = {
      {"hello\n", ":1:"},
      {"sspd-accounts 1\nuser bob\n", ":2:"},
      {"sspd-accounts 1\nuser bob 1000 zz 00\n", ":2:"},
      {"sspd-accounts 1\ngroup g\nmember g nobody\n", ":3:"},
      {"sspd-accounts 1\nuser %4\n", ":2:"},
      {"sspd-accounts 1\ngroup a\ngroup A\n", ":3:"},
      {"sspd-accounts 1\ngroup %C1%81\n", ":2:"},     // an overlong "A": not UTF-8
      {"sspd-accounts 1\ngroup %ED%A0%80\n", ":2:"},  // a surrogate written as UTF-8
      {"sspd-accounts 1\nwizard x\n", ":2:"},
      {"sspd-accounts 2\nuser bob 1000 00 " + std::string(64, '0') + "\n", ":2:"},  // no NT hash column
      {"sspd-accounts 2\nuser bob 1000 00 " + std::string(64, '0') + " 00\n", ":2:"},
      {"sspd-accounts 4\n", ":1:"},
      {"sspd-accounts 3\ngroup g\n", ":2:"},  // no end line
      {"sspd-accounts 3\nend 1 " + std::string(64, '0') + "\n", ":2:"},
      {"sspd-accounts 2\nend 1 " + std::string(64, '0') + "\n", ":2:"},  // an older form has none
      {"", ":1:"},
  };
  for (const Case& c : cases) {
    testsupport::WriteFileBytes(File(), c.text);
    std::filesystem::permissions(File(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    AccountDatabase db(File(), kFastHash);
    std::string error;
    EXPECT_FALSE(db.Load(error)) << c.text;
    EXPECT_NE(error.find(File().string() + c.where), std::string::npos) << error;
  }
}

// Whatever a crash, a full disk or a flipped bit leaves of a file, it is
// refused with its line rather than read as fewer or other accounts: every
// cut of a sample file and every single-bit change of it.
TEST_F(AccountsTest, AFileCutShortOrChangedAnywhereIsRefused) {
  {
    AccountDatabase db(File(), kFastHash);
    std::string error;
    ASSERT_TRUE(db.Load(error)) << error;
    ASSERT_EQ(db.SetUser(u"kim", u"pw"), kOk);
    ASSERT_EQ(db.SetUser(u"lee", std::nullopt), kOk);
    ASSERT_EQ(db.AddGroup(u"ops"), kOk);
    ASSERT_EQ(db.AddGroup(u"staff"), kOk);
    ASSERT_EQ(db.AddMember(u"kim", u"ops"), kOk);
  }
  const std::string whole = testsupport::ReadFileBytes(File());
  auto refused = [&](const std::string& bytes) {
    testsupport::WriteFileBytes(File(), bytes);
    std::filesystem::permissions(File(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    AccountDatabase db(File(), kFastHash);
    std::string error;
    return !db.Load(error) && error.find(File().string() + ":") == 0;
  };
  ASSERT_FALSE(refused(whole));
  size_t loaded = 0;
  for (size_t cut = 0; cut < whole.size(); ++cut)
    if (!refused(whole.substr(0, cut))) ++loaded, ADD_FAILURE() << "cut at " << cut << " loaded";
  for (size_t at = 0; at < whole.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = whole;
      changed[at] = static_cast<char>(changed[at] ^ (1 << bit));
      if (!refused(changed)) ++loaded, ADD_FAILURE() << "bit " << bit << " of byte " << at << " loaded";
    }
  }
  EXPECT_EQ(loaded, 0u) << whole.size() << " cuts and " << 8 * whole.size() << " flips tried";
}

// Temporary files that a crash left beside the file (they may hold NT
// hashes of users deleted since) go at the start; nothing else does.
TEST_F(AccountsTest, LeftoverTemporaryFilesGoAtTheStart) {
  const auto leftover = dir_.path() / "accounts.tmp-Ab12Cd", other = dir_.path() / "accounts.tmp-notmkstemp",
             link = dir_.path() / "accounts.tmp-Zz99Yy";
  testsupport::WriteFileBytes(leftover, "sspd-accounts 3\nuser kim 1000 00 ...\n");
  testsupport::WriteFileBytes(other, "kept");
  std::filesystem::create_symlink(other, link);
  AccountDatabase db(File(), kFastHash);
  std::string error;
  ASSERT_TRUE(db.Load(error)) << error;
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  const auto notices = db.TakeNotices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("removed 1 temporary file(s)"), std::string::npos) << notices[0];
}

TEST_F(AccountsTest, ASecondDatabaseOnTheSameFileIsRefusedWhileTheFirstLives) {
  std::string error;
  {
    AccountDatabase first(File(), kFastHash);
    ASSERT_TRUE(first.Load(error)) << error;
    // Both objects are in one process, so the lock has to exclude a second holder there too; fcntl
    // record locks owned by the process would not.
    AccountDatabase second(File(), kFastHash);
    EXPECT_FALSE(second.Load(error));
    EXPECT_NE(error.find("in use by another sspd"), std::string::npos) << error;
  }
  AccountDatabase next(File(), kFastHash);  // the lock ends with its holder
  EXPECT_TRUE(next.Load(error)) << error;
}

TEST_F(AccountsTest, ConcurrentChangesAreAllWrittenAndReadersSeeWholeStates) {
  AccountDatabase db(File(), kFastHash);
  std::string error;
  ASSERT_TRUE(db.Load(error));
  constexpr int kThreads = 8, kEach = 20;
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    while (writing) {
      // Readers run all through the writes and always find what they listed.
      for (const auto& group : db.Groups()) {
        std::vector<std::u16string> users;
        // Groups are only added in this test, so a name from one snapshot must be in every later
        // one, even if a write is committed between the two calls.
        EXPECT_EQ(db.MembersOf(group, users), kOk);
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives every thread and round its own name, such as "gcf" for t = 2 and i = 5. With no
        // duplicates, kOk is the only right answer for each of the 160 calls.
        std::u16string name = u"g" + std::u16string(1, char16_t(u'a' + t)) + std::u16string(1, char16_t(u'a' + i));
        EXPECT_EQ(db.AddGroup(name), kOk);
      }
    });
  for (auto& w : writers) w.join();
  // Cleared only after all writers are joined, so the reader overlaps the whole run; it must then
  // be joined before the database goes out of scope.
  writing = false;
  reader.join();
  EXPECT_EQ(db.Groups().size(), size_t(kThreads * kEach));
  size_t written = 0;
  // Each comparison adds 0 or 1. Counting in the file as well shows that changes written together
  // in one batch all reached the disk, not just the state in memory.
  for (const auto& line : testsupport::ReadLines(File())) written += line.rfind("group ", 0) == 0;
  EXPECT_EQ(written, size_t(kThreads * kEach));
}

}  // namespace
}  // namespace sspd
