// The structures of the published security interface: the public header
// <authgate/sspi.h>, held here to their native sizes and slot offsets.
#pragma once

#include <cstddef>

#include "authgate/sspi.h"
#include "ceplatform.h"

// Slots are pointer-sized: slot k lies at k pointers from the start, the
// version word padded to one on a 64-bit host.
static_assert(sizeof(void*) == sizeof(ENUMERATE_SECURITY_PACKAGES_FN_W), "function and data pointers differ");
static_assert(sizeof(SecurityFunctionTableW) == 28 * sizeof(void*), "wide table: 28 slots");
static_assert(sizeof(SecurityFunctionTableA) == 27 * sizeof(void*), "narrow table: 27 slots");
static_assert(offsetof(SecurityFunctionTableW, EnumerateSecurityPackagesW) == sizeof(void*), "slot 1");
static_assert(offsetof(SecurityFunctionTableW, Reserved4) == 19 * sizeof(void*), "slot 19");
static_assert(offsetof(SecurityFunctionTableA, Reserved4) == 19 * sizeof(void*), "slot 19");
static_assert(sizeof(SecHandle) == 2 * sizeof(void*), "handles are two pointer-sized words");
static_assert(sizeof(SecBuffer) == 8 + sizeof(void*), "SecBuffer");
static_assert(sizeof(SecBufferDesc) == 8 + sizeof(void*), "SecBufferDesc");
static_assert(sizeof(SecPkgInfoW) == (sizeof(void*) == 4 ? 20 : 32), "SecPkgInfoW");
static_assert(sizeof(SecPkgInfoA) == sizeof(SecPkgInfoW), "SecPkgInfoA");
static_assert(sizeof(SEC_WINNT_AUTH_IDENTITY_W) == (sizeof(void*) == 4 ? 28 : 48), "identity record");
static_assert(sizeof(SEC_WINNT_AUTH_IDENTITY_A) == sizeof(SEC_WINNT_AUTH_IDENTITY_W), "identity record");
static_assert(sizeof(TimeStamp) == 8 && sizeof(LUID) == 8 && sizeof(SecPkgContext_Sizes) == 16, "fixed records");
