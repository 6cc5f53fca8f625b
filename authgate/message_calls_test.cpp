// The message protection, attribute and package information calls: the
// request bytes of every operation, probe-and-fetch, the checks of a
// package array and of package information, and the returned memory rule
// (no block left allocated after any failure).
#include "message_calls.h"
#include "test_support.h"

#include <functional>

#include "authgate.h"
#include "host/authgate_fixture.h"
#include "ssp_status.h"
#include "leak_check.h"

using namespace authgate_test;

namespace {

// Once a call has opened the channel, its object stays allocated between calls, so a live block
// count of 1 at the end of a test means that nothing else is left. A test that takes a baseline or
// numbers allocations before its first library call uses MakeChannel first. Otherwise the
// channel's own allocation would shift the numbers.
class MessageCallsTest : public AuthgateTest {
 protected:
  // The channel object exists, so that what a call leaves allocated can be counted.
  void MakeChannel() { ASSERT_NE(InitSecurityInterfaceW(), nullptr); }
};

// Both halves are small and differ, so a swapped or shortened handle shows up in the bytes. On the
// wire each half is a 32-bit little-endian word, lower half first: 0x31 gives 31000000, then 0x32
// gives 32000000.
CtxtHandle g_context = {0x31, 0x32};
const std::string kContext = "3100000032000000";

TEST_F(MessageCallsTest, EveryMessageAttributeAndPackageRequestHasItsBytes) {
  // The service answers 0 to everything: a probe then ends the call.
  const RequestCase cases[] = {
      {"EnumerateSecurityPackagesW",
       [] {
         ULONG count = 9;
         PSecPkgInfoW packages = nullptr;
         EnumerateSecurityPackagesW(&count, &packages);
         return Join({"12000000", "00000000", "1c000000", "20000000", "00000000", "20000000", "24000000", "00000000",
                      "00000000", "00000000"});
       }},
      {"EnumerateSecurityPackagesA",
       [] {
         ULONG count = 0;
         PSecPkgInfoA packages = nullptr;
         EnumerateSecurityPackagesA(&count, &packages);
         return Join({"13000000", "00000000", "1c000000", "20000000", "00000000", "20000000", "24000000", "00000000",
                      "00000000", "00000000"});
       }},
      {"QueryContextAttributes names",
       [] {
         SecPkgContext_NamesW names;
         QueryContextAttributes(&g_context, SECPKG_ATTR_NAMES, &names);
         return Join({"1d000000", "00000000", "1c000000", "24000000", "00000000", "24000000", "28000000", kContext,
                      "00000000", "00000000"});
       }},
      {"QueryContextAttributes sizes",
       [] {
         SecPkgContext_Sizes sizes = {1, 2, 3, 4};
         QueryContextAttributes(&g_context, SECPKG_ATTR_SIZES, &sizes);
         return Join({"1e000000", "00000000", "10000000", "18000000", kContext, "01000000", "02000000", "03000000",
                      "04000000"});
       }},
      {"QueryContextAttributes 30",
       [] {
         SecPkgContext_NamesW text;
         QueryContextAttributes(&g_context, SECPKG_ATTR_LAST_CLIENT_TOKEN_STATUS, &text);
         return Join({"1f000000", "00000000", "1c000000", "24000000", "00000000", "24000000", "28000000", kContext,
                      "00000000", "00000000"});
       }},
      {"QueryContextAttributes session key",
       [] {
         SecPkgContext_SessionKey key;
         QueryContextAttributes(&g_context, SECPKG_ATTR_SESSION_KEY, &key);
         return Join({"20000000", "00000000", "1c000000", "24000000", "00000000", "24000000", "28000000", kContext,
                      "00000000", "00000000"});
       }},
      {"QueryContextAttributes 27",
       [] {
         SecPkgContext_NamesW text;
         QueryContextAttributes(&g_context, SECPKG_ATTR_CLIENT_SPECIFIED_TARGET, &text);
         return Join({"21000000", "00000000", "1c000000", "24000000", "00000000", "24000000", "28000000", kContext,
                      "00000000", "00000000"});
       }},
      // Two buffers: contents 16-aligned at 96 and 112, the pair list after them.
      {"MakeSignature",
       [] {
         static BYTE data[3] = {'a', 'b', 'c'};
         static BYTE token[4] = {1, 2, 3, 4};
         static SecBuffer buffers[2];
         buffers[0] = {3, SECBUFFER_DATA, data};
         buffers[1] = {4, SECBUFFER_TOKEN, token};
         SecBufferDesc message = {SECBUFFER_VERSION, 2, buffers};
         MakeSignature(&g_context, 0, &message, 7);
         return Join({"22000000", "00000000", "30000000",      "00000000", "38000000", "44000000",
                      "02000000", "02000000", "74000000",      Zeros(8),   "07000000", kContext,
                      "00000000", "02000000", PtrHex(buffers), "03000000", "01000000", PtrHex(data),
                      "04000000", "02000000", PtrHex(token),   Zeros(4),   "616263",   Zeros(13),
                      "01020304", "60000000", "03000000",      "70000000", "04000000"});
       }},
      {"VerifySignature",
       [] {
         static BYTE data[2] = {'h', 'i'};
         static SecBuffer buffers[1];
         buffers[0] = {2, SECBUFFER_DATA, data};
         SecBufferDesc message = {SECBUFFER_VERSION, 1, buffers};
         ULONG qop = 0x77;
         VerifySignature(&g_context, &message, 9, &qop);
         return Join({"23000000", "00000000", "30000000",      "38000000", "44000000", "01000000",
                      "01000000", "54000000", Zeros(8),        "09000000", "5c000000", kContext,
                      "00000000", "01000000", PtrHex(buffers), "02000000", "01000000", PtrHex(data),
                      "6869",     "0000",     "50000000",      "02000000", "77000000"});
       }},
      // The package information block is allocated by the call: its string
      // pointers travel in the record copy, its areas at their full sizes.
      {"QuerySecurityPackageInfoW",
       [] {
         PSecPkgInfoW info = nullptr;
         QuerySecurityPackageInfoW(const_cast<SEC_WCHAR*>(TEXT("NTLM")), &info);
         std::string expected =
             Join({"24000000", "00000000", "24000000", "05000000", "30000000", "44000000", "0c000000", "50000000",
                   "2e000000", "4e0054004c004d000000", "0000", Zeros(12), PtrHex(info ? info->Name : nullptr),
                   PtrHex(info ? info->Comment : nullptr), Zeros(12), Zeros(46)});
         FreeContextBuffer(info);
         return expected;
       }},
      {"QuerySecurityPackageInfoA",
       [] {
         PSecPkgInfoA info = nullptr;
         QuerySecurityPackageInfoA(const_cast<char*>("NTLM"), &info);
         std::string expected =
             Join({"25000000", "00000000", "24000000", "05000000", "2c000000", "40000000", "0b000000", "4b000000",
                   "2d000000", "4e544c4d00", "000000", Zeros(12), PtrHex(info ? info->Name : nullptr),
                   PtrHex(info ? info->Comment : nullptr), Zeros(11), Zeros(45)});
         FreeContextBuffer(info);
         return expected;
       }},
      // Attribute 10 describes the package "NTLM" through operation 36.
      {"QueryContextAttributes package info",
       [] {
         SecPkgContext_PackageInfoW package = {};
         QueryContextAttributes(nullptr, SECPKG_ATTR_PACKAGE_INFO, &package);
         PSecPkgInfoW info = package.PackageInfo;
         std::string expected =
             Join({"24000000", "00000000", "24000000", "05000000", "30000000", "44000000", "0c000000", "50000000",
                   "2e000000", "4e0054004c004d000000", "0000", Zeros(12), PtrHex(info ? info->Name : nullptr),
                   PtrHex(info ? info->Comment : nullptr), Zeros(58)});
         FreeContextBuffer(info);
         return expected;
       }},
      {"EncryptMessage",
       [] {
         static BYTE data[1] = {'z'};
         static SecBuffer buffers[1];
         buffers[0] = {1, SECBUFFER_DATA, data};
         SecBufferDesc message = {SECBUFFER_VERSION, 1, buffers};
         EncryptMessage(&g_context, 1, &message, 0x0102);
         return Join({"26000000", "00000000", "30000000",      "01000000", "38000000", "44000000",
                      "01000000", "01000000", "54000000",      Zeros(8),   "02010000", kContext,
                      "00000000", "01000000", PtrHex(buffers), "01000000", "01000000", PtrHex(data),
                      "7a",       "000000",   "50000000",      "01000000"});
       }},
      // A null quality-of-protection pointer: offset 0, no block.
      {"DecryptMessage",
       [] {
         static BYTE data[2] = {0xFE, 0xFF};
         static SecBuffer buffers[1];
         buffers[0] = {2, SECBUFFER_DATA, data};
         SecBufferDesc message = {SECBUFFER_VERSION, 1, buffers};
         DecryptMessage(&g_context, &message, 3, nullptr);
         return Join({"27000000", "00000000", "30000000",      "38000000", "44000000", "01000000",
                      "01000000", "54000000", Zeros(8),        "03000000", "00000000", kContext,
                      "00000000", "01000000", PtrHex(buffers), "02000000", "01000000", PtrHex(data),
                      "feff",     "0000",     "50000000",      "02000000"});
       }},
  };
  auto driver = SspTestDriver::Register();
  ExpectRequests(*driver, cases);
  if (HasFatalFailure()) return;
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);  // the channel object only
}

