// Requests to the power driver "PWR1:" and the device "HKP1:". Every exchange
// opens the device, sends its requests and closes it again.
#include <cstdio>

#include "vorn_build_settings.h"
#include "device_interfaces.h"
#include "vornshell.h"

// Filled in by GetBootKeyStatus; stays 0 when the driver cannot be opened, a value that does not
// ask for the factory test program.
BYTE gbBootKeyStat = 0;

// Share mode 0 means nobody else can have the device open at the same time, so callers close the
// handle on every path. Failure is INVALID_HANDLE_VALUE, not NULL.
static HANDLE OpenDeviceExclusive(LPCWSTR lpszName) {
  return CreateFileW(lpszName, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
}

void SetOsUpdateMode(BOOL bSet) {
  DWORD dwMode = bSet ? OS_UPDATE_MODE_KEY : 0;
  DWORD dwReturned = 0;

  HANDLE hPwr = OpenDeviceExclusive(TEXT("PWR1:"));
  if (hPwr == INVALID_HANDLE_VALUE) {
    NKDbgPrintfW(TEXT("[VORNSHELL] CreateFile PWR fail \r\n"));
    return;
  }
  if (!DeviceIoControl(hPwr, SET_OS_UPDATE_MODE, &dwMode, sizeof(dwMode), NULL, 0, &dwReturned, NULL))
    NKDbgPrintfW(TEXT("[VORNSHELL] DeviceIoControl PWR SET_OS_UPDATE_MODE fail \r\n"));
  CloseHandle(hPwr);
}

void RebootSystem(void) {
  DWORD dwValue = 1;

  HANDLE hPwr = OpenDeviceExclusive(TEXT("PWR1:"));
  if (hPwr == INVALID_HANDLE_VALUE) return;
  // No trace on failure here: the result is dropped, and the handle is closed in case the call
  // returns.
  DeviceIoControl(hPwr, PWR_IOCTL_REBOOT, &dwValue, sizeof(dwValue), NULL, 0, NULL, NULL);
  CloseHandle(hPwr);
}

void GetBootKeyStatus(void) {
  DWORD dwReturned = 0;

  HANDLE hPwr = OpenDeviceExclusive(TEXT("PWR1:"));
  if (hPwr == INVALID_HANDLE_VALUE) {
    NKDbgPrintfW(TEXT("[VORNSHELL] CreateFile PWR fail \r\n"));
    return;
  }
  // The driver gets a one-byte output buffer, so gbBootKeyStat must remain a BYTE to keep the
  // request's size.
  if (!DeviceIoControl(hPwr, PWR_IOCTL_GET_BOOT_KEY_STATUS, NULL, 0, &gbBootKeyStat, sizeof(gbBootKeyStat), &dwReturned,
                       NULL))
    NKDbgPrintfW(TEXT("[VORNSHELL] DeviceIoControl PWR PWR_IOCTL_GET_BOOT_KEY_STATUS fail \r\n"));
  CloseHandle(hPwr);
}

void SendFinalReport(DWORD dwAppExecuteValue) {
  DWORD dwReturned = 0;

  HANDLE hPwr = OpenDeviceExclusive(TEXT("PWR1:"));
  if (hPwr == INVALID_HANDLE_VALUE) {
    NKDbgPrintfW(TEXT("[VORNSHELL] CreateFile PWR fail \r\n"));
    return;
  }
  // Both requests share one handle, and a failure of the first does not stop the second.
  if (!DeviceIoControl(hPwr, SET_APP_EXECUTE_FLAG, &dwAppExecuteValue, sizeof(dwAppExecuteValue), NULL, 0, &dwReturned,
                       NULL))
    NKDbgPrintfW(TEXT("[VORNSHELL] DeviceIoControl PWR SET_APP_EXECUTE_FLAG fail \r\n"));

  DWORD dwSerial = 0;
  if (!DeviceIoControl(hPwr, PWR_IOCTL_GET_SN, NULL, 0, &dwSerial, sizeof(dwSerial), &dwReturned, NULL))
    NKDbgPrintfW(TEXT("[VORNSHELL] DeviceIoControl PWR PWR_IOCTL_GET_SN fail \r\n"));
  else
    NKDbgPrintfW(TEXT("[VORNSHELL] DeviceIoControl PWR PWR_IOCTL_GET_SN success. SN: %d \r\n"), dwSerial);
  CloseHandle(hPwr);
}

BOOL SetHkpControl(DWORD dwDevice, DWORD dwControl) {
  printf("device = %xh, control = %xh\r\n", (unsigned)dwDevice, (unsigned)dwControl);

  HANDLE hHkp = OpenDeviceExclusive(TEXT("HKP1:"));
  if (hHkp == INVALID_HANDLE_VALUE) return FALSE;

  // The device number goes above the low byte and the control value into it: device 9 with control
  // 1 gives 0x901. dwControl must stay below 0x100, or its bits would mix with the device number.
  DWORD dwPower = (dwDevice << 8) | dwControl;
  if (!DeviceIoControl(hHkp, HKP_IOCTL_POWER_CONTROL, &dwPower, sizeof(dwPower), NULL, 0, NULL, NULL)) {
    printf("deviceio POWER control fail\r\n");
    CloseHandle(hHkp);
    return FALSE;
  }
  // The reset takes the bare device number, unshifted, and is sent only once the power request has
  // succeeded. A FALSE from here therefore comes after the power change was accepted.
  if (!DeviceIoControl(hHkp, HKP_IOCTL_RESET_CONTROL, &dwDevice, sizeof(dwDevice), NULL, 0, NULL, NULL)) {
    printf("deviceio RESET control fail\r\n");
    CloseHandle(hHkp);
    return FALSE;
  }
  CloseHandle(hHkp);
  return TRUE;
}
