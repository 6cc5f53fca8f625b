// The credential and context calls: the request bytes of every operation
// (written out from the record tables), the argument tests that send
// nothing, and what comes back when the service answers.
#include "context_calls.h"

#include <functional>

#include "authgate.h"
#include "host/authgate_fixture.h"
#include "ssp_status.h"

using namespace authgate_test;

namespace {

// Fixture for tests that go through the entry functions and a registered driver. It adds nothing
// to AuthgateTest but its own suite name; the table test below touches neither the channel nor a
// driver and so uses plain TEST.
class ContextCallsTest : public AuthgateTest {};

TEST_F(ContextCallsTest, EveryCredentialAndContextRequestHasItsBytes) {
  const RequestCase cases[] = {
      // The 104-byte example: null principal at 76 (empty), "NTLM" at 76-85, the empty
      // QuadList at 88 after 2 padding bytes, empty identity texts at 88, the handle at
      // 88-95 and the time stamp at 96-103.
      {"AcquireCredentialsHandleW",
       [] {
         CredHandle cred = {0x11, 0x22};
         TimeStamp expiry = {0x33, 0x44};
         AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(TEXT("NTLM")), 2, nullptr, nullptr, nullptr, nullptr,
                                   &cred, &expiry);
         return Join({"14000000", "00000000", "4c000000", "00000000", "4c000000",
                      "05000000", "02000000", "58000000", "00000000", "00000000",
                      "58000000", "00000000", "58000000", "00000000", "58000000",
                      "00000000", "00000000", "58000000", "60000000", "4e0054004c004d000000",
                      "0000",     "11000000", "22000000", "33000000", "44000000"});
       }},
      // A wide identity: (stored length + 1) x 2 bytes for each present string.
      {"AcquireCredentialsHandleW wide identity",
       [] {
         SEC_WINNT_AUTH_IDENTITY_W id = {const_cast<WCHAR*>(TEXT("user")), 4, const_cast<WCHAR*>(TEXT("d")),  1,
                                         const_cast<WCHAR*>(TEXT("pw")),   2, SEC_WINNT_AUTH_IDENTITY_UNICODE};
         CredHandle cred = {5, 6};
         TimeStamp expiry = {7, 8};
         AcquireCredentialsHandleW(const_cast<SEC_WCHAR*>(TEXT("p")), nullptr, 2, nullptr, &id, nullptr, nullptr, &cred,
                                   &expiry);
         return Join(
             {"14000000", "00000000",     "4c000000", "02000000", "50000000", "00000000", "02000000",
              "50000000", "00000000",     "01000000", "50000000", "0a000000", "5a000000", "04000000",
              "5e000000", "06000000",     "02000000", "64000000", "70000000", "70000000", "75007300650072000000",
              "64000000", "700077000000", "05000000", "06000000", Zeros(4),   "07000000", "08000000"});
       }},
      // Narrow names and a narrow identity (stored length + 1 bytes; the null domain
      // travels empty whatever its length says), one logon identifier, no expiry.
      {"AcquireCredentialsHandleA narrow identity and logon id",
       [] {
         SEC_WINNT_AUTH_IDENTITY_A id = {reinterpret_cast<unsigned char*>(const_cast<char*>("ab")),
                                         2,
                                         nullptr,
                                         7,
                                         reinterpret_cast<unsigned char*>(const_cast<char*>("xyz")),
                                         3,
                                         SEC_WINNT_AUTH_IDENTITY_ANSI};
         LUID logon = {1, 2};
         CredHandle cred = {};
         AcquireCredentialsHandleA(const_cast<char*>("me"), const_cast<char*>("NTLM"), 3, &logon, &id, nullptr, nullptr,
                                   &cred, nullptr);
         return Join({"15000000", "00000000", "4c000000", "03000000", "4f000000", "05000000", "03000000",
                      "58000000", "01000000", "01000000", "60000000", "03000000", "64000000", "00000000",
                      "64000000", "04000000", "01000000", "68000000", "00000000", "6d6500",   "4e544c4d00",
                      Zeros(4),   "01000000", "02000000", "616200",   "00",       "78797a00", Zeros(8)});
       }},
      {"FreeCredentialsHandle",
       [] {
         CredHandle cred = {0x1234, 0x5678};
         FreeCredentialsHandle(&cred);
         return Join({"16000000", "00000000", "34120000", "78560000"});
       }},
      // A null input descriptor is a slot of zeros; the output descriptor's blocks follow
      // the new context handle: descriptor 120-131, array 132-143, content 144-147, pairs 148-155.
      {"InitializeSecurityContextW",
       [] {
         CredHandle cred = {1, 2};
         CtxtHandle newContext = {};
         static BYTE data[4] = {0xAA, 0xBB, 0xCC, 0xDD};
         static SecBuffer buffers[1];
         buffers[0] = {4, SECBUFFER_TOKEN, data};
         SecBufferDesc output = {SECBUFFER_VERSION, 1, buffers};
         ULONG attributes = 0x55;
         TimeStamp expiry = {};
         InitializeSecurityContextW(&cred, nullptr, const_cast<SEC_WCHAR*>(TEXT("t")), 0x10, 0, 0x10, nullptr, 0,
                                    &newContext, &output, &attributes, &expiry);
         return Join({"17000000", "00000000", "64000000", "00000000",      "6c000000", "02000000", "10000000",
                      "10000000", Zeros(28),  "70000000", "78000000",      "84000000", "01000000", "01000000",
                      "94000000", Zeros(8),   "9c000000", "a0000000",      "01000000", "02000000", "74000000",
                      Zeros(8),   "00000000", "01000000", PtrHex(buffers), "04000000", "02000000", PtrHex(data),
                      "aabbccdd", "90000000", "04000000", "55000000",      Zeros(8)});
       }},
      // An input descriptor: content 16-aligned at 144 after 8 padding bytes.
      {"InitializeSecurityContextA",
       [] {
         CtxtHandle context = {3, 4};
         CtxtHandle newContext = {};
         static BYTE data[3] = {1, 2, 3};
         static SecBuffer buffers[1];
         buffers[0] = {3, SECBUFFER_TOKEN, data};
         SecBufferDesc input = {SECBUFFER_VERSION, 1, buffers};
         InitializeSecurityContextA(nullptr, &context, const_cast<char*>("t"), 0, 0, 0, &input, 0, &newContext, nullptr,
                                    nullptr, nullptr);
         return Join({"18000000", "00000000", "00000000", "64000000",      "6c000000", "02000000", "00000000",
                      "00000000", "70000000", "7c000000", "01000000",      "01000000", "94000000", Zeros(8),
                      "9c000000", Zeros(28),  "00000000", "00000000",      "03000000", "04000000", "7400",
                      "0000",     "00000000", "01000000", PtrHex(buffers), "03000000", "02000000", PtrHex(data),
                      Zeros(8),   "010203",   "00",       "90000000",      "03000000", Zeros(8)});
       }},
      // A buffer without data travels with an empty content block; an output descriptor
      // without buffers has an empty array and an empty pair list.
      {"AcceptSecurityContext",
       [] {
         CredHandle cred = {1, 0};
         CtxtHandle newContext = {};
         static SecBuffer in[1];
         in[0] = {8, SECBUFFER_TOKEN, nullptr};
         SecBufferDesc input = {SECBUFFER_VERSION, 1, in};
         static SecBuffer out[1];
         SecBufferDesc output = {SECBUFFER_VERSION, 0, out};
         ULONG attributes = 0;
         TimeStamp expiry = {};
         AcceptSecurityContext(&cred, nullptr, &input, 0, 0x10, &newContext, &output, &attributes, &expiry);
         return Join({"19000000", "00000000", "5c000000", "00000000",  "64000000", "70000000", "01000000", "01000000",
                      "80000000", Zeros(8),   "00000000", "10000000",  "88000000", "90000000", "9c000000", "00000000",
                      "00000000", "9c000000", Zeros(8),   "9c000000",  "a0000000", "01000000", "00000000", "00000000",
                      "01000000", PtrHex(in), "08000000", "02000000",  "00000000", Zeros(4),   "80000000", "00000000",
                      Zeros(8),   "00000000", "00000000", PtrHex(out), "00000000", Zeros(8)});
       }},
      // The 96-byte example: handle 40-47, descriptor 48-59, array 60-71, content 80-84
      // after 8 padding bytes, pair list 88-95 holding {80, 5}.
      {"CompleteAuthToken",
       [] {
         CtxtHandle context = {0x0A, 0x0B};
         static BYTE data[5] = {'h', 'e', 'l', 'l', 'o'};
         static SecBuffer buffers[1];
         buffers[0] = {5, SECBUFFER_TOKEN, data};
         SecBufferDesc token = {SECBUFFER_VERSION, 1, buffers};
         CompleteAuthToken(&context, &token);
         return Join({"1a000000",   "00000000",      "28000000", "30000000", "3c000000",   "01000000",
                      "01000000",   "58000000",      Zeros(8),   "0a000000", "0b000000",   "00000000",
                      "01000000",   PtrHex(buffers), "05000000", "02000000", PtrHex(data), Zeros(8),
                      "68656c6c6f", Zeros(3),        "50000000", "05000000"});
       }},
      {"DeleteSecurityContext",
       [] {
         CtxtHandle context = {9, 10};
         DeleteSecurityContext(&context);
         return Join({"1b000000", "00000000", "09000000", "0a000000"});
       }},
      {"ApplyControlToken",
       [] {
         CtxtHandle context = {5, 6};
         ApplyControlToken(&context, nullptr);
         return Join({"1c000000", "00000000", "28000000", Zeros(28), "05000000", "06000000"});
       }},
  };
  auto driver = SspTestDriver::Register();
  ExpectRequests(*driver, cases);
  if (HasFatalFailure()) return;
  EXPECT_EQ(driver->Requests()[0].bytes.size(), 104u);
  EXPECT_EQ(driver->Requests()[7].bytes.size(), 96u);
}

