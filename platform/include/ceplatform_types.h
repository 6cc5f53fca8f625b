/* The platform's base types with their fixed widths (DWORD is 32 bits even
 * where `unsigned long` is 64), its calling convention and TRUE/FALSE. Plain
 * C (C99 and later) and C++: ceplatform.h builds on it, and libauthgate's
 * public header installs it beside itself as authgate/ceplatform_types.h. */
#ifndef CEPLATFORM_TYPES_H
#define CEPLATFORM_TYPES_H

#if defined(_WIN32)
/* Against the real Windows API its own headers declare all of these; wide
 * (UNICODE) and lean, as ceplatform_win32.h takes them. */
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else

#include <stddef.h>
#include <stdint.h>

#define WINAPI
#define CALLBACK

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int32_t INT;
typedef int32_t BOOL;
typedef uint8_t BOOLEAN;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef char CHAR;
typedef unsigned char UCHAR;
// UTF-16 code units: u"..." literals in C++; in C, uint16_t (what char16_t
// of C11 is on every target of ours).
#ifdef __cplusplus
typedef char16_t WCHAR;
#else
typedef uint16_t WCHAR;
#endif
/* 8-aligned inside records as the device's ABI (ARM EABI) and 32-bit Windows
 * lay them out; only the i386 System V ABI (the fuzz32 build) would use 4. */
typedef int64_t LONGLONG __attribute__((aligned(8)));
typedef uint64_t ULONGLONG __attribute__((aligned(8)));
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t SIZE_T;
typedef LONG HRESULT;

typedef void* HANDLE;
typedef HANDLE HINSTANCE;
typedef HANDLE HMODULE;
typedef HANDLE HLOCAL;
typedef void* LPVOID;
typedef void* PVOID;
typedef const void* LPCVOID;
typedef BYTE* LPBYTE;
typedef BYTE* PBYTE;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef LONG* PLONG;
typedef BOOL* LPBOOL;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
#define TRUE 1
#define FALSE 0

#endif /* !_WIN32 */
#endif /* CEPLATFORM_TYPES_H */