// The status is kept unsigned because the table mixes SEC_E codes, which have the top bit set,
// with plain Win32 error numbers. The signed result of a call is cast before the comparison.
struct RefusedCase {
  const char* name;
  std::function<SECURITY_STATUS()> call;
  DWORD status;
};

TEST_F(MessageCallsTest, ArgumentTestsSendNothing) {
  auto driver = SspTestDriver::Register();
  MakeChannel();
  // Taken after the channel exists, so each refused call can be held to exactly this number of
  // blocks.
  const size_t blocks = host::LiveLocalBlocks();
  // These objects are static because the lambdas below have no captures and can name only objects
  // of static storage.
  static BYTE data[4];
  static SecBuffer buffer = {4, SECBUFFER_DATA, data};
  // The descriptor is valid apart from its version, 1 where SECBUFFER_VERSION is 0, so nothing
  // else in it can be the reason for the refusal.
  static SecBufferDesc version1 = {1, 1, &buffer};
  static ULONG count;
  static PSecPkgInfoW packages;
  const RefusedCase cases[] = {
      {"attribute 2",
       [] {
         BYTE any[16];
         return QueryContextAttributes(&g_context, 2, any);
       },
       SEC_E_UNSUPPORTED_FUNCTION},
      {"attribute 11",
       [] {
         BYTE any[16];
         return QueryContextAttributes(&g_context, 11, any);
       },
       SEC_E_UNSUPPORTED_FUNCTION},
      {"attribute 10, null result", [] { return QueryContextAttributes(&g_context, 10, nullptr); }, SSP_E_MALFORMED},
      {"attribute 12, null result", [] { return QueryContextAttributes(&g_context, 12, nullptr); }, SSP_E_MALFORMED},
      {"attribute 1, null result", [] { return QueryContextAttributes(&g_context, 1, nullptr); }, SSP_E_MALFORMED},
      {"attribute 9, null result", [] { return QueryContextAttributes(&g_context, 9, nullptr); }, SSP_E_MALFORMED},
      {"attribute 27, null result", [] { return QueryContextAttributes(&g_context, 27, nullptr); }, SSP_E_MALFORMED},
      {"attribute 30, null result", [] { return QueryContextAttributes(&g_context, 30, nullptr); }, SSP_E_MALFORMED},
      {"package info, null result",
       [] { return QuerySecurityPackageInfoW(const_cast<SEC_WCHAR*>(TEXT("NTLM")), nullptr); }, SSP_E_MALFORMED},
      {"package info narrow, null result", [] { return QuerySecurityPackageInfoA(const_cast<char*>("NTLM"), nullptr); },
       SSP_E_MALFORMED},
      {"enumerate, null count", [] { return EnumerateSecurityPackagesW(nullptr, &packages); }, SSP_E_MALFORMED},
      {"enumerate, null array", [] { return EnumerateSecurityPackagesW(&count, nullptr); }, SSP_E_MALFORMED},
      {"signature, version 1", [] { return MakeSignature(&g_context, 0, &version1, 0); }, ERROR_INVALID_PARAMETER},
      {"verify, version 1", [] { return VerifySignature(&g_context, &version1, 0, nullptr); }, ERROR_INVALID_PARAMETER},
      {"seal, version 1", [] { return EncryptMessage(&g_context, 0, &version1, 0); }, ERROR_INVALID_PARAMETER},
      {"unseal, version 1", [] { return DecryptMessage(&g_context, &version1, 0, nullptr); }, ERROR_INVALID_PARAMETER},
  };
  // The block count is compared after each case and not once at the end, so that a leak is
  // reported with the name of the case that caused it.
  for (const RefusedCase& c : cases) {
    EXPECT_EQ(static_cast<DWORD>(c.call()), c.status) << c.name;
    EXPECT_EQ(host::LiveLocalBlocks(), blocks) << c.name;
  }
  // Every test above comes before the request is sent, so the service must not have seen even a
  // probe.
  EXPECT_TRUE(driver->Requests().empty());
}

TEST_F(MessageCallsTest, FreeContextBufferReleasesAnyBlockAndAlwaysSays0) {
  testsupport::MisuseFailsQuietly quiet;  // a block not from the heap is refused, and still 0
  void* block = LocalAlloc(LPTR, 8);
  const size_t blocks = host::LiveLocalBlocks();
  EXPECT_EQ(FreeContextBuffer(block), 0);
  EXPECT_EQ(host::LiveLocalBlocks(), blocks - 1);
  EXPECT_EQ(FreeContextBuffer(nullptr), 0);
  int notFromTheHeap = 0;
  EXPECT_EQ(FreeContextBuffer(&notFromTheHeap), 0);
}

