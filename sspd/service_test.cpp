// The service's answers, reached through libauthgate's own calls and an
// in-process driver: the library's encoder against sspd's decoder.
#include "service.h"

#include <functional>
#include <optional>

#include "authgate.h"
#include "host/authgate_fixture.h"
#include "sspd_load.h"
#include "status.h"

namespace sspd {
namespace {

// Joins the library to service_ in one process: the registered driver hands each request buffer to
// Handle and records the bytes that come out. Every test gets its own accounts, hashed with 1000
// iterations instead of the program's default of 100000, which keeps password checks quick.
class ServiceTest : public authgate_test::AuthgateTest {
 protected:
  void SetUp() override {
    AuthgateTest::SetUp();
    driver_ = authgate_test::SspTestDriver::Register([this](BYTE* buffer, DWORD size) {
      uint32_t status = service_.Handle(0x6F0, std::span<uint8_t>(buffer, size));
      // Copied after Handle, which answers in place, so replies_ holds the answers and not the
      // requests.
      replies_.emplace_back(reinterpret_cast<char*>(buffer), size);
      return status;
    });
  }

  // Returns the name at an index, or the error code wrapped in angle brackets, so that a failed
  // call shows up as a mismatch in the caller's comparison. The returned count includes the
  // terminator: "bob" gives 4, name[3] is 0 and the string is built from 3 characters.
  std::u16string EnumUser(DWORD index) {
    WCHAR name[64];
    DWORD count = 64;
    if (!NTLMEnumUser(index, name, &count)) return u"<" + std::u16string(1, char16_t(GetLastError() & 0xFFFF)) + u">";
    EXPECT_EQ(name[count - 1], 0);
    return std::u16string(name, count - 1);
  }

