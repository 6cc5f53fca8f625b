// Structures of the published security interface as callers pass them: the
// platform's native layouts with native pointers. The wire layouts of the
// request buffer are separate (marshal.h, composite_args.h): nothing here is
// ever written into a request as it lies in memory.
//
// Native sizes, by pointer width (the tests hold them to these):
//
//   structure                       32-bit pointers   64-bit pointers
//   SecHandle                        8                16  (two ULONG_PTR words)
//   SecBuffer                       12                16  (cbBuffer +0, BufferType +4, pvBuffer +8)
//   SecBufferDesc                   12                16  (ulVersion +0, cBuffers +4, pBuffers +8)
//   SecPkgInfoW / SecPkgInfoA       20                32  (Name +12 / +16, Comment +16 / +24)
//   SEC_WINNT_AUTH_IDENTITY_W / _A  28                48
//   SecurityFunctionTableW          28 words          28 slots of 8 bytes (version word padded)
//   SecurityFunctionTableA          27 words          27 slots of 8 bytes
//
// Package information blocks handed out by the library (AllocPackageInfoW /
// AllocPackageInfoA): the native record followed by the two string areas.
//
//   block                  32-bit pointers          64-bit pointers
//   wide                   78 bytes: name +20 (12),  90 bytes: name +32 (12),
//                                    comment +32 (46)          comment +44 (46)
//   narrow                 76 bytes: name +20 (11),  88 bytes: name +32 (11),
//                                    comment +31 (45)          comment +43 (45)
//
// A package array from EnumerateSecurityPackages is one block: the native
// records, then the tagged UTF-16 strings they point to. With 32-bit
// pointers that is the very block the service filled.
#pragma once

#include "ceplatform.h"

typedef LONG SECURITY_STATUS;
typedef WCHAR SEC_WCHAR;
typedef CHAR SEC_CHAR;

// A credential or context handle: two opaque words that the service issues.
// They travel as two 32-bit words; on a 64-bit host the upper halves are 0.
struct SecHandle {
  ULONG_PTR dwLower;
  ULONG_PTR dwUpper;
};
typedef SecHandle* PSecHandle;
typedef SecHandle CredHandle;
typedef PSecHandle PCredHandle;
typedef SecHandle CtxtHandle;
typedef PSecHandle PCtxtHandle;

// An expiry time: 64 bits, low word first.
struct SECURITY_INTEGER {
  ULONG LowPart;
  LONG HighPart;
};
typedef SECURITY_INTEGER TimeStamp;
typedef SECURITY_INTEGER* PTimeStamp;

// A logon identifier: 8 bytes (Windows' own headers declare it themselves).
#if !defined(_WIN32)
struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
typedef LUID* PLUID;
#endif

// ------------------------------------------------------------ messages
#define SECBUFFER_VERSION 0
#define SECBUFFER_EMPTY 0
#define SECBUFFER_DATA 1
#define SECBUFFER_TOKEN 2
#define SECBUFFER_READONLY 0x80000000u

struct SecBuffer {
  ULONG cbBuffer;    // length of the data
  ULONG BufferType;  // SECBUFFER_*
  void* pvBuffer;    // the data
};
typedef SecBuffer* PSecBuffer;

struct SecBufferDesc {
  ULONG ulVersion;  // SECBUFFER_VERSION
  ULONG cBuffers;
  PSecBuffer pBuffers;
};
typedef SecBufferDesc* PSecBufferDesc;

// ------------------------------------------------ package information
struct SecPkgInfoW {
  ULONG fCapabilities;
  USHORT wVersion;
  USHORT wRPCID;
  ULONG cbMaxToken;
  SEC_WCHAR* Name;
  SEC_WCHAR* Comment;
};
typedef SecPkgInfoW* PSecPkgInfoW;

struct SecPkgInfoA {
  ULONG fCapabilities;
  USHORT wVersion;
  USHORT wRPCID;
  ULONG cbMaxToken;
  SEC_CHAR* Name;
  SEC_CHAR* Comment;
};
typedef SecPkgInfoA* PSecPkgInfoA;

// ------------------------------------------------ authentication data
#define SEC_WINNT_AUTH_IDENTITY_ANSI 0x1u
#define SEC_WINNT_AUTH_IDENTITY_UNICODE 0x2u

// Lengths are in characters without the terminator. Flags bit 0 set: the
// three strings are narrow; clear: wide. Both forms share one layout.
struct SEC_WINNT_AUTH_IDENTITY_W {
  WCHAR* User;
  ULONG UserLength;
  WCHAR* Domain;
  ULONG DomainLength;
  WCHAR* Password;
  ULONG PasswordLength;
  ULONG Flags;
};
struct SEC_WINNT_AUTH_IDENTITY_A {
  unsigned char* User;
  ULONG UserLength;
  unsigned char* Domain;
  ULONG DomainLength;
  unsigned char* Password;
  ULONG PasswordLength;
  ULONG Flags;
};

