// Processes and sound. The host runs no device program and plays no sound:
// both are recorded in the journal, which is what the outside world of the
// device would have seen, and succeed when the file they name exists.
#include <atomic>
#include <system_error>

#include "platform_internal.h"

namespace host::detail {
namespace {

struct ProcessHandle : HandleObject {
  ProcessHandle() : HandleObject(HandleKind::Process) {}
};

std::atomic<DWORD> g_nextId{0x1000};

bool IsExistingRegularFile(LPCWSTR devicePath) {
  std::filesystem::path hostPath;
  DWORD error = ERROR_SUCCESS;
  if (!ResolveDevicePath(AsUtf16(devicePath), hostPath, error)) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(hostPath, ec);
}

}  // namespace
}  // namespace host::detail

extern "C" BOOL WINAPI CreateProcessW(LPCWSTR pszImageName, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                                      DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION pProcInfo) {
  using namespace host::detail;
  if (!pszImageName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!IsExistingRegularFile(pszImageName)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (pProcInfo) {
    // The process and its first thread: handles that CloseHandle accepts.
    pProcInfo->hProcess = AddHandle(std::make_shared<ProcessHandle>());
    pProcInfo->hThread = AddHandle(std::make_shared<ProcessHandle>());
    pProcInfo->dwProcessId = g_nextId.fetch_add(1);
    pProcInfo->dwThreadId = g_nextId.fetch_add(1);
  }
  host::Journal("process " + host::ToUtf8(AsUtf16(pszImageName)));
  return TRUE;
}

// Synchronous (flags 0 is the only form the system uses): the call returns
// after the sound would have been played. The module and flags are ignored.
extern "C" BOOL WINAPI PlaySoundW(LPCWSTR pszSound, HMODULE, DWORD) {
  using namespace host::detail;
  if (!pszSound) return TRUE;  // stops a playing sound; none ever plays on
  if (!IsExistingRegularFile(pszSound)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  host::Journal("sound " + host::ToUtf8(AsUtf16(pszSound)));
  return TRUE;
}
