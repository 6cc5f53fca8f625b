/* libauthgate's public types: the structures of the published security
 * interface as callers pass them, the two function tables, the statuses and
 * the constants. Plain C (C99 and later) and C++; included by
 * <authgate/authgate.h>.
 *
 * These are the platform's native layouts with native pointers. The wire
 * layouts of the request buffer are the library's own: nothing here is ever
 * written into a request as it lies in memory.
 *
 * Native sizes, by pointer width:
 *
 *   structure                       32-bit pointers   64-bit pointers
 *   SecHandle                        8                16  (two ULONG_PTR words)
 *   SecBuffer                       12                16  (cbBuffer +0, BufferType +4, pvBuffer +8)
 *   SecBufferDesc                   12                16  (ulVersion +0, cBuffers +4, pBuffers +8)
 *   SecPkgInfoW / SecPkgInfoA       20                32  (Name +12 / +16, Comment +16 / +24)
 *   SEC_WINNT_AUTH_IDENTITY_W / _A  28                48
 *   SecurityFunctionTableW          28 words          28 slots of 8 bytes (version word padded)
 *   SecurityFunctionTableA          27 words          27 slots of 8 bytes
 *
 * Package information blocks handed out by the library: the native record
 * followed by the two string areas.
 *
 *   block                  32-bit pointers          64-bit pointers
 *   wide                   78 bytes: name +20 (12),  90 bytes: name +32 (12),
 *                                    comment +32 (46)          comment +44 (46)
 *   narrow                 76 bytes: name +20 (11),  88 bytes: name +32 (11),
 *                                    comment +31 (45)          comment +43 (45)
 *
 * A package array from EnumerateSecurityPackages is one block: the native
 * records, then the tagged UTF-16 strings they point to. Every block the
 * library hands out is released with FreeContextBuffer. */
#ifndef AUTHGATE_SSPI_H
#define AUTHGATE_SSPI_H

#include "ceplatform_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef LONG SECURITY_STATUS;
typedef WCHAR SEC_WCHAR;
typedef CHAR SEC_CHAR;

// A credential or context handle: two opaque words that the service issues.
// They travel as two 32-bit words; on a 64-bit host the upper halves are 0.
typedef struct SecHandle {
  ULONG_PTR dwLower;
  ULONG_PTR dwUpper;
} SecHandle;
typedef SecHandle* PSecHandle;
typedef SecHandle CredHandle;
typedef PSecHandle PCredHandle;
typedef SecHandle CtxtHandle;
typedef PSecHandle PCtxtHandle;

// An expiry time: 64 bits, low word first.
typedef struct SECURITY_INTEGER {
  ULONG LowPart;
  LONG HighPart;
} SECURITY_INTEGER;
typedef SECURITY_INTEGER TimeStamp;
typedef SECURITY_INTEGER* PTimeStamp;

// A logon identifier: 8 bytes (Windows' own headers declare it themselves).
#if !defined(_WIN32)
typedef struct LUID {
  DWORD LowPart;
  LONG HighPart;
} LUID;
typedef LUID* PLUID;
#endif

// ------------------------------------------------------------ messages
#define SECBUFFER_VERSION 0
#define SECBUFFER_EMPTY 0
#define SECBUFFER_DATA 1
#define SECBUFFER_TOKEN 2
#define SECBUFFER_READONLY 0x80000000u

typedef struct SecBuffer {
  ULONG cbBuffer;    // length of the data
  ULONG BufferType;  // SECBUFFER_*
  void* pvBuffer;    // the data
} SecBuffer;
typedef SecBuffer* PSecBuffer;

typedef struct SecBufferDesc {
  ULONG ulVersion;  // SECBUFFER_VERSION
  ULONG cBuffers;
  PSecBuffer pBuffers;
} SecBufferDesc;
typedef SecBufferDesc* PSecBufferDesc;

// ------------------------------------------------ package information
typedef struct SecPkgInfoW {
  ULONG fCapabilities;
  USHORT wVersion;
  USHORT wRPCID;
  ULONG cbMaxToken;
  SEC_WCHAR* Name;
  SEC_WCHAR* Comment;
} SecPkgInfoW;
typedef SecPkgInfoW* PSecPkgInfoW;

typedef struct SecPkgInfoA {
  ULONG fCapabilities;
  USHORT wVersion;
  USHORT wRPCID;
  ULONG cbMaxToken;
  SEC_CHAR* Name;
  SEC_CHAR* Comment;
} SecPkgInfoA;
typedef SecPkgInfoA* PSecPkgInfoA;

// ------------------------------------------------ authentication data
#define SEC_WINNT_AUTH_IDENTITY_ANSI 0x1u
#define SEC_WINNT_AUTH_IDENTITY_UNICODE 0x2u

// Lengths are in characters without the terminator. Flags bit 0 set: the
// three strings are narrow; clear: wide. Both forms share one layout.
typedef struct SEC_WINNT_AUTH_IDENTITY_W {
  WCHAR* User;
  ULONG UserLength;
  WCHAR* Domain;
  ULONG DomainLength;
  WCHAR* Password;
  ULONG PasswordLength;
  ULONG Flags;
} SEC_WINNT_AUTH_IDENTITY_W;
typedef struct SEC_WINNT_AUTH_IDENTITY_A {
  unsigned char* User;
  ULONG UserLength;
  unsigned char* Domain;
  ULONG DomainLength;
  unsigned char* Password;
  ULONG PasswordLength;
  ULONG Flags;
} SEC_WINNT_AUTH_IDENTITY_A;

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
// Two further attributes, each served as one wide string; what the text
// says is the service's to decide.
#define SECPKG_ATTR_CLIENT_SPECIFIED_TARGET 27
#define SECPKG_ATTR_LAST_CLIENT_TOKEN_STATUS 30