// ----------------------------------------------------- probe and fetch

// A service that answers the probe with the needed length and the fetch
// through `fetch`; every request is kept.
struct ProbeService {
  // Counted in the unit of the operation asked: 16-bit characters for the text attributes, bytes
  // for the session key. The same value therefore leads to a block twice as large for a text.
  DWORD needed = 0;
  DWORD probeStatus = SEC_E_BUFFER_TOO_SMALL;
  // Gets the whole request, record included, and edits it in place as the reply. The default
  // reports success without writing a result or a returned length.
  std::function<DWORD(BYTE*, DWORD)> fetch = [](BYTE*, DWORD) { return 0u; };
  std::shared_ptr<SspTestDriver> driver;

  ProbeService() {
    // The lambda keeps the address of this object and reads its fields at each request. A test can
    // therefore change needed or fetch between calls, but the object must stay where it is as long
    // as calls are made.
    driver = SspTestDriver::Register([this](BYTE* b, DWORD size) -> DWORD {
      // The result length in the record is the only thing that tells a probe from a fetch. A
      // needed size of 0 would make both look alike, so the test of that case uses its own
      // service, which counts requests.
      if (WordAt(b, 16) == 0) {  // the probe: result length 0
        // The word at 24 is the offset of the needed word, not the word itself, so the answer is
        // written through it.
        SetWordAt(b, WordAt(b, 24), needed);
        return probeStatus;
      }
      return fetch(b, size);
    });
  }
};

// A hostile or broken service: a probe that succeeds hands nothing over and
// is a malformed reply, not a success with an empty result; a failure is the
// call's status.
TEST_F(MessageCallsTest, AProbeAnsweredWithAnythingButTooSmallOrAFailureIsMalformed) {
  struct Case {
    DWORD probeStatus;
    DWORD expected;
  };
  // ERROR_IO_DEVICE and SEC_I_CONTINUE_NEEDED are both positive, yet one is passed on as a failure
  // and the other is malformed. A test of the sign alone could not separate them, which is why
  // both are listed.
  const Case cases[] = {
      {0, SSP_E_MALFORMED},
      {0x00090312u, SSP_E_MALFORMED},  // SEC_I_CONTINUE_NEEDED
      {0x80090301u, 0x80090301u},
      {ERROR_IO_DEVICE, ERROR_IO_DEVICE},
  };
  for (const Case& c : cases) {
    ProbeService service;
    service.probeStatus = c.probeStatus;
    // The pointer starts out non-null, here its own address, so finding null afterwards proves
    // that the call cleared it. The key below starts with a length of 99 for the same reason.
    SecPkgContext_NamesW names = {reinterpret_cast<SEC_WCHAR*>(&names)};
    EXPECT_EQ(static_cast<DWORD>(QueryContextAttributes(&g_context, SECPKG_ATTR_NAMES, &names)), c.expected);
    EXPECT_EQ(names.sUserName, nullptr);
    EXPECT_EQ(static_cast<DWORD>(QueryContextAttributes(&g_context, SECPKG_ATTR_CLIENT_SPECIFIED_TARGET, &names)),
              c.expected);
    SecPkgContext_SessionKey key = {99, reinterpret_cast<unsigned char*>(&key)};
    EXPECT_EQ(static_cast<DWORD>(QueryContextAttributes(&g_context, SECPKG_ATTR_SESSION_KEY, &key)), c.expected);
    EXPECT_EQ(key.SessionKeyLength, 0u);
    EXPECT_EQ(key.SessionKey, nullptr);
    EXPECT_EQ(service.driver->Requests().size(), 3u);  // probes only
    EXPECT_EQ(host::LiveLocalBlocks(), 1u);
    // The next round registers a new service. Without this, the calls would keep using the channel
    // that was opened to the one of this round.
    ForgetServiceChannel();
  }
}

// The service's needed size is capped before anything is allocated or sent.
TEST_F(MessageCallsTest, ANeededSizeAboveTheBoundIsNeitherAllocatedNorFetched) {
  ProbeService service;
  // Returns a length of 1 whatever the block size, so the accepted call below has a valid key
  // length although the block behind it holds 65536 bytes.
  service.fetch = [](BYTE* b, DWORD) {
    SetWordAt(b, WordAt(b, 20), 1);
    return 0u;
  };
  SecPkgContext_SessionKey key = {};
  service.needed = MAX_PROBED_RESULT_BYTES;  // the bound itself is fetched
  ASSERT_EQ(QueryContextAttributes(&g_context, SECPKG_ATTR_SESSION_KEY, &key), 0);
  EXPECT_EQ(key.SessionKeyLength, 1u);
  FreeContextBuffer(key.SessionKey);
  EXPECT_EQ(service.driver->Requests().size(), 2u);
  // Read after the accepted fetch, so that the difference at the end covers the three refused
  // calls alone.
  const uint64_t before = host::LocalAllocCount();
  service.needed = MAX_PROBED_RESULT_BYTES + 1;
  EXPECT_EQ(static_cast<DWORD>(QueryContextAttributes(&g_context, SECPKG_ATTR_SESSION_KEY, &key)),
            SEC_E_INSUFFICIENT_MEMORY);
  SecPkgContext_NamesW names = {};
  // The bound applies to bytes, not to the number the service names: 0x8000 + 1 = 32769 characters
  // need 65538 bytes, which is over 65536. Taken as bytes, 32769 would have passed.
  service.needed = MAX_PROBED_RESULT_BYTES / 2 + 1;  // characters: twice as many bytes
  EXPECT_EQ(static_cast<DWORD>(QueryContextAttributes(&g_context, SECPKG_ATTR_NAMES, &names)),
            SEC_E_INSUFFICIENT_MEMORY);
  service.needed = 0x7FFFFFFFu;
  EXPECT_EQ(static_cast<DWORD>(QueryContextAttributes(&g_context, SECPKG_ATTR_SESSION_KEY, &key)),
            SEC_E_INSUFFICIENT_MEMORY);
  // The accepted call sent two requests, a probe and a fetch, and each of the three refused calls
  // sent its probe: 2 + 3 = 5.
  EXPECT_EQ(service.driver->Requests().size(), 5u);  // three probes, no fetch
  EXPECT_EQ(host::LocalAllocCount() - before, 6u);   // each probe's writer and buffer, nothing more
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);
}

