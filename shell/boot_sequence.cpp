// The entry of VornShell: the whole boot sequence, once, top to bottom.
// No step stops the sequence; each logs its own failure and the next follows.
#include <cstring>

#include "appupdate.h"
#include "device_interfaces.h"
#include "osupdate.h"
#include "vorn_build_settings.h"
#include "vornshell.h"

#define PRODUCT_APP_PROBES 20
#define PRODUCT_APP_PROBE_WAIT_MS 100
#define FACTORY_TEST_PROBES 20
#define REBOOT_CUE_WAIT_MS 1000

static const WCHAR kUpdateFolder[] = TEXT("\\flashdisk\\Q7M3R-Update");
static const WCHAR kAppData[] = TEXT("\\flashdisk\\Q7M3R-Update\\APP_DATA");
static const WCHAR kRetiredAppData[] = TEXT("\\flashdisk\\Q7M3R-Update\\APP_DATA.del");
static const WCHAR kFactoryTestProgram[] = TEXT("\\windows\\Q7T5KFunctionTest.exe");
static const WCHAR kProductApplication[] = TEXT("\\NAND\\APPS\\MelTask.exe");
static const WCHAR kCueUpdateStart[] = TEXT("\\windows\\update_start.wav");
static const WCHAR kCueSuccess[] = TEXT("\\windows\\success.wav");
static const WCHAR kCueUpdateFail[] = TEXT("\\windows\\updatefail.wav");
static const WCHAR kCueReboot[] = TEXT("\\windows\\reboot.wav");

// Emptying the update folder takes a while. Were the power cut meanwhile, the
// next boot would take what is left of the application data for a whole
// update, copy it and discard the backup of "apps". The application data
// therefore leaves its name in one step before anything is deleted.
static void RetireAppData(void) {
  if (MoveFileW(kAppData, kRetiredAppData)) return;
  // A retired copy left by such a power cut stands in the way.
  if (DeleteAllFile(kRetiredAppData) && RemoveDirectoryW(kRetiredAppData)) MoveFileW(kAppData, kRetiredAppData);
}

static void PlayCue(LPCWSTR lpszWave) {
  // Flags 0: the call returns once the cue has been played.
  PlaySoundW(lpszWave, NULL, 0);
}

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd) {
  BOOL bOsImageFound = FALSE;
  DWORD dwOsUpdateResult = 0;
  BOOL bAppUpdateFailed = FALSE;
  DWORD dwAppExecuteValue = 0;
  WCHAR szPath[MAX_PATH];
  SYSTEMTIME st;

  GetLocalTime(&st);
  NKDbgPrintfW(TEXT("VornShell Start %.2d:%.2d:%.2d \r\n"), st.wHour, st.wMinute, st.wSecond);

  if (IsExistImageFile(1) == 1) {
    bOsImageFound = TRUE;
    SetOsUpdateMode(TRUE);
    PlayCue(kCueUpdateStart);
    dwOsUpdateResult = UpdateSystemImage(1);
  }

  if (IsExistAPPS(1)) {
    if (!bOsImageFound) {
      SetOsUpdateMode(TRUE);
      PlayCue(kCueUpdateStart);
    }
    if (CopyAPPFiles(1) == 0) {
      PlayCue(kCueUpdateFail);
      bAppUpdateFailed = TRUE;
    } else if (!bOsImageFound) {
      PlayCue(kCueSuccess);
    }
  }

  memset(szPath, 0, sizeof(szPath));
  wcscpy(szPath, kUpdateFolder);
  RetireAppData();
  // Past a file that cannot be deleted: an older OS image behind it would be
  // written at the next boot.
  DeleteAllFilePastFailures(szPath);
  if (!RemoveDirectoryW(szPath)) NKDbgPrintfW(TEXT("******** RemoveDirectory %s fail \r\n"), szPath);

  CheckSystemInfo();

  if (bOsImageFound) {
    if (dwOsUpdateResult) {
      if (!bAppUpdateFailed) PlayCue(kCueSuccess);
      PlayCue(kCueReboot);
      Sleep(REBOOT_CUE_WAIT_MS);
      RebootSystem();
    } else if (!bAppUpdateFailed) {
      PlayCue(kCueUpdateFail);
    }
  }

  SetOsUpdateMode(FALSE);
  CheckBINFS();

  GetBootKeyStatus();
  NKDbgPrintfW(TEXT("[VornShell] BootKeyStat %d \r\n"), gbBootKeyStat);

  if (gbBootKeyStat == BOOT_KEY_FACTORY_TEST) {
    NKDbgPrintfW(TEXT("[VornShell] Check and Run ProductShell \r\n"));
    memset(szPath, 0, sizeof(szPath));
    wcscpy(szPath, kFactoryTestProgram);
    BOOL bFound = FALSE;
    for (int i = 0; i < FACTORY_TEST_PROBES && !bFound; i++) bFound = IsExistPath(szPath);
    if (bFound) {
      SetHkpControl(9, 1);
      GetLocalTime(&st);
      NKDbgPrintfW(TEXT("Run ProductShell %.2d:%.2d:%.2d \r\n"), st.wHour, st.wMinute, st.wSecond);
      if (RunExeFile(kFactoryTestProgram, NULL)) return 0;
      NKDbgPrintfW(TEXT("Run ProductShell fail \r\n"));
    }
  }

  BOOL bAppFound = FALSE;
  for (int i = 0; i < PRODUCT_APP_PROBES; i++) {
    if (IsExistExeFile(kProductApplication)) {
      bAppFound = TRUE;
      break;
    }
    Sleep(PRODUCT_APP_PROBE_WAIT_MS);
  }
  if (bAppFound) {
    GetLocalTime(&st);
    NKDbgPrintfW(TEXT("Run Application %.2d:%.2d:%.2d \r\n"), st.wHour, st.wMinute, st.wSecond);
    dwAppExecuteValue = RunExeFile(kProductApplication, NULL) ? DRIVER_FLAG_KEY : 0;
  }

  SendFinalReport(dwAppExecuteValue);

  NKDbgPrintfW(TEXT("VornShell End \r\n"));
  return 0;
}
