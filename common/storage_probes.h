// Probes of files and mounted storage that the boot sequence and both update
// paths use.
#pragma once

#include "ceplatform.h"

// TRUE when a file or folder matches lpszPath (a path or a search pattern).
BOOL IsExistPath(LPCWSTR lpszPath);
// TRUE when lpszPath opens for reading.
BOOL IsExistExeFile(LPCWSTR lpszPath);

// Waits up to 2.9 s (29 searches, 100 ms apart) for a storage root such as
// TEXT("flashdisk") to be mounted; traces "Find %s success" when it is there.
BOOL WaitForStorageRoot(LPCWSTR lpszRoot);