// Calls that their own tests refuse send nothing.
struct RefusedCase {
  const char* name;
  std::function<SECURITY_STATUS()> call;
  // Unsigned, while the calls return a signed SECURITY_STATUS; results are cast to DWORD before
  // the comparison so that codes with the top bit set match.
  DWORD status;
};

// Runs the rows with a working driver and an existing channel object, so a refusal can come only
// from the call's own tests and not from a failed setup.
void ExpectRefusedAndNothingSent(const RefusedCase* cases, size_t n) {
  auto driver = SspTestDriver::Register();
  ASSERT_NE(InitSecurityInterfaceW(), nullptr);  // the channel object exists
  // Counted after InitSecurityInterfaceW so that whatever the setup allocates is part of the
  // baseline. Checking against it after each row names the call that left a block behind.
  const size_t blocks = host::LiveLocalBlocks();
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(static_cast<DWORD>(cases[i].call()), cases[i].status) << cases[i].name;
    EXPECT_EQ(host::LiveLocalBlocks(), blocks) << cases[i].name;
  }
  EXPECT_TRUE(driver->Requests().empty());
}

// Supplies a non-null address, both as the get-key argument and as the one byte of buffer data
// below; its value plays no part.
int g_keyArgument;
// The body is empty because the refused call needs only a non-null function pointer.
void WINAPI GetKey(void*, void*, ULONG, void**, SECURITY_STATUS*) {}