// The needed length counts the terminator and is in characters, so 5 gives 5 * 2 = 10 bytes. The
// service then uses only 4 of the 5 characters, which is allowed as long as the text ends inside
// the block.
TEST_F(MessageCallsTest, ANeededLengthOf5CharactersFetchesIntoAZeroFilledBlockOf10Bytes) {
  ProbeService service;
  service.needed = 5;
  std::string fetched;
  service.fetch = [&](BYTE* b, DWORD size) {
    // The request has to be copied first, because the lines below write the reply into the same
    // buffer and would change the bytes being checked.
    fetched = std::string(reinterpret_cast<char*>(b), size);
    // Three characters and the terminator, at 2 bytes each, make 8 bytes.
    memcpy(b + WordAt(b, 12), u"ann", 8);
    SetWordAt(b, WordAt(b, 20), 4);
    return 0u;
  };
  SecPkgContext_NamesW names = {};
  ASSERT_EQ(QueryContextAttributes(&g_context, SECPKG_ATTR_NAMES, &names), 0);
  ASSERT_NE(names.sUserName, nullptr);
  EXPECT_EQ(testsupport::AsU16(names.sUserName), u"ann");
  // The fetch: the block of 5 characters sent zero-filled, the probe's words again.
  EXPECT_EQ(Hex(fetched), Join({"1d000000", "00000000", "1c000000", "24000000", "05000000", "30000000", "34000000",
                                kContext, Zeros(10), "0000", "00000000", "05000000"}));
  EXPECT_EQ(FreeContextBuffer(names.sUserName), 0);
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);
}

// Needed size and returned length may differ. The service asks for 16 bytes and returns 12, so the
// caller must be told 12. The 4 bytes behind the key stay readable and zero, since the block keeps
// its full 16 bytes.
TEST_F(MessageCallsTest, TheSessionKeyLengthIsTheReturnedOneNotTheNeededSize) {
  ProbeService service;
  service.needed = 16;
  service.fetch = [](BYTE* b, DWORD) {
    memcpy(b + WordAt(b, 12), "0123456789ab", 12);
    SetWordAt(b, WordAt(b, 20), 12);
    return 0u;
  };
  SecPkgContext_SessionKey key = {};
  ASSERT_EQ(QueryContextAttributes(&g_context, SECPKG_ATTR_SESSION_KEY, &key), 0);
  EXPECT_EQ(key.SessionKeyLength, 12u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key.SessionKey), 16), std::string("0123456789ab\0\0\0\0", 16));
  FreeContextBuffer(key.SessionKey);
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);
}

// Replies the caller could be led past its block by are refused, and the
// block is released.
TEST_F(MessageCallsTest, FetchedResultsThatWouldLeadTheCallerOutsideTheBlockAreRefused) {
  ProbeService service;
  service.needed = 4;
  // One reply serves both calls. For the text the block is 8 bytes, filled to the end. For the key
  // it is 4 bytes at 36, so the copy also runs over the returned word at 40. The returned length
  // must therefore be set after the copy.
  service.fetch = [](BYTE* b, DWORD) {
    memcpy(b + WordAt(b, 12), "abcdefgh", 8);  // 4 characters, no terminator
    SetWordAt(b, WordAt(b, 20), 5);            // one key byte more than the block
    return 0u;
  };
  SecPkgContext_NamesW names = {};
  EXPECT_EQ(static_cast<DWORD>(QueryContextAttributes(&g_context, SECPKG_ATTR_LAST_CLIENT_TOKEN_STATUS, &names)),
            SSP_E_MALFORMED);
  EXPECT_EQ(names.sUserName, nullptr);
  SecPkgContext_SessionKey key = {};
  EXPECT_EQ(static_cast<DWORD>(QueryContextAttributes(&g_context, SECPKG_ATTR_SESSION_KEY, &key)), SSP_E_MALFORMED);
  EXPECT_EQ(key.SessionKey, nullptr);
  EXPECT_EQ(key.SessionKeyLength, 0u);
  // A probe whose doubled size passes 32 bits is not fetched.
  service.needed = 0x80000000u;
  // Doubling 0x80000000 in 32 bits gives 0, which would look like an acceptable size. The bound
  // has to catch the value before or without that wrap, and only the probe may be sent.
  EXPECT_EQ(static_cast<DWORD>(QueryContextAttributes(&g_context, SECPKG_ATTR_NAMES, &names)),
            SEC_E_INSUFFICIENT_MEMORY);
  EXPECT_EQ(service.driver->Requests().size(), 5u);  // two probes with fetches, one probe alone
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);
}

// A probe that asks for nothing is still fetched, into an empty block: an
// empty key is a result, an empty text (no terminator) is refused.
TEST_F(MessageCallsTest, ANeededSizeOf0IsFetchedIntoAnEmptyBlock) {
  // Probe and fetch both carry a result length of 0: they alternate.
  DWORD requests = 0;
  auto driver = SspTestDriver::Register([&](BYTE* b, DWORD) -> DWORD {
    // Odd requests are probes and even ones fetches. This holds only while each call sends exactly
    // two requests, which the final count of 4 confirms for the two calls.
    if (++requests % 2 == 1) {
      SetWordAt(b, WordAt(b, 24), 0);
      return SEC_E_BUFFER_TOO_SMALL;
    }
    SetWordAt(b, WordAt(b, 20), 0);
    return 0u;
  });
  SecPkgContext_SessionKey key = {99, nullptr};
  // The key comes back as a non-null pointer with length 0, so a caller must go by the length and
  // still has to free the block. The 99 set before shows that the length was written.
  ASSERT_EQ(QueryContextAttributes(&g_context, SECPKG_ATTR_SESSION_KEY, &key), 0);
  EXPECT_NE(key.SessionKey, nullptr);
  EXPECT_EQ(key.SessionKeyLength, 0u);
  EXPECT_EQ(FreeContextBuffer(key.SessionKey), 0);
  SecPkgContext_NamesW names = {};
  EXPECT_EQ(static_cast<DWORD>(QueryContextAttributes(&g_context, SECPKG_ATTR_NAMES, &names)), SSP_E_MALFORMED);
  EXPECT_EQ(names.sUserName, nullptr);
  EXPECT_EQ(requests, 4u);
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);
}

TEST_F(MessageCallsTest, AFailedFetchOrAllocationLeavesNothingAllocated) {
  ProbeService service;
  service.needed = 8;
  // This is the value of SEC_E_BUFFER_TOO_SMALL, the status that a probe hopes for. At the fetch
  // it ends the call: there is no second round with a larger block.
  service.fetch = [](BYTE*, DWORD) { return 0x80090321u; };  // too small again: passed on as is
  SecPkgContext_NamesW names = {};
  EXPECT_EQ(static_cast<DWORD>(QueryContextAttributes(&g_context, SECPKG_ATTR_NAMES, &names)), 0x80090321u);
  EXPECT_EQ(names.sUserName, nullptr);
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);
  // The probe's writer and buffer, then the result block.
  host::FailAllocation(3);
  // Allocation 3 is the first one made by the library for the caller's result, and its failure is
  // reported with a SEC_E status. The failures inside the request machinery, as in the next case,
  // give ERROR_OUTOFMEMORY instead.
  EXPECT_EQ(static_cast<DWORD>(QueryContextAttributes(&g_context, SECPKG_ATTR_NAMES, &names)),
            SEC_E_INSUFFICIENT_MEMORY);
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);
  host::FailAllocation(4);  // the fetch's writer
  SecPkgContext_SessionKey key = {};
  // The result block already exists when the fetch's writer fails, so the call has to release it.
  // Only the channel object may remain, and the caller's pointer stays null.
  EXPECT_EQ(QueryContextAttributes(&g_context, SECPKG_ATTR_SESSION_KEY, &key), ERROR_OUTOFMEMORY);
  EXPECT_EQ(key.SessionKey, nullptr);
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);
}

