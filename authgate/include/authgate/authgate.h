/* libauthgate's public interface, for C (C99 and later) and C++: the two
 * security function tables and the entry functions behind them, and the
 * account calls. Every call packs its arguments into one request to the
 * security service ("SSP0:") and copies the service's results back into the
 * caller's variables.
 *
 * The table functions return a 32-bit status (0 = success, see
 * <authgate/sspi.h>). Blocks they hand to the caller (package arrays,
 * package information, attribute strings, session keys) are released with
 * FreeContextBuffer.
 *
 * The twelve NTLM calls return TRUE exactly when the request's status is 0;
 * MatchTarget, MatchUser, HandleBlob, Load and UnLoad return the status.
 * Output buffers belong to the caller; their lengths travel in the count
 * variables (16-bit characters for text buffers, bytes for byte buffers),
 * which receive the service's value after the call.
 *
 * Link with -lauthgate (pkg-config authgate, or the CMake target
 * authgate::authgate); on a Linux host that also brings GetLastError and
 * SetLastError, the thread's last-error value that the two table exports
 * set when they fail. */
#ifndef AUTHGATE_AUTHGATE_H
#define AUTHGATE_AUTHGATE_H

#include "sspi.h"

#if defined(__GNUC__)
#define AUTHGATE_API __attribute__((visibility("default")))
#else
#define AUTHGATE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The function tables: constant, valid while the library is loaded. Null
// (last error set to the status) when the channel object cannot be made.
AUTHGATE_API PSecurityFunctionTableW WINAPI InitSecurityInterfaceW(void);
AUTHGATE_API PSecurityFunctionTableA WINAPI InitSecurityInterfaceA(void);

AUTHGATE_API SECURITY_STATUS WINAPI EnumerateSecurityPackagesW(ULONG* pcPackages, PSecPkgInfoW* ppPackageInfo);
AUTHGATE_API SECURITY_STATUS WINAPI EnumerateSecurityPackagesA(ULONG* pcPackages, PSecPkgInfoA* ppPackageInfo);
AUTHGATE_API SECURITY_STATUS WINAPI AcquireCredentialsHandleW(SEC_WCHAR* pszPrincipal, SEC_WCHAR* pszPackage,
                                                              ULONG fCredentialUse, void* pvLogonId, void* pAuthData,
                                                              SEC_GET_KEY_FN pGetKeyFn, void* pvGetKeyArgument,
                                                              PCredHandle phCredential, PTimeStamp ptsExpiry);
AUTHGATE_API SECURITY_STATUS WINAPI AcquireCredentialsHandleA(SEC_CHAR* pszPrincipal, SEC_CHAR* pszPackage,
                                                              ULONG fCredentialUse, void* pvLogonId, void* pAuthData,
                                                              SEC_GET_KEY_FN pGetKeyFn, void* pvGetKeyArgument,
                                                              PCredHandle phCredential, PTimeStamp ptsExpiry);
AUTHGATE_API SECURITY_STATUS WINAPI FreeCredentialsHandle(PCredHandle phCredential);
AUTHGATE_API SECURITY_STATUS WINAPI InitializeSecurityContextW(PCredHandle phCredential, PCtxtHandle phContext,
                                                               SEC_WCHAR* pszTargetName, ULONG fContextReq,
                                                               ULONG Reserved1, ULONG TargetDataRep,
                                                               PSecBufferDesc pInput, ULONG Reserved2,
                                                               PCtxtHandle phNewContext, PSecBufferDesc pOutput,
                                                               ULONG* pfContextAttr, PTimeStamp ptsExpiry);
AUTHGATE_API SECURITY_STATUS WINAPI InitializeSecurityContextA(PCredHandle phCredential, PCtxtHandle phContext,
                                                               SEC_CHAR* pszTargetName, ULONG fContextReq,
                                                               ULONG Reserved1, ULONG TargetDataRep,
                                                               PSecBufferDesc pInput, ULONG Reserved2,
                                                               PCtxtHandle phNewContext, PSecBufferDesc pOutput,
                                                               ULONG* pfContextAttr, PTimeStamp ptsExpiry);
AUTHGATE_API SECURITY_STATUS WINAPI AcceptSecurityContext(PCredHandle phCredential, PCtxtHandle phContext,
                                                          PSecBufferDesc pInput, ULONG fContextReq, ULONG TargetDataRep,
                                                          PCtxtHandle phNewContext, PSecBufferDesc pOutput,
                                                          ULONG* pfContextAttr, PTimeStamp ptsExpiry);
