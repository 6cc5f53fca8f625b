// VornShell's application files update.
#pragma once

#include "ceplatform.h"

// Nonzero when the update folder carries application data (fills gdwAppFolderFlag).
DWORD IsExistAPPS(DWORD dwStorageSelector);
// Replaces the application folders; nonzero on success.
DWORD CopyAPPFiles(DWORD dwStorageSelector);
// Empties a folder tree (the folder itself stays); the path has no trailing backslash.
BOOL DeleteAllFile(LPCWSTR lpszFolder);