// ------------------------------------------------------- attributes

TEST_F(MessageCallsTest, AttributesTenAndTwelveDescribeThePackageWhateverTheHandle) {
  std::vector<std::string> names;
  DWORD status = 0;
  // The status is captured by reference, so the assignment further down turns the same service
  // into one that refuses.
  auto driver = SspTestDriver::Register([&](BYTE* b, DWORD) {
    // The record gives the name's offset at 8 and its length in characters at 12, hence the factor
    // 2 for the bytes. The name is copied out, since the request buffer does not outlast the call.
    names.emplace_back(reinterpret_cast<char*>(b + WordAt(b, 8)), 2 * WordAt(b, 12));
    return status;
  });
  SecPkgContext_PackageInfoW package = {};
  ASSERT_EQ(QueryContextAttributes(nullptr, SECPKG_ATTR_PACKAGE_INFO, &package), 0);
  ASSERT_NE(package.PackageInfo, nullptr);
  FreeContextBuffer(package.PackageInfo);

  // The 77 is there to be overwritten: the state word must be 0 after the call, on success as well
  // as on failure.
  SecPkgContext_NegotiationInfoW negotiation = {nullptr, 77};
  ASSERT_EQ(QueryContextAttributes(&g_context, SECPKG_ATTR_NEGOTIATION_INFO, &negotiation), 0);
  ASSERT_NE(negotiation.PackageInfo, nullptr);
  EXPECT_EQ(negotiation.NegotiationState, 0u);
  FreeContextBuffer(negotiation.PackageInfo);
  // A failed package request still sets the state word.
  status = 0x80090305u;
  negotiation = {nullptr, 77};
  EXPECT_EQ(static_cast<DWORD>(QueryContextAttributes(&g_context, SECPKG_ATTR_NEGOTIATION_INFO, &negotiation)),
            0x80090305u);
  EXPECT_EQ(negotiation.PackageInfo, nullptr);
  EXPECT_EQ(negotiation.NegotiationState, 0u);
  ASSERT_EQ(names.size(), 3u);
  // Ten bytes are the four characters and the terminator. Comparing raw bytes shows that the
  // terminator was counted in the length and sent.
  for (const auto& name : names) EXPECT_EQ(name, std::string(reinterpret_cast<const char*>(u"NTLM"), 10));
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);
}

TEST_F(MessageCallsTest, SizesComeBackWhole) {
  auto driver = SspTestDriver::Register([](BYTE* b, DWORD) {
    // The word at 12 is the offset of the structure, whose four words lie 4 bytes apart. The
    // values 100 to 103 tie each word to its member.
    for (DWORD i = 0; i < 4; ++i) SetWordAt(b, WordAt(b, 12) + 4 * i, 100 + i);
    return 0u;
  });
  SecPkgContext_Sizes sizes = {};
  ASSERT_EQ(QueryContextAttributes(&g_context, SECPKG_ATTR_SIZES, &sizes), 0);
  EXPECT_EQ(sizes.cbMaxToken, 100u);
  EXPECT_EQ(sizes.cbMaxSignature, 101u);
  EXPECT_EQ(sizes.cbBlockSize, 102u);
  EXPECT_EQ(sizes.cbSecurityTrailer, 103u);
}

// ------------------------------------------------- package information

// The service's package record: version, name and comment written into the
// areas that the request carries.
DWORD AnswerPackage(BYTE* b, WORD version, const std::string& name, const std::string& comment) {
  const DWORD record = WordAt(b, 16);
  SetWordAt(b, record, 0x13);  // capabilities
  // Version and RPC identifier are 16-bit values stored low byte first. The high byte of the
  // version is set to 0, so only versions up to 255 can be given.
  b[record + 4] = static_cast<BYTE>(version), b[record + 5] = 0;
  b[record + 6] = 10, b[record + 7] = 0;  // RPC identifier
  SetWordAt(b, record + 8, 1024);         // maximum token
  // The strings are copied at their full length without a check against the area sizes in the
  // record. A caller must keep them within 12 and 46 bytes for the wide call, or 11 and 45 for the
  // narrow one, or they run into what follows.
  memcpy(b + WordAt(b, 20), name.data(), name.size());
  memcpy(b + WordAt(b, 28), comment.data(), comment.size());
  return 0;
}

// Gives the bytes of the text in memory order, with the terminator: u"NTLM" becomes (4 + 1) * 2 =
// 10 bytes. The length is passed explicitly because the bytes contain zeros.
std::string Wide(const char16_t* text) {
  return std::string(reinterpret_cast<const char*>(text), 2 * (std::char_traits<char16_t>::length(text) + 1));
}

TEST_F(MessageCallsTest, PackageInformationComesBackIntoTheBlockItsPointersStayInside) {
  auto driver =
      SspTestDriver::Register([](BYTE* b, DWORD) { return AnswerPackage(b, 1, Wide(u"NTLM"), Wide(u"stand-in")); });
  PSecPkgInfoW wide = nullptr;
  ASSERT_EQ(QuerySecurityPackageInfoW(const_cast<SEC_WCHAR*>(TEXT("NTLM")), &wide), 0);
  BYTE* block = reinterpret_cast<BYTE*>(wide);
  // The pointers must lead into the returned block, so that one FreeContextBuffer releases
  // structure and strings together. The comment starts 12 bytes after the name because that is the
  // size of the name area. The name itself needs only 10.
  EXPECT_EQ(reinterpret_cast<BYTE*>(wide->Name), block + sizeof(SecPkgInfoW));
  EXPECT_EQ(reinterpret_cast<BYTE*>(wide->Comment), block + sizeof(SecPkgInfoW) + 12);
  EXPECT_EQ(testsupport::AsU16(wide->Name), u"NTLM");
  EXPECT_EQ(testsupport::AsU16(wide->Comment), u"stand-in");
  EXPECT_EQ(wide->fCapabilities, 0x13u);
  EXPECT_EQ(wide->wVersion, 1);
  EXPECT_EQ(wide->wRPCID, 10);
  EXPECT_EQ(wide->cbMaxToken, 1024u);
  FreeContextBuffer(wide);

  // The narrow name is sent back without a terminator, since its area arrives filled with zeros
  // and the byte after it already ends the string. The comment brings its own, as 44 characters
  // and a terminator take up the whole area.
  driver->SetAnswer([](BYTE* b, DWORD) { return AnswerPackage(b, 1, "NTLM", std::string(44, 'c') + '\0'); });
  PSecPkgInfoA narrow = nullptr;
  ASSERT_EQ(QuerySecurityPackageInfoA(const_cast<char*>("NTLM"), &narrow), 0);
  block = reinterpret_cast<BYTE*>(narrow);
  EXPECT_EQ(reinterpret_cast<BYTE*>(narrow->Name), block + sizeof(SecPkgInfoA));
  EXPECT_EQ(reinterpret_cast<BYTE*>(narrow->Comment), block + sizeof(SecPkgInfoA) + 11);
  EXPECT_EQ(std::string(narrow->Name), "NTLM");
  EXPECT_EQ(std::string(narrow->Comment), std::string(44, 'c'));  // 44 characters and the terminator fill 45
  FreeContextBuffer(narrow);
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);
}

