// VornShell's boot sequence and the routines of the boot and launch subsystem.
#pragma once

#include "ceplatform.h"
#include "storage_probes.h"

// Entry of the device program; runs the whole boot sequence once.
int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);

// Boot key state read from the power driver; 0x10 asks for the factory test program.
extern BYTE gbBootKeyStat;

// Device control requests to PWR1: and HKP1:.
void SetOsUpdateMode(BOOL bSet);
void RebootSystem(void);
void GetBootKeyStatus(void);
void SendFinalReport(DWORD dwAppExecuteValue);
BOOL SetHkpControl(DWORD dwDevice, DWORD dwControl);

// Starts a program; its handles are not kept.
BOOL RunExeFile(LPCWSTR lpszPath, LPWSTR lpszCmdLine);

// Update source discovery: 1 when an OS image waits in the update folder.
DWORD IsExistImageFile(DWORD dwStorageSelector);

// BINFS partition check.
void CheckBINFS(void);