  // Has to stay above service_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  AccountDatabase accounts_{"", 1000};
  Service service_{accounts_};
  std::shared_ptr<authgate_test::SspTestDriver> driver_;
  std::vector<std::string> replies_;
};

TEST_F(ServiceTest, AccountsMadeThroughTheLibraryAreListedBack) {
  ASSERT_TRUE(NTLMSetUserInfo(u"alice", u"pw-a"));
  ASSERT_TRUE(NTLMSetUserInfo(u"bob", u"pw-b"));
  ASSERT_TRUE(NTLMAddGroup(u"staff"));
  ASSERT_TRUE(NTLMAddGroup(u"admins"));
  ASSERT_TRUE(NTLMAddUserToGroup(u"bob", u"staff"));
  ASSERT_TRUE(NTLMAddUserToGroup(u"bob", u"admins"));
  EXPECT_FALSE(NTLMAddUserToGroup(u"carol", u"staff"));
  EXPECT_EQ(GetLastError(), kUserNotFound);

  EXPECT_EQ(EnumUser(0), u"alice");
  EXPECT_EQ(EnumUser(1), u"bob");
  WCHAR name[8];
  DWORD count = 8;
  EXPECT_FALSE(NTLMEnumUser(2, name, &count));
  EXPECT_EQ(GetLastError(), kNoMoreItems);
  // The count is the capacity on the way in and the used length on the way out, so it is set again
  // before each call. "staff" was added first, yet index 0 gives "admins": the list does not
  // follow the order of creation. The 7 is six letters and a terminator.
  count = 8;
  ASSERT_TRUE(NTLMEnumGroups(0, name, &count));
  EXPECT_EQ(std::u16string(name), u"admins");
  EXPECT_EQ(count, 7u);

  WCHAR list[32];
  count = 32;
  ASSERT_TRUE(NTLMGetGroupList(u"bob", list, &count));
  // Each name ends in a zero and one more zero ends the list: 6+1 for admins, 5+1 for staff and 1
  // make 14. The explicit length is needed because a plain literal would be cut at its first zero.
  EXPECT_EQ(std::u16string(list, count), std::u16string(u"admins\0staff\0\0", 14));
  count = 32;
  ASSERT_TRUE(NTLMGetUserList(u"staff", list, &count));
  EXPECT_EQ(std::u16string(list, count), std::u16string(u"bob\0\0", 5));

  BYTE info[8];
  count = 8;
  ASSERT_TRUE(NTLMGetUserInfo(u"bob", 0, info, &count));
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(info[0], 2);  // two groups
  EXPECT_EQ(info[4], 1);  // a password is set

  // Starts at a value that is neither answer, so the check below proves that the call wrote it. A
  // wrong password is still a successful call: the status is 0 and only the result says no.
  DWORD result = 7;
  EXPECT_EQ(MatchUser(0, u"bob", u"pw-b", 0, &result), 0u);
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(MatchUser(0, u"bob", u"pw-a", 0, &result), 0u);
  EXPECT_EQ(result, 0u);
  // The group was added as "staff", so this also checks that group names match without regard to
  // case.
  EXPECT_EQ(MatchTarget(0, u"Staff", u"bob", 0, &result), 0u);
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(MatchTarget(0, u"staff", u"alice", 0, &result), 0u);
  EXPECT_EQ(result, 0u);

  ASSERT_TRUE(NTLMRemoveUserFromGroup(u"bob", u"admins"));
  ASSERT_TRUE(NTLMDeleteUser(u"alice"));
  ASSERT_TRUE(NTLMRemoveGroup(u"admins"));
  // An index is a position in the current list, not a lasting id: with alice gone, bob moves from
  // 1 to 0.
  EXPECT_EQ(EnumUser(0), u"bob");
  EXPECT_TRUE(NTLMSavePassword(0));
  EXPECT_EQ(Load(1, 2), 0u);
  EXPECT_EQ(UnLoad(1, 2), 0u);
}

TEST_F(ServiceTest, ABufferTooSmallGetsTheNeededSizeAndStaysUntouched) {
  ASSERT_TRUE(NTLMSetUserInfo(u"alexandra", nullptr));
  WCHAR name[4] = {u'#', u'#', u'#', u'#'};
  DWORD count = 4;
  EXPECT_FALSE(NTLMEnumUser(0, name, &count));
  EXPECT_EQ(GetLastError(), kInsufficientBuffer);
  // Nine letters and the terminator. The caller learns the size from the refused call, while its
  // buffer keeps the '#' marks.
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(name[0], u'#');
  // A null buffer sends a length of 0; the count still receives the answer.
  count = 20;
  EXPECT_FALSE(NTLMEnumUser(0, nullptr, &count));
  EXPECT_EQ(count, 10u);
  WCHAR big[10];
  // count still holds the 10 from the refused call, which is exactly the capacity of big, so this
  // also checks that a buffer with no room to spare is accepted.
  ASSERT_TRUE(NTLMEnumUser(0, big, &count));
  EXPECT_EQ(std::u16string(big), u"alexandra");

  BYTE info[4];
  count = 4;
  EXPECT_FALSE(NTLMGetUserInfo(u"alexandra", 0, info, &count));
  EXPECT_EQ(count, 8u);
  count = 8;
  BYTE info8[8];
  // The buffer is large enough this time, so the level is the only reason left to refuse.
  EXPECT_FALSE(NTLMGetUserInfo(u"alexandra", 3, info8, &count));
  EXPECT_EQ(GetLastError(), kInvalidLevel);
}

TEST_F(ServiceTest, BlobsComeBackAndPasswordsDoNot) {
  const BYTE in[5] = {1, 2, 3, 4, 5};
  BYTE out[8] = {};
  DWORD outSize = 8;
  EXPECT_EQ(HandleBlob(0, u"a", u"b", in, 5, out, &outSize, 0), 0u);
  EXPECT_EQ(outSize, 5u);
  EXPECT_EQ(out[4], 5);
  // Less room than the five bytes need: the call fails, but outSize still reports 5.
  outSize = 2;
  EXPECT_EQ(HandleBlob(0, u"a", u"b", in, 5, out, &outSize, 0), kInsufficientBuffer);
  EXPECT_EQ(outSize, 5u);

  // Drops earlier replies so that the count below covers just the two calls that carry the
  // password.
  replies_.clear();
  ASSERT_TRUE(NTLMSetUserInfo(u"u", u"Hunter2"));
  DWORD result = 0;
  EXPECT_EQ(MatchUser(0, u"u", u"Hunter2", 0, &result), 0u);
  EXPECT_EQ(result, 1u);
  // Seven UTF-16 characters are 14 bytes. The search runs over raw bytes, because the replies are
  // kept that way.
  const std::string secret(reinterpret_cast<const char*>(u"Hunter2"), 14);
  // Without this check the loop would pass on an empty list. The reply shares its buffer with the
  // request, so the password would still be found there if the service left it in place.
  ASSERT_EQ(replies_.size(), 2u);
  for (const auto& reply : replies_) EXPECT_EQ(reply.find(secret), std::string::npos);
}

TEST_F(ServiceTest, MalformedRequestsAre87AndLeftAsTheyCame) {
  std::vector<uint8_t> garbage = {3, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 9, 0, 0, 0, 'a', 0};
  // Handle works on the buffer itself, so only a copy made beforehand can show that a refused
  // request was left alone.
  const auto copy = garbage;
  EXPECT_EQ(service_.Handle(0x6F0, garbage), kInvalidParameter);
  EXPECT_EQ(garbage, copy);
  std::vector<uint8_t> unterminated = {3, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 'a', 0};
  EXPECT_EQ(service_.Handle(0x6F0, unterminated), kInvalidParameter);
  // The same malformed bytes under another control code give a different error: the code is judged
  // before the contents.
  EXPECT_EQ(service_.Handle(0x6F1, garbage), kInvalidFunction);
  // Through the library: a null name is well formed but names nobody.
  EXPECT_FALSE(NTLMDeleteUser(nullptr));
  EXPECT_EQ(GetLastError(), kInvalidParameter);
}

// Without waiting: what needs a password hash or a write of the file is
// left as it came (for a thread that may wait); the rest is answered.
TEST(ServiceWithoutWaitingTest, AHashOrAWriteIsLeftAsItCameAndTheRestIsAnswered) {
  // The starting accounts are made directly on the database, not through the service, so the setup
  // does not depend on what TryHandle is willing to do.
  AccountDatabase accounts("", 1000);
  Service service(accounts);
  ASSERT_EQ(accounts.SetUser(u"alice", u"pw"), kOk);
  ASSERT_EQ(accounts.AddGroup(u"staff"), kOk);
  struct Case {
    const char* call;
    std::function<void()> make;
    std::optional<uint32_t> answer;
  };
  // The work needed decides, not the kind of call. Deleting alice would write the file and gets no
  // answer, while deleting carol, who does not exist, is answered at once with kUserNotFound.
  // Likewise "STAFF" is recognised as the existing group before any write is needed.
  const Case cases[] = {
      {"set a password", [] { NTLMSetUserInfo(u"bob", u"pw"); }, std::nullopt},
      {"create a user", [] { NTLMSetUserInfo(u"bob", nullptr); }, std::nullopt},
      {"check a password",
       [] {
         DWORD r;
         MatchUser(0, u"alice", u"pw", 0, &r);
       },
       std::nullopt},
      {"save", [] { NTLMSavePassword(0); }, std::nullopt},
      {"delete a user", [] { NTLMDeleteUser(u"alice"); }, std::nullopt},
      {"delete a missing user", [] { NTLMDeleteUser(u"carol"); }, kUserNotFound},
      {"add a group that exists", [] { NTLMAddGroup(u"STAFF"); }, kGroupExists},
      {"add a missing user to a group", [] { NTLMAddUserToGroup(u"carol", u"staff"); }, kUserNotFound},
      {"check a password of nobody",
       [] {
         // With no user named there is no stored hash to compare with, so this is answered, unlike
         // the check for alice above.
         DWORD r;
         MatchUser(0, nullptr, u"pw", 0, &r);
       },
       kOk},
      {"list users",
       [] {
         WCHAR n[8];
         DWORD c = 8;
         NTLMEnumUser(0, n, &c);
       },
       kOk},
  };
  for (const auto& c : cases) {
    // The library call only supplies the request bytes; its own result plays no part. The service
    // works on a copy, which leaves request unchanged for the comparison below.
    const std::string request = sspd_load::CaptureRequest(c.make);
    std::vector<uint8_t> buffer(request.begin(), request.end());
    const auto answer = service.TryHandle(kIoctlSspCall, buffer);
    EXPECT_EQ(answer, c.answer) << c.call;
    if (!c.answer) {
      EXPECT_EQ(std::string(buffer.begin(), buffer.end()), request) << c.call;
    }
  }
  // Confirms that the declined requests had no partial effect: bob was not created and alice was
  // not deleted.
  EXPECT_EQ(accounts.Users(), std::vector<std::u16string>{u"alice"});
}

}  // namespace
}  // namespace sspd