// A record the library cannot vouch for leaves the block as allocated: zeros
// and its own two string pointers, while the call reports the request's status.
TEST_F(MessageCallsTest, ARecordOfVersion2OrWithAnUnterminatedStringLeavesTheBlockAsAllocated) {
  struct Case {
    const char* name;
    WORD version;
    std::string packageName;
    std::string comment;
  };
  const Case cases[] = {
      {"version 2", 2, Wide(u"NTLM"), Wide(u"c")},
      {"version 0", 0, Wide(u"NTLM"), Wide(u"c")},
      {"name fills its area without a terminator", 1, std::string(12, 'n'), Wide(u"c")},
      {"comment fills its area without a terminator", 1, Wide(u"NTLM"), std::string(46, 'c')},
  };
  // The service is registered once for all cases and reads this pointer at each request, so it
  // must be set before each call.
  const Case* current = nullptr;
  auto driver = SspTestDriver::Register(
      [&](BYTE* b, DWORD) { return AnswerPackage(b, current->version, current->packageName, current->comment); });
  for (const Case& c : cases) {
    current = &c;
    PSecPkgInfoW info = nullptr;
    // The status is still 0 and a block is still returned, which the caller has to free. Only the
    // zero fields show that no package data was taken over.
    ASSERT_EQ(QuerySecurityPackageInfoW(const_cast<SEC_WCHAR*>(TEXT("NTLM")), &info), 0) << c.name;
    BYTE* block = reinterpret_cast<BYTE*>(info);
    EXPECT_EQ(info->fCapabilities, 0u) << c.name;
    EXPECT_EQ(info->wVersion, 0) << c.name;
    EXPECT_EQ(info->cbMaxToken, 0u) << c.name;
    EXPECT_EQ(reinterpret_cast<BYTE*>(info->Name), block + sizeof(SecPkgInfoW)) << c.name;
    EXPECT_EQ(info->Name[0], 0) << c.name;
    EXPECT_EQ(info->Comment[0], 0) << c.name;
    FreeContextBuffer(info);
  }
}

TEST_F(MessageCallsTest, AFailedPackageRequestReleasesTheBlock) {
  auto driver = SspTestDriver::Register([](BYTE*, DWORD) { return 0x80090305u; });
  // Begins as a non-null value, so the null below shows that the call cleared it on failure.
  PSecPkgInfoW info = reinterpret_cast<PSecPkgInfoW>(&info);
  EXPECT_EQ(static_cast<DWORD>(QuerySecurityPackageInfoW(const_cast<SEC_WCHAR*>(TEXT("Kerberos")), &info)),
            0x80090305u);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);
  // The block for the caller is allocated before the request is built. This makes it allocation 1
  // and the writer allocation 2, and a failing writer has to release a block that already exists.
  host::FailAllocation(1);  // the package information block
  EXPECT_EQ(static_cast<DWORD>(QuerySecurityPackageInfoW(const_cast<SEC_WCHAR*>(TEXT("NTLM")), &info)),
            SEC_E_INSUFFICIENT_MEMORY);
  host::FailAllocation(2);  // the writer
  EXPECT_EQ(QuerySecurityPackageInfoA(const_cast<char*>("NTLM"), reinterpret_cast<PSecPkgInfoA*>(&info)),
            ERROR_OUTOFMEMORY);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);
  // Only the first call reached the service. The two failed allocations ended their calls before
  // anything was sent.
  EXPECT_EQ(driver->Requests().size(), 1u);
}

// --------------------------------------------------------- enumeration

// A package array as a service lays it out: 20-byte records, then tagged strings.
std::string PackageArray(std::initializer_list<std::pair<const char16_t*, const char16_t*>> packages) {
  std::string records, strings;
  for (const auto& [name, comment] : packages) {
    // The two pointer words at 12 and 16 stay zero: whether a string is present is told by its
    // tag, not by the record.
    std::string record(20, '\0');
    record[0] = 0x13;
    record[4] = 1;
    record[6] = 10;
    // Byte 9 is the second byte of the token size at 8, so a 4 there means 4 * 256.
    record[9] = 4;  // 1024
    records += record;
    for (const char16_t* text : {name, comment}) {
      // A string is a 2-byte tag, 1 followed by the text or 0 alone for an absent one. The
      // explicit length of 2 is needed because the tags contain zero bytes. For NTLM without a
      // comment the array is 20 + (2 + 10) + 2 = 34 bytes.
      strings += text ? std::string("\1\0", 2) + Wide(text) : std::string("\0\0", 2);
    }
  }
  return records + strings;
}

struct EnumerationService {
  // Sent in the answer to the probe as well as to the fetch. It does not follow from the array, so
  // a test with another number of packages has to set both.
  ULONG count = 1;
  std::string array;      // what the fetch writes into the block
  DWORD needed = 0;       // the probe's answer (default: the array's size)
  DWORD written = 0;      // the fetch's bytes written (default: the array's size)
  DWORD fetchNeeded = 0;  // the fetch's bytes needed (default: the array's size)
  std::shared_ptr<SspTestDriver> driver;

  EnumerationService() {
    driver = SspTestDriver::Register([this](BYTE* b, DWORD) -> DWORD {
      SetWordAt(b, WordAt(b, 8), count);
      const DWORD size = static_cast<DWORD>(array.size());
      if (WordAt(b, 16) == 0) {
        // In this field and the two like it, 0 means the size of the array, so a consistent answer
        // needs no settings and a test sets just the word it wants to be wrong. A real 0 cannot be
        // sent this way.
        SetWordAt(b, WordAt(b, 24), needed ? needed : size);
        return SEC_E_BUFFER_TOO_SMALL;
      }
      // Limited to the block the caller offered, so a test may announce less than the array holds
      // without writing past the result.
      memcpy(b + WordAt(b, 12), array.data(), std::min<size_t>(array.size(), WordAt(b, 16)));
      SetWordAt(b, WordAt(b, 20), written ? written : size);
      SetWordAt(b, WordAt(b, 24), fetchNeeded ? fetchNeeded : size);
      return 0;
    });
  }
};

