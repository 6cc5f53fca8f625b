// The subset of the device platform's API that VornShell and authgate call,
// declared by us with the platform's names, types and values. On the device
// these come from the operating system; on a Linux host the vornplatform
// library provides them (see host/host_platform.h for the host-only hooks).
//
// Every integer type has a fixed width on every host: DWORD is 32 bits even
// where `unsigned long` is 64.
#pragma once

// The device and every host this platform is built for are little-endian:
// the system's wire and flash formats copy UTF-16LE text and raw bytes as
// they lie in memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the platform is little-endian");

#if defined(_WIN32)
// Against the real Windows API: its own headers declare the types and calls;
// ceplatform_win32.h adds what the device has and desktop Windows lacks.
#include "ceplatform_win32.h"
#else

#include <cstddef>
#include <cstdint>

// The base types, the calling convention and TRUE/FALSE: a header of their
// own that C programs can include (libauthgate's public header uses them).
#include "ceplatform_types.h"

#define VORN_PLATFORM_API __attribute__((visibility("default")))

// Wide literals as the system's code writes them: TEXT("...") is a WCHAR
// string on every build (UTF-16 here, the platform's own wide type on the
// device), so no system source spells the literal's prefix itself.
#define VORN_WIDE_LITERAL_(quote) u##quote
#define TEXT(quote) VORN_WIDE_LITERAL_(quote)

#define MAX_PATH 260
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(~static_cast<uintptr_t>(0)))

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};
typedef LARGE_INTEGER* PLARGE_INTEGER;

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
typedef SYSTEMTIME* LPSYSTEMTIME;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

struct OVERLAPPED;  // never used by the system: always passed as null
typedef OVERLAPPED* LPOVERLAPPED;

// -------------------------------------------------------------- error codes
#define ERROR_SUCCESS 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_OUTOFMEMORY 14
#define ERROR_NO_MORE_FILES 18
#define ERROR_WRITE_PROTECT 19
#define ERROR_NOT_READY 21
#define ERROR_SECTOR_NOT_FOUND 27
#define ERROR_GEN_FAILURE 31
#define ERROR_SHARING_VIOLATION 32
#define ERROR_HANDLE_EOF 38
#define ERROR_NOT_SUPPORTED 50
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_DISK_FULL 112
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_INVALID_NAME 123
#define ERROR_NEGATIVE_SEEK 131
#define ERROR_DIR_NOT_EMPTY 145
#define ERROR_ALREADY_EXISTS 183
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_DIRECTORY 267
#define ERROR_IO_DEVICE 1117
#define ERROR_DEVICE_NOT_CONNECTED 1167
#define ERROR_REQUEST_ABORTED 1235

#define S_OK 0
#define STRSAFE_E_INSUFFICIENT_BUFFER (static_cast<HRESULT>(0x8007007A))
#define STRSAFE_E_INVALID_PARAMETER (static_cast<HRESULT>(0x80070057))
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// -------------------------------------------------------------- file system
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwOID;
  WCHAR cFileName[MAX_PATH];
};
typedef WIN32_FIND_DATAW* LPWIN32_FIND_DATAW;

// CopyFileExW
#define COPY_FILE_FAIL_IF_EXISTS 0x00000001u
#define COPY_FILE_RESTARTABLE 0x00000002u
#define PROGRESS_CONTINUE 0
#define PROGRESS_CANCEL 1
#define PROGRESS_STOP 2
#define PROGRESS_QUIET 3
#define CALLBACK_CHUNK_FINISHED 0x00000000u
#define CALLBACK_STREAM_SWITCH 0x00000001u

typedef DWORD(CALLBACK* LPPROGRESS_ROUTINE)(LARGE_INTEGER TotalFileSize, LARGE_INTEGER TotalBytesTransferred,
                                            LARGE_INTEGER StreamSize, LARGE_INTEGER StreamBytesTransferred,
                                            DWORD dwStreamNumber, DWORD dwCallbackReason, HANDLE hSourceFile,
                                            HANDLE hDestinationFile, LPVOID lpData);

// --------------------------------------------------------- storage manager
#include "ceplatform_storage.h"

// --------------------------------------------------------------- processes
struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
typedef STARTUPINFOW* LPSTARTUPINFOW;

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
typedef PROCESS_INFORMATION* LPPROCESS_INFORMATION;

// ------------------------------------------------------------------- memory
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// ------------------------------------------------------------------ library
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// ------------------------------------------------------------------- strings
#define CP_ACP 0

extern "C" {

// Files and directories.
VORN_PLATFORM_API HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                            LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                            DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
VORN_PLATFORM_API BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                       LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
VORN_PLATFORM_API BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                        LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
VORN_PLATFORM_API DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                                              DWORD dwMoveMethod);
VORN_PLATFORM_API DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
VORN_PLATFORM_API BOOL WINAPI SetEndOfFile(HANDLE hFile);
VORN_PLATFORM_API BOOL WINAPI CloseHandle(HANDLE hObject);
VORN_PLATFORM_API BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);
VORN_PLATFORM_API BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
VORN_PLATFORM_API BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
VORN_PLATFORM_API BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName);
VORN_PLATFORM_API DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);
VORN_PLATFORM_API BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);
VORN_PLATFORM_API BOOL WINAPI CopyFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName,
                                          LPPROGRESS_ROUTINE lpProgressRoutine, LPVOID lpData, LPBOOL pbCancel,
                                          DWORD dwCopyFlags);
