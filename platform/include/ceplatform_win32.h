// The platform API against the real Windows headers (mingw-w64): the types,
// the file, search, copy, heap, string and thread calls are Windows' own. This
// header adds only what the device's platform has and desktop Windows lacks:
// the debug print, the storage manager, and the device manager's named
// devices ("DSK1:", "PWR1:", ...), which our layer (platform/win32/) routes to
// the simulated drivers before handing every other name to Windows.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <mmsystem.h>
#define STRSAFE_NO_DEPRECATE
#include <strsafe.h>

#include <cstddef>
#include <cstdint>

#define VORN_PLATFORM_API

// Status codes that Windows' headers keep elsewhere or under other names.
#ifndef ERROR_DEVICE_NOT_CONNECTED
#define ERROR_DEVICE_NOT_CONNECTED 1167
#endif

// --------------------------------------------------------- storage manager
#include "ceplatform_storage.h"

extern "C" {

// Debug output: wide printf-style format, to the device's trace.
void NKDbgPrintfW(LPCWSTR lpszFmt, ...);

// The device's calls whose meaning differs from the desktop's: opening a
// named device, its requests and its close; starting a device program and
// playing a cue (both recorded in the device's journal); the local heap (with
// the simulated device's allocation faults), the file search's open and close
// (counted, so that a test sees a search left open) and the clock (with its virtual
// time). Each one hands everything it does not own to the Windows call.
HANDLE WINAPI VornCreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                              LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                              DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WINAPI VornDeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                LPOVERLAPPED lpOverlapped);
BOOL WINAPI VornCloseHandle(HANDLE hObject);
BOOL WINAPI VornCreateProcessW(LPCWSTR pszImageName, LPWSTR pszCmdLine, LPSECURITY_ATTRIBUTES psaProcess,
                               LPSECURITY_ATTRIBUTES psaThread, BOOL fInheritHandles, DWORD fdwCreate,
                               LPVOID pvEnvironment, LPCWSTR pszCurDir, LPSTARTUPINFOW psiStartInfo,
                               LPPROCESS_INFORMATION pProcInfo);
BOOL WINAPI VornPlaySoundW(LPCWSTR pszSound, HMODULE hmod, DWORD fdwSound);
HANDLE WINAPI VornFindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
BOOL WINAPI VornFindClose(HANDLE hFindFile);
HLOCAL WINAPI VornLocalAlloc(UINT uFlags, SIZE_T uBytes);
HLOCAL WINAPI VornLocalFree(HLOCAL hMem);
void WINAPI VornGetLocalTime(LPSYSTEMTIME lpSystemTime);
void WINAPI VornGetSystemTime(LPSYSTEMTIME lpSystemTime);
void WINAPI VornSleep(DWORD dwMilliseconds);
DWORD WINAPI VornGetTickCount(void);

}  // extern "C"

// The system's code calls these by their platform names; our layer itself
// defines VORN_PLATFORM_WIN32_IMPL to reach the Windows calls underneath.
#ifndef VORN_PLATFORM_WIN32_IMPL
#undef CreateFileW
#define CreateFileW VornCreateFileW
#define DeviceIoControl VornDeviceIoControl
#define CloseHandle VornCloseHandle
#undef CreateProcessW
#define CreateProcessW VornCreateProcessW
#undef PlaySoundW
#define PlaySoundW VornPlaySoundW
#undef FindFirstFileW
#define FindFirstFileW VornFindFirstFileW
#define FindClose VornFindClose
#define LocalAlloc VornLocalAlloc
#define LocalFree VornLocalFree
#define GetLocalTime VornGetLocalTime
#define GetSystemTime VornGetSystemTime
#define Sleep VornSleep
#define GetTickCount VornGetTickCount
#endif

// The device's program entry takes a wide command line: the desktop spells
// that entry wWinMain.
#define WinMain wWinMain
