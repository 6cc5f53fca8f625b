// The two function tables slot by slot, the exports that hand them out, and
// the native layouts of the structures callers exchange with the library,
// held to the published ones for the pointer width of the build.
#include <cstring>

#include "authgate.h"
#include "composite_args.h"
#include "host/authgate_fixture.h"
#include "ssp_status.h"

using namespace authgate_test;

namespace {

// The inherited set-up leaves g_channel null and resets the platform before each test. The block
// count and the forced allocation failure below depend on that, since a channel left over from an
// earlier test would satisfy EnsureChannel.
class FunctionTablesTest : public AuthgateTest {};

// A table as applications read it: slot k is the k-th pointer-sized word.
const void* Slot(const void* table, size_t k) {
  const void* value;
  // Copying the bytes reads a function pointer as a plain word without dereferencing the table
  // through an unrelated type. Slot 3 starts at byte 12 with 32-bit pointers and at byte 24 with
  // 64-bit ones.
  memcpy(&value, static_cast<const BYTE*>(table) + k * sizeof(void*), sizeof value);
  return value;
}

// Drops the signature, so that functions of different types fit one column of the slot list and
// compare with the words Slot returns. This needs a platform where function and data pointers
// convert to each other.
template <typename F>
const void* Fn(F f) {
  return reinterpret_cast<const void*>(f);
}

TEST_F(FunctionTablesTest, EachSlotHoldsItsFunctionOrNull) {
  PSecurityFunctionTableW w = InitSecurityInterfaceW();
  PSecurityFunctionTableA a = InitSecurityInterfaceA();
  ASSERT_NE(w, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(static_cast<void*>(w), static_cast<void*>(a));
  EXPECT_EQ(w->dwVersion, 1u);
  EXPECT_EQ(a->dwVersion, 1u);

  struct SlotCase {
    size_t slot;
    const void* wide;
    const void* narrow;
  };
  // Slot 0 is left out because it holds the version, a 32-bit number: with 64-bit pointers the
  // rest of that word is padding, whose value the test must not rely on.
  const SlotCase slots[] = {
      {1, Fn(EnumerateSecurityPackagesW), Fn(EnumerateSecurityPackagesA)},
      {2, nullptr, nullptr},
      {3, Fn(AcquireCredentialsHandleW), Fn(AcquireCredentialsHandleA)},
      {4, Fn(FreeCredentialsHandle), Fn(FreeCredentialsHandle)},
      {5, nullptr, nullptr},
      {6, Fn(InitializeSecurityContextW), Fn(InitializeSecurityContextA)},
      {7, Fn(AcceptSecurityContext), Fn(AcceptSecurityContext)},
      {8, Fn(CompleteAuthToken), Fn(CompleteAuthToken)},
      {9, Fn(DeleteSecurityContext), Fn(DeleteSecurityContext)},
      {10, Fn(ApplyControlToken), Fn(ApplyControlToken)},
      {11, Fn(QueryContextAttributes), Fn(QueryContextAttributes)},
      {12, nullptr, nullptr},
      {13, nullptr, nullptr},
      {14, Fn(MakeSignature), Fn(MakeSignature)},
      {15, Fn(VerifySignature), Fn(VerifySignature)},
      {16, Fn(FreeContextBuffer), Fn(FreeContextBuffer)},
      {17, Fn(QuerySecurityPackageInfoW), Fn(QuerySecurityPackageInfoA)},
      {18, Fn(EncryptMessage), Fn(EncryptMessage)},
      {19, Fn(DecryptMessage), Fn(DecryptMessage)},
  };
  for (const SlotCase& s : slots) {
    EXPECT_EQ(Slot(w, s.slot), s.wide) << "wide slot " << s.slot;
    EXPECT_EQ(Slot(a, s.slot), s.narrow) << "narrow slot " << s.slot;
    // Only slots 1, 3, 6 and 17 differ between the tables.
    const bool differs = s.slot == 1 || s.slot == 3 || s.slot == 6 || s.slot == 17;
    if (s.wide) {
      EXPECT_EQ(Slot(w, s.slot) != Slot(a, s.slot), differs) << s.slot;
    }
  }
  // The bounds differ because the wide table ends with slot 27 and the narrow one with slot 26.
  // Reading slot 27 of the narrow table would run past its end.
  for (size_t k = 20; k < 28; ++k) EXPECT_EQ(Slot(w, k), nullptr) << "wide slot " << k;
  for (size_t k = 20; k < 27; ++k) EXPECT_EQ(Slot(a, k), nullptr) << "narrow slot " << k;
  // The named fields are the slots.
  EXPECT_EQ(Fn(w->Reserved3), Fn(EncryptMessage));
  EXPECT_EQ(Fn(a->QueryContextAttributesA), Fn(QueryContextAttributes));
}

TEST_F(FunctionTablesTest, EveryCallReturnsTheSameTableAndOpensNothing) {
  // Registered before the first table call, so that an open made by any of the five calls would
  // show up in the driver's count.
  auto driver = SspTestDriver::Register();
  PSecurityFunctionTableW w = InitSecurityInterfaceW();
  PSecurityFunctionTableA a = InitSecurityInterfaceA();
  EXPECT_EQ(InitSecurityInterfaceW(), w);
  EXPECT_EQ(InitSecurityInterfaceA(), a);
  EXPECT_EQ(InitSecurityInterfaceW(), w);
  EXPECT_EQ(driver->Opens(), 0);
  EXPECT_NE(g_channel, nullptr);
  EXPECT_EQ(host::LiveLocalBlocks(), 1u);  // one channel object for both
}

TEST_F(FunctionTablesTest, WithoutAChannelObjectTheExportsSayWhyAndALaterCallSucceeds) {
  for (bool wide : {true, false}) {
    // Cleared in each pass, or the narrow pass could succeed on the error left by the wide one.
    // The failed pass leaves g_channel null, so the next call has to allocate again and meets the
    // newly armed failure.
    SetLastError(0);
    host::FailAllocation(1);
    void* table = wide ? static_cast<void*>(InitSecurityInterfaceW()) : static_cast<void*>(InitSecurityInterfaceA());
    EXPECT_EQ(table, nullptr) << wide;
    EXPECT_EQ(GetLastError(), SEC_E_INSUFFICIENT_MEMORY) << wide;
    EXPECT_EQ(g_channel, nullptr) << wide;
  }
  // Without this the error of the last failed pass would still be there, and the zero expected
  // after the successful call would prove nothing.
  SetLastError(0);
  EXPECT_NE(InitSecurityInterfaceA(), nullptr);
  EXPECT_EQ(GetLastError(), 0u);  // set only on failure
}

// A table obtained before any service exists works once the service is there.
TEST_F(FunctionTablesTest, AnAbsentServiceIsNoticedByTheFirstRequestNotByTheTable) {
  PSecurityFunctionTableW w = InitSecurityInterfaceW();
  ASSERT_NE(w, nullptr);
  CredHandle cred = {1, 2};
  // The channel object exists but no device is registered, so the request fails. The same channel
  // must try the open again on the next call; a remembered failure would break the success
  // expected below.
  EXPECT_NE(w->FreeCredentialsHandle(&cred), 0);
  auto driver = SspTestDriver::Register();
  EXPECT_EQ(w->FreeCredentialsHandle(&cred), 0);
  // One request, not two: the first call failed before this driver existed and left nothing for it
  // to record.
  EXPECT_EQ(driver->Requests().size(), 1u);
}

// ------------------------------------------------------- native layouts

// The published layouts for this build's pointer width: 32-bit on the
// device, 64-bit on a development host.
constexpr bool k32 = sizeof(void*) == 4;

TEST(NativeLayouts, StructuresHaveThePublishedSizesAndOffsets) {
  EXPECT_EQ(sizeof(SecHandle), k32 ? 8u : 16u);
  EXPECT_EQ(sizeof(SecBuffer), k32 ? 12u : 16u);
  EXPECT_EQ(offsetof(SecBuffer, BufferType), 4u);
  EXPECT_EQ(offsetof(SecBuffer, pvBuffer), 8u);
  EXPECT_EQ(sizeof(SecBufferDesc), k32 ? 12u : 16u);
  EXPECT_EQ(offsetof(SecBufferDesc, cBuffers), 4u);
  EXPECT_EQ(offsetof(SecBufferDesc, pBuffers), 8u);
  EXPECT_EQ(sizeof(SecPkgInfoW), k32 ? 20u : 32u);
  EXPECT_EQ(offsetof(SecPkgInfoW, wVersion), 4u);
  EXPECT_EQ(offsetof(SecPkgInfoW, wRPCID), 6u);
  EXPECT_EQ(offsetof(SecPkgInfoW, cbMaxToken), 8u);
  // The fields before Name take 4 + 2 + 2 + 4 = 12 bytes. A 64-bit pointer needs 8-byte alignment,
  // so 4 bytes of padding move Name to 16; the two pointers then end the structure at 20 or 32.
  EXPECT_EQ(offsetof(SecPkgInfoW, Name), k32 ? 12u : 16u);
  EXPECT_EQ(offsetof(SecPkgInfoW, Comment), k32 ? 16u : 24u);
  EXPECT_EQ(sizeof(SecPkgInfoA), sizeof(SecPkgInfoW));
  EXPECT_EQ(sizeof(SEC_WINNT_AUTH_IDENTITY_W), k32 ? 28u : 48u);
  EXPECT_EQ(offsetof(SEC_WINNT_AUTH_IDENTITY_W, UserLength), k32 ? 4u : 8u);
  // Three pointer and length pairs come first. With 32-bit pointers they take 3 * 8 = 24 bytes.
  // With 64-bit pointers the third pair starts at 32 and its length ends at 44, so Flags takes the
  // room that would otherwise be padding and the size is 48.
  EXPECT_EQ(offsetof(SEC_WINNT_AUTH_IDENTITY_W, Flags), k32 ? 24u : 44u);
  EXPECT_EQ(sizeof(SEC_WINNT_AUTH_IDENTITY_A), sizeof(SEC_WINNT_AUTH_IDENTITY_W));
  EXPECT_EQ(sizeof(TimeStamp), 8u);
  EXPECT_EQ(sizeof(SecPkgContext_Sizes), 16u);
  EXPECT_EQ(sizeof(SecPkgContext_SessionKey), k32 ? 8u : 16u);
  EXPECT_EQ(offsetof(SecPkgContext_NegotiationInfoW, NegotiationState), k32 ? 4u : 8u);
}

TEST(NativeLayouts, PackageInformationBlocksAre78And76BytesWith32BitPointers) {
  // The structure and its two strings share one block. With 32-bit pointers the wide block is 20 +
  // 12 + 46 = 78 bytes and the narrow one 20 + 11 + 45 = 76; 64-bit pointers enlarge just the
  // structure, by 12 bytes.
  EXPECT_EQ(PACKAGE_INFO_BLOCK_SIZE_W, k32 ? 78u : 90u);
  EXPECT_EQ(PACKAGE_INFO_BLOCK_SIZE_A, k32 ? 76u : 88u);
  PSecPkgInfoW w = AllocPackageInfoW();
  PSecPkgInfoA a = AllocPackageInfoA();
  ASSERT_TRUE(w && a);
  // The byte casts make the differences count bytes; subtracting wide character pointers would
  // count characters.
  EXPECT_EQ(reinterpret_cast<BYTE*>(w->Name) - reinterpret_cast<BYTE*>(w), k32 ? 20 : 32);
  EXPECT_EQ(reinterpret_cast<BYTE*>(w->Comment) - reinterpret_cast<BYTE*>(w), k32 ? 32 : 44);
  EXPECT_EQ(reinterpret_cast<BYTE*>(a->Name) - reinterpret_cast<BYTE*>(a), k32 ? 20 : 32);
  EXPECT_EQ(reinterpret_cast<BYTE*>(a->Comment) - reinterpret_cast<BYTE*>(a), k32 ? 31 : 43);
  // Name and Comment point into the block, so this one call releases them too and they must not be
  // freed on their own.
  LocalFree(w);
  LocalFree(a);
}

TEST(NativeLayouts, TablesAre28And27WordsOfPointerWidth) {
  // The version takes a full word even where pointers are 64-bit, which keeps slot k at k *
  // sizeof(void*): slot 11 lies at byte 44 or 88.
  EXPECT_EQ(sizeof(SecurityFunctionTableW), 28 * sizeof(void*));
  EXPECT_EQ(sizeof(SecurityFunctionTableA), 27 * sizeof(void*));
  if (k32) {
    EXPECT_EQ(sizeof(SecurityFunctionTableW), 112u);
    EXPECT_EQ(sizeof(SecurityFunctionTableA), 108u);
  }
  EXPECT_EQ(offsetof(SecurityFunctionTableW, EnumerateSecurityPackagesW), sizeof(void*));
  EXPECT_EQ(offsetof(SecurityFunctionTableW, QueryContextAttributesW), 11 * sizeof(void*));
  EXPECT_EQ(offsetof(SecurityFunctionTableW, QuerySecurityPackageInfoW), 17 * sizeof(void*));
  EXPECT_EQ(offsetof(SecurityFunctionTableA, QuerySecurityPackageInfoA), 17 * sizeof(void*));
  EXPECT_EQ(offsetof(SecurityFunctionTableA, Reserved3), 18 * sizeof(void*));
}

}  // namespace