VORN_PLATFORM_API HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
VORN_PLATFORM_API BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
VORN_PLATFORM_API BOOL WINAPI FindClose(HANDLE hFindFile);

// Device manager.
VORN_PLATFORM_API BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                                              DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                                              LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);

// Processes and sound.
VORN_PLATFORM_API BOOL WINAPI CreateProcessW(LPCWSTR pszImageName, LPWSTR pszCmdLine, LPSECURITY_ATTRIBUTES psaProcess,
                                             LPSECURITY_ATTRIBUTES psaThread, BOOL fInheritHandles, DWORD fdwCreate,
                                             LPVOID pvEnvironment, LPCWSTR pszCurDir, LPSTARTUPINFOW psiStartInfo,
                                             LPPROCESS_INFORMATION pProcInfo);
VORN_PLATFORM_API BOOL WINAPI PlaySoundW(LPCWSTR pszSound, HMODULE hmod, DWORD fdwSound);

// Time.
VORN_PLATFORM_API void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
VORN_PLATFORM_API void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
VORN_PLATFORM_API void WINAPI Sleep(DWORD dwMilliseconds);
VORN_PLATFORM_API DWORD WINAPI GetTickCount(void);

// Debug output: wide printf-style format, to the device's trace.
VORN_PLATFORM_API void NKDbgPrintfW(LPCWSTR lpszFmt, ...);

// Memory: the process heap as the local heap.
VORN_PLATFORM_API HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
VORN_PLATFORM_API HLOCAL WINAPI LocalFree(HLOCAL hMem);

// Library and threads.
VORN_PLATFORM_API LONG WINAPI InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comperand);
VORN_PLATFORM_API PVOID WINAPI InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                                                 PVOID Comperand);
VORN_PLATFORM_API BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule);
VORN_PLATFORM_API DWORD WINAPI GetLastError(void);
VORN_PLATFORM_API void WINAPI SetLastError(DWORD dwErrCode);

// Strings. Wide text is UTF-16 (WCHAR); single-byte text converts one to one
// (byte value = code unit), as the device's code page does for ASCII.
VORN_PLATFORM_API int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                                                 LPWSTR lpWideCharStr, int cchWideChar);
VORN_PLATFORM_API int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                                                 LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                                                 LPBOOL lpUsedDefaultChar);
// Wide formatted print into a buffer, same placeholders as NKDbgPrintfW.
// Writes at most 1024 characters including the terminator, as the platform's.
VORN_PLATFORM_API int wsprintfW(LPWSTR lpOut, LPCWSTR lpFmt, ...);
// Bounded forms: never write past cchDest; S_OK, or STRSAFE_E_INSUFFICIENT_BUFFER
// when the result had to be cut (the destination then holds the cut text).
VORN_PLATFORM_API HRESULT StringCchCopyW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc);
VORN_PLATFORM_API HRESULT StringCchCatW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszSrc);
VORN_PLATFORM_API HRESULT StringCchLengthW(LPCWSTR psz, size_t cchMax, size_t* pcchLength);
VORN_PLATFORM_API HRESULT StringCchLengthA(LPCSTR psz, size_t cchMax, size_t* pcchLength);
VORN_PLATFORM_API HRESULT StringCchPrintfW(LPWSTR pszDest, size_t cchDest, LPCWSTR pszFormat, ...);
VORN_PLATFORM_API HRESULT StringCchPrintfA(LPSTR pszDest, size_t cchDest, LPCSTR pszFormat, ...);

}  // extern "C"

// The wide C string routines of the device's runtime, over 16-bit WCHAR
// (the host's own wchar_t is 32 bits, so these are overloads of our own).
VORN_PLATFORM_API size_t wcslen(const WCHAR* s);
VORN_PLATFORM_API size_t wcsnlen(const WCHAR* s, size_t maxlen);
VORN_PLATFORM_API WCHAR* wcscpy(WCHAR* dest, const WCHAR* src);
VORN_PLATFORM_API WCHAR* wcsncpy(WCHAR* dest, const WCHAR* src, size_t count);
VORN_PLATFORM_API WCHAR* wcscat(WCHAR* dest, const WCHAR* src);
VORN_PLATFORM_API int wcscmp(const WCHAR* a, const WCHAR* b);
VORN_PLATFORM_API int wcsncmp(const WCHAR* a, const WCHAR* b, size_t count);
VORN_PLATFORM_API int _wcsicmp(const WCHAR* a, const WCHAR* b);
VORN_PLATFORM_API WCHAR* wcschr(WCHAR* s, WCHAR c);
VORN_PLATFORM_API const WCHAR* wcschr(const WCHAR* s, WCHAR c);
VORN_PLATFORM_API WCHAR* wcsrchr(WCHAR* s, WCHAR c);
VORN_PLATFORM_API const WCHAR* wcsrchr(const WCHAR* s, WCHAR c);
VORN_PLATFORM_API WCHAR* wcspbrk(WCHAR* s, const WCHAR* accept);
VORN_PLATFORM_API const WCHAR* wcspbrk(const WCHAR* s, const WCHAR* accept);

#endif  // !_WIN32