TEST_F(MessageCallsTest, AnEnumerationOf34BytesGivesOnePackageInOneBlock) {
  EnumerationService service;
  service.array = PackageArray({{u"NTLM", nullptr}});
  ASSERT_EQ(service.array.size(), 34u);
  ULONG count = 0;
  PSecPkgInfoW packages = nullptr;
  ASSERT_EQ(EnumerateSecurityPackagesW(&count, &packages), 0);
  ASSERT_EQ(count, 1u);
  ASSERT_NE(packages, nullptr);
  EXPECT_EQ(testsupport::AsU16(packages[0].Name), u"NTLM");
  EXPECT_EQ(packages[0].Comment, nullptr);
  EXPECT_EQ(packages[0].fCapabilities, 0x13u);
  EXPECT_EQ(packages[0].wVersion, 1);
  EXPECT_EQ(packages[0].wRPCID, 10);
  EXPECT_EQ(packages[0].cbMaxToken, 1024u);
  // The strings lie inside the block, right after the native records.
  BYTE* block = reinterpret_cast<BYTE*>(packages);
  // The added 2 bytes are the string's tag, which stays in the block in front of the text. The
  // native record size is used because a 64-bit record is larger than the 20 bytes on the wire and
  // the strings have to move behind it.
  EXPECT_EQ(reinterpret_cast<BYTE*>(packages[0].Name), block + sizeof(SecPkgInfoW) + 2);
  EXPECT_EQ(FreeContextBuffer(packages), 0);
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);

  // The narrow table's enumeration: the same layout, UTF-16 strings too.
  service.count = 2;
  // The second package lacks a name but has a comment, so the strings must be read in order and
  // the absent one must use up its tag alone. The array has 40 bytes of records and 12 + 20 + 2 +
  // 6 bytes of strings.
  service.array = PackageArray({{u"NTLM", u"stand-in"}, {nullptr, u"x"}});
  PSecPkgInfoA narrow = nullptr;
  ASSERT_EQ(EnumerateSecurityPackagesA(&count, &narrow), 0);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(narrow[0].Name)), u"NTLM");
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(narrow[0].Comment)), u"stand-in");
  EXPECT_EQ(narrow[1].Name, nullptr);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(narrow[1].Comment)), u"x");
  FreeContextBuffer(narrow);
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);
  EXPECT_EQ(static_cast<BYTE>(service.driver->Requests().back().bytes[0]), OP_ENUMERATE_PACKAGES_A);
}

TEST_F(MessageCallsTest, PackageArraysThatDoNotValidateAreRefusedAndReleased) {
  struct Case {
    const char* name;
    std::function<void(EnumerationService&)> set;
  };
  const Case cases[] = {
      {"35 bytes: one left over",
       [](EnumerationService& s) {
         s.array = PackageArray({{u"NTLM", nullptr}}) + '\0';
       }},
      {"a tag of 2",
       [](EnumerationService& s) {
         s.array = PackageArray({{u"NTLM", nullptr}});
         // Byte 32 is the comment's tag: 20 bytes of record and 12 for the tagged name come before
         // it. Only 0 and 1 are accepted as tags.
         s.array[32] = 2;
       }},
      {"3 packages in 50 bytes",
       [](EnumerationService& s) {
         // Three records alone take 60 bytes, more than the 50 delivered, so the count must be
         // checked against the size before any record or string is read.
         s.count = 3;
         s.array = std::string(50, '\0');
       }},
      {"the last comment ends one byte before the size",
       [](EnumerationService& s) {
         s.array = PackageArray({{u"NTLM", u"c"}}) + std::string(1, '\0');
       }},
      {"the last comment has no terminator",
       [](EnumerationService& s) {
         s.array = PackageArray({{u"NTLM", u"c"}});
         // Removes the 2-byte terminator of the last text, leaving 36 bytes. A search for the end
         // of the string must stop at the size of the array and refuse it.
         s.array.resize(s.array.size() - 2);
       }},
      {"fewer bytes written than needed",
       [](EnumerationService& s) {
         s.array = PackageArray({{u"NTLM", nullptr}});
         // One byte short of the 34 needed, although the array itself is complete. The two words
         // have to agree.
         s.written = 33;
       }},
      {"more needed at the fetch than probed",
       [](EnumerationService& s) {
         s.array = PackageArray({{u"NTLM", nullptr}});
         // Written and needed agree with each other here, but both exceed the 34 bytes that were
         // probed and allocated. Comparing the two words alone would let this pass.
         s.written = s.fetchNeeded = 36;
       }},
  };
  for (const Case& c : cases) {
    EnumerationService service;
    c.set(service);
    ULONG count = 0;
    PSecPkgInfoW packages = nullptr;
    EXPECT_EQ(static_cast<DWORD>(EnumerateSecurityPackagesW(&count, &packages)), SSP_E_MALFORMED) << c.name;
    EXPECT_EQ(packages, nullptr) << c.name;
    EXPECT_EQ(host::LiveLocalBlocks(), 1u) << c.name;  // the channel object
    // Two requests show that the probe was accepted and that the refusal came from the check of
    // the fetched array.
    EXPECT_EQ(service.driver->Requests().size(), 2u) << c.name;
    ForgetServiceChannel();  // the next service is a new device
  }
}

// A count goes to the caller only with its array: a probe answered 0 with a
// count of 4608, a failed probe or fetch, or a size above the bound leave 0.
TEST_F(MessageCallsTest, AnEnumerationWithoutAnArrayLeavesACountOf0) {
  struct Case {
    const char* name;
    DWORD probeStatus;
    DWORD needed;
    DWORD fetchStatus;
    DWORD expected;
    size_t requests;
  };
  // The last column tells where the call stopped: 1 means that no fetch followed the probe, 2 that
  // the fetch was sent and failed.
  const Case cases[] = {
      {"probe answered 0", 0, 34, 0, SSP_E_MALFORMED, 1},
      {"probe failed", 0x80090304u, 34, 0, 0x80090304u, 1},
      {"fetch failed", SEC_E_BUFFER_TOO_SMALL, 34, 0x80090304u, 0x80090304u, 2},
      {"size above the bound", SEC_E_BUFFER_TOO_SMALL, MAX_PROBED_RESULT_BYTES + 1, 0, SEC_E_INSUFFICIENT_MEMORY, 1},
      {"size of 2 GiB", SEC_E_BUFFER_TOO_SMALL, 0x80000000u, 0, SEC_E_INSUFFICIENT_MEMORY, 1},
  };
  for (const Case& c : cases) {
    auto driver = SspTestDriver::Register([&](BYTE* b, DWORD) {
      // The count is answered in every case, the failing ones included, so the caller's 0 cannot
      // come from a service that stayed silent.
      SetWordAt(b, WordAt(b, 8), 4608);
      if (WordAt(b, 16) == 0) {
        SetWordAt(b, WordAt(b, 24), c.needed);
        return c.probeStatus;
      }
      return c.fetchStatus;
    });
    // Both outputs begin with values that are neither 0 nor null, so the checks below prove that
    // the call reset them.
    ULONG count = 7;
    PSecPkgInfoW packages = reinterpret_cast<PSecPkgInfoW>(&count);
    EXPECT_EQ(static_cast<DWORD>(EnumerateSecurityPackagesW(&count, &packages)), c.expected) << c.name;
    EXPECT_EQ(count, 0u) << c.name;
    EXPECT_EQ(packages, nullptr) << c.name;
    EXPECT_EQ(driver->Requests().size(), c.requests) << c.name;
    EXPECT_EQ(host::LiveLocalBlocks(), 1u) << c.name;
    ForgetServiceChannel();
  }
}

