// The account calls that libauthgate.so exports by name. Every call packs its
// arguments into one request to the security service ("SSP0:") and copies
// the service's results back into the caller's variables.
//
// The twelve NTLM calls return TRUE exactly when the request's status is 0;
// MatchTarget, MatchUser, HandleBlob, Load and UnLoad return the status.
// Output buffers belong to the caller; their lengths travel in the count
// variables (16-bit characters for text buffers, bytes for byte buffers),
// which receive the service's value after the call.
#pragma once

#include "ceplatform.h"

#define AUTHGATE_API __attribute__((visibility("default")))

extern "C" {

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

AUTHGATE_API DWORD MatchTarget(DWORD dwFlags, LPCWSTR pszFirst, LPCWSTR pszSecond, DWORD dwValue,
                               LPDWORD pdwResult);
AUTHGATE_API DWORD MatchUser(DWORD dwFlags, LPCWSTR pszFirst, LPCWSTR pszSecond, DWORD dwValue,
                             LPDWORD pdwResult);
AUTHGATE_API DWORD HandleBlob(DWORD dwValue, LPCWSTR pszFirst, LPCWSTR pszSecond, const BYTE* pbIn, DWORD cbIn,
                              LPBYTE pbOut, LPDWORD pcbOut, DWORD dwLast);
AUTHGATE_API DWORD Load(DWORD dwFirst, DWORD dwSecond);
AUTHGATE_API DWORD UnLoad(DWORD dwFirst, DWORD dwSecond);

}  // extern "C"