// Attribute 0.
typedef struct SecPkgContext_Sizes {
  ULONG cbMaxToken;
  ULONG cbMaxSignature;
  ULONG cbBlockSize;
  ULONG cbSecurityTrailer;
} SecPkgContext_Sizes;
typedef SecPkgContext_Sizes* PSecPkgContext_Sizes;

// Attributes 1, 27 and 30: one wide string, released with FreeContextBuffer.
typedef struct SecPkgContext_NamesW {
  SEC_WCHAR* sUserName;
} SecPkgContext_NamesW;

// Attribute 9: the key bytes, released with FreeContextBuffer.
typedef struct SecPkgContext_SessionKey {
  ULONG SessionKeyLength;
  unsigned char* SessionKey;
} SecPkgContext_SessionKey;

// Attribute 10.
typedef struct SecPkgContext_PackageInfoW {
  PSecPkgInfoW PackageInfo;
} SecPkgContext_PackageInfoW;

// Attribute 12.
typedef struct SecPkgContext_NegotiationInfoW {
  PSecPkgInfoW PackageInfo;
  ULONG NegotiationState;
} SecPkgContext_NegotiationInfoW;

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
typedef struct SecurityFunctionTableW {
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
} SecurityFunctionTableW;
typedef SecurityFunctionTableW* PSecurityFunctionTableW;

typedef struct SecurityFunctionTableA {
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
} SecurityFunctionTableA;
typedef SecurityFunctionTableA* PSecurityFunctionTableA;

// ------------------------------------------------------------ statuses
// SECURITY_STATUS values: 0 is success, SEC_I_* ask for another step,
// everything with the top bit set is a failure. They are unsigned 32-bit
// words on every build; Windows' own headers spell some of them as signed
// HRESULTs.
#if defined(_WIN32)
#undef SEC_E_OK
#undef SEC_I_CONTINUE_NEEDED
#undef SEC_I_COMPLETE_NEEDED
#undef SEC_I_COMPLETE_AND_CONTINUE
#undef SEC_E_INSUFFICIENT_MEMORY
#undef SEC_E_INVALID_HANDLE
#undef SEC_E_UNSUPPORTED_FUNCTION
#undef SEC_E_TARGET_UNKNOWN
#undef SEC_E_INTERNAL_ERROR
#undef SEC_E_SECPKG_NOT_FOUND
#undef SEC_E_INVALID_TOKEN
#undef SEC_E_QOP_NOT_SUPPORTED
#undef SEC_E_LOGON_DENIED
#undef SEC_E_UNKNOWN_CREDENTIALS
#undef SEC_E_NO_CREDENTIALS
#undef SEC_E_MESSAGE_ALTERED
#undef SEC_E_OUT_OF_SEQUENCE
#undef SEC_E_BUFFER_TOO_SMALL
#undef STATUS_INVALID_PARAMETER
#undef SSP_E_MALFORMED
#endif
#define SEC_E_OK 0x00000000u
#define SEC_I_CONTINUE_NEEDED 0x00090312u        // another leg of the exchange follows
#define SEC_I_COMPLETE_NEEDED 0x00090313u        // CompleteAuthToken must follow
#define SEC_I_COMPLETE_AND_CONTINUE 0x00090314u  // both
#define SEC_E_INSUFFICIENT_MEMORY 0x80090300u    // allocation failed
#define SEC_E_INVALID_HANDLE 0x80090301u         // null or unknown handle
#define SEC_E_UNSUPPORTED_FUNCTION 0x80090302u   // attribute or call not served
#define SEC_E_TARGET_UNKNOWN 0x80090303u
#define SEC_E_INTERNAL_ERROR 0x80090304u
#define SEC_E_SECPKG_NOT_FOUND 0x80090305u
#define SEC_E_INVALID_TOKEN 0x80090308u
#define SEC_E_QOP_NOT_SUPPORTED 0x8009030Au
#define SEC_E_LOGON_DENIED 0x8009030Cu  // wrong user or password
#define SEC_E_UNKNOWN_CREDENTIALS 0x8009030Du
#define SEC_E_NO_CREDENTIALS 0x8009030Eu
#define SEC_E_MESSAGE_ALTERED 0x8009030Fu  // signature or seal does not match
#define SEC_E_OUT_OF_SEQUENCE 0x80090310u
#define SEC_E_BUFFER_TOO_SMALL 0x80090321u
// Made by the library itself: a reserved or get-key argument was given.
#define STATUS_INVALID_PARAMETER 0xC000000Du
// ERROR_INVALID_USER_BUFFER (1784) as a status: a malformed argument or reply.
#define SSP_E_MALFORMED 0x800706F8u

// ------------------------------------------------- context requirements
#define ISC_REQ_REPLAY_DETECT 0x00000004u
#define ISC_REQ_SEQUENCE_DETECT 0x00000008u
#define ISC_REQ_CONFIDENTIALITY 0x00000010u
#define ISC_REQ_CONNECTION 0x00000800u
#define ISC_REQ_INTEGRITY 0x00010000u

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* AUTHGATE_SSPI_H */
