// What the account calls report: BOOL for the twelve NTLM calls, the status
// itself for the other five, the last error left alone, and the results
// that come back for each kind of buffer.
#include "account_calls.h"
#include "test_support.h"

#include <cstring>
#include <functional>

#include "authgate.h"
#include "host/authgate_fixture.h"

using namespace authgate_test;

namespace {

// Plays the service's part through a registered driver callback that edits the request buffer in
// place and returns a status, then checks what each export hands its caller. A request starts with
// a fixed record whose first byte is the operation and whose later words hold values, lengths and
// offsets of the blocks behind it, so the callbacks find a buffer by reading its offset from the
// record. The tests pin the status mapping first, then the units of each buffer, then which caller
// variables change. The driver must be registered before the first call, and the offsets used here
// must follow the layouts in account_calls.h.
class AccountCallsTest : public AuthgateTest {};

TEST_F(AccountCallsTest, NtlmCallsAreTrueExactlyWhenTheStatusIs0) {
  DWORD answer = 0;
  // The callback reads answer by reference, so the loop below changes the service's status without
  // registering another driver.
  auto driver = SspTestDriver::Register([&](BYTE*, DWORD) { return answer; });
  WCHAR text[4] = {};
  BYTE bytes[4] = {};
  // One count serves both buffers: 4 characters for text and 4 bytes for bytes.
  DWORD count = 4;
  const std::function<BOOL()> calls[] = {
      [&] { return NTLMSetUserInfo(TEXT("u"), TEXT("p")); },
      [&] { return NTLMEnumUser(0, text, &count); },
      [&] { return NTLMDeleteUser(TEXT("u")); },
      [&] { return NTLMGetUserInfo(TEXT("u"), 0, bytes, &count); },
      [&] { return NTLMSavePassword(0); },
      [&] { return NTLMAddGroup(TEXT("g")); },
      [&] { return NTLMRemoveGroup(TEXT("g")); },
      [&] { return NTLMEnumGroups(0, text, &count); },
      [&] { return NTLMAddUserToGroup(TEXT("u"), TEXT("g")); },
      [&] { return NTLMRemoveUserFromGroup(TEXT("u"), TEXT("g")); },
      [&] { return NTLMGetUserList(TEXT("g"), text, &count); },
      [&] { return NTLMGetGroupList(TEXT("u"), text, &count); },
  };
  int n = 0;
  for (const auto& call : calls) {
    answer = 0;
    // The count is an in/out argument, so it is set again before each call and keeps describing
    // the full buffer.
    count = 4;
    EXPECT_EQ(call(), TRUE) << n;
    answer = 122;
    count = 4;
    EXPECT_EQ(call(), FALSE) << n;
    ++n;
  }
  // Operations 1 to 12 in the order of the exports above.
  auto requests = driver->Requests();
  ASSERT_EQ(requests.size(), 24u);
  // Each export ran twice, once per status, so requests 0 and 1 carry operation 1 and requests 22
  // and 23 carry operation 12. Reordering the list above breaks this check.
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(static_cast<BYTE>(requests[i].bytes[0]), i / 2 + 1) << i;
}

TEST_F(AccountCallsTest, MatchTargetReturnsTheStatusWhereNtlmAddGroupSaysFalse) {
  auto driver = SspTestDriver::Register([](BYTE*, DWORD) { return 5u; });
  DWORD result = 0;
  EXPECT_EQ(MatchTarget(0, TEXT("t"), TEXT("u"), 0, &result), 5u);
  EXPECT_EQ(MatchUser(0, TEXT("t"), TEXT("u"), 0, &result), 5u);
  // Null blobs with zero sizes and a null output count still make a request, and its status comes
  // back.
  EXPECT_EQ(HandleBlob(0, TEXT("t"), TEXT("u"), nullptr, 0, nullptr, nullptr, 0), 5u);
  EXPECT_EQ(Load(0, 0), 5u);
  EXPECT_EQ(UnLoad(0, 0), 5u);
  EXPECT_EQ(NTLMAddGroup(TEXT("g")), FALSE);
  // The library neither sets nor clears the last error: the failed request left 5.
  EXPECT_EQ(GetLastError(), 5u);

  driver->SetAnswer(nullptr);
  // 1234 differs from both statuses used here, so a success path that wrote the last error would
  // show.
  SetLastError(1234);
  EXPECT_EQ(NTLMAddGroup(TEXT("g")), TRUE);
  EXPECT_EQ(MatchTarget(0, TEXT("t"), TEXT("u"), 0, &result), 0u);
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST_F(AccountCallsTest, EachBufferKindComesBackInItsOwnUnits) {
  auto driver = SspTestDriver::Register([](BYTE* buffer, DWORD size) {
    switch (buffer[0]) {
      case OP_NTLM_GET_USER_INFO:
        // A count of 20 is 20 bytes, not characters.
        EXPECT_EQ(WordAt(buffer, 24), 20u);
        // The record takes 32 bytes, "ab" with its terminator 6 and the byte buffer 20. That ends
        // at 58, so 2 bytes of padding bring the count's 4-byte block to offset 60, for 64 in all.
        EXPECT_EQ(size, 32u + 6 + 20 + 2 + 4);
        memset(buffer + WordAt(buffer, 20), 0xAB, 20);
        // The word at +28 is the offset of the count's block, not the count, so the new value 8 is
        // written through it.
        SetWordAt(buffer, WordAt(buffer, 28), 8);
        break;
      case OP_NTLM_GET_USER_LIST:
        EXPECT_EQ(WordAt(buffer, 20), 3u);
        // The length at +20 counts characters, so the 3 announced there are 6 bytes in the block.
        memcpy(buffer + WordAt(buffer, 16), u"a\0\0", 6);
        SetWordAt(buffer, WordAt(buffer, 24), 3);
        break;
      case OP_MATCH_USER: SetWordAt(buffer, WordAt(buffer, 32), 1); break;
      case OP_HANDLE_BLOB:
        memcpy(buffer + WordAt(buffer, 36), "\x42\x43", 2);
        SetWordAt(buffer, WordAt(buffer, 44), 2);
        break;
    }
    return 0u;
  });
  BYTE info[20] = {};
  DWORD infoSize = 20;
  ASSERT_TRUE(NTLMGetUserInfo(TEXT("ab"), 0, info, &infoSize));
  EXPECT_EQ(infoSize, 8u);
  // The service reported 8 bytes but filled all 20. The last byte arriving shows that the copy
  // back covers the size the caller passed in, not the count returned.
  EXPECT_EQ(info[19], 0xAB);

  WCHAR list[3] = {u'x', u'x', u'x'};
  DWORD listSize = 3;
  ASSERT_TRUE(NTLMGetUserList(TEXT("g"), list, &listSize));
  // The explicit length 3 keeps the zeros in the comparison; the x that filled the list beforehand
  // must be gone even after the first terminator.
  EXPECT_EQ(testsupport::AsU16(list, 3), std::u16string(u"a\0\0", 3));

  DWORD result = 0;
  EXPECT_EQ(MatchUser(0, TEXT("u"), TEXT("p"), 0, &result), 0u);
  EXPECT_EQ(result, 1u);

  BYTE out[2] = {};
  DWORD outSize = 2;
  EXPECT_EQ(HandleBlob(0, TEXT("a"), TEXT("b"), reinterpret_cast<const BYTE*>("in"), 2, out, &outSize, 0), 0u);
  EXPECT_EQ(out[0], 0x42);
  EXPECT_EQ(outSize, 2u);
}

// A service that overwrites every block of every request: only the in/out
// fields reach the caller; the texts and the blob that were sent in stay as
// they were (a caller may pass constant data there).
TEST_F(AccountCallsTest, OnlyTheInOutFieldsAreCopiedBack) {
  // Record sizes by operation; the blocks follow the record.
  static const DWORD kRecordSize[18] = {0, 24, 24, 16, 32, 12, 16, 16, 24, 24, 24, 28, 28, 52, 36, 36, 16, 16};
  auto driver = SspTestDriver::Register([](BYTE* buffer, DWORD size) {
    const DWORD record = kRecordSize[buffer[0]];
    // The record itself stays intact, since its offsets are needed to find the blocks again;
    // everything after it, padding included, becomes 0x5A.
    memset(buffer + record, 0x5A, size - record);
    return 0u;
  });
  // Starting values all differ from the 0x5A fill, so any copy back is visible. A new set is built
  // for each case, which keeps one call's results out of the next.
  struct Vars {
    WCHAR in1[3] = {u'a', u'b', 0};
    WCHAR in2[3] = {u'c', u'd', 0};
    BYTE blob[3] = {1, 2, 3};
    WCHAR text[4] = {u'#', u'#', u'#', u'#'};
    BYTE bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    DWORD count = 4;
    DWORD result = 7;
  };
  struct Case {
    const char* name;
    // Gives TRUE on success for both families: the BOOL exports are converted directly, while
    // those returning a status are compared with 0 first.
    std::function<DWORD(Vars&)> call;
    bool text, bytes, count, result;  // which of the caller's outputs receive the service's bytes
  };
  const Case cases[] = {
      {"NTLMSetUserInfo", [](Vars& v) { return DWORD(NTLMSetUserInfo(v.in1, v.in2)); }, false, false, false, false},
      {"NTLMEnumUser", [](Vars& v) { return DWORD(NTLMEnumUser(1, v.text, &v.count)); }, true, false, true, false},
      {"NTLMDeleteUser", [](Vars& v) { return DWORD(NTLMDeleteUser(v.in1)); }, false, false, false, false},
      {"NTLMGetUserInfo", [](Vars& v) { return DWORD(NTLMGetUserInfo(v.in1, 0, v.bytes, &v.count)); }, false, true,
       true, false},
      {"NTLMSavePassword", [](Vars&) { return DWORD(NTLMSavePassword(1)); }, false, false, false, false},
      {"NTLMAddGroup", [](Vars& v) { return DWORD(NTLMAddGroup(v.in1)); }, false, false, false, false},
      {"NTLMRemoveGroup", [](Vars& v) { return DWORD(NTLMRemoveGroup(v.in1)); }, false, false, false, false},
      {"NTLMEnumGroups", [](Vars& v) { return DWORD(NTLMEnumGroups(1, v.text, &v.count)); }, true, false, true, false},
      {"NTLMAddUserToGroup", [](Vars& v) { return DWORD(NTLMAddUserToGroup(v.in1, v.in2)); }, false, false, false,
       false},
      {"NTLMRemoveUserFromGroup", [](Vars& v) { return DWORD(NTLMRemoveUserFromGroup(v.in1, v.in2)); }, false, false,
       false, false},
      {"NTLMGetUserList", [](Vars& v) { return DWORD(NTLMGetUserList(v.in1, v.text, &v.count)); }, true, false, true,
       false},
      {"NTLMGetGroupList", [](Vars& v) { return DWORD(NTLMGetGroupList(v.in1, v.text, &v.count)); }, true, false, true,
       false},
      {"HandleBlob", [](Vars& v) { return DWORD(HandleBlob(1, v.in1, v.in2, v.blob, 3, v.bytes, &v.count, 2) == 0); },
       false, true, true, false},
      {"MatchTarget", [](Vars& v) { return DWORD(MatchTarget(1, v.in1, v.in2, 2, &v.result) == 0); }, false, false,
       false, true},
      {"MatchUser", [](Vars& v) { return DWORD(MatchUser(1, v.in1, v.in2, 2, &v.result) == 0); }, false, false, false,
       true},
      {"Load", [](Vars&) { return DWORD(Load(1, 2) == 0); }, false, false, false, false},
      {"UnLoad", [](Vars&) { return DWORD(UnLoad(1, 2) == 0); }, false, false, false, false},
  };
  for (const Case& c : cases) {
    Vars v;
    EXPECT_EQ(c.call(v), DWORD(TRUE)) << c.name;
    EXPECT_EQ(testsupport::AsU16(v.in1, 3), std::u16string(u"ab", 3)) << c.name;
    EXPECT_EQ(testsupport::AsU16(v.in2, 3), std::u16string(u"cd", 3)) << c.name;
    EXPECT_EQ(v.blob[0] + v.blob[1] + v.blob[2], 6) << c.name;
    // Two fill bytes make one character, 0x5A5A, and all four characters must have changed or
    // none.
    EXPECT_EQ(testsupport::AsU16(v.text, 4), std::u16string(4, c.text ? u'\x5A5A' : u'#')) << c.name;
    for (BYTE b : v.bytes) EXPECT_EQ(b, c.bytes ? 0x5A : 0xEE) << c.name;
    // The count arrives exactly as the service wrote it, even though 0x5A5A5A5A is far above the 4
    // elements the caller has room for.
    EXPECT_EQ(v.count, c.count ? 0x5A5A5A5Au : 4u) << c.name;
    EXPECT_EQ(v.result, c.result ? 0x5A5A5A5Au : 7u) << c.name;
  }
  // One request per case proves that each export reached the service, so an unchanged variable is
  // not the result of a call that sent nothing.
  EXPECT_EQ(driver->Requests().size(), sizeof cases / sizeof cases[0]);
}

}  // namespace