AUTHGATE_API SECURITY_STATUS WINAPI CompleteAuthToken(PCtxtHandle phContext, PSecBufferDesc pToken);
AUTHGATE_API SECURITY_STATUS WINAPI DeleteSecurityContext(PCtxtHandle phContext);
AUTHGATE_API SECURITY_STATUS WINAPI ApplyControlToken(PCtxtHandle phContext, PSecBufferDesc pInput);
// One function for both tables: a narrow caller also receives wide strings
// and a wide package information block.
AUTHGATE_API SECURITY_STATUS WINAPI QueryContextAttributes(PCtxtHandle phContext, ULONG ulAttribute, void* pBuffer);
AUTHGATE_API SECURITY_STATUS WINAPI MakeSignature(PCtxtHandle phContext, ULONG fQOP, PSecBufferDesc pMessage,
                                                  ULONG MessageSeqNo);
AUTHGATE_API SECURITY_STATUS WINAPI VerifySignature(PCtxtHandle phContext, PSecBufferDesc pMessage, ULONG MessageSeqNo,
                                                    ULONG* pfQOP);
AUTHGATE_API SECURITY_STATUS WINAPI FreeContextBuffer(void* pvContextBuffer);
AUTHGATE_API SECURITY_STATUS WINAPI QuerySecurityPackageInfoW(SEC_WCHAR* pszPackageName, PSecPkgInfoW* ppPackageInfo);
AUTHGATE_API SECURITY_STATUS WINAPI QuerySecurityPackageInfoA(SEC_CHAR* pszPackageName, PSecPkgInfoA* ppPackageInfo);
AUTHGATE_API SECURITY_STATUS WINAPI EncryptMessage(PCtxtHandle phContext, ULONG fQOP, PSecBufferDesc pMessage,
                                                   ULONG MessageSeqNo);
AUTHGATE_API SECURITY_STATUS WINAPI DecryptMessage(PCtxtHandle phContext, PSecBufferDesc pMessage, ULONG MessageSeqNo,
                                                   ULONG* pfQOP);

// The account calls.
AUTHGATE_API BOOL NTLMSetUserInfo(LPCWSTR pszUser, LPCWSTR pszInfo);
AUTHGATE_API BOOL NTLMEnumUser(DWORD dwIndex, LPWSTR pszUser, LPDWORD pcchUser);
AUTHGATE_API BOOL NTLMDeleteUser(LPCWSTR pszUser);
AUTHGATE_API BOOL NTLMGetUserInfo(LPCWSTR pszUser, DWORD dwLevel, LPBYTE pbInfo, LPDWORD pcbInfo);
AUTHGATE_API BOOL NTLMSavePassword(DWORD dwValue);
AUTHGATE_API BOOL NTLMAddGroup(LPCWSTR pszGroup);
AUTHGATE_API BOOL NTLMRemoveGroup(LPCWSTR pszGroup);
AUTHGATE_API BOOL NTLMEnumGroups(DWORD dwIndex, LPWSTR pszGroup, LPDWORD pcchGroup);
AUTHGATE_API BOOL NTLMAddUserToGroup(LPCWSTR pszUser, LPCWSTR pszGroup);
AUTHGATE_API BOOL NTLMRemoveUserFromGroup(LPCWSTR pszUser, LPCWSTR pszGroup);
AUTHGATE_API BOOL NTLMGetUserList(LPCWSTR pszGroup, LPWSTR pszList, LPDWORD pcchList);
AUTHGATE_API BOOL NTLMGetGroupList(LPCWSTR pszUser, LPWSTR pszList, LPDWORD pcchList);

AUTHGATE_API DWORD MatchTarget(DWORD dwFlags, LPCWSTR pszFirst, LPCWSTR pszSecond, DWORD dwValue, LPDWORD pdwResult);
AUTHGATE_API DWORD MatchUser(DWORD dwFlags, LPCWSTR pszFirst, LPCWSTR pszSecond, DWORD dwValue, LPDWORD pdwResult);
AUTHGATE_API DWORD HandleBlob(DWORD dwValue, LPCWSTR pszFirst, LPCWSTR pszSecond, const BYTE* pbIn, DWORD cbIn,
                              LPBYTE pbOut, LPDWORD pcbOut, DWORD dwLast);
AUTHGATE_API DWORD Load(DWORD dwFirst, DWORD dwSecond);
AUTHGATE_API DWORD UnLoad(DWORD dwFirst, DWORD dwSecond);

#if !defined(_WIN32)
// The thread's last-error value (the platform's, shared with every library
// of the process).
AUTHGATE_API DWORD WINAPI GetLastError(void);
AUTHGATE_API void WINAPI SetLastError(DWORD dwErrCode);
#endif

#ifdef __cplusplus
}  // extern "C"
#endif

#endif /* AUTHGATE_AUTHGATE_H */