#define SECPKG_CRED_INBOUND 0x1u
#define SECPKG_CRED_OUTBOUND 0x2u
#define SECPKG_CRED_BOTH 0x3u

#define SECURITY_NATIVE_DREP 0x10u
#define SECURITY_NETWORK_DREP 0x0u

// -------------------------------------------------- context attributes
#define SECPKG_ATTR_SIZES 0
#define SECPKG_ATTR_NAMES 1
#define SECPKG_ATTR_SESSION_KEY 9
#define SECPKG_ATTR_PACKAGE_INFO 10
#define SECPKG_ATTR_NEGOTIATION_INFO 12
// Two further text attributes; what they hold is the service's to say.
#define SECPKG_ATTR_TEXT_27 27
#define SECPKG_ATTR_TEXT_30 30

// Attribute 0.
struct SecPkgContext_Sizes {
  ULONG cbMaxToken;
  ULONG cbMaxSignature;
  ULONG cbBlockSize;
  ULONG cbSecurityTrailer;
};
typedef SecPkgContext_Sizes* PSecPkgContext_Sizes;

// Attributes 1, 27 and 30: one wide string, released with FreeContextBuffer.
struct SecPkgContext_NamesW {
  SEC_WCHAR* sUserName;
};

// Attribute 9: the key bytes, released with FreeContextBuffer.
struct SecPkgContext_SessionKey {
  ULONG SessionKeyLength;
  unsigned char* SessionKey;
};

// Attribute 10.
struct SecPkgContext_PackageInfoW {
  PSecPkgInfoW PackageInfo;
};

// Attribute 12.
struct SecPkgContext_NegotiationInfoW {
  PSecPkgInfoW PackageInfo;
  ULONG NegotiationState;
};

// ----------------------------------------------------- function tables
typedef void(WINAPI* SEC_GET_KEY_FN)(void* Arg, void* Principal, ULONG KeyVer, void** Key, SECURITY_STATUS* Status);

typedef SECURITY_STATUS(WINAPI* ENUMERATE_SECURITY_PACKAGES_FN_W)(ULONG*, PSecPkgInfoW*);
typedef SECURITY_STATUS(WINAPI* ENUMERATE_SECURITY_PACKAGES_FN_A)(ULONG*, PSecPkgInfoA*);
typedef SECURITY_STATUS(WINAPI* ACQUIRE_CREDENTIALS_HANDLE_FN_W)(SEC_WCHAR*, SEC_WCHAR*, ULONG, void*, void*,
                                                                 SEC_GET_KEY_FN, void*, PCredHandle, PTimeStamp);
typedef SECURITY_STATUS(WINAPI* ACQUIRE_CREDENTIALS_HANDLE_FN_A)(SEC_CHAR*, SEC_CHAR*, ULONG, void*, void*,
                                                                 SEC_GET_KEY_FN, void*, PCredHandle, PTimeStamp);
typedef SECURITY_STATUS(WINAPI* FREE_CREDENTIALS_HANDLE_FN)(PCredHandle);
typedef SECURITY_STATUS(WINAPI* INITIALIZE_SECURITY_CONTEXT_FN_W)(PCredHandle, PCtxtHandle, SEC_WCHAR*, ULONG, ULONG,
                                                                  ULONG, PSecBufferDesc, ULONG, PCtxtHandle,
                                                                  PSecBufferDesc, ULONG*, PTimeStamp);
typedef SECURITY_STATUS(WINAPI* INITIALIZE_SECURITY_CONTEXT_FN_A)(PCredHandle, PCtxtHandle, SEC_CHAR*, ULONG, ULONG,
                                                                  ULONG, PSecBufferDesc, ULONG, PCtxtHandle,
                                                                  PSecBufferDesc, ULONG*, PTimeStamp);
typedef SECURITY_STATUS(WINAPI* ACCEPT_SECURITY_CONTEXT_FN)(PCredHandle, PCtxtHandle, PSecBufferDesc, ULONG, ULONG,
                                                            PCtxtHandle, PSecBufferDesc, ULONG*, PTimeStamp);
