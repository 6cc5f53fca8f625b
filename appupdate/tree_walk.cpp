// The folder search under every tree routine of the application update.
#include "appupdate_paths.h"

DWORD WalkFolder(LPCWSTR lpszPattern, WALK_VISITOR pfnVisit, LPVOID pContext) {
  WIN32_FIND_DATAW fd;
  HANDLE hFind = FindFirstFileW(lpszPattern, &fd);
  if (hFind == INVALID_HANDLE_VALUE) return WALK_NOT_SEARCHED;
  DWORD dwResult = WALK_COMPLETE;
  do {
    if (IsFolderEntry(fd) && IsDotEntry(fd)) continue;
    if (!pfnVisit(&fd, pContext)) {
      dwResult = WALK_STOPPED;
      break;
    }
  } while (FindNextFileW(hFind, &fd));
  FindClose(hFind);
  return dwResult;
}
