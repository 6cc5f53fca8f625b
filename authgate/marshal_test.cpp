// The request format: writers, the bytes of every account request, the
// read-back rules, and the failures of the sizing and writing passes.
#include "marshal.h"
#include "test_support.h"
#include "virtual_slot.h"

#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "account_calls.h"
#include "authgate.h"
#include "host/all_records.h"
#include "host/authgate_fixture.h"
#include "ssp_status.h"
#include "leak_check.h"

using namespace authgate_test;

namespace {

class MarshalTest : public AuthgateTest {};

// ------------------------------------------------------------- writers

using testsupport::VirtualSlotOf;

TEST(Writers, VirtualOperationsSitInTheirSlots) {
  if (!testsupport::kKnowsVirtualSlots) GTEST_SKIP() << "pointers to members of an ABI the tests do not decode";
  EXPECT_EQ(VirtualSlotOf(&ServiceChannel::Send), 0u);
  EXPECT_EQ(VirtualSlotOf(&MarshalWriter::Resolve), 0u);
  EXPECT_EQ(VirtualSlotOf(&MarshalWriter::Size), 1u);
  EXPECT_EQ(VirtualSlotOf(&MarshalWriter::CanGrow), 2u);
  EXPECT_EQ(VirtualSlotOf(&MarshalWriter::Write), 3u);
}

TEST(Writers, ReserveAndAppendBlockPadFromTheStartOfTheBuffer) {
  SizingWriter sizer;
  DWORD offset = 99;
  ASSERT_EQ(sizer.Reserve(13, &offset), 0u);
  EXPECT_EQ(offset, 0u);
  ASSERT_EQ(sizer.AppendBlock(4, "abc", 3, &offset), 0u);
  EXPECT_EQ(offset, 16u);
  ASSERT_EQ(sizer.AppendBlock(16, nullptr, 0, &offset), 0u);  // an empty block still pads
  EXPECT_EQ(offset, 32u);
  ASSERT_EQ(sizer.AppendBlock(1, "x", 1, &offset), 0u);
  EXPECT_EQ(offset, 32u);
  EXPECT_EQ(sizer.total, 33u);
  EXPECT_EQ(sizer.Size(), 33u);
  EXPECT_EQ(sizer.Resolve(0, 1), nullptr);
}

TEST(Writers, SizingStopsAt32Bits) {
  SizingWriter sizer;
  ASSERT_EQ(sizer.Reserve(0xFFFFFFF0u, nullptr), 0u);
  DWORD offset = 7;
  EXPECT_EQ(sizer.Reserve(0x10, &offset), static_cast<DWORD>(ERROR_OUTOFMEMORY));
  EXPECT_EQ(offset, 7u);
  EXPECT_EQ(sizer.AppendBlock(16, nullptr, 0, &offset), 0u);  // pads to 0xFFFFFFF0 exactly
  EXPECT_EQ(sizer.AppendBlock(2, "ab", 0xF, &offset), 0u);
  EXPECT_EQ(sizer.total, 0xFFFFFFFFu);
  EXPECT_EQ(sizer.AppendBlock(1, "a", 1, &offset), static_cast<DWORD>(ERROR_OUTOFMEMORY));
  SizingWriter fresh;
  ASSERT_EQ(fresh.Reserve(1, nullptr), 0u);
  EXPECT_EQ(fresh.AppendBlock(16, "a", 0xFFFFFFFFu, &offset), static_cast<DWORD>(ERROR_OUTOFMEMORY));
}

TEST(Writers, BufferWriterWritesAndResolvesOnlyInsideItsBuffer) {
  BYTE buffer[8] = {};
  BufferWriter writer(buffer, sizeof buffer);
  DWORD offset;
  ASSERT_EQ(writer.Reserve(1, nullptr), 0u);
  ASSERT_EQ(writer.AppendBlock(4, "\x11\x22", 2, &offset), 0u);
  EXPECT_EQ(offset, 4u);
  EXPECT_EQ(buffer[4], 0x11);
  EXPECT_EQ(buffer[1], 0);  // padding is left as allocated
  EXPECT_EQ(writer.Reserve(3, nullptr), static_cast<DWORD>(ERROR_OUTOFMEMORY));
  EXPECT_EQ(writer.Size(), 8u);
  EXPECT_EQ(writer.Resolve(4, 4), buffer + 4);
  EXPECT_EQ(writer.Resolve(8, 0), buffer + 8);
  EXPECT_EQ(writer.Resolve(5, 4), nullptr);
  EXPECT_EQ(writer.Resolve(0xFFFFFFFFu, 2), nullptr);
  EXPECT_EQ(writer.Resolve(0, 0xFFFFFFFFu), nullptr);
}

// ----------------------------------------------------- request layouts

TEST(Records, FieldsFollowTheHeaderSlotAfterSlotUpToTheRecordSize) {
  for (const RecordSpec* record : kAllRecords) {
    DWORD end = REQUEST_HEADER_SIZE;
    for (WORD i = 0; i < record->fieldCount; ++i) {
      EXPECT_EQ(record->fields[i].wireOffset, end) << "record of " << record->size << " bytes, field " << i;
      end += FieldSlotSize(&record->fields[i]);
    }
    EXPECT_EQ(end, record->size);
  }
}

struct RequestCase {
  const char* name;
  std::function<void()> call;
  std::string expected;  // hex, written out by hand from the record tables
};

WCHAR g_text[4];
BYTE g_bytes[5];
BYTE g_out[4];
DWORD g_count;

TEST_F(MarshalTest, EveryAccountRequestHasItsBytes) {
  const RequestCase cases[] = {
      {"SetUserInfo", [] { NTLMSetUserInfo(TEXT("ab"), TEXT("xyz")); },
       Join({"01000000", "00000000", "18000000", "03000000", "1e000000", "04000000", "610062000000",
             "780079007a000000"})},
      // The text block at 24 to 29, two padding bytes, the count at 32 to 35: 36 bytes.
      {"EnumUser",
       [] {
         g_text[0] = 'p', g_text[1] = 'q', g_text[2] = 'r', g_count = 3;
         NTLMEnumUser(7, g_text, &g_count);
       },
       Join({"02000000", "00000000", "07000000", "18000000", "03000000", "20000000", "700071007200", "0000",
             "03000000"})},
      {"DeleteUser", [] { NTLMDeleteUser(TEXT("ab")); },
       Join({"03000000", "00000000", "10000000", "03000000", "610062000000"})},
      // Byte buffer: the count is in bytes; the count block is padded to 4.
      {"GetUserInfo",
       [] {
         for (int i = 0; i < 5; ++i) g_bytes[i] = static_cast<BYTE>(i + 1);
         g_count = 5;
         NTLMGetUserInfo(TEXT("ab"), 0x11223344, g_bytes, &g_count);
       },
       Join({"04000000", "00000000", "20000000", "03000000", "44332211", "26000000", "05000000", "2c000000",
             "610062000000", "0102030405", "00", "05000000"})},
      {"SavePassword", [] { NTLMSavePassword(0xA5A5); }, Join({"05000000", "00000000", "a5a50000"})},
      {"AddGroup", [] { NTLMAddGroup(TEXT("g")); }, Join({"06000000", "00000000", "10000000", "02000000", "67000000"})},
      // A null string: length 0, an empty block at a non-zero offset.
      {"RemoveGroup", [] { NTLMRemoveGroup(nullptr); }, Join({"07000000", "00000000", "10000000", "00000000"})},
      // A null buffer sends length 0 even with a count of 20; the count still travels.
      {"EnumGroups",
       [] {
         g_count = 20;
         NTLMEnumGroups(0, nullptr, &g_count);
       },
       Join({"08000000", "00000000", "00000000", "18000000", "00000000", "18000000", "14000000"})},
      {"AddUserToGroup", [] { NTLMAddUserToGroup(TEXT("u"), TEXT("g")); },
       Join({"09000000", "00000000", "18000000", "02000000", "1c000000", "02000000", "75000000", "67000000"})},
      {"RemoveUserFromGroup", [] { NTLMRemoveUserFromGroup(TEXT("u"), nullptr); },
       Join({"0a000000", "00000000", "18000000", "02000000", "1c000000", "00000000", "75000000"})},
      {"GetUserList",
       [] {
         g_text[0] = 'x', g_text[1] = 'y', g_count = 2;
         NTLMGetUserList(TEXT("g"), g_text, &g_count);
       },
       Join({"0b000000", "00000000", "1c000000", "02000000", "20000000", "02000000", "24000000", "67000000", "78007900",
             "02000000"})},
      // A null count pointer: an empty text block and a null WordRef (offset 0, no block).
      {"GetGroupList", [] { NTLMGetGroupList(TEXT("u"), g_text, nullptr); },
       Join({"0c000000", "00000000", "1c000000", "02000000", "20000000", "00000000", "00000000", "75000000"})},
      // Blobs are aligned to 16: the input at 64, the output at 80 after 13 padding bytes.
      {"HandleBlob",
       [] {
         static const BYTE in[3] = {9, 8, 7};
         for (int i = 0; i < 4; ++i) g_out[i] = static_cast<BYTE>(0xA + i);
         g_count = 4;
         HandleBlob(0x01020304, TEXT("a"), TEXT("b"), in, 3, g_out, &g_count, 0xCAFEBABE);
       },
       Join({"0d000000", "00000000", "04030201", "34000000", "02000000", "38000000",
             "02000000", "40000000", "03000000", "50000000", "04000000", "54000000",
             "bebafeca", "61000000", "62000000", "00000000", "090807",   "00000000000000000000000000",
             "0a0b0c0d", "04000000"})},
      // A null input blob travels with length 0 whatever its length argument says.
      {"HandleBlobNulls", [] { HandleBlob(0, nullptr, nullptr, nullptr, 10, nullptr, nullptr, 0); },
       Join({"0d000000", "00000000", "00000000", "34000000", "00000000", "34000000", "00000000", "40000000", "00000000",
             "40000000", "00000000", "00000000", "00000000", "000000000000000000000000"})},
      {"MatchTarget",
       [] {
         g_count = 0x55;
         MatchTarget(1, TEXT("t"), TEXT("u"), 2, &g_count);
       },
       Join({"0e000000", "00000000", "01000000", "24000000", "02000000", "28000000", "02000000", "02000000", "2c000000",
             "74000000", "75000000", "55000000"})},
      {"MatchUser", [] { MatchUser(3, TEXT("t"), TEXT("u"), 4, nullptr); },
       Join({"0f000000", "00000000", "03000000", "24000000", "02000000", "28000000", "02000000", "04000000", "00000000",
             "74000000", "75000000"})},
      {"Load", [] { Load(0x10, 0x20); }, Join({"10000000", "00000000", "10000000", "20000000"})},
      {"UnLoad", [] { UnLoad(3, 4); }, Join({"11000000", "00000000", "03000000", "04000000"})},
  };
  auto driver = SspTestDriver::Register();
  for (const RequestCase& c : cases) {
    c.call();
    EXPECT_EQ(Hex(driver->LastRequest()), c.expected) << c.name;
  }
  EXPECT_EQ(driver->Requests().size(), sizeof cases / sizeof cases[0]);
  EXPECT_EQ(driver->LastRequest().size(), 16u);
  EXPECT_EQ(driver->Requests()[2].bytes.size(), 22u);  // NTLMDeleteUser of "ab"
  EXPECT_EQ(driver->Requests()[1].bytes.size(), 36u);  // operation 2, 3 code units
}

// ------------------------------------------------------------ read-back

TEST_F(MarshalTest, ResultsComeBackIntoTheCallersVariables) {
  auto driver = SspTestDriver::Register([](BYTE* buffer, DWORD size) {
    // NTLMEnumUser with a count of 20: the text block is 40 bytes at 24, the count at 64.
    EXPECT_EQ(size, 68u);
    const char16_t name[] = u"bob";
    memcpy(buffer + WordAt(buffer, 12), name, sizeof name);
    SetWordAt(buffer, WordAt(buffer, 20), 4);
    return 0u;
  });
  WCHAR text[20];
  for (auto& c : text) c = u'#';
  DWORD count = 20;
  ASSERT_TRUE(NTLMEnumUser(0, text, &count));
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(testsupport::AsU16(text), u"bob");
  // The whole block is copied: what the service left as sent comes back as sent.
  EXPECT_EQ(text[4], u'#');
  EXPECT_EQ(text[19], u'#');
}

TEST_F(MarshalTest, ANullCountPointerSendsNoBlockAndGetsNothingBack) {
  auto driver = SspTestDriver::Register([](BYTE* buffer, DWORD size) {
    EXPECT_EQ(WordAt(buffer, 20), 0u);  // WordRef offset
    EXPECT_EQ(WordAt(buffer, 16), 0u);  // text length
    memset(buffer + 24, 0x5A, size - 24);
    return 0u;
  });
  WCHAR text[3] = {u'a', u'b', u'c'};
  EXPECT_TRUE(NTLMEnumUser(1, text, nullptr));
  EXPECT_EQ(text[0], u'a');
  EXPECT_EQ(driver->LastRequest().size(), 24u);
}

TEST_F(MarshalTest, WithoutAServiceTheCallersVariablesKeepTheirValues) {
  WCHAR text[3] = {u'a', u'b', u'c'};
  DWORD count = 3;
  DWORD result = 77;
  EXPECT_FALSE(NTLMEnumUser(0, text, &count));
  EXPECT_EQ(MatchUser(0, TEXT("u"), TEXT("p"), 0, &result), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(result, 77u);
  EXPECT_EQ(testsupport::AsU16(text, 3), u"abc");
}

// A reply that changes a length, or points outside the buffer, stops the
// read-back at that field; fields before it are copied. After a failure the
// status of the request is still the call's result; after a success the
// call fails with why the read-back stopped.
struct ReplyCase {
  const char* name;
  std::function<void(BYTE*, DWORD)> spoil;  // applied after the service wrote its results
  bool outputCopied;
  bool countCopied;
};

TEST_F(MarshalTest, AMalformedReplyStopsTheReadBackButNotTheStatus) {
  // HandleBlob with a 4-byte output: record 52 bytes, output blob at 64, count at 68, 72 in all.
  const ReplyCase cases[] = {
      {"well formed", [](BYTE*, DWORD) {}, true, true},
      {"output length changed", [](BYTE* b, DWORD) { SetWordAt(b, 40, 3); }, false, false},
      {"output offset past the end", [](BYTE* b, DWORD size) { SetWordAt(b, 36, size - 3); }, false, false},
      {"output offset wraps", [](BYTE* b, DWORD) { SetWordAt(b, 36, 0xFFFFFFFEu); }, false, false},
      {"count offset past the end", [](BYTE* b, DWORD size) { SetWordAt(b, 44, size - 2); }, true, false},
      {"count offset at the end", [](BYTE* b, DWORD size) { SetWordAt(b, 44, size); }, true, false},
      {"count offset zero", [](BYTE* b, DWORD) { SetWordAt(b, 44, 0); }, true, false},
      {"output points into the record", [](BYTE* b, DWORD) { SetWordAt(b, 36, 0); }, true, true},
  };
  std::function<void(BYTE*, DWORD)> spoil;
  DWORD serviceStatus = 0x1234u;
  auto driver = SspTestDriver::Register([&](BYTE* buffer, DWORD size) {
    EXPECT_EQ(size, 72u);
    memcpy(buffer + WordAt(buffer, 36), "\x01\x02\x03\x04", 4);
    SetWordAt(buffer, WordAt(buffer, 44), 2);
    spoil(buffer, size);
    return serviceStatus;
  });
  for (DWORD status : {0x1234u, 0u}) {
    serviceStatus = status;
    for (const ReplyCase& c : cases) {
      spoil = c.spoil;
      BYTE out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
      DWORD outLength = 4;
      const DWORD expected = status != 0 || (c.outputCopied && c.countCopied) ? status : SSP_E_MALFORMED;
      EXPECT_EQ(HandleBlob(0, TEXT("a"), TEXT("b"), nullptr, 0, out, &outLength, 0), expected) << c.name;
      if (c.outputCopied)
        EXPECT_NE(out[0], 0xEE) << c.name;
      else
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "\xEE\xEE\xEE\xEE") << c.name;
      EXPECT_EQ(outLength, c.countCopied ? 2u : 4u) << c.name;
    }
  }
}

// A listing whose reply points its text outside the buffer is no success:
// the caller's buffer was never written.
TEST_F(MarshalTest, ASuccessWithOutputsOutOfRangeIsAMalformedReply) {
  auto driver = SspTestDriver::Register([&](BYTE* buffer, DWORD size) {
    SetWordAt(buffer, 12, size + 64);  // the text block's offset, past the end
    return 0u;
  });
  WCHAR text[4] = {u'x', u'y', u'z', 0};
  DWORD count = 4;
  EXPECT_FALSE(NTLMEnumUser(0, text, &count));
  EXPECT_EQ(testsupport::AsU16(text, 3), u"xyz");
}

TEST_F(MarshalTest, ReadBackReportsWhyItStopped) {
  WCHAR text[2] = {u'x', u'y'};
  DWORD count = 2;
  EnumTextCall call = {};
  call.header.opWord = OP_NTLM_ENUM_USER;
  call.buffer = OutBufferArg(text, &count);
  call.count.ptr = &count;
  DWORD size = 0;
  ASSERT_EQ(SizeRecord(&kEnumTextRecord, &call, &size), 0u);
  ASSERT_EQ(size, 32u);
  BYTE buffer[32] = {};
  BufferWriter writer(buffer, size);
  ASSERT_EQ(writer.Reserve(kEnumTextRecord.size, nullptr), 0u);
  ASSERT_EQ(EncodeRecord(&kEnumTextRecord, buffer, &writer, &call), 0u);
  EXPECT_EQ(ReadBackRecord(&kEnumTextRecord, &call, &writer, buffer), 0u);

  SetWordAt(buffer, 16, 3);
  EXPECT_EQ(ReadBackRecord(&kEnumTextRecord, &call, &writer, buffer), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetWordAt(buffer, 16, 2);
  SetWordAt(buffer, 12, 29);
  EXPECT_EQ(ReadBackRecord(&kEnumTextRecord, &call, &writer, buffer), SSP_E_MALFORMED);
  SetWordAt(buffer, 12, 24);
  SetWordAt(buffer, 20, 0x80000000u);
  EXPECT_EQ(ReadBackRecord(&kEnumTextRecord, &call, &writer, buffer), SSP_E_MALFORMED);
}

// ------------------------------------------------------------ failures

// A composite kind whose encoder fails on the chosen pass (1 sizing, 2 writing).
int g_failOnPass = 0;
int g_pass = 0;
DWORD g_failStatus = 0;
DWORD FailingEncode(BYTE* slot, MarshalWriter*, const void*) {
  StoreLe32(slot, 0);
  return ++g_pass == g_failOnPass ? g_failStatus : 0;
}
DWORD NoReadBack(const void*, MarshalWriter*, BYTE*, BYTE) { return 0; }
const CompositeKind kFailingKind = {4, FailingEncode, NoReadBack};
struct FailingCall {
  CallHeader header;
  CountedArg text;
  int composite;
};
const FieldSpec kFailingFields[] = {
    FIELD(KIND_WIDE_TEXT, DIR_IN, 8, FailingCall, text),
    COMPOSITE_FIELD(KIND_BUFFER_DESC, DIR_IN, 16, FailingCall, composite, kFailingKind),
};
const RecordSpec kFailingRecord = {20, 2, kFailingFields};

TEST_F(MarshalTest, ASizingPassThatFailsMakesTheCall87) {
  auto driver = SspTestDriver::Register();
  ASSERT_TRUE(NTLMAddGroup(TEXT("g")));  // the channel exists
  const size_t blocks = host::LiveLocalBlocks();
  FailingCall call = {};
  call.text = WideTextArg(TEXT("abc"));
  for (DWORD status : {SSP_E_MALFORMED, 8u, 14u}) {
    g_pass = 0, g_failOnPass = 1, g_failStatus = status;
    EXPECT_EQ(CallRecord(&kFailingRecord, g_channel, &call), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  // Failing in the writing pass: the encoder's own status, nothing sent, nothing left.
  g_pass = 0, g_failOnPass = 2, g_failStatus = 8;
  EXPECT_EQ(CallRecord(&kFailingRecord, g_channel, &call), 8u);
  EXPECT_EQ(host::LiveLocalBlocks(), blocks);
  EXPECT_EQ(driver->Requests().size(), 1u);
  g_pass = 0, g_failOnPass = 0;
  EXPECT_EQ(CallRecord(&kFailingRecord, g_channel, &call), 0u);
  EXPECT_EQ(driver->LastRequest().size(), 28u);
}

TEST_F(MarshalTest, FailedAllocationsOfWriterAndBufferAre14AndSendNothing) {
  auto driver = SspTestDriver::Register();
  ASSERT_TRUE(NTLMAddGroup(TEXT("g")));
  const size_t blocks = host::LiveLocalBlocks();
  for (unsigned nth : {1u, 2u}) {  // the writer, then the buffer
    host::FailAllocation(nth);
    EXPECT_EQ(Load(1, 2), static_cast<DWORD>(ERROR_OUTOFMEMORY)) << nth;
    host::FailAllocation(nth);
    EXPECT_FALSE(NTLMDeleteUser(TEXT("ab"))) << nth;
    EXPECT_EQ(host::LiveLocalBlocks(), blocks);
  }
  EXPECT_EQ(driver->Requests().size(), 1u);
}

TEST_F(MarshalTest, ARequestPast32BitsFailsTheSizingPass) {
  auto driver = SspTestDriver::Register();
  ASSERT_TRUE(NTLMAddGroup(TEXT("g")));
  // The sizing pass only counts, so the huge blocks are never read.
  static const BYTE someBytes[1] = {};
  EXPECT_EQ(HandleBlob(0, TEXT("a"), TEXT("b"), someBytes, 0xFFFFFFC0u, nullptr, nullptr, 0),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  OneStringCall call = {};
  call.header.opWord = OP_NTLM_DELETE_USER;
  call.name = {u"x", 0x80000000u};  // 2 x length does not fit in 32 bits
  EXPECT_EQ(CallRecord(&kOneStringRecord, g_channel, &call), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  DWORD size = 0;
  EXPECT_EQ(SizeRecord(&kOneStringRecord, &call, &size), static_cast<DWORD>(ERROR_OUTOFMEMORY));
  EXPECT_EQ(driver->Requests().size(), 1u);
}

// The request may carry a password: the buffer is cleared before it goes back
// to the heap. A buffer that the heap did not hand out is refused by
// LocalFree and stays readable, which shows what FreeBufferWriter left in it.
TEST_F(MarshalTest, TheRequestBufferIsClearedBeforeItIsFreed) {
  // The request is a stack array, so that its bytes can be read after the
  // free: LocalFree refuses it, quietly here.
  testsupport::MisuseFailsQuietly quiet;
  BYTE request[24];
  memset(request, 0xA5, sizeof request);
  void* memory = LocalAlloc(LMEM_FIXED, sizeof(BufferWriter));
  ASSERT_NE(memory, nullptr);
  const size_t blocks = host::LiveLocalBlocks();
  FreeBufferWriter(new (memory) BufferWriter(request, sizeof request));
  EXPECT_EQ(host::LiveLocalBlocks(), blocks - 1);  // the writer itself went back
  for (BYTE b : request) ASSERT_EQ(b, 0);
}

}  // namespace
