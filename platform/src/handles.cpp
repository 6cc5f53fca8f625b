#include <map>

#include "platform_internal.h"

namespace host::detail {
namespace {

std::mutex g_handleLock;
std::map<uintptr_t, std::shared_ptr<HandleObject>> g_handles;
#if defined(_WIN32)
// Windows' own handles are small multiples of 4: ours start far above them.
uintptr_t g_nextHandle = 0x7F000000;
#else
uintptr_t g_nextHandle = 0x100;
#endif

}  // namespace

HANDLE AddHandle(std::shared_ptr<HandleObject> object) {
  std::lock_guard lock(g_handleLock);
  uintptr_t value = g_nextHandle;
  g_nextHandle += 4;
  g_handles.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> FindHandle(HANDLE handle, HandleKind kind) {
  std::lock_guard lock(g_handleLock);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
  if (it == g_handles.end() || it->second->kind != kind) return nullptr;
  return it->second;
}

std::shared_ptr<HandleObject> TakeHandleAnyOf(HANDLE handle, std::initializer_list<HandleKind> kinds) {
  std::lock_guard lock(g_handleLock);
  auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
  if (it == g_handles.end()) return nullptr;
  for (HandleKind k : kinds) {
    if (it->second->kind == k) {
      auto object = std::move(it->second);
      g_handles.erase(it);
      return object;
    }
  }
  return nullptr;
}

bool RemoveHandle(HANDLE handle, HandleKind kind) {
  auto object = TakeHandleAnyOf(handle, {kind});
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

size_t OpenHandleCount() {
  std::lock_guard lock(g_handleLock);
  return g_handles.size();
}

void ResetHandles() {
  std::map<uintptr_t, std::shared_ptr<HandleObject>> old;
  {
    std::lock_guard lock(g_handleLock);
    old.swap(g_handles);
  }
}

}  // namespace host::detail

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
  using host::detail::HandleKind;
  auto object = host::detail::TakeHandleAnyOf(
      hObject, {HandleKind::File, HandleKind::Device, HandleKind::Store, HandleKind::Process});
  if (!object) {
#if defined(_WIN32)
    return host::detail::CloseWindowsHandle(hObject);  // a file, search or event of Windows' own
#else
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
#endif
  }
  return TRUE;  // the object's destructor releases what it holds
}
