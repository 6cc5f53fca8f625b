// The two security function tables and the exports that hand them out.
// Both tables are constant; only slots 1, 3, 6 and 17 differ between them.
#include "authgate.h"
#include "ssp_status.h"
#include "service_channel.h"

namespace {

const SecurityFunctionTableW kSecurityFunctionTableW = {
    SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION,
    EnumerateSecurityPackagesW,
    nullptr,  // QueryCredentialsAttributes
    AcquireCredentialsHandleW,
    FreeCredentialsHandle,
    nullptr,  // Reserved2
    InitializeSecurityContextW,
    AcceptSecurityContext,
    CompleteAuthToken,
    DeleteSecurityContext,
    ApplyControlToken,
    QueryContextAttributes,
    nullptr,  // ImpersonateSecurityContext
    nullptr,  // RevertSecurityContext
    MakeSignature,
    VerifySignature,
    FreeContextBuffer,
    QuerySecurityPackageInfoW,
    EncryptMessage,
    DecryptMessage,
    {},  // 20-27
};

const SecurityFunctionTableA kSecurityFunctionTableA = {
    SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION,
    EnumerateSecurityPackagesA,
    nullptr,  // QueryCredentialsAttributes
    AcquireCredentialsHandleA,
    FreeCredentialsHandle,
    nullptr,  // Reserved2
    InitializeSecurityContextA,
    AcceptSecurityContext,
    CompleteAuthToken,
    DeleteSecurityContext,
    ApplyControlToken,
    QueryContextAttributes,  // wide results in the narrow table too
    nullptr,                 // ImpersonateSecurityContext
    nullptr,                 // RevertSecurityContext
    MakeSignature,
    VerifySignature,
    FreeContextBuffer,
    QuerySecurityPackageInfoA,
    EncryptMessage,
    DecryptMessage,
    {},  // 20-26
};

// Only the channel object is made here; the device is opened by the first request.
bool TableAvailable() {
  DWORD status = EnsureChannel(&g_channel, TEXT("SSP0:"), IOCTL_SSP_CALL);
  if (status == 0) return true;
  SetLastError(status);
  return false;
}

}  // namespace

extern "C" {

PSecurityFunctionTableW WINAPI InitSecurityInterfaceW(void) {
  return TableAvailable() ? const_cast<PSecurityFunctionTableW>(&kSecurityFunctionTableW) : nullptr;
}

PSecurityFunctionTableA WINAPI InitSecurityInterfaceA(void) {
  return TableAvailable() ? const_cast<PSecurityFunctionTableA>(&kSecurityFunctionTableA) : nullptr;
}

}  // extern "C"