TEST_F(ContextCallsTest, ArgumentTestsSendNothing) {
  // These are static so that the lambdas in the table can use them without a capture.
  static SecBuffer buffer = {1, SECBUFFER_TOKEN, &g_keyArgument};
  // Apart from the version the descriptor is well formed, with one buffer that has data, so the
  // version alone causes the refusal.
  static SecBufferDesc version1 = {1, 1, &buffer};
  static CtxtHandle context = {1, 2};
  static CtxtHandle newContext;
  const RefusedCase cases[] = {
      {"get-key argument without a function",
       [] {
         // Either half of the get-key pair is enough for a refusal: this row gives only the
         // argument, the next only the function. newContext stands in for the credential handle,
         // as both handle types are the same structure.
         return AcquireCredentialsHandleW(nullptr, nullptr, 2, nullptr, nullptr, nullptr, &g_keyArgument, &newContext,
                                          nullptr);
       },
       STATUS_INVALID_PARAMETER},
      {"get-key function (narrow)",
       [] {
         return AcquireCredentialsHandleA(nullptr, nullptr, 2, nullptr, nullptr, GetKey, nullptr, &newContext, nullptr);
       },
       STATUS_INVALID_PARAMETER},
      {"second reserved word",
       [] {
         // The other reserved word is 0 here, and in the next row the roles are swapped, so each
         // word is shown to be tested on its own.
         return InitializeSecurityContextW(nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 1, &newContext, nullptr,
                                           nullptr, nullptr);
       },
       STATUS_INVALID_PARAMETER},
      {"first reserved word (narrow)",
       [] {
         return InitializeSecurityContextA(nullptr, nullptr, nullptr, 0, 7, 0, nullptr, 0, &newContext, nullptr,
                                           nullptr, nullptr);
       },
       STATUS_INVALID_PARAMETER},
      {"null credential handle", [] { return FreeCredentialsHandle(nullptr); }, SEC_E_INVALID_HANDLE},
      {"null context handle", [] { return DeleteSecurityContext(nullptr); }, SEC_E_INVALID_HANDLE},
      // A descriptor of version 1 fails the sizing pass: 87.
      {"input descriptor of version 1",
       [] {
         return InitializeSecurityContextW(nullptr, &context, nullptr, 0, 0, 0, &version1, 0, &newContext, nullptr,
                                           nullptr, nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"output descriptor of version 1",
       [] {
         // The input descriptor is null, which leaves the output descriptor as the only one that
         // can be refused.
         return InitializeSecurityContextA(nullptr, &context, nullptr, 0, 0, 0, nullptr, 0, &newContext, &version1,
                                           nullptr, nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"accept, version 1",
       [] { return AcceptSecurityContext(nullptr, nullptr, &version1, 0, 0, &newContext, nullptr, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"complete, version 1", [] { return CompleteAuthToken(&context, &version1); }, ERROR_INVALID_PARAMETER},
      {"control, version 1", [] { return ApplyControlToken(&context, &version1); }, ERROR_INVALID_PARAMETER},
  };
  ExpectRefusedAndNothingSent(cases, sizeof cases / sizeof cases[0]);
}

// Registers a driver but never calls InitSecurityInterfaceW, so each entry function has to create
// the channel object itself and must hand back the status of that failure.
TEST_F(ContextCallsTest, WithoutAChannelObjectEveryCallFailsWithTheChannelsStatus) {
  auto driver = SspTestDriver::Register();
  CtxtHandle context = {1, 2};
  CtxtHandle newContext = {};
  const std::function<SECURITY_STATUS()> calls[] = {
      [&] {
        return AcquireCredentialsHandleW(nullptr, nullptr, 2, nullptr, nullptr, nullptr, nullptr, &newContext, nullptr);
      },
      [&] { return FreeCredentialsHandle(&context); },
      [&] {
        return InitializeSecurityContextW(nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0, &newContext, nullptr, nullptr,
                                          nullptr);
      },
      [&] { return AcceptSecurityContext(nullptr, nullptr, nullptr, 0, 0, &newContext, nullptr, nullptr, nullptr); },
      [&] { return CompleteAuthToken(&context, nullptr); },
  };
  for (const auto& call : calls) {
    // Armed again for each call: g_channel stays null after a failure, so the next call tries the
    // allocation afresh instead of remembering the error.
    host::FailAllocation(1);  // the channel object
    EXPECT_EQ(static_cast<DWORD>(call()), SEC_E_INSUFFICIENT_MEMORY);
    EXPECT_EQ(g_channel, nullptr);
  }
  EXPECT_TRUE(driver->Requests().empty());
  EXPECT_EQ(host::LiveLocalBlocks(), 0u);
}

// A service that fails the first leg still gets its results to the caller:
// the new handle, the output token with its length and type, the attributes
// and the expiry.
TEST_F(ContextCallsTest, AnAnswerOtherThan0StillCopiesTheOutFieldsBack) {
  // The handler plays the service and writes its answer into the request buffer in place. Slots
  // hold offsets, so each write first reads the slot and then goes to the block it names.
  auto driver = SspTestDriver::Register([](BYTE* b, DWORD) {
    // InitializeSecurityContextW: +60 new handle, +64 output slot, +92 attributes, +96 expiry.
    SetWordAt(b, WordAt(b, 60), 0xC0DE);
    SetWordAt(b, WordAt(b, 60) + 4, 0xF00D);
    // The array offset is the second word of the output slot, 64 + 4.
    const DWORD array = WordAt(b, 68);
    SetWordAt(b, array, 3);                   // cbBuffer: shorter than sent
    SetWordAt(b, array + 4, SECBUFFER_DATA);  // BufferType
    // Two steps lead to the content: +80 (64 + 16) holds the pair list's offset, and the first
    // word there is the content's offset. With "host" as the target these are 168 and 160.
    memcpy(b + WordAt(b, WordAt(b, 80)), "tok", 3);
    SetWordAt(b, WordAt(b, 92), 0x1234);
    SetWordAt(b, WordAt(b, 96), 0xAAAA);
    SetWordAt(b, WordAt(b, 96) + 4, 0xBBBB);
    return 0x00090312u;  // more legs follow
  });
  CredHandle cred = {1, 2};
  CtxtHandle newContext = {};
  // Filled with a known letter so that the final comparison shows which bytes were copied back.
  BYTE token[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  SecBuffer buffer = {8, SECBUFFER_TOKEN, token};
  SecBufferDesc output = {SECBUFFER_VERSION, 1, &buffer};
  ULONG attributes = 0;
  TimeStamp expiry = {};
  EXPECT_EQ(static_cast<DWORD>(InitializeSecurityContextW(&cred, nullptr, const_cast<SEC_WCHAR*>(TEXT("host")), 0, 0, 0,
                                                          nullptr, 0, &newContext, &output, &attributes, &expiry)),
            0x00090312u);
  EXPECT_EQ(newContext.dwLower, 0xC0DEu);
  EXPECT_EQ(newContext.dwUpper, 0xF00Du);
  EXPECT_EQ(buffer.cbBuffer, 3u);
  EXPECT_EQ(buffer.BufferType, static_cast<ULONG>(SECBUFFER_DATA));
  // Only the low 32 bits of this pointer went into the request, so the caller's own pointer has to
  // survive while the length and type beside it are updated.
  EXPECT_EQ(buffer.pvBuffer, token);
  // The whole buffer as sent comes back, whatever length the service reports.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(token), 8), "tokxxxxx");
  EXPECT_EQ(attributes, 0x1234u);
  EXPECT_EQ(expiry.LowPart, 0xAAAAu);
  EXPECT_EQ(expiry.HighPart, 0xBBBB);
  // The handler leaves the descriptor block alone; the caller's descriptor must keep its version,
  // count and full-width array pointer.
  EXPECT_EQ(output.ulVersion, 0u);
  EXPECT_EQ(output.pBuffers, &buffer);
  EXPECT_EQ(output.cBuffers, 1u);
}

TEST_F(ContextCallsTest, NullOutPointersAreAcceptedAndNothingIsWrittenForThem) {
  auto driver = SspTestDriver::Register([](BYTE* b, DWORD size) {
    EXPECT_EQ(WordAt(b, 84), 0u);  // attributes
    EXPECT_EQ(WordAt(b, 88), 0u);  // expiry
    EXPECT_EQ(WordAt(b, 52), 0u);  // new handle
    // Past the 92-byte record only the 8-byte credential block exists, as every other reference is
    // null. Overwriting it gives the copy-back step changed bytes to meet while no out pointer is
    // available.
    memset(b + 92, 0x5A, size - 92);
    return 0u;
  });
  CredHandle cred = {1, 2};
  EXPECT_EQ(AcceptSecurityContext(&cred, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(driver->LastRequest().size(), 100u);
}

// A handle comes back as two 32-bit words: on a 64-bit host the upper half
// of each native word is 0, whatever the caller's variable held before.
TEST_F(ContextCallsTest, AcquiredHandlesComeBackAsTwoWords) {
  auto driver = SspTestDriver::Register([](BYTE* b, DWORD) {
    SetWordAt(b, WordAt(b, 68), 0x80000001u);
    SetWordAt(b, WordAt(b, 68) + 4, 0xFFFFFFFFu);
    return 0u;
  });
  CredHandle cred;
  // If only the low half of a 64-bit word were written, dwLower would read 0xEEEEEEEE80000001. The
  // answer's words have their top bit set for a similar reason: sign extension would give
  // 0xFFFFFFFF80000001.
  memset(&cred, 0xEE, sizeof cred);
  ASSERT_EQ(AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(TEXT("NTLM")), 2, nullptr, nullptr, nullptr,
                                      nullptr, &cred, nullptr),
            0);
  EXPECT_EQ(cred.dwLower, static_cast<ULONG_PTR>(0x80000001u));
  EXPECT_EQ(cred.dwUpper, static_cast<ULONG_PTR>(0xFFFFFFFFu));
}

// An identity length that does not fit in 32 bits fails the sizing pass.
TEST_F(ContextCallsTest, AnIdentityLengthPast32BitsIs87AndSendsNothing) {
  auto driver = SspTestDriver::Register();
  // The terminator is what pushes the size over: 0xFFFFFFFF + 1 is 0x100000000 characters, or
  // 0x200000000 bytes when wide. Computed in 32 bits, both would wrap to 0 and look like an empty
  // text.
  SEC_WINNT_AUTH_IDENTITY_W id = {const_cast<WCHAR*>(TEXT("u")), 0xFFFFFFFFu, nullptr, 0, nullptr, 0, 0};
  CredHandle cred = {};
  EXPECT_EQ(static_cast<DWORD>(
                AcquireCredentialsHandleW(nullptr, nullptr, 2, nullptr, &id, nullptr, nullptr, &cred, nullptr)),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // Repeats the call with the narrow flag, where the size is not doubled and the added terminator
  // alone passes 32 bits.
  id.Flags = SEC_WINNT_AUTH_IDENTITY_ANSI;
  EXPECT_EQ(static_cast<DWORD>(
                AcquireCredentialsHandleW(nullptr, nullptr, 2, nullptr, &id, nullptr, nullptr, &cred, nullptr)),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(driver->Requests().empty());
}

}  // namespace
