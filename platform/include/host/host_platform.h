// Host-only side of the platform layer: what the host start-up, the simulated
// drivers and the tests use to set the platform up and to look inside it.
// The system's own code never includes this header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ceplatform.h"

namespace host {

// ------------------------------------------------------------ file system
// Device paths ("\NAND\apps\x.exe") resolve below this folder (<device root>/fs).
VORN_PLATFORM_API void SetFileSystemRoot(const std::filesystem::path& root);
VORN_PLATFORM_API std::filesystem::path FileSystemRoot();

// Resolves a device path to the host path of the existing entries, ignoring
// case; components that do not exist yet are appended as given. Fails with a
// platform error code in `error`: ERROR_ACCESS_DENIED for a path that leaves
// the root (".." above it, or a host link leading out or nowhere),
// ERROR_FILENAME_EXCED_RANGE beyond MAX_PATH - 1 characters, and
// ERROR_PATH_NOT_FOUND without a root, through a file, or through a top
// folder whose mount delay still runs.
VORN_PLATFORM_API bool ResolveDevicePath(std::u16string_view devicePath, std::filesystem::path& hostPath, DWORD& error);

// Device paths that count as held open by another process without sharing
// (matched ignoring case): opening, deleting or moving them fails with
// ERROR_SHARING_VIOLATION, while searches still find them. Replaces the list.
VORN_PLATFORM_API void SetHeldFiles(const std::vector<std::u16string>& devicePaths);

// The top folder `topFolder` (e.g. u"flashdisk") is invisible until the clock
// has advanced `delayMs` from the moment of this call.
VORN_PLATFORM_API void SetMountDelay(const std::u16string& topFolder, uint64_t delayMs);

// Called after every write to the file system (a WriteFile call or one chunk
// of CopyFileExW); the device uses it to cut the power after N writes.
VORN_PLATFORM_API void SetFileWriteHook(std::function<void()> hook);

// Every change the file system makes, for the power cuts that the device
// aims at file-system changes. A failed call changes nothing and is not
// reported; CopyFileExW reports the destination's creation (or truncation),
// each chunk as a write, the attributes it gives the copy at the end, and
// the removal of a partial copy.
enum class FileChange { CreateFile, Truncate, Write, Delete, Move, CreateFolder, RemoveFolder, SetAttributes };
VORN_PLATFORM_API const char* FileChangeName(FileChange change);  // "create_file", "write", ...
// Called right after each change, with the device path of the entry changed
// (the source of a move) in the file system's upper-case folded form and
// without its leading backslash ("NAND\APPS\MELTASK.EXE").
VORN_PLATFORM_API void SetFileChangeHook(std::function<void(FileChange change, const std::u16string& path)> hook);

// For tests of copy verification: CopyFileExW flips one byte of the
// destination when the destination's file name (last component, ignoring
// case) is `fileName`: once (the next such copy only) or on every copy. An
// empty file gets one byte instead. Off disarms the name.
enum class CopyCorruption { Off, Once, Always };
VORN_PLATFORM_API void CorruptCopiesOf(const std::u16string& fileName, CopyCorruption mode);

// --------------------------------------------------------- journal, trace
// Receives one journal event (no line end); see devices/ for the file.
VORN_PLATFORM_API void SetJournalSink(std::function<void(const std::string& line)> sink);
VORN_PLATFORM_API void Journal(const std::string& line);
// Receives the debug output of NKDbgPrintfW as UTF-8, exactly as printed.
VORN_PLATFORM_API void SetTraceSink(std::function<void(const std::string& utf8)> sink);
// The debug output also goes to standard error (vornshell --trace).
VORN_PLATFORM_API void SetTraceToStderr(bool on);
// Both sinks may be called from several threads; calls are serialised, so a
// sink needs no lock of its own. An empty function removes the sink.

// ------------------------------------------------------------------- clock
// The real clock (the default): GetLocalTime is the host's local time (its TZ
// setting), GetSystemTime is UTC, Sleep really sleeps.
VORN_PLATFORM_API void UseRealClock();
// Sleep returns at once and advances the clock; GetLocalTime and
// GetSystemTime both read `start` plus the time slept.
VORN_PLATFORM_API void UseVirtualClock(const SYSTEMTIME& start);
VORN_PLATFORM_API bool ClockIsVirtual();
// Milliseconds since the clock was set up (virtual or real); GetTickCount
// is its low 32 bits.
VORN_PLATFORM_API uint64_t ClockElapsedMs();
VORN_PLATFORM_API uint64_t ClockElapsedUs();
// Moves the virtual clock on by the time a simulated device needs for a
// request (a flash page program); the real clock is left alone.
VORN_PLATFORM_API void AdvanceVirtualClockUs(uint64_t microseconds);

// -------------------------------------------------------------------- heap
// Makes the `nth` LocalAlloc from now on fail (1 = the next one); 0 disarms.
VORN_PLATFORM_API void FailAllocation(unsigned nth);
// Blocks from LocalAlloc not yet given back to LocalFree (a reset does not
// forget them: compare before and after). LocalFree refuses a block it did
// not hand out, or one freed already (returns it, ERROR_INVALID_HANDLE).
VORN_PLATFORM_API size_t LiveLocalBlocks();
// LocalAlloc calls since the last reset, failed ones included: a test can
// count the allocations of a step and then fail each of them in turn.
VORN_PLATFORM_API uint64_t LocalAllocCount();

// ----------------------------------------------------------------- devices
// One open handle on a device. IoControl returns ERROR_SUCCESS or the error
// that DeviceIoControl leaves as the thread's last error. The device manager
// never enters one session from two threads at once (requests on a handle are
// serialised); sessions of different handles, and Open, may run in parallel.
// The session is destroyed when its handle is closed and no request is running.
class DeviceSession {
 public:
  virtual ~DeviceSession() = default;
  virtual DWORD IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned) = 0;
};

