// Path building shared by the tree routines: 260-character buffers that are
// cleared before use and filled by copying and appending. A path that would
// not fit is never cut short (a cut path names another entry); the buffer is
// left empty and the caller fails its step.
#pragma once

#include <cstring>

#include "ceplatform.h"

static inline BOOL BuildPath(WCHAR* pszDest, LPCWSTR pszFirst, LPCWSTR pszSecond = NULL, LPCWSTR pszThird = NULL) {
  memset(pszDest, 0, MAX_PATH * sizeof(WCHAR));
  if (FAILED(StringCchCopyW(pszDest, MAX_PATH, pszFirst)) ||
      (pszSecond && FAILED(StringCchCatW(pszDest, MAX_PATH, pszSecond))) ||
      (pszThird && FAILED(StringCchCatW(pszDest, MAX_PATH, pszThird)))) {
    memset(pszDest, 0, MAX_PATH * sizeof(WCHAR));
    return FALSE;
  }
  return TRUE;
}

static inline BOOL IsDotEntry(const WIN32_FIND_DATAW& fd) {
  return wcscmp(fd.cFileName, TEXT(".")) == 0 || wcscmp(fd.cFileName, TEXT("..")) == 0;
}

static inline BOOL IsFolderEntry(const WIN32_FIND_DATAW& fd) {
  return (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// One search of a folder for the tree routines: pfnVisit sees every entry but
// the folders "." and "..", in the order of the search, until a visit returns
// FALSE. The search is closed once, on every way out.
#define WALK_NOT_SEARCHED 0  // nothing matched the pattern, or the search could not start
#define WALK_COMPLETE 1
#define WALK_STOPPED 2  // a visit returned FALSE
typedef BOOL (*WALK_VISITOR)(const WIN32_FIND_DATAW* pfd, LPVOID pContext);
DWORD WalkFolder(LPCWSTR lpszPattern, WALK_VISITOR pfnVisit, LPVOID pContext);