// Every allocation of an enumeration made to fail in turn: the call fails
// with its status and nothing stays allocated; once none fails, the array
// comes back and is the only block.
TEST_F(MessageCallsTest, EveryAllocationOfAnEnumerationCanFailWithoutALeak) {
  EnumerationService service;
  service.array = PackageArray({{u"NTLM", u"stand-in"}});
  // The channel has to exist before allocations are counted, or its own would be number 1 and the
  // table of statuses would be off.
  MakeChannel();
  // probe writer, probe buffer, result block, fetch writer, fetch buffer, native block (64-bit only)
  const DWORD expected[] = {ERROR_OUTOFMEMORY, ERROR_OUTOFMEMORY, SEC_E_INSUFFICIENT_MEMORY,
                            ERROR_OUTOFMEMORY, ERROR_OUTOFMEMORY, SEC_E_INSUFFICIENT_MEMORY};
  // With 4-byte pointers the native record has the 20-byte layout of the wire and the fetched
  // block can be handed over as it is. With 8-byte pointers the records grow, so a sixth
  // allocation is needed for the converted array.
  const unsigned allocations = sizeof(void*) == 4 ? 5 : 6;
  for (unsigned nth = 1; nth <= allocations; ++nth) {
    host::FailAllocation(nth);
    ULONG count = 0;
    PSecPkgInfoW packages = nullptr;
    EXPECT_EQ(static_cast<DWORD>(EnumerateSecurityPackagesW(&count, &packages)), expected[nth - 1]) << nth;
    EXPECT_EQ(packages, nullptr) << nth;
    EXPECT_EQ(host::LiveLocalBlocks(), 1u) << nth;
  }
  // Switches the planned failure off for the run that must succeed.
  host::FailAllocation(0);
  const uint64_t before = host::LocalAllocCount();
  ULONG count = 0;
  PSecPkgInfoW packages = nullptr;
  ASSERT_EQ(EnumerateSecurityPackagesW(&count, &packages), 0);
  // Ties the table to the code: if the call ever makes one allocation more or fewer, the loop
  // above no longer covers all of them and this line fails.
  EXPECT_EQ(host::LocalAllocCount() - before, allocations);
  EXPECT_EQ(host::LiveLocalBlocks(), 2u);
  FreeContextBuffer(packages);
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);
}

// ----------------------------------------------------------- messages

TEST_F(MessageCallsTest, SealingAndSigningCopyTheBuffersBackVerifyingDoesNot) {
  auto driver = SspTestDriver::Register([](BYTE* b, DWORD) {
    const WORD operation = LoadLe16(b);
    const DWORD slot = operation == OP_MAKE_SIGNATURE || operation == OP_ENCRYPT_MESSAGE ? 16 : 12;
    const DWORD pairs = WordAt(b, slot + 16);
    memset(b + WordAt(b, pairs), '*', WordAt(b, pairs + 4));  // every byte of the first buffer
    if (operation == OP_VERIFY_SIGNATURE || operation == OP_DECRYPT_MESSAGE) SetWordAt(b, WordAt(b, 44), 0x99);
    return 0u;
  });
  for (WORD operation : {OP_MAKE_SIGNATURE, OP_ENCRYPT_MESSAGE, OP_VERIFY_SIGNATURE, OP_DECRYPT_MESSAGE}) {
    char data[] = "plain";
    SecBuffer buffer = {5, SECBUFFER_DATA, data};
    SecBufferDesc message = {SECBUFFER_VERSION, 1, &buffer};
    ULONG qop = 0;
    SECURITY_STATUS status = operation == OP_MAKE_SIGNATURE     ? MakeSignature(&g_context, 0, &message, 1)
                             : operation == OP_ENCRYPT_MESSAGE  ? EncryptMessage(&g_context, 0, &message, 1)
                             : operation == OP_VERIFY_SIGNATURE ? VerifySignature(&g_context, &message, 1, &qop)
                                                                : DecryptMessage(&g_context, &message, 1, &qop);
    ASSERT_EQ(status, 0) << operation;
    const bool copiedBack = operation != OP_VERIFY_SIGNATURE;
    EXPECT_EQ(std::string(data), copiedBack ? "*****" : "plain") << operation;
    EXPECT_EQ(qop, operation == OP_VERIFY_SIGNATURE || operation == OP_DECRYPT_MESSAGE ? 0x99u : 0u) << operation;
  }
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);
}

// The allocations of a two-buffer signature in turn: the three shadow arrays
// (the descriptor then travels without contents), the sizing pass's pair
// list (87), the writer and the buffer (14), the writing pass's pair list (8).
TEST_F(MessageCallsTest, EachAllocationOfASignatureFailsWithItsOwnStatus) {
  auto driver = SspTestDriver::Register();
  MakeChannel();
  // The position in the list is the number of the failing allocation. The first three give 0
  // because the call goes on without the shadow arrays and the request is still sent. From the
  // fourth on, the call ends with an error.
  const DWORD expected[] = {
      0, 0, 0, ERROR_INVALID_PARAMETER, ERROR_OUTOFMEMORY, ERROR_OUTOFMEMORY, ERROR_NOT_ENOUGH_MEMORY};
  for (unsigned nth = 1; nth <= 7; ++nth) {
    BYTE data[3] = {1, 2, 3}, token[16] = {};
    SecBuffer buffers[2] = {{3, SECBUFFER_DATA, data}, {16, SECBUFFER_TOKEN, token}};
    SecBufferDesc message = {SECBUFFER_VERSION, 2, buffers};
    host::FailAllocation(nth);
    // Taken anew in each round, since the first three rounds do send a request and the total
    // grows.
    const size_t sent = driver->Requests().size();
    EXPECT_EQ(static_cast<DWORD>(MakeSignature(&g_context, 0, &message, 0)), expected[nth - 1]) << nth;
    EXPECT_EQ(driver->Requests().size(), sent + (expected[nth - 1] == 0 ? 1 : 0)) << nth;
    EXPECT_EQ(host::LiveLocalBlocks(), 1u) << nth;
    if (expected[nth - 1] == 0) {
      // Without its arrays the shadow has count 0: the descriptor and its
      // buffer array travel, no contents and an empty pair list.
      const std::string request = driver->LastRequest();
      // The shadow starts at 16 in this record, so the caller's buffer count is at 24 and the
      // shadow's own count at 28. The first still says 2 while the second has dropped to 0.
      const BYTE* b = reinterpret_cast<const BYTE*>(request.data());
      EXPECT_EQ(WordAt(b, 24), 2u) << nth;    // cBuffers
      EXPECT_EQ(WordAt(b, 28), 0u) << nth;    // count
      EXPECT_EQ(request.size(), 92u) << nth;  // record 48, handle 8, descriptor 12, array 24
    }
  }
}

}  // namespace