// A driver registered under a device name ("PWR1:"). Open returns nullptr
// and sets `error` when the device refuses the open.
class DeviceDriver {
 public:
  virtual ~DeviceDriver() = default;
  virtual std::unique_ptr<DeviceSession> Open(DWORD access, DWORD shareMode, DWORD& error) = 0;
};

// Names are matched ignoring case. Registering a name again replaces it.
VORN_PLATFORM_API void RegisterDevice(std::u16string_view name, std::shared_ptr<DeviceDriver> driver);
VORN_PLATFORM_API void UnregisterDevice(std::u16string_view name);
// True when `name` has the device form: three letters, a digit, a colon.
VORN_PLATFORM_API bool IsDeviceName(std::u16string_view name);

// --------------------------------------------------------- storage manager
struct PartitionConfig {
  std::u16string name;
  std::u16string fileSystem;
  uint64_t sectors = 0;
};
// The store that OpenStore(u"DSK1:") opens; `present` false makes it fail.
VORN_PLATFORM_API void SetStore(bool present, std::vector<PartitionConfig> partitions);

// -------------------------------------------------------------- last error
// The thread's last-error value under names that no other library defines:
// libauthgate.so re-exports GetLastError and SetLastError over these, so that
// its users link nothing else, and whichever definition a call binds to
// reaches this one value.
VORN_PLATFORM_API DWORD ThreadLastError();
VORN_PLATFORM_API void SetThreadLastError(DWORD error);

// ------------------------------------------------------- leaks and misuse
// What the process holds of the platform: open handles (files, devices,
// stores, processes), file searches, partition searches and local blocks.
struct HeldResources {
  size_t handles = 0;
  size_t fileSearches = 0;
  size_t partitionSearches = 0;
  size_t localBlocks = 0;
};
VORN_PLATFORM_API HeldResources Held();

// A refused LocalFree, CloseHandle, FindClose or FindClosePartition (a block
// or handle that is not open: foreign, or released already) aborts the
// process with a message while this is on; off, the call fails as the
// platform's does (ERROR_INVALID_HANDLE). On by default in sanitizer builds;
// the shared test main turns it on for every test program.
VORN_PLATFORM_API void SetMisuseAborts(bool on);
VORN_PLATFORM_API bool MisuseAborts();

// ------------------------------------------------------------------- reset
// Back to a fresh process: no root, no devices, no sinks, real clock, no
// failures armed. Tests call it between cases. Every handle and search is
// closed; local blocks stay live (memory handed out is still real).
VORN_PLATFORM_API void ResetPlatform();
// Called at the start of every ResetPlatform, before anything is closed:
// the test main checks there what a test still holds. Empty: none.
VORN_PLATFORM_API void SetResetObserver(std::function<void()> observer);

// --------------------------------------------------------------- utilities
VORN_PLATFORM_API std::string ToUtf8(std::u16string_view text);
VORN_PLATFORM_API std::u16string FromUtf8(std::string_view text);

}  // namespace host