typedef SECURITY_STATUS(WINAPI* COMPLETE_AUTH_TOKEN_FN)(PCtxtHandle, PSecBufferDesc);
typedef SECURITY_STATUS(WINAPI* DELETE_SECURITY_CONTEXT_FN)(PCtxtHandle);
typedef SECURITY_STATUS(WINAPI* APPLY_CONTROL_TOKEN_FN)(PCtxtHandle, PSecBufferDesc);
typedef SECURITY_STATUS(WINAPI* QUERY_CONTEXT_ATTRIBUTES_FN)(PCtxtHandle, ULONG, void*);
typedef SECURITY_STATUS(WINAPI* MAKE_SIGNATURE_FN)(PCtxtHandle, ULONG, PSecBufferDesc, ULONG);
typedef SECURITY_STATUS(WINAPI* VERIFY_SIGNATURE_FN)(PCtxtHandle, PSecBufferDesc, ULONG, ULONG*);
typedef SECURITY_STATUS(WINAPI* FREE_CONTEXT_BUFFER_FN)(void*);
typedef SECURITY_STATUS(WINAPI* QUERY_SECURITY_PACKAGE_INFO_FN_W)(SEC_WCHAR*, PSecPkgInfoW*);
typedef SECURITY_STATUS(WINAPI* QUERY_SECURITY_PACKAGE_INFO_FN_A)(SEC_CHAR*, PSecPkgInfoA*);
typedef SECURITY_STATUS(WINAPI* ENCRYPT_MESSAGE_FN)(PCtxtHandle, ULONG, PSecBufferDesc, ULONG);
typedef SECURITY_STATUS(WINAPI* DECRYPT_MESSAGE_FN)(PCtxtHandle, PSecBufferDesc, ULONG, ULONG*);

#define SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION 1

// A 32-bit version word, then one native function pointer a slot. Slots the
// library does not serve are null and not callable.
struct SecurityFunctionTableW {
  ULONG dwVersion;                                              // 0
  ENUMERATE_SECURITY_PACKAGES_FN_W EnumerateSecurityPackagesW;  // 1
  void* QueryCredentialsAttributesW;                            // 2  null
  ACQUIRE_CREDENTIALS_HANDLE_FN_W AcquireCredentialsHandleW;    // 3
  FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;             // 4
  void* Reserved2;                                              // 5  null
  INITIALIZE_SECURITY_CONTEXT_FN_W InitializeSecurityContextW;  // 6
  ACCEPT_SECURITY_CONTEXT_FN AcceptSecurityContext;             // 7
  COMPLETE_AUTH_TOKEN_FN CompleteAuthToken;                     // 8
  DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;             // 9
  APPLY_CONTROL_TOKEN_FN ApplyControlToken;                     // 10
  QUERY_CONTEXT_ATTRIBUTES_FN QueryContextAttributesW;          // 11
  void* ImpersonateSecurityContext;                             // 12 null
  void* RevertSecurityContext;                                  // 13 null
  MAKE_SIGNATURE_FN MakeSignature;                              // 14
  VERIFY_SIGNATURE_FN VerifySignature;                          // 15
  FREE_CONTEXT_BUFFER_FN FreeContextBuffer;                     // 16
  QUERY_SECURITY_PACKAGE_INFO_FN_W QuerySecurityPackageInfoW;   // 17
  ENCRYPT_MESSAGE_FN Reserved3;                                 // 18 EncryptMessage
  DECRYPT_MESSAGE_FN Reserved4;                                 // 19 DecryptMessage
  void* Unused[8];                                              // 20-27 null
};
typedef SecurityFunctionTableW* PSecurityFunctionTableW;

struct SecurityFunctionTableA {
  ULONG dwVersion;                                              // 0
  ENUMERATE_SECURITY_PACKAGES_FN_A EnumerateSecurityPackagesA;  // 1
  void* QueryCredentialsAttributesA;                            // 2  null
  ACQUIRE_CREDENTIALS_HANDLE_FN_A AcquireCredentialsHandleA;    // 3
  FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;             // 4
  void* Reserved2;                                              // 5  null
  INITIALIZE_SECURITY_CONTEXT_FN_A InitializeSecurityContextA;  // 6
  ACCEPT_SECURITY_CONTEXT_FN AcceptSecurityContext;             // 7
  COMPLETE_AUTH_TOKEN_FN CompleteAuthToken;                     // 8
  DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;             // 9
  APPLY_CONTROL_TOKEN_FN ApplyControlToken;                     // 10
  QUERY_CONTEXT_ATTRIBUTES_FN QueryContextAttributesA;          // 11 the wide function
  void* ImpersonateSecurityContext;                             // 12 null
  void* RevertSecurityContext;                                  // 13 null
  MAKE_SIGNATURE_FN MakeSignature;                              // 14
  VERIFY_SIGNATURE_FN VerifySignature;                          // 15
  FREE_CONTEXT_BUFFER_FN FreeContextBuffer;                     // 16
  QUERY_SECURITY_PACKAGE_INFO_FN_A QuerySecurityPackageInfoA;   // 17
  ENCRYPT_MESSAGE_FN Reserved3;                                 // 18 EncryptMessage
  DECRYPT_MESSAGE_FN Reserved4;                                 // 19 DecryptMessage
  void* Unused[7];                                              // 20-26 null
};
typedef SecurityFunctionTableA* PSecurityFunctionTableA;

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
