// VornShell's OS image update: flash access, TOC, image readers and writers.
#pragma once

#include "ceplatform.h"
#include "flash_access.h"
#include "toc.h"

// Writes the OS image (and a boot loader image, when allowed) from the update
// folder of the chosen storage; nonzero when an OS image was written.
DWORD UpdateSystemImage(DWORD dwStorageSelector);

// Keeps the serial number in the TOC and the system information file in step.
BOOL CheckSystemInfo(void);
